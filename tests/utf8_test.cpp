/*
 * Checks the UTF-8 helpers from both sides: measuring and repairing bytes that may be malformed,
 * and producing bytes from code points or UTF-16 text. Most tests walk a table of inputs and
 * expected results, with non-ASCII output written as hex escapes so that it does not depend on the
 * encoding of the source. One test joins the two sides by feeding the encoder's output to the
 * length check for the whole code point range. Malformed input is expected to give a length of 0
 * or U+FFFD, not an error.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// U+FFFD in UTF-8: its bits split into 1111, 111111 and 111101, which gives EF, BF and BD.
const std::string kFFFD = "\xEF\xBF\xBD";

std::string repeatFFFD(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFFFD;
  return s;
}

// A length of 0 means that no well-formed sequence starts at the position. The second byte matters
// as much as the lead: E0 9F BF would decode to 7FF, which fits in two bytes, so it is refused as
// overlong.
TEST(Utf8SequenceLength, FollowsTheWellFormedByteTable) {
  struct Row {
    const char* name;
    std::string bytes;
    size_t pos;
    size_t want;
  };
  // The s suffix keeps an embedded NUL; a plain literal would convert to an empty string there.
  const Row rows[] = {
      {"ascii", "A", 0, 1},
      {"nul", "\0"s, 0, 1},
      {"del", "\x7F", 0, 1},
      {"smallest two-byte", "\xC2\x80", 0, 2},
      {"largest two-byte", "\xDF\xBF", 0, 2},
      {"overlong two-byte C0", "\xC0\x80", 0, 0},
      {"overlong two-byte C1", "\xC1\xBF", 0, 0},
      {"smallest three-byte", "\xE0\xA0\x80", 0, 3},
      {"overlong three-byte", "\xE0\x9F\xBF", 0, 0},
      {"last before surrogates", "\xED\x9F\xBF", 0, 3},
      {"high surrogate D800", "\xED\xA0\x80", 0, 0},
      {"low surrogate DFFF", "\xED\xBF\xBF", 0, 0},
      {"first after surrogates", "\xEE\x80\x80", 0, 3},
      {"U+FFFF", "\xEF\xBF\xBF", 0, 3},
      {"smallest four-byte", "\xF0\x90\x80\x80", 0, 4},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, 0},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 0, 4},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead F5", "\xF5\x80\x80\x80", 0, 0},
      {"byte FF", "\xFF", 0, 0},
      {"stray continuation", "\x80", 0, 0},
      {"truncated at end", "\xE2\x82", 0, 0},
      {"continuation missing", "\xE2\x82\x41", 0, 0},
      {"third continuation bad", "\xF0\x9F\x98\x41", 0, 0},
      {"lead followed by lead", "\xC3\xC3\xA9", 0, 0},
      {"offset into the text", "A\xC3\xA9", 1, 2},
      {"offset at a continuation", "A\xC3\xA9", 2, 0},
      {"position past the end", "A", 1, 0},
      {"empty", "", 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(common::utf8SequenceLength(r.bytes, r.pos), r.want);
  }
}

TEST(Utf8SequenceLength, AcceptsEveryScalarValueAndRejectsEverySurrogate) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Steps over the surrogates. The encoder writes U+FFFD for them, so the length check would
    // pass without testing anything.
    if (cp == 0xD800) cp = 0xE000;
    std::string s;
    common::appendUtf8(s, cp);
    // This proves only that the output is one whole sequence; the boundary table below checks the
    // actual bytes.
    ASSERT_EQ(common::utf8SequenceLength(s, 0), s.size())
        << "U+" << std::hex << static_cast<unsigned>(cp);
  }
  // The three-byte pattern a naive encoder would produce for D800-DFFF.
  for (unsigned b1 = 0xA0; b1 <= 0xBF; ++b1) {
    // 32 second bytes times 64 third bytes cover all 2048 surrogates, from ED A0 80 (D800) to ED
    // BF BF (DFFF).
    for (unsigned b2 = 0x80; b2 <= 0xBF; ++b2) {
      const std::string s{'\xED', static_cast<char>(b1), static_cast<char>(b2)};
      ASSERT_EQ(common::utf8SequenceLength(s, 0), 0u) << std::hex << b1 << ' ' << b2;
    }
  }
}

// After a bad byte the scan resumes at the very next one, so E2 82 41 gives two replacements and
// keeps the A, and C3 C3 A9 loses only its first byte.
TEST(SanitizeUtf8, ReplacesEachInvalidByteWithOneReplacementCharacter) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  // The A is written as \x41 because a letter A directly after \x82 would be read as another hex
  // digit.
  const Row rows[] = {
      {"empty", "", ""},
      {"ascii with nul kept", "a\0b"s, "a\0b"s},
      {"valid non-ascii kept", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"U+FFFD itself kept", kFFFD, kFFFD},
      {"truncated three-byte then ascii", "\xE2\x82\x41", repeatFFFD(2) + "A"},
      {"encoded surrogate", "\xED\xA0\x80", repeatFFFD(3)},
      {"overlong nul", "\xC0\x80", repeatFFFD(2)},
      {"lone continuation", "\x80", kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", repeatFFFD(4)},
      {"truncated at end", "abc\xF0\x9F\x98", "abc" + repeatFFFD(3)},
      {"bad lead then valid sequence", "\xC3\xC3\xA9", kFFFD + "\xC3\xA9"},
      {"invalid between valid", "\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + kFFFD + "\xC3\xA9"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(common::sanitizeUtf8(r.in), r.want);
  }
}

TEST(AppendUtf8, EncodesAtEachLengthBoundary) {
  struct Row {
    char32_t cp;
    std::string want;
  };
  // Pairs such as 7F/80, 7FF/800 and FFFF/10000 sit on either side of a change in length.
  const Row rows[] = {
      {0x00, "\0"s},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<unsigned>(r.cp));
    // Starts non-empty to show that the encoder appends and does not overwrite.
    std::string out = "x";
    common::appendUtf8(out, r.cp);
    EXPECT_EQ(out, "x" + r.want);
  }
}

TEST(AppendUtf8, WritesReplacementCharacterForNonScalarValues) {
  // The first and last surrogates, and the first value above the Unicode range.
  for (char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    common::appendUtf8(out, cp);
    EXPECT_EQ(out, kFFFD) << std::hex << static_cast<unsigned>(cp);
  }
}

// A high surrogate is consumed only together with a low one right after it. In D83D D83D DE00 the
// first unit is replaced, and the other two combine to 10000 + (3D << 10) + 200 = 1F600, all in
// hex.
TEST(Utf16ToUtf8, ConvertsPairsAndReplacesUnpairedSurrogates) {
  struct Row {
    const char* name;
    std::u16string in;
    std::string want;
  };
  const Row rows[] = {
      {"empty", u"", ""},
      {"ascii with nul", u"a\0b"s, "a\0b"s},
      {"two and three bytes", u"\u00fc\u20ac", "\xC3\xBC\xE2\x82\xAC"},
      {"last before surrogates", u"\uD7FF", "\xED\x9F\xBF"},
      {"first after surrogates", u"\uE000\uFFFF", "\xEE\x80\x80\xEF\xBF\xBF"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"highest pair", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"high alone at the end", std::u16string{u'x', char16_t{0xD800}}, "x" + kFFFD},
      {"low alone", std::u16string{char16_t{0xDC00}, u'x'}, kFFFD + "x"},
      {"two highs then a low", std::u16string{char16_t{0xD83D}, char16_t{0xD83D}, char16_t{0xDE00}},
       kFFFD + "\xF0\x9F\x98\x80"},
      {"low before high", std::u16string{char16_t{0xDE00}, char16_t{0xD83D}}, kFFFD + kFFFD},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(common::utf16ToUtf8(r.in), r.want);
  }
}

}  // namespace

// The multipart form of the upload request: query, body, the judging of answers
// and how much of an answer is kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common/text.h"
#include "tests/support/form_whole.h"
#include "tests/support/gzip.h"
#include "upload/form.h"

namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;
using testutil::gzipOf;

TEST(UploadForm, QueryEncodesEveryByteButTheUnreservedOnes) {
  struct Row {
    std::string key, want;
  };
  const Row rows[] = {
      {"", "id="},
      {"a b&c", "id=a+b%26c"},
      {"AZaz09-_.~", "id=AZaz09-_.~"},
      {"%+/=?#*!'()", "id=%25%2B%2F%3D%3F%23%2A%21%27%28%29"},
      {"\xC3\xA9", "id=%C3%A9"},
      {"\x00\x1F\x7F\xFF"s, "id=%00%1F%7F%FF"},
      {"  ", "id=++"},
  };
  for (const auto& r : rows) EXPECT_EQ(upload::formEncodeQuery(r.key), r.want) << r.key;
}

TEST(UploadForm, BoundaryIsSixtyLowerCaseHexDigitsOfTheRandomBytes) {
  std::array<uint8_t, upload::kBoundaryRandomBytes> random{};
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 9 + 0xA0);
  const std::string b = upload::makeBoundary(random);
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(b.substr(0, 8), "a0a9b2bb");
  EXPECT_EQ(b.substr(56), "9ca5");
  random.fill(0xFF);
  EXPECT_EQ(upload::makeBoundary(random), std::string(60, 'f'));
  random.fill(0x00);
  EXPECT_EQ(upload::makeBoundary(random), std::string(60, '0'));
}

TEST(UploadForm, NamesAreEscapedForTheirQuotes) {
  struct Row {
    std::string name, want;
  };
  const Row rows[] = {
      {"a.air", "a.air"},       {"a\"b.air", "a\\\"b.air"},
      {"a\\b", "a\\\\b"},       {"\\\"", "\\\\\\\""},
      {"a\r\nb", "a%0D%0Ab"},   {"caf\xC3\xA9 \xE6\x97\xA5.air", "caf\xC3\xA9 \xE6\x97\xA5.air"},
      {"%0D;=\t'", "%0D;=\t'"},
  };
  for (const auto& r : rows) EXPECT_EQ(upload::escapeQuotes(r.name), r.want) << r.name;
}

TEST(UploadForm, BodyHasExactlyTheTwoPartsAndNothingAround) {
  const std::string b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";
  const std::string file = "line1\r\n--" + b + "x\0\xFF"s;  // bytes that look like structure
  const std::string want =
      "--" + b +
      "\r\n"
      "Content-Disposition: form-data; name=\"id\"\r\n"
      "\r\n"
      "k\"e y\r\n"
      "--" +
      b +
      "\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"m\\\"1%0A.air\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n" +
      file + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(testutil::multipartBody(b, "k\"e y", "C:\\data/in\\m\"1\n.air", file), want);
  EXPECT_EQ(upload::multipartContentType(b), "multipart/form-data; boundary=" + b);

  const auto f = upload::multipartFrame(b, "", "plain.ama");
  EXPECT_THAT(f.head, HasSubstr("name=\"id\"\r\n\r\n\r\n--" + b));
  EXPECT_THAT(f.head, HasSubstr("filename=\"plain.ama\"\r\n"));
  EXPECT_EQ(f.tail, "\r\n--" + b + "--\r\n");
}

TEST(UploadForm, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Row {
    std::string in, want;
  };
  const Row rows[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\nsuccesvol\r\n", "succesvol"},
      // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", "x"},
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80y z\xE3\x80\x80", "y z"},
      // Not white space: zero-width space U+200B, BOM U+FEFF, U+180E, NUL.
      {"\xE2\x80\x8B"
       "a\xEF\xBB\xBF",
       "\xE2\x80\x8B"
       "a\xEF\xBB\xBF"},
      {"\xE1\xA0\x8E"
       "a",
       "\xE1\xA0\x8E"
       "a"},
      {"\0a\0"s, "\0a\0"s},
      // Invalid bytes stop the trim, also a truncated space sequence.
      {" \xFF \xE3\x80 ", "\xFF \xE3\x80"},
      {"\xC2 ", "\xC2"},
      {"\x80\xE2\x80\x8A", "\x80"},
  };
  for (const auto& r : rows) EXPECT_EQ(upload::trimUnicodeSpace(r.in), r.want) << r.in;
}

TEST(UploadForm, QuotingEscapesWhatIsNotPrintable) {
  struct Row {
    std::string in, want;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"Bad key", R"("Bad key")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1F\x7F\0"s, R"("\x01\x1f\x7f\x00")"},
      {"<p>caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80</p>",
       "\"<p>caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80</p>\""},
      // Non-ASCII spaces and format characters are not printable.
      {"\xC2\xA0\xE2\x80\x8B\xEF\xBB\xBF\xC2\x85", R"("\u00a0\u200b\ufeff\u0085")"},
      // A tag character beyond the BMP, and an unassigned one.
      {"\xF3\xA0\x80\x81\xF4\x8F\xBF\xBF", R"("\U000e0001\U0010ffff")"},
      // Invalid UTF-8 bytes one by one; a real U+FFFD stays.
      {"\xFF\xC3(\xED\xA0\x80", R"("\xff\xc3(\xed\xa0\x80")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& r : rows) EXPECT_EQ(common::quote(r.in), r.want) << r.in;
}

TEST(UploadForm, SuccessWordIgnoresLetterCase) {
  struct Row {
    std::string text;
    bool want;
  };
  const Row rows[] = {
      {"succesvol", true},
      {"SUCCESVOL", true},
      {"SuCcEsVoL", true},
      {"\xC5\xBFuccesvol", true},  // long s folds to s
      {"succesvol ", false},
      {"succesvo", false},
      {"succesvoll", false},
      {"successvol", false},
      {"", false},
      {"succes\xC3\xBFol", false},
      {"succesvo\xFF", false},
      {"SUCCESVOL\0"s, false},
  };
  for (const auto& r : rows) EXPECT_EQ(upload::isSuccessAnswer(r.text), r.want) << r.text;
}

TEST(UploadForm, AnswersAreJudged) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string error;  // empty: success
    std::string log;    // empty: no line
  };
  const std::string page = "<html>\n<body>Internal \xFF error</body>\n</html>";
  const Row rows[] = {
      {"success word", 200, "succesvol", "", ""},
      {"upper case with line feed", 200, "SUCCESVOL\n", "", ""},
      {"empty body", 200, "", "", R"(watcher: server response for a.air: "")"},
      {"other body", 200, " Bad key\t", "", R"(watcher: server response for a.air: "Bad key")"},
      {"invalid bytes quoted", 200, "x\xFF", "", R"(watcher: server response for a.air: "x\xff")"},
      {"201", 201, "succesvol", "server returned 201: succesvol", ""},
      {"500 page", 500, "\r\n" + page + "\r\n\r\n",
       "server returned 500: <html>\n<body>Internal \xEF\xBF\xBD error</body>\n</html>", ""},
      {"302 without location", 302, "moved", "server returned 302: moved", ""},
      {"long body kept whole", 404, std::string(5000, 'x'),
       "server returned 404: " + std::string(5000, 'x'), ""},
  };
  for (const auto& r : rows) {
    const auto v = testutil::judgeAnswer(r.status, r.body, "C:\\in\\sub/a.air");
    if (r.error.empty()) {
      EXPECT_TRUE(v.status.has_value()) << r.name;
    } else {
      ASSERT_FALSE(v.status.has_value()) << r.name;
      EXPECT_EQ(v.status.error().text(), r.error) << r.name;
    }
    EXPECT_EQ(v.logLine, r.log) << r.name;
  }
}

// Feeds `whole` to a collector in pieces of `piece` bytes, as reads would, until
// it wants no more.
upload::AnswerBody collect(upload::BodyCollector& c, const std::string& whole, size_t piece) {
  for (size_t at = 0; at < whole.size(); at += piece) {
    const size_t n = std::min(c.wanted(piece), whole.size() - at);
    if (!c.add(std::string_view(whole).substr(at, n))) break;
  }
  return c.finish();
}

TEST(AnswerBody, OnlyTheFirstPartOfALongAnswerIsKept) {
  constexpr size_t kLimit = upload::kAnswerBodyLimit;
  const std::string page = "<html>" + std::string(3 * 1024 * 1024, 'x');
  struct Row {
    const char* name;
    bool gzip;
    std::string sent;  // as received
    std::optional<uint64_t> contentLength;
    std::string kept;
    bool truncated;
    std::optional<uint64_t> total;
  };
  const Row rows[] = {
      {"short", false, "succesvol", 9, "succesvol", false, std::nullopt},
      {"exactly the limit", false, std::string(kLimit, 'a'), kLimit, std::string(kLimit, 'a'),
       false, std::nullopt},
      {"exactly the limit, no length", false, std::string(kLimit, 'a'), std::nullopt,
       std::string(kLimit, 'a'), false, std::nullopt},
      {"long with length", false, page, page.size(), page.substr(0, kLimit), true, page.size()},
      {"long without length", false, page, std::nullopt, page.substr(0, kLimit), true,
       std::nullopt},
      {"gzip short", true, gzipOf("succesvol"), std::nullopt, "succesvol", false, std::nullopt},
      // 3 MiB of one letter inflate from a few KiB: the output is bounded, not the input.
      {"gzip bomb", true, gzipOf(page), 4000, page.substr(0, kLimit), true, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (size_t piece : {size_t{1000}, size_t{64 * 1024}}) {
      upload::BodyCollector c(r.gzip, r.contentLength);
      const auto b = collect(c, r.sent, piece);
      EXPECT_TRUE(b.bytes == r.kept) << b.bytes.size();
      EXPECT_EQ(b.truncated, r.truncated);
      EXPECT_EQ(b.total, r.total);
    }
  }
  // A collector takes no more once it has its fill, and says so.
  upload::BodyCollector c(false, std::nullopt, 10);
  EXPECT_EQ(c.wanted(100), 11u);
  EXPECT_FALSE(c.add(std::string(11, 'b')));
  EXPECT_FALSE(c.add("more"));
  EXPECT_EQ(c.finish().bytes, std::string(10, 'b'));
}

TEST(AnswerBody, ATruncatedAnswerIsQuotedWithWhatWasLeftOut) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The body's fields are the row's own: with a body nested in each row, GCC 12 at -O2
  // and above warns, wrongly, that its strings may be destroyed uninitialized.
  struct Row {
    const char* name;
    std::string bytes;
    bool truncated;
    std::optional<uint64_t> total;
    std::string text, note;
  };
  const Row rows[] = {
      {"whole", " ok \n", false, std::nullopt, "ok", ""},
      {"known total", "  abc", true, 1000, "abc", " \xE2\x80\xA6 [995 more bytes]"},
      {"unknown total", "abc", true, std::nullopt, "abc",
       " \xE2\x80\xA6 [truncated after 3 bytes]"},
      // The cut fell inside the euro sign: its first two bytes are left out too.
      {"split sequence", "ab" + euro.substr(0, 2), true, 10, "ab", " \xE2\x80\xA6 [8 more bytes]"},
      {"whole sequence at the end", "ab" + euro, true, 10, "ab" + euro,
       " \xE2\x80\xA6 [5 more bytes]"},
      {"lead byte at the end", "ab" + euro.substr(0, 1), true, 10, "ab",
       " \xE2\x80\xA6 [8 more bytes]"},
      // Stray bytes are not a cut sequence: they stay and are shown as such.
      {"invalid byte", "ab\xFF", true, 10, "ab\xFF", " \xE2\x80\xA6 [7 more bytes]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const upload::AnswerBody body{r.bytes, r.truncated, r.total, std::nullopt};
    const auto a = upload::answerText(body);
    EXPECT_EQ(std::string(a.text), r.text);
    EXPECT_EQ(a.note, r.note);
  }

  const upload::AnswerBody page{"<html>" + std::string(70000, 'y'), true, 5'000'000, std::nullopt};
  auto v = upload::judgeAnswer(500, page, "C:\\in\\a.air");
  ASSERT_FALSE(v.status.has_value());
  EXPECT_EQ(v.status.error().text(), "server returned 500: <html>" + std::string(70000, 'y') +
                                         " \xE2\x80\xA6 [4929994 more bytes]");
  // A 200 with a cut body is never the success word; it is logged with the note
  // outside the quotes.
  v = upload::judgeAnswer(200, upload::AnswerBody{"succesvol", true, std::nullopt, std::nullopt},
                          "a.air");
  EXPECT_TRUE(v.status.has_value());
  EXPECT_EQ(v.logLine,
            "watcher: server response for a.air: \"succesvol\""
            " \xE2\x80\xA6 [truncated after 9 bytes]");
}

}  // namespace

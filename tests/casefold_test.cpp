/*
 * Checks case-blind string matching through a table of pairs, and the folding of single code
 * points through direct calls. Each table row becomes one named test that compares its pair in
 * both orders. The rows cover ASCII and other letters, strings of unequal length, and bytes that
 * are not valid UTF-8.
 */
#include "common/casefold.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct MatchCase {
  // Becomes the last part of the test's name, so it must be unique in the table and use only
  // letters and digits.
  const char* name;
  std::string a;
  std::string b;
  bool match;
};

class MatchesIgnoringCase : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchesIgnoringCase, BothWays) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(common::matchesIgnoringCase(c.a, c.b), c.match) << c.a << " | " << c.b;
  // The swapped order catches an answer that depends on which argument comes first.
  EXPECT_EQ(common::matchesIgnoringCase(c.b, c.a), c.match) << c.b << " | " << c.a;
}

// Folding maps one character to one character: U+1E9E matches U+00DF, but U+00DF does not match
// the two letters "ss". An invalid byte matches only the same byte, neither U+FFFD nor the letter
// with that number. The literal "\x80" stands apart from "ab" because a and b are hex digits and
// would otherwise be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Paths, MatchesIgnoringCase,
    testing::Values(MatchCase{"Same", "C:\\Data\\In", "C:\\Data\\In", true},
                    MatchCase{"Empty", "", "", true},
                    MatchCase{"AsciiCase", "C:\\Data\\In", "c:\\DATA\\in", true},
                    MatchCase{"KelvinSignIsK", "D:\\\u212Aelvin", "d:\\kELVIN", true},
                    MatchCase{"LongSIsS", "\u017Fcan", "Scan", true},
                    MatchCase{"AccentedCapital", "C:\\\u00C9t\u00E9", "c:\\\u00E9T\u00C9", true},
                    MatchCase{"CapitalSharpSIsSharpS", "\u1E9E", "\u00DF", true},
                    MatchCase{"SharpSIsNotSs", "C:\\Stra\u00DFe", "C:\\Strasse", false},
                    MatchCase{"CapitalSigma", "\u03A3\u03BF\u03C6", "\u03C3\u039F\u03A6", true},
                    MatchCase{"FinalSigma", "\u03C2", "\u03A3", true},
                    MatchCase{"FinalAndMedialSigma", "\u03C2", "\u03C3", true},
                    MatchCase{"CyrillicAndDeseret", "\u0416\U00010400", "\u0436\U00010428", true},
                    MatchCase{"DottedCapitalINotI", "\u0130", "i", false},
                    MatchCase{"DifferentLetter", "C:\\Data\\In", "C:\\Data\\Im", false},
                    MatchCase{"LongerByOne", "C:\\Data", "C:\\Data2", false},
                    MatchCase{"EmptyAndOne", "", "a", false},
                    MatchCase{"TrailingBackslash", "C:\\Data\\In\\", "C:\\Data\\In", false},
                    MatchCase{"ForwardSlashes", "C:/Data/In", "C:\\Data\\In", false},
                    MatchCase{"SameInvalidByte", "C:\\a\xFF", "c:\\A\xFF", true},
                    MatchCase{"DifferentInvalidBytes", "a\xC0", "a\xC1", false},
                    MatchCase{"InvalidByteIsNotReplacement", "a\xFF", "a\uFFFD", false},
                    MatchCase{"InvalidByteIsNotLetter", "\xE9", "\u00E9", false},
                    MatchCase{"TruncatedSequenceAgainstWhole", "x\xC3", "x\xC3\xA9", false},
                    MatchCase{"StrayContinuationThenLetters",
                              "\x80"
                              "ab",
                              "\x80"
                              "AB",
                              true}),
    [](const testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

TEST(SimpleFold, MapsOnlyCharactersThatHaveAFolding) {
  EXPECT_EQ(common::simpleFold(U'A'), U'a');
  // The small letter is the folded form, so folding it again changes nothing.
  EXPECT_EQ(common::simpleFold(U'a'), U'a');
  EXPECT_EQ(common::simpleFold(U'\\'), U'\\');
  EXPECT_EQ(common::simpleFold(0x212A), U'k');
  EXPECT_EQ(common::simpleFold(0x1E9E), 0xDF);  // status S
  EXPECT_EQ(common::simpleFold(0xDF), 0xDF);    // only a full folding (to "ss")
  // The two ends of the code point range come back unchanged.
  EXPECT_EQ(common::simpleFold(0x10FFFF), 0x10FFFF);
  EXPECT_EQ(common::simpleFold(0), 0);
}

}  // namespace

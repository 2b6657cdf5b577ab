/*
 * Pins down how a Config record is written as JSON text and read back. The encoder tests compare
 * whole outputs byte for byte, and the round trip feeds those outputs to decodeConfig. The decoder
 * tests then run tables of accepted inputs, refused inputs and exact error texts, and end with
 * what an error text must not contain or grow to. The tests share only constants and a pure
 * helper, so they can run in any order.
 */
#include "config/json_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace config {

// Readable failure output for records.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{APIKey=" << testing::PrintToString(c.APIKey) << ", WatchFolders=";
  // An absent list and an empty one are different values, written as null and [], so a failed
  // comparison has to show which one it met.
  if (c.WatchFolders) {
    *os << testing::PrintToString(*c.WatchFolders);
  } else {
    *os << "absent";
  }
  *os << "}";
}

}  // namespace config

namespace {

using config::Config;
using config::decodeConfig;
using config::encodeConfig;
using Folders = std::vector<std::string>;
using namespace std::string_literals;

// U+FFFD, the replacement character, in UTF-8. The decoder tests expect one for each invalid byte
// and for each surrogate escape without its partner.
const std::string kFFFD = "\xEF\xBF\xBD";

// The whole file for a record with the given key (as JSON text) and no folder list.
std::string fileWithKey(const std::string& keyJson) {
  // keyJson goes in untouched, so the caller brings the quotes and the escapes.
  return "{\n  \"api_key\": " + keyJson + ",\n  \"watch_folders\": null\n}";
}

// The layout is compared as exact text: two spaces before a member, four before a path, one path
// per line. A list with no paths stays on its member's line as [], and an absent list becomes
// null.
TEST(EncodeConfig, WritesTheFixedLayout) {
  struct Row {
    const char* name;
    Config cfg;
    std::string want;
  };
  const Row rows[] = {
      {"empty record", {}, "{\n  \"api_key\": \"\",\n  \"watch_folders\": null\n}"},
      {"empty list", {"k", Folders{}}, "{\n  \"api_key\": \"k\",\n  \"watch_folders\": []\n}"},
      {"one folder",
       {"k", Folders{"C:\\a"}},
       "{\n  \"api_key\": \"k\",\n  \"watch_folders\": [\n    \"C:\\\\a\"\n  ]\n}"},
      {"two folders",
       {"abc", Folders{"C:\\data", "D:\\x y"}},
       "{\n"
       "  \"api_key\": \"abc\",\n"
       "  \"watch_folders\": [\n"
       "    \"C:\\\\data\",\n"
       "    \"D:\\\\x y\"\n"
       "  ]\n"
       "}"},
      {"empty path in the list",
       {"", Folders{"", "a"}},
       "{\n  \"api_key\": \"\",\n  \"watch_folders\": [\n    \"\",\n    \"a\"\n  ]\n}"},
  };
  for (const Row& r : rows) {
    // Names the row in each failure reported until the end of this pass of the loop.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(encodeConfig(r.cfg), r.want);
  }
}

TEST(EncodeConfig, TwoFolderRecordIsSevenLinesWithoutFinalLineFeed) {
  const std::string out = encodeConfig({"k", Folders{"a", "b"}});
  // Seven lines need six line feeds: they follow the opening brace, the key, the opening bracket,
  // each of the two paths and the closing bracket. Nothing follows the closing brace, which the
  // next check confirms.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);
  EXPECT_EQ(out.back(), '}');
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

TEST(EncodeConfig, EscapesStrings) {
  struct Row {
    const char* name;
    std::string value;
    std::string wantJson;
  };
  // Some plain letters are spelled in hex, such as \x62 for b after \xFF, because a hex escape
  // takes in every hex digit that follows and would swallow the letter. In the truncated row, E2
  // 82 begins a three-byte character that the A breaks off, so each of the two bytes gives an
  // escape and the A survives.
  const Row rows[] = {
      {"backslashes doubled", "C:\\data\\x", R"("C:\\data\\x")"},
      {"quote", "say \"hi\"", R"("say \"hi\"")"},
      {"ampersand", "a&b", R"("a\u0026b")"},
      {"angle brackets", "<b>", R"("\u003cb\u003e")"},
      {"short control escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes", "\x01\x1f\x0b"s + '\0', R"("\u0001\u001f\u000b\u0000")"},
      {"del kept", "\x7F", "\"\x7F\""},
      {"slash kept", "a/b", R"("a/b")"},
      {"line and paragraph separators", "a\xE2\x80\xA8\x62\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"other three-byte E2 80 kept", "\xE2\x80\xA6", "\"\xE2\x80\xA6\""},
      {"non-ascii kept", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"invalid byte", "a\xFF\x62", R"("a\ufffdb")"},
      {"truncated sequence one escape per byte", "\xE2\x82\x41", R"("\ufffd\ufffdA")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The whole file is compared, so an escape that disturbed the text around the key would show
    // too.
    EXPECT_EQ(encodeConfig({r.value, std::nullopt}), fileWithKey(r.wantJson));
    // Folder paths go through the same escaping.
    EXPECT_EQ(encodeConfig({"", Folders{r.value}}),
              "{\n  \"api_key\": \"\",\n  \"watch_folders\": [\n    " + r.wantJson + "\n  ]\n}");
  }
}

// Every string in these records is valid UTF-8. Invalid bytes could not pass, as they come back as
// U+FFFD and the decoded record would differ from the first. The first two records differ only in
// an absent against an empty list, and must stay apart on the way through.
TEST(ConfigJson, RoundTripsRecords) {
  const Config records[] = {
      {},
      {"", Folders{}},
      {"key", std::nullopt},
      {"k-123", Folders{"C:\\data\\in", "\\\\server\\share\\a&b", "D:\\<x>"}},
      {"quote\" backslash\\ slash/", Folders{""}},
      {"\b\f\n\r\t\x01\x1f\x7F"s + '\0', Folders{"a\0b"s}},
      {"\xE2\x80\xA8\xE2\x80\xA9", Folders{"caf\xC3\xA9", "\xF0\x9F\x98\x80", kFFFD}},
  };
  for (const Config& cfg : records) {
    SCOPED_TRACE(testing::PrintToString(cfg));
    const std::string encoded = encodeConfig(cfg);
    const auto decoded = decodeConfig(encoded);
    // The assertion ends the test before a missing value is dereferenced below. The streamed text
    // is evaluated only when the assertion fails, which is when there is an error to ask for.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, cfg);
    // Encoding the decoded record again must give the same bytes, so loading and saving an
    // unchanged record leaves its text as it was.
    EXPECT_EQ(encodeConfig(*decoded), encoded);
  }
}

// Member names match without regard to case, by Unicode folding: the Kelvin sign U+212A counts as
// k and the long s U+017F as s, while a missing underscore or an added space makes another name.
// Only members of the top-level object count. Of duplicates the last one wins, and a later null
// takes back an earlier value.
TEST(DecodeConfig, FollowsTheReadingRules) {
  struct Row {
    const char* name;
    std::string in;
    // {} stands for an empty key and no list, which is also what a top-level null and an empty
    // object give.
    Config want;
  };
  // Ten thousand arrays inside one another, balanced, as the value of a member the decoder
  // ignores. Depth alone must not make a file invalid.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const Row rows[] = {
      {"exact names", R"({"api_key":"k","watch_folders":["a","b"]})", {"k", Folders{"a", "b"}}},
      {"surrounding whitespace", " \t\r\n{ \"api_key\" : \"k\" }\n ", {"k", std::nullopt}},
      {"names in capitals", R"({"API_KEY":"k","Watch_Folders":["a"]})", {"k", Folders{"a"}}},
      {"kelvin sign as escape", R"({"api_\u212Aey":"k"})", {"k", std::nullopt}},
      {"kelvin sign raw", "{\"API_\xE2\x84\xAA\x45Y\":\"k\"}", {"k", std::nullopt}},
      {"long s", "{\"watch_folder\xC5\xBF\":[\"a\"]}", {"", Folders{"a"}}},
      {"name without underscore ignored", R"({"apikey":"x","watchfolders":["a"]})", {}},
      {"name with extra space ignored", R"({"api_key ":"x"})", {}},
      {"other non-ascii letter ignored", "{\"\xC3\xA0pi_key\":\"x\"}", {}},
      {"other members ignored",
       R"({"x":{"y":[1,2.5e3,{"z":null}],"w":true},"api_key":"k","n":-0,"s":"t","b":false})",
       {"k", std::nullopt}},
      {"names inside other members ignored",
       R"({"x":{"api_key":"no","watch_folders":[1]},"y":[{"api_key":2}]})",
       {}},
      {"huge number in other member",
       R"({"x":1e999,"y":-123456789e400,"api_key":"k"})",
       {"k", std::nullopt}},
      {"deep nesting in other member",
       "{\"x\":" + deep + ",\"api_key\":\"k\"}",
       {"k", std::nullopt}},
      {"duplicate key last wins across case",
       R"({"api_key":"a","API_KEY":"b"})",
       {"b", std::nullopt}},
      {"duplicate list replaced by null", R"({"watch_folders":["a"],"WATCH_FOLDERS":null})", {}},
      {"duplicate null replaced by list",
       R"({"watch_folders":null,"watch_folders":["b"]})",
       {"", Folders{"b"}}},
      {"duplicate list replaced by list",
       R"({"watch_folders":["a","b"],"watch_folders":["c"]})",
       {"", Folders{"c"}}},
      {"duplicate key replaced by null", R"({"api_key":"a","api_key":null})", {}},
      {"null member values", R"({"api_key":null,"watch_folders":null})", {}},
      {"top-level null", "null", {}},
      {"top-level null with whitespace", " null\n", {}},
      {"empty object", "{}", {}},
      {"missing list", R"({"api_key":"k"})", {"k", std::nullopt}},
      {"empty list is not absent", R"({"watch_folders":[]})", {"", Folders{}}},
      {"null element read as empty path",
       R"({"watch_folders":["a",null,"b"]})",
       {"", Folders{"a", "", "b"}}},
      {"simple escapes decoded",
       R"({"api_key":"\"\\\/\b\f\n\r\t"})",
       {"\"\\/\b\f\n\r\t", std::nullopt}},
      {"unicode escapes decoded",
       R"({"api_key":"\u0041\u00e9\u65E5\u0000"})",
       {"A\xC3\xA9\xE6\x97\xA5"s + '\0', std::nullopt}},
      {"surrogate pair decoded",
       R"({"api_key":"\ud83d\ude00"})",
       {"\xF0\x9F\x98\x80", std::nullopt}},
      {"lone high surrogate", R"({"api_key":"a\ud800b"})", {"a" + kFFFD + "b", std::nullopt}},
      {"lone low surrogate", R"({"api_key":"\udc00"})", {kFFFD, std::nullopt}},
      {"high surrogate at end of string", R"({"api_key":"\uD800"})", {kFFFD, std::nullopt}},
      {"high surrogate before non-surrogate escape",
       R"({"api_key":"\ud800\u0041"})",
       {kFFFD + "A", std::nullopt}},
      {"high surrogate before high-low pair",
       R"({"api_key":"\ud800\ud83d\ude00"})",
       {kFFFD + "\xF0\x9F\x98\x80", std::nullopt}},
      {"reversed pair", R"({"api_key":"\ude00\ud83d"})", {kFFFD + kFFFD, std::nullopt}},
      {"escaped backslash before u is text", R"({"api_key":"\\ud800"})", {"\\ud800", std::nullopt}},
      {"lone surrogate in folder path", R"({"watch_folders":["\udfff"]})", {"", Folders{kFFFD}}},
      {"invalid utf-8 in string per byte",
       "{\"api_key\":\"\xE2\x82\x41\"}",
       {kFFFD + kFFFD + "A", std::nullopt}},
      {"encoded surrogate in string",
       "{\"api_key\":\"\xED\xA0\x80\"}",
       {kFFFD + kFFFD + kFFFD, std::nullopt}},
      {"overlong in folder path",
       "{\"watch_folders\":[\"\xC0\x80\"]}",
       {"", Folders{kFFFD + kFFFD}}},
      {"invalid utf-8 after backslash-escaped quote",
       "{\"api_key\":\"\\\"\xFF\"}",
       {"\"" + kFFFD, std::nullopt}},
      {"invalid utf-8 in name makes it another name", "{\"api_key\xFF\":\"x\"}", {}},
      {"valid non-ascii kept", "{\"api_key\":\"caf\xC3\xA9\"}", {"caf\xC3\xA9", std::nullopt}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = decodeConfig(r.in);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // A list element that was null is expected as an empty path, so the elements after it keep
    // their index.
    EXPECT_EQ(*got, r.want);
  }
}

// Leniency ends at the edges of strings: an invalid byte inside one is replaced, but outside one
// it fails the file. An empty file is refused although null is accepted, and so is a byte-order
// mark. A wrong type in either known member fails the file even when a valid duplicate follows.
TEST(DecodeConfig, RejectsInvalidFiles) {
  struct Row {
    const char* name;
    std::string in;
  };
  // Rows with a NUL byte carry the s suffix, since a string made from a plain literal would end at
  // the first NUL. They show that a NUL does not count as the end of the input. The rows with
  // 100000 open brackets must come back as errors too; a reader that called itself once per level
  // could run out of stack on them.
  const Row rows[] = {
      {"empty file", ""},
      {"whitespace only", " \n\t "},
      {"byte-order mark before object", "\xEF\xBB\xBF{\"api_key\":\"k\"}"},
      {"byte-order mark after whitespace", " \xEF\xBB\xBF{}"},
      {"trailing text", R"({"api_key":"k"} x)"},
      {"trailing second object", "{}{}"},
      {"trailing comma", R"({"api_key":"k",})"},
      {"comment", "{/* c */}"},
      {"single quotes", "{'api_key':'k'}"},
      {"capitalised literal", "NULL"},
      {"top-level array", "[]"},
      {"top-level number", "1"},
      {"top-level string", R"("x")"},
      {"top-level true", "true"},
      {"api_key number", R"({"api_key":1})"},
      {"api_key huge number", R"({"api_key":1e999})"},
      {"api_key bool", R"({"api_key":false})"},
      {"api_key array", R"({"api_key":["k"]})"},
      {"api_key object", R"({"api_key":{}})"},
      {"api_key wrong type in capitals", R"({"Api_Key":true})"},
      {"wrong type not undone by later valid duplicate", R"({"api_key":1,"api_key":"k"})"},
      {"watch_folders object", R"({"watch_folders":{}})"},
      {"watch_folders string", R"({"watch_folders":"C:\\a"})"},
      {"watch_folders number", R"({"watch_folders":0})"},
      {"watch_folders bool", R"({"watch_folders":true})"},
      {"watch_folders number element", R"({"watch_folders":["a",1]})"},
      {"watch_folders bool element", R"({"watch_folders":[true]})"},
      {"watch_folders nested array", R"({"watch_folders":[["a"]]})"},
      {"watch_folders object element", R"({"watch_folders":[{}]})"},
      {"truncated after colon", R"({"api_key":)"},
      {"truncated in name", R"({"api_k)"},
      {"truncated in list", R"({"watch_folders":["a")"},
      {"truncated before closing brace", R"({"api_key":"k")"},
      {"raw line feed in string", "{\"api_key\":\"a\nb\"}"},
      {"unknown escape", R"({"api_key":"\x"})"},
      {"short unicode escape", R"({"api_key":"\u12"})"},
      {"leading zero in other member", R"({"x":01})"},
      {"lone minus in other member", R"({"x":-})"},
      {"nul after the object, then text", "{\"api_key\":\"k\"}\0 junk"s},
      {"nul after the object", "{\"api_key\":\"k\"}\0"s},
      {"nul before the object", "\0{\"api_key\":\"k\"}"s},
      {"nul between members", "{\"api_key\":\"k\"\0,\"watch_folders\":null}"s},
      {"raw nul inside a string", "{\"api_key\":\"k\0x\"}"s},
      {"raw nul ending a string", "{\"api_key\":\"k\0\"}"s},
      {"nul after a backslash", "{\"api_key\":\"k\\\0\"}"s},
      {"invalid utf-8 outside strings", "{\"api_key\":\"k\"\xFF}"},
      {"invalid utf-8 as the whole file", "\xFF"},
      {"non-ascii letter outside strings", "{\xC3\xA9}"},
      {"deep nesting unclosed", std::string(100000, '[')},
      {"deep nesting closed but top-level array",
       std::string(100000, '[') + std::string(100000, ']')},
      {"deep nesting unclosed in other member", "{\"x\":" + std::string(100000, '{')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = decodeConfig(r.in);
    // Stops before error() is asked of a successful result; the streamed record is evaluated only
    // if there is one.
    ASSERT_FALSE(got.has_value()) << testing::PrintToString(*got);
    const std::string& text = got.error().text();
    EXPECT_FALSE(text.empty());
    // The JSON library's exception prefix must not reach the caller, nor a "parse: " in front of
    // the message.
    EXPECT_EQ(text.find("[json.exception"), std::string::npos) << text;
    EXPECT_FALSE(text.starts_with("parse: ")) << text;
  }
}

// Lines and columns count from 1 and the byte offset from 0, so on the first line the column is
// one more than the offset.
TEST(DecodeConfig, ErrorTexts) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"empty file", "",
       "syntax error at line 1, column 1 (byte 0): unexpected end of input; expected '[', '{', or "
       "a literal"},
      {"byte-order mark", "\xEF\xBB\xBF{}",
       "syntax error at line 1, column 1 (byte 0): unexpected byte-order mark; expected '[', '{', "
       "or a literal"},
      {"truncated string", R"({"api_key":"abc)",
       "syntax error at line 1, column 16 (byte 15): invalid string: missing closing quote"},
      {"position on a later line", "{\n  \"api_key\": \"k\",\n  \"watch_folders\": nul\n}",
       "syntax error at line 3, column 23 (byte 42): invalid literal"},
      {"position counts an invalid byte as one", "{\"x\":\"\xFF\xFF\" \"y\"}",
       "syntax error at line 1, column 13 (byte 12): unexpected string literal; expected '}'"},
      {"nul after the object is text after it", "{\"api_key\":\"k\"}\0 junk"s,
       "syntax error at line 1, column 16 (byte 15): invalid literal; expected end of input"},
      {"overflowing number the library reads", R"({"x":1e999.})",
       "syntax error at line 1, column 10 (byte 9): number out of range"},
      {"raw nul in a string is a control character", "{\"api_key\":\"k\0\"}"s,
       "syntax error at line 1, column 14 (byte 13): invalid string: control character U+0000 "
       "(NUL) must be escaped to \\u0000"},
      {"api_key number", R"({"api_key":12})",
       "cannot unmarshal number into field api_key of type string"},
      {"watch_folders object", R"({"watch_folders":{"a":1}})",
       "watch_folders must be an array of strings or null, got object"},
      {"element names its index", R"({"watch_folders":["a",null,false]})",
       "watch_folders[2] must be a string or null, got boolean"},
      {"top-level array", "[1]", "config must be a JSON object or null, got array"},
      {"first type fault is reported", R"({"api_key":[],"watch_folders":1})",
       "cannot unmarshal array into field api_key of type string"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = decodeConfig(r.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), r.want);
  }
}

TEST(DecodeConfig, SyntaxErrorOutranksEarlierTypeFault) {
  // Nothing of a malformed file is trusted, so its type faults are not the story.
  const auto got = decodeConfig(R"({"api_key":1,"watch_folders":[}")");
  // The number given for api_key is already a type fault, but reading goes on and meets the brace
  // that comes while the list is still open. That later fault is the one reported.
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with("syntax error at line 1, column "))
      << got.error().text();
}

// The last string the reader took in before it failed is often the API key; the error text,
// which ends up in the log, carries where and what the fault is but none of the file's text.
TEST(DecodeConfig, ErrorTextsNeverQuoteTheFile) {
  const std::string key = "S3CRET-k3y-0042";
  struct Row {
    const char* name;
    std::string in;
  };
  // The key is placed where a parser would hold it when it fails: as the string just read, as a
  // member name, as a bare word, or some tokens before the fault.
  const Row rows[] = {
      {"truncated key", R"({"api_key":")" + key},
      {"truncated key after an escape", R"({"api_key":")" + key + R"(\u00e9)"},
      {"line feed in the key", R"({"api_key":")" + key + "\n\"}"},
      {"tab in the key", R"({"api_key":")" + key + "\t\"}"},
      {"raw nul in the key", R"({"api_key":")" + key + "\0\"}"s},
      {"unknown escape in the key", R"({"api_key":")" + key + R"(\x"})"},
      {"short unicode escape in the key", R"({"api_key":")" + key + R"(\u12"})"},
      {"invalid utf-8 after the key outside the string", R"({"api_key":")" + key + "\"\xFF}"},
      {"wrong type after the key", R"({"api_key":")" + key + R"(" 5})"},
      {"string after the key", R"({"api_key":")" + key + R"(" "x"})"},
      {"bracket after the key", R"({"api_key":")" + key + R"("])"},
      {"truncated after the key", R"({"api_key":")" + key + R"(")"},
      {"key as a member name without value", R"({")" + key + R"(":})"},
      {"key as a name without colon", R"({")" + key + R"(" "v"})"},
      {"key as an unexpected top-level string", R"({} ")" + key + R"(")"},
      {"key then a broken number", R"({"api_key":")" + key + R"(","x":-})"},
      {"key then a broken literal", R"({"api_key":")" + key + R"(","x":tru})"},
      {"key then a huge number and junk", R"({"api_key":")" + key + R"(","x":1e999x})"},
      {"key as the whole file", key},
      {"key in a folder path", R"({"watch_folders":[")" + key},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = decodeConfig(r.in);
    ASSERT_FALSE(got.has_value());
    const std::string& text = got.error().text();
    // Six characters are enough to search for, so a message that cut the key short after its start
    // would be caught as well.
    EXPECT_EQ(text.find(key.substr(0, 6)), std::string::npos) << text;
    // The JSON library's own messages use these words to introduce the token they quote.
    EXPECT_EQ(text.find("last read"), std::string::npos) << text;
    // Each row has to fail on syntax, also the one named for a wrong type: its 5 stands where a
    // comma or a closing brace belongs.
    EXPECT_TRUE(text.starts_with("syntax error at line ")) << text;
  }
}

TEST(DecodeConfig, ErrorTextStaysShortForAHugeString) {
  // 10 MB for the truncated string; the other shapes take the same road with less.
  const std::string huge(10 << 20, 'A');
  const std::string large(1 << 20, 'A');
  // The three shapes fail at different points: at the end of the input inside the string, at a raw
  // line feed inside it, and at a number after the string was read in full.
  const std::string inputs[] = {R"({"api_key":")" + huge, R"({"api_key":")" + large + "\n\"}",
                                R"({"api_key":")" + large + R"(" 1})"};
  for (const std::string& in : inputs) {
    const auto got = decodeConfig(in);
    ASSERT_FALSE(got.has_value());
    // The bound holds for the whole message, position included. On failure only the first 200
    // bytes are printed, so that a message that did quote the string would not flood the test
    // output with megabytes.
    EXPECT_LT(got.error().text().size(), 200u) << got.error().text().substr(0, 200);
  }
}

}  // namespace

// The key kept out of what the upload says: in the server's answer as it is judged
// and quoted, and in error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common/error.h"
#include "tests/support/gzip.h"
#include "upload/form.h"
#include "upload/mask.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::gzipOf;

constexpr size_t kLimit = upload::kAnswerBodyLimit;
const std::string kMore = " \xE2\x80\xA6 [";

std::string encoded(const std::string& key) {
  return upload::formEncodeQuery(key).substr(3);
}

// A long text by its two ends.
std::string shown(const std::string& text) {
  if (text.size() <= 200) return text;
  return text.substr(0, 60) + " ... " + text.substr(text.size() - 100);
}

size_t characters(std::string_view utf8) {
  return static_cast<size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Collects `sent` as the upload does, in pieces of `piece` bytes, and judges it.
upload::Verdict judged(int status, const std::string& key, const std::string& sent, bool gzip,
                       std::optional<uint64_t> contentLength, size_t piece) {
  upload::BodyCollector c(gzip, contentLength, upload::KeyMask(key));
  for (size_t at = 0; at < sent.size(); at += piece) {
    const size_t n = std::min(c.wanted(piece), sent.size() - at);
    if (!c.add(std::string_view(sent).substr(at, n))) break;
  }
  return upload::judgeAnswer(status, c.finish(), "C:\\in\\m.air");
}

TEST(KeyMask, EveryFormOfTheKeyInAnAnswerIsMaskedBeforeItIsCut) {
  const std::string key = "S3cr3tKey7f3a";
  const std::string odd =
      "Gr\xC3\xBC\xC3\x9F"
      "e & +K\xC3\xA4se 42";  // "Grüße & +Käse 42"
  ASSERT_EQ(encoded(odd), "Gr%C3%BC%C3%9Fe+%26+%2BK%C3%A4se+42");
  const std::string longKey = "0123456789abcdefghij";  // 20 bytes: its mark is shorter
  struct Row {
    const char* name;
    std::string key;
    std::string sent;
    std::optional<uint64_t> contentLength;  // of the answer as sent
    std::string quoted;                     // the text after "server returned 500: "
  };
  const std::string xs(kLimit - 3, 'x');
  const Row rows[] = {
      {"as it is", key, "unknown key " + key + " in request", {}, "unknown key <key> in request"},
      {"as the query has it",
       "S3cr3t Key&7f3a",
       "POST /webservices/ir/?id=S3cr3t+Key%267f3a HTTP/1.1\r\n\r\nS3cr3t Key&7f3a",
       {},
       "POST /webservices/ir/?id=<key> HTTP/1.1\r\n\r\n<key>"},
      {"at the start", key, key + " is not known", {}, "<key> is not known"},
      {"at the end", key, "not known: " + key, {}, "not known: <key>"},
      {"twice, and side by side", key, key + " / " + key + key, {}, "<key> / <key><key>"},
      {"&, +, space and letters beyond ASCII",
       odd,
       "raw " + odd + " query " + encoded(odd),
       {},
       "raw <key> query <key>"},
      // Percent-encoding other than the request's is some other text.
      {"lower-case hex is not the query's",
       odd,
       "Gr%c3%bc%c3%9fe+%26+%2bK%c3%a4se+42",
       {},
       "Gr%c3%bc%c3%9fe+%26+%2bK%c3%a4se+42"},
      {"one character", "k", "key k", {}, "key k"},
      {"two characters", "k7", "k7k7", {}, "k7k7"},
      {"three characters", "k7x", "id=k7x", {}, "id=k7x"},
      {"three characters of two bytes",
       "\xC3\xA4\xC3\xB6\xC3\xBC",
       "\xC3\xA4\xC3\xB6\xC3\xBC",
       {},
       "\xC3\xA4\xC3\xB6\xC3\xBC"},
      {"four characters", "k7xy", "id=k7xy", {}, "id=<key>"},
      // A key that ends in part of the mark: the mark beside the next byte spells it
      // again, and that is masked too.
      {"a mark that spells the key again", "ey>z", "<key>zz", {}, "<k<key>"},
      // The cut falls inside the mark: the text ends before it, not with a piece of it.
      {"across the cut", key, xs + key + "tail", {}, xs + kMore + "truncated after 65533 bytes]"},
      {"across the cut, length known", key, xs + key + "tail", kLimit - 3 + key.size() + 4,
       xs + kMore + std::to_string(key.size() + 4) + " more bytes]"},
      // The limit counts the masked text: a mark shorter than its key leaves room for
      // what follows it.
      {"before the cut, the limit counted after masking", longKey,
       std::string(kLimit - 10, 'x') + longKey + std::string(100, 'y'),
       kLimit - 10 + longKey.size() + 100,
       std::string(kLimit - 10, 'x') + "<key>" + std::string(5, 'y') + kMore + "95 more bytes]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (bool gzip : {false, true}) {
      SCOPED_TRACE(gzip ? "gzip" : "plain");
      const std::string sent = gzip ? gzipOf(r.sent) : r.sent;
      const auto length = gzip ? std::optional<uint64_t>(sent.size()) : r.contentLength;
      for (size_t piece : {size_t{1}, size_t{7}, size_t{16 * 1024}}) {
        if (piece == 1 && r.sent.size() > 1000) continue;
        const upload::Verdict v = judged(500, r.key, sent, gzip, length, piece);
        ASSERT_FALSE(v.status.has_value());
        std::string want = "server returned 500: " + r.quoted;
        // An inflated answer's length is not known.
        if (gzip && r.contentLength) {
          want = want.substr(0, want.find(kMore)) + kMore + "truncated after " +
                 std::to_string(want.find(kMore) - 21) + " bytes]";
        }
        EXPECT_TRUE(v.status.error().text() == want)
            << "piece " << piece << ": " << shown(v.status.error().text());
        if (characters(r.key) >= 4) {
          EXPECT_THAT(v.status.error().text(), Not(HasSubstr(r.key)));
          EXPECT_THAT(v.status.error().text(), Not(HasSubstr(encoded(r.key))));
        }
      }
    }
  }
}

TEST(KeyMask, TheLogLineOfASuccessQuotesTheMaskedAnswer) {
  const upload::Verdict v =
      judged(200, "S3cr3tKey7f3a", "welcome S3cr3tKey7f3a\n", false, std::nullopt, 5);
  EXPECT_TRUE(v.status.has_value());
  EXPECT_EQ(v.logLine, R"(watcher: server response for m.air: "welcome <key>")");
  // The success word stays the success word.
  EXPECT_TRUE(judged(200, "S3cr3tKey7f3a", "succesvol", false, 9, 2).logLine.empty());
}

TEST(KeyMask, AnErrorIsMaskedThroughItsChainWithItsCodeKept) {
  const upload::KeyMask mask("a b&cd");
  const common::Error leaf("https://h/r/a+b%26cd/1: the operation timed out", 12002);
  const common::Error e = common::Error::wrap("http post", leaf);
  const common::Error m = mask.apply(e);
  EXPECT_EQ(m.text(), "http post: https://h/r/<key>/1: the operation timed out");
  EXPECT_EQ(m.code(), 12002u);
  ASSERT_NE(m.cause(), nullptr);
  EXPECT_EQ(m.cause()->text(), "https://h/r/<key>/1: the operation timed out");
  EXPECT_EQ(m.cause()->code(), 12002u);
  EXPECT_EQ(upload::KeyMask("abc").apply(e).text(), e.text());
  EXPECT_TRUE(upload::KeyMask().empty());
}

}  // namespace

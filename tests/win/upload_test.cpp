// The upload request against the local upload peer (tests/peer/upload_peer.py) on
// https://localhost:KFW_UPLOAD_PORT, whose CA the set-up trusted in the test prefix.
// Each test uses keys of its own: the key selects the peer's rule and names the
// folder its records land in, so tests may run in parallel processes.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "common/handles_win.h"
#include "common/log.h"
#include "common/win.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/test_util.h"
#include "tests/win/peer_util.h"
#include "upload/form.h"
#include "upload/target.h"
#include "upload/uploader.h"

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A distinctive piece in every key, so that a leak into any text is easy to spot.
constexpr std::string_view kSecret = "S3cr3tKey7f3a";

using peer::fromBase64;
using peer::HandshakeRule;
using peer::header;
using peer::peerDir;
using peer::records;
using peer::recordsOfTag;
using peer::setRule;
using peer::tagOf;

// An answer the peer gives and what the upload makes of it.
struct AnswerCase {
  const char* name;
  Json rule;
  std::string error;  // empty: success
  std::string log;    // empty: no log line
};

struct UploadTest : ::testing::Test {
  static inline std::shared_ptr<upload::Uploader> shared;
  // Static, so the number goes on rising from test to test in one process, and a loop within a
  // test gets a new key on each turn.
  static inline std::atomic<int> counter{0};

  testutil::TempDir dir;
  // Guards logLines, because the capture callback runs on whichever thread writes the log line,
  // and ThreeWorkersShareOneUploader uploads from several.
  std::mutex logMu;
  std::vector<std::string> logLines;
  std::optional<testutil::ScopedLogCapture> capture;

  static void SetUpTestSuite() {
    auto u = upload::newUploader();
    ASSERT_TRUE(u.has_value()) << u.error().text();
    shared = *u;
  }
  static void TearDownTestSuite() { shared.reset(); }

  void SetUp() override {
    // The callback holds this, so the capture must end before logMu and logLines do. TearDown ends
    // it, and as the last member it would also be destroyed first.
    capture.emplace([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logLines.emplace_back(line);
    });
  }
  void TearDown() override { capture.reset(); }

  // A fresh key with the distinctive piece in it, unique to this test.
  std::string newKey(std::string_view prefix = "") {
    // The test name keeps keys apart between tests that run in separate processes, where each
    // counter starts at 0. A first key looks like
    // "S3cr3tKey7f3a-AMissingFileFailsToOpenAndSendsNothing-0".
    return std::string(prefix) + std::string(kSecret) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(counter++);
  }

  std::string makeFile(std::string_view name, std::string_view data) {
    const std::string path = dir.file(name);
    testutil::writeAll(testutil::fromUtf8(path), data);
    return path;
  }

  // Uploads and checks what must hold after every outcome: the key appears in no
  // error text or log line, and the file is closed again (it opens without any
  // sharing and can be deleted; it is written back afterwards).
  common::Status send(upload::Uploader& u, const std::string& path, const std::string& key) {
    // Read before the upload, because the check further down deletes the file and needs these
    // bytes to restore it.
    std::string before = testutil::readAll(testutil::fromUtf8(path));
    const bool existed = fs::exists(testutil::fromUtf8(path));
    common::Status st = u.upload(path, key);
    // Drops the leading "id=" and keeps the encoded key alone: for "a b&c" the encoder gives
    // "id=a+b%26c", which leaves "a+b%26c". An error text could quote the address, where the key
    // stands in this form.
    const std::string encodedKey = upload::formEncodeQuery(key).substr(3);
    if (!st) {
      EXPECT_THAT(st.error().text(), Not(HasSubstr(kSecret)));
      // An empty string is a substring of every text, so the check would fail for the empty key,
      // which one test sends on purpose. Very short keys could also turn up by chance.
      if (key.size() > 3) {
        EXPECT_THAT(st.error().text(), Not(HasSubstr(encodedKey)));
      }
    }
    {
      std::lock_guard lock(logMu);
      // Looks at all lines captured since the last clear, not just those of this upload.
      for (const auto& l : logLines) EXPECT_THAT(l, Not(HasSubstr(kSecret)));
    }
    if (existed) {
      const std::wstring w = common::win::toWide(path);
      // Share mode 0 makes the open fail with a sharing violation if the upload still holds the
      // file for reading, so success shows that its handle is gone.
      common::win::UniqueHandle h(CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
      EXPECT_TRUE(h.valid()) << "still open: " << path << " (" << GetLastError() << ")";
      // This handle allows no sharing for deletion either, so it must be closed before DeleteFileW
      // or the test would block itself.
      h.reset();
      EXPECT_TRUE(DeleteFileW(w.c_str())) << "cannot delete " << path;
      // Some tests send the same path twice, and the second send needs the file with the same
      // content.
      testutil::writeAll(testutil::fromUtf8(path), before);
    }
    return st;
  }
  common::Status send(const std::string& path, const std::string& key) {
    return send(*shared, path, key);
  }

  void clearLog() {
    std::lock_guard lock(logMu);
    logLines.clear();
  }

  // Returns a copy made under the lock, so the caller can inspect it while other threads may still
  // log.
  std::vector<std::string> logged() {
    std::lock_guard lock(logMu);
    std::vector<std::string> out;
    for (const auto& l : logLines) {
      // Captured lines carry time and source position; keep the message.
      const size_t pos = l.find("watcher: ");
      // A line without "watcher: " is kept whole and not dropped, so an unexpected message from
      // elsewhere still fails the checks for an empty or exact log.
      std::string msg = pos == std::string::npos ? l : l.substr(pos);
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      out.push_back(msg);
    }
    return out;
  }
};

// Every uploader runs this on a thread of its own and ignores its answer, so a part
// that silently failed to load (a function not found) would only show as a slow
// first upload.
TEST(PrepareCertificates, LoadsTheRootCertificatesAndTheChainEngine) {
  // The time is only printed. Just the result is checked, since the duration depends on the
  // machine.
  const auto start = Clock::now();
  EXPECT_TRUE(upload::prepareCertificates());
  std::printf(
      "prepareCertificates: %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
}

TEST_F(UploadTest, PostsTheExactMultipartBodyAndSucceedsOnTheSuccessWord) {
  const std::string key = newKey();
  // Upper case and a final newline still count as the success word. The return value alone would
  // not show this, since other bodies with status 200 succeed too; the empty log below does.
  setRule(key, {{"status", 200}, {"body", "SUCCESVOL\n"}});
  std::string data;
  // Runs through all byte values, zero included, and shifts the pattern by one in each block of
  // 256: byte 0 is 0, while byte 256 is (7936 + 1) & 0xFF = 1. A lost or repeated block therefore
  // changes the content and not just its length.
  for (int i = 0; i < 70000; ++i) data += static_cast<char>((i * 31 + i / 256) & 0xFF);
  // Ends the data with a line break and something shaped like a closing delimiter. Both belong to
  // the file and must arrive intact, right before the real delimiter.
  data += "\r\n--not-a-boundary--\r\n";
  const std::string path = makeFile("meting.air", data);

  ASSERT_TRUE(send(path, key).has_value());
  EXPECT_THAT(logged(), ::testing::IsEmpty());

  auto recs = records(key);
  ASSERT_EQ(recs.size(), 1u);
  const Json& r = recs[0];
  // r is const, so reading a key that is absent is not allowed. The streamed part is evaluated
  // only when the expectation fails, which is when "rejected" exists.
  EXPECT_FALSE(r.contains("rejected")) << r["rejected"];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/webservices/ir/");
  EXPECT_EQ(r["query"], "id=" + key);
  EXPECT_TRUE(std::regex_match(r["tls"].get<std::string>(), std::regex("TLSv1\\.[23]")))
      << r["tls"];
  const std::string boundary = r["boundary"];
  // Sixty lower-case hex digits stand for 30 bytes. The value differs per upload, so the expected
  // body below has to take it from the record.
  EXPECT_TRUE(std::regex_match(boundary, std::regex("[0-9a-f]{60}"))) << boundary;
  EXPECT_EQ(header(r, "Content-Type"), "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(header(r, "Accept-Encoding"), "gzip");
  EXPECT_EQ(header(r, "Cookie"), "<none>");
  // The length is announced up front and the body is not chunked, so Content-Length must match the
  // bytes received exactly.
  EXPECT_EQ(header(r, "Transfer-Encoding"), "<none>");
  const std::string body = fromBase64(r["body_b64"].get<std::string>());
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(body.size()));
  // Byte by byte as the server must see it, written out here rather than taken from
  // the code that builds it.
  const std::string want =
      "--" + boundary +
      "\r\n"
      "Content-Disposition: form-data; name=\"id\"\r\n"
      "\r\n" +
      key + "\r\n--" + boundary +
      "\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"meting.air\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n" +
      data + "\r\n--" + boundary + "--\r\n";
  // The sizes are compared first because they print as two readable numbers. The contents are
  // compared with == inside EXPECT_TRUE, which keeps some 70,000 binary bytes out of a failure
  // message.
  EXPECT_EQ(body.size(), want.size());
  EXPECT_TRUE(body == want) << "body differs";

  ASSERT_EQ(r["parts"].size(), 2u);
  EXPECT_EQ(r["parts"][0]["name"], "id");
  EXPECT_EQ(fromBase64(r["parts"][0]["data_b64"].get<std::string>()), key);
  EXPECT_EQ(r["parts"][1]["name"], "file");
  EXPECT_EQ(r["parts"][1]["filename"], "meting.air");
  EXPECT_TRUE(fromBase64(r["parts"][1]["data_b64"].get<std::string>()) == data);
}

TEST_F(UploadTest, AnswersAreJudgedByStatusAndBody) {
  const std::string page =
      "<!DOCTYPE html>\n<html>\n<head><title>500 Internal Server Error</title></head>\n"
      "<body><h1>Internal Server Error</h1><p>" +
      std::string(3000, 'x') + "</p></body>\n</html>";
  const AnswerCase rows[] = {
      {"success word", {{"body", "succesvol"}}, "", ""},
      {"empty body", {{"body", ""}}, "", R"(watcher: server response for a.air: "")"},
      {"other body",
       {{"body", "\tBad key \n"}},
       "",
       R"(watcher: server response for a.air: "Bad key")"},
      {"201 is no success",
       {{"status", 201}, {"body", "succesvol"}},
       "server returned 201: succesvol",
       ""},
      {"500 with a page",
       {{"status", 500}, {"body", "\r\n" + page + "\r\n"}, {"content_type", "text/html"}},
       "server returned 500: " + page,
       ""},
      {"gzip success", {{"body", "succesvol"}, {"gzip", true}}, "", ""},
      {"gzip other body",
       {{"body", "Anders dan verwacht"}, {"gzip", true}},
       "",
       R"(watcher: server response for a.air: "Anders dan verwacht")"},
      {"302 without Location",
       {{"redirect", {{"code", 302}, {"location", false}}}},
       "server returned 302: moved",
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    clearLog();
    const std::string key = newKey();
    setRule(key, r.rule);
    auto st = send(makeFile("a.air", "data"), key);
    if (r.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), r.error);
    }
    if (r.log.empty()) {
      EXPECT_THAT(logged(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(logged(), ::testing::ElementsAre(r.log));
    }
    EXPECT_EQ(records(key).size(), 1u);
  }
}

TEST_F(UploadTest, KeysGoIntoQueryEncodedAndIntoTheFormFieldUnchanged) {
  struct Row {
    std::string key, query;
  };
  // The query needs "&", "=", "%" and "+" escaped, since a bare "+" there means a space, as the
  // first row shows. The form field carries the raw bytes, so the same key has two spellings in
  // one request. Even the empty key sends both, as "id=" and as an empty part.
  const Row rows[] = {
      {"a b&c", "id=a+b%26c"},
      {"", "id="},
      {"\xC3\xA9=%+/", "id=%C3%A9%3D%25%2B%2F"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    setRule(r.key, {{"body", "succesvol"}});
    ASSERT_TRUE(send(makeFile("k.sik", "x"), r.key).has_value());
    auto recs = records(r.key);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["query"], r.query);
    ASSERT_EQ(recs[0]["parts"].size(), 2u);
    EXPECT_EQ(fromBase64(recs[0]["parts"][0]["data_b64"].get<std::string>()), r.key);
  }
}

TEST_F(UploadTest, FileNamesArriveAsTheirLastPathElement) {
  struct Row {
    std::string name, sent;  // sent: the filename parameter's raw text
  };
  // Non-ASCII names travel as plain UTF-8 bytes. Semicolons, single quotes and percent signs stay
  // as they are, because they stand within the double quotes of the filename parameter.
  const Row rows[] = {
      {"mesure-\xC3\xA9t\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.ama",
       "mesure-\xC3\xA9t\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.ama"},
      {"a;b='c' %0A & d.air", "a;b='c' %0A & d.air"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string key = newKey();
    setRule(key, {{"body", "succesvol"}});
    const std::string path = makeFile(r.name, "bytes");
    ASSERT_TRUE(send(path, key).has_value());
    auto recs = records(key);
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_FALSE(recs[0].contains("rejected")) << recs[0]["rejected"];
    EXPECT_EQ(recs[0]["parts"][1]["filename"], r.name);
    // The parsed name alone could hide an encoding that the peer undoes, so the header text is
    // checked in the raw body too.
    const std::string body = fromBase64(recs[0]["body_b64"].get<std::string>());
    EXPECT_THAT(body, HasSubstr("; filename=\"" + r.sent + "\"\r\n"));
  }
  // Windows does not allow '"' or '\' in a file name, so no real file can carry
  // them; the escaping itself is covered by the platform-free tests.
  common::win::UniqueHandle quoted(CreateFileW(common::win::toWide(dir.file("a\"b.air")).c_str(),
                                               GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  EXPECT_EQ(quoted.get(), INVALID_HANDLE_VALUE);
}

TEST_F(UploadTest, EachUploadHasItsOwnBoundaryOnTheSameConnection) {
  const std::string key = newKey();
  setRule(key, {{"body", "succesvol"}});
  const std::string path = makeFile("b.air", "same bytes");
  ASSERT_TRUE(send(path, key).has_value());
  ASSERT_TRUE(send(path, key).has_value());
  auto recs = records(key);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE(recs[0]["boundary"], recs[1]["boundary"]);
  // One session: the second upload goes over the first one's connection.
  EXPECT_EQ(recs[0]["connection"], recs[1]["connection"]);
  // Exactly one higher: the second upload was the very next request on that connection, with
  // nothing sent in between.
  EXPECT_EQ(recs[1]["request_on_connection"], recs[0]["request_on_connection"].get<int>() + 1);
  for (const auto& r : recs) EXPECT_FALSE(r.contains("rejected"));
}

TEST_F(UploadTest, RedirectsAreFollowedByStatus) {
  struct Row {
    int code;
    bool absolute;
    bool repeatsPost;
  };
  const Row rows[] = {
      {307, false, true}, {308, true, true},   {301, false, false},
      {302, true, false}, {303, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    clearLog();
    const std::string key = newKey();
    // The final answer is not the success word, so that it is visibly the one judged.
    setRule(key, {{"redirect", {{"code", r.code}, {"count", 1}, {"absolute", r.absolute}}},
                  {"body", "na redirect"}});
    ASSERT_TRUE(send(makeFile("r.air", "payload"), key).has_value());
    EXPECT_THAT(logged(),
                ::testing::ElementsAre(R"(watcher: server response for r.air: "na redirect")"));
    auto recs = records(key);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["method"], "POST");
    EXPECT_EQ(recs[1]["path"], "/r/" + tagOf(key) + "/1");
    EXPECT_EQ(recs[1]["query"], "");
    EXPECT_EQ(header(recs[1], "Referer"), "<none>");
    EXPECT_FALSE(recs[1].contains("rejected")) << recs[1]["rejected"];
    if (r.repeatsPost) {
      EXPECT_EQ(recs[1]["method"], "POST");
      EXPECT_EQ(recs[1]["body_b64"], recs[0]["body_b64"]);
      EXPECT_EQ(header(recs[1], "Content-Type"), header(recs[0], "Content-Type"));
    } else {
      EXPECT_EQ(recs[1]["method"], "GET");
      EXPECT_EQ(recs[1]["body_size"], 0);
      EXPECT_EQ(header(recs[1], "Content-Type"), "<none>");
    }
  }
}

TEST_F(UploadTest, TenRedirectsAreFollowedAndTheEleventhStops) {
  const std::string ten = newKey(), eleven = newKey();
  setRule(ten, {{"redirect", {{"code", 307}, {"count", 10}}}});
  setRule(eleven, {{"redirect", {{"code", 302}, {"count", 11}}}});
  EXPECT_TRUE(send(makeFile("t.air", "x"), ten).has_value());
  // The first request plus ten followed redirects make eleven, and the eleventh answer is the
  // final one.
  EXPECT_EQ(records(ten).size(), 11u);

  auto st = send(makeFile("t.air", "x"), eleven);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "http post: stopped after 10 redirects");
  // Also eleven: the eleventh answer is one more redirect, and the upload stops there without a
  // twelfth request.
  EXPECT_EQ(records(eleven).size(), 11u);
}

TEST_F(UploadTest, AStalledBodyEndsTheBodyAndTheUploadSucceeds) {
  // A limit of 3 seconds in place of the usual 30 keeps this test short.
  auto u = upload::newUploaderFor({L"localhost", KFW_UPLOAD_PORT, 3s});
  ASSERT_TRUE(u.has_value()) << u.error().text();
  const std::string key = newKey();
  // The peer sends "succ" and then stays silent for 20 seconds. Status 200 has already arrived by
  // then, so the upload counts as a success and the part received is logged as an ordinary other
  // answer.
  setRule(key, {{"stall", "body"}, {"partial", "succ"}, {"stall_seconds", 20}});
  const auto start = Clock::now();
  auto st = send(**u, makeFile("s.air", "x"), key);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_THAT(logged(), ::testing::ElementsAre(R"(watcher: server response for s.air: "succ")"));
  // The window fits only the 3-second limit: an upload that did not wait would end sooner, and one
  // that sat out the peer's silence would take 20 seconds.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
}

// The only test that waits for the whole 30-second limit; ctest runs it on its own.
TEST_F(UploadTest, NeverAnswersFailsAfterTheTimeLimit) {
  const std::string key = newKey();
  // The silence of 45 seconds outlasts the upper bound of 36, so the peer cannot be the side that
  // ends the wait.
  setRule(key, {{"stall", "headers"}, {"stall_seconds", 45}});
  const auto start = Clock::now();
  auto st = send(makeFile("n.air", "x"), key);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("http post: https://localhost:"));
  std::printf(
      "never answers: %s after %lld ms\n", st.error().text().c_str(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GE(took, 25s);
  EXPECT_LT(took, 36s);
  // The request did reach the peer, and the time-out did not cause another attempt.
  EXPECT_EQ(records(key).size(), 1u);
}

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// WinHTTP's own per-step limits start again with every byte: only the upload's
// deadline ends this one. Runs as its own ctest entry (it waits the full 30 s).
TEST_F(UploadTest, TrickledHeadersFailAtTheTimeLimit) {
  const std::string key = newKey();
  // The 90 seconds lie far beyond the 32-second bound, so a client that waited for the peer to
  // finish would fail the test.
  setRule(key, {{"stall", "trickle"}, {"trickle_seconds", 2}, {"stall_seconds", 90}});
  const auto start = Clock::now();
  auto st = send(makeFile("t.air", "x"), key);
  const long long took = msSince(start);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("http post: https://localhost:"));
  std::printf("trickled headers: %s after %lld ms\n", st.error().text().c_str(), took);
  EXPECT_GE(took, 29'000);
  EXPECT_LT(took, 32'000);
  ASSERT_EQ(records(key).size(), 1u);
  // Shows that the peer really was trickling its answer, and that the limit was not spent on
  // connecting or sending.
  EXPECT_EQ(records(key)[0]["answer"], "trickle");
}

// An answer whose body drips one byte a second ends at the upload's deadline like
// the rest of the exchange, and what arrived until then is the answer: a 200 with
// digits, a success with its line. WinHTTP's per-step limits start again with every
// byte, so only the deadline ends it. Runs as its own ctest entry (30 s).
TEST_F(UploadTest, ADrippingBodyEndsAtTheTimeLimit) {
  const std::string key = newKey();
  setRule(key, {{"stall", "drip"}, {"drip_seconds", 1}, {"stall_seconds", 45}});
  const auto start = Clock::now();
  auto st = send(makeFile("d.air", "x"), key);
  const long long took = msSince(start);
  EXPECT_TRUE(st.has_value()) << st.error().text();
  const std::vector<std::string> lines = logged();
  std::printf("dripping body: %s after %lld ms\n", lines.empty() ? "no line" : lines[0].c_str(),
              took);
  EXPECT_GE(took, 25'000);
  EXPECT_LT(took, 31'500);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[0], m, std::regex(R"re(watcher: server response for d\.air: "([0-9]*)")re")))
      << lines[0];
  EXPECT_THAT(m[1].str(), StartsWith("0123456789"));
  EXPECT_GE(m[1].length(), 20);
  EXPECT_LE(m[1].length(), 31);
  ASSERT_EQ(records(key).size(), 1u);
  EXPECT_EQ(records(key)[0]["answer"], "drip");
}

// A server that takes the connection and never answers the client's hello.
TEST_F(UploadTest, ASilentTlsHandshakeFailsAfterTenSeconds) {
  // The key travels inside the request, which comes only after the handshake, so it cannot select
  // this behaviour. The rule is set apart from the keys, and the results are recorded under
  // "handshake".
  HandshakeRule silent(Json{{"mode", "silent"}, {"seconds", 40}});
  auto u = upload::newUploaderFor({L"localhost", KFW_UPLOAD_UNTRUSTED_PORT});
  ASSERT_TRUE(u.has_value()) << u.error().text();
  const std::string key = newKey();
  setRule(key, {{"body", "succesvol"}});
  const auto start = Clock::now();
  auto st = send(**u, makeFile("h.air", "x"), key);
  const long long took = msSince(start);
  ASSERT_FALSE(st.has_value());
  // The product's own limit ended it, not one of WinHTTP's or Wine's time-outs, which
  // say only that the operation timed out.
  EXPECT_THAT(st.error().text(), StartsWith("http post: https://localhost:"));
  EXPECT_THAT(st.error().text(), EndsWith(": the TLS handshake did not complete within 10 s"));
  std::printf("silent handshake: %s after %lld ms\n", st.error().text().c_str(), took);
  // The window around 10 seconds tells the handshake limit apart from both the 30-second limit of
  // the whole upload and the peer's 40 seconds of silence.
  EXPECT_GE(took, 9'000);
  EXPECT_LT(took, 12'500);
  EXPECT_TRUE(records(key).empty());
  auto hs = recordsOfTag("handshake");
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0]["result"], "silent");
}

// The peer offers TLS 1.0 and 1.1 only, with a trusted certificate: the handshake
// fails on the version alone.
TEST_F(UploadTest, TlsBelowOnePointTwoIsRefused) {
  HandshakeRule legacy(Json{{"mode", "legacy"}});
  auto u = upload::newUploaderFor({L"localhost", KFW_UPLOAD_UNTRUSTED_PORT});
  ASSERT_TRUE(u.has_value()) << u.error().text();
  const std::string key = newKey();
  setRule(key, {{"body", "succesvol"}});
  auto st = send(**u, makeFile("v.air", "x"), key);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("http post: https://localhost:"));
  std::printf("legacy TLS: %s\n", st.error().text().c_str());
  EXPECT_TRUE(records(key).empty());
  auto hs = recordsOfTag("handshake");
  ASSERT_FALSE(hs.empty());
  // More than one attempt is allowed here, but each one must have failed.
  for (const auto& h : hs) EXPECT_THAT(h["result"].get<std::string>(), StartsWith("failed"));
}

TEST_F(UploadTest, CookiesThatTheServerSetsAreNeverSentBack) {
  const std::string key = newKey();
  // The cookie gets two chances to come back: on the redirected request within one upload, and on
  // the next upload through the same uploader.
  setRule(key, {{"redirect", {{"code", 307}, {"count", 1}}},
                {"set_cookie", "kfw-session=abc123; Path=/"}});
  ASSERT_TRUE(send(makeFile("c.air", "x"), key).has_value());
  ASSERT_TRUE(send(makeFile("c.air", "x"), key).has_value());
  auto recs = records(key);
  ASSERT_EQ(recs.size(), 4u);  // two uploads, each redirected once
  for (const auto& r : recs) {
    EXPECT_EQ(header(r, "Cookie"), "<none>") << r["path"] << " " << r["connection"];
  }
}

TEST_F(UploadTest, ARedirectToPlainHttpIsNeverFollowed) {
  // 307 would repeat the key and the file over the unencrypted connection, and 302 would send a
  // bare GET. Both are refused before anything is sent.
  for (int code : {307, 302}) {
    SCOPED_TRACE(code);
    const std::string key = newKey();
    // The peer's port also serves plain HTTP, so a followed redirect would be recorded.
    setRule(key, {{"redirect", {{"code", code}, {"count", 1}, {"scheme", "http"}}}});
    auto st = send(makeFile("p.air", "x"), key);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "http post: redirect to an address without https refused");
    auto recs = records(key);
    ASSERT_EQ(recs.size(), 1u);
    // The single record is the first request, which came over TLS.
    EXPECT_FALSE(recs[0]["tls"].is_null());
  }
}

// After the first hop the address no longer ends in "/": a relative Location
// replaces its last segment.
TEST_F(UploadTest, RelativeRedirectsResolveAgainstTheAddressTheyCameFrom) {
  const std::string key = newKey();
  // The peer puts the key's tag in place of {tag}. From "/r/T/1" the address "2" replaces the last
  // segment and gives "/r/T/2"; from there "../T/3?x=1" climbs to "/r/" and gives "/r/T/3" with
  // the query "x=1".
  setRule(key,
          {{"redirect",
            {{"code", 307}, {"count", 3}, {"locations", {"/r/{tag}/1", "2", "../{tag}/3?x=1"}}}}});
  ASSERT_TRUE(send(makeFile("r.air", "x"), key).has_value());
  auto recs = records(key);
  ASSERT_EQ(recs.size(), 4u);
  const std::string tag = peer::tagOf(key);
  EXPECT_EQ(recs[0]["path"], "/webservices/ir/");
  EXPECT_EQ(recs[1]["path"], "/r/" + tag + "/1");
  EXPECT_EQ(recs[2]["path"], "/r/" + tag + "/2");
  EXPECT_EQ(recs[3]["path"], "/r/" + tag + "/3");
  EXPECT_EQ(recs[3]["query"], "x=1");
  for (const auto& r : recs) EXPECT_EQ(r["method"], "POST");
}

// What the server sends back may quote the key: its answer (a debugging page that
// echoes the request), or a redirect to an address that holds it, which then shows in
// the failure's text. Every form of the key is masked there; send() checks that the
// key is in no text at all.
TEST_F(UploadTest, TheKeyInWhatTheServerSendsBackIsMasked) {
  const std::string key = newKey("a b&");
  const std::string query = upload::formEncodeQuery(key).substr(3);
  const std::string echo =
      "unknown key in POST /webservices/ir/?id=" + query + " name=\"id\"\r\n\r\n" + key;
  const std::string masked =
      "unknown key in POST /webservices/ir/?id=<key> name=\"id\"\r\n\r\n<key>";
  const std::string elsewhere = "https://localhost:" + std::to_string(KFW_UPLOAD_UNTRUSTED_PORT);
  const AnswerCase rows[] = {
      {"401 that echoes the request",
       {{"status", 401}, {"body", echo}},
       "server returned 401: " + masked,
       ""},
      {"200 that echoes the request",
       {{"body", echo}, {"gzip", true}},
       "",
       R"(watcher: server response for e.air: "unknown key in POST /webservices/ir/?id=<key> )"
       R"(name=\"id\"\r\n\r\n<key>")"},
      {"redirect to an address with the key",
       {{"redirect",
         {{"code", 307}, {"count", 1}, {"locations", {elsewhere + "/x/" + query + "/"}}}}},
       "http post: " + elsewhere + "/x/<key>/: ",
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    clearLog();
    setRule(key, r.rule);
    auto st = send(makeFile("e.air", "x"), key);
    if (r.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
      EXPECT_THAT(logged(), ::testing::ElementsAre(r.log));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().text(), StartsWith(r.error));
      EXPECT_THAT(logged(), ::testing::IsEmpty());
    }
    EXPECT_EQ(records(key).size(), 1u);
  }
}

// Only the first 64 KiB of an answer are read (inflated ones too), and the text
// quoted from them says how much was left out.
TEST_F(UploadTest, AHugeAnswerIsReadOnlyAsFarAsItIsQuoted) {
  const std::string kept = "<html>" + std::string(upload::kAnswerBodyLimit - 6, 'x');
  const AnswerCase rows[] = {
      {"error page with its length",
       {{"status", 500}, {"body", "<html>"}, {"body_size", 5'000'000}},
       "server returned 500: " + kept + " \xE2\x80\xA6 [4934464 more bytes]",
       ""},
      {"chunked, length unknown",
       {{"status", 502}, {"body", "<html>"}, {"body_size", 5'000'000}, {"chunked", true}},
       "server returned 502: " + kept + " \xE2\x80\xA6 [truncated after 65536 bytes]",
       ""},
      {"gzip that inflates to 50 MB",
       {{"status", 500}, {"body", "<html>"}, {"body_size", 50'000'000}, {"gzip", true}},
       "server returned 500: " + kept + " \xE2\x80\xA6 [truncated after 65536 bytes]",
       ""},
      {"200 with a long body",
       {{"body", "<html>"}, {"body_size", 3'000'000}},
       "",
       "watcher: server response for big.air: \"" + kept + "\" \xE2\x80\xA6 [2934464 more bytes]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    clearLog();
    const std::string key = newKey();
    setRule(key, r.rule);
    const auto start = Clock::now();
    auto st = send(makeFile("big.air", "x"), key);
    std::printf("%s: %lld ms\n", r.name, msSince(start));
    if (r.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text().substr(0, 200);
      EXPECT_THAT(logged(), ::testing::ElementsAre(r.log));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_LT(st.error().text().size(), upload::kAnswerBodyLimit + 100);
      EXPECT_TRUE(st.error().text() == r.error)
          << st.error().text().substr(0, 40) << " ... " << st.error().text().substr(65500);
      EXPECT_THAT(logged(), ::testing::IsEmpty());
    }
    EXPECT_EQ(records(key).size(), 1u);
  }
}

TEST_F(UploadTest, AnUntrustedCertificateFails) {
  auto u = upload::newUploaderFor({L"localhost", KFW_UPLOAD_UNTRUSTED_PORT});
  ASSERT_TRUE(u.has_value()) << u.error().text();
  const std::string key = newKey();
  setRule(key, {{"body", "succesvol"}});
  auto st = send(**u, makeFile("u.air", "x"), key);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("http post: https://localhost:"));
  std::printf("untrusted: %s\n", st.error().text().c_str());
  // The certificate is rejected before the request goes out, so neither the key nor the file has
  // left the machine.
  EXPECT_TRUE(records(key).empty());
}

TEST_F(UploadTest, AMissingFileFailsToOpenAndSendsNothing) {
  const std::string key = newKey();
  setRule(key, {{"body", "succesvol"}});
  auto st = send(dir.file("missing.air"), key);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("open: "));
  // The error keeps the system's error code as well as its text.
  EXPECT_NE(st.error().code(), 0u);
  EXPECT_TRUE(records(key).empty());
}

TEST_F(UploadTest, ThreeWorkersShareOneUploader) {
  const std::string key = newKey();
  setRule(key, {{"body", "succesvol"}});
  std::vector<std::string> paths;
  // The sizes run from 1,000 to 56,000 bytes and each file has its own letter, from 'a' to 'l', so
  // uploads of different length overlap.
  for (int i = 0; i < 12; ++i)
    paths.push_back(
        makeFile("w" + std::to_string(i) + ".air", std::string(1000 + i * 5000, 'a' + i)));
  std::atomic<int> next{0}, ok{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      // Each worker claims an index with one atomic step, so no file is taken twice. A worker
      // stops at its first index past the end, which leaves next at 15 after twelve files and
      // three workers.
      for (int i; (i = next++) < static_cast<int>(paths.size());) {
        if (shared->upload(paths[i], key)) ++ok;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(ok.load(), 12);
  auto recs = records(key);
  ASSERT_EQ(recs.size(), 12u);
  std::set<std::string> names;
  for (const auto& r : recs) {
    EXPECT_FALSE(r.contains("rejected"));
    names.insert(r["parts"][1]["filename"].get<std::string>());
  }
  // Twelve different names in twelve records: no file was lost, sent twice or mixed up with
  // another worker's.
  EXPECT_EQ(names.size(), 12u);
}

// The proxy variables are read when an Uploader is made. The test name upload.kfw.test
// resolves only inside the CONNECT proxy, which tunnels to the local peer.
TEST_F(UploadTest, HttpsProxyCarriesRequestsThatNoProxyDoesNotExclude) {
  struct EnvReset {
    // Runs on every way out, including a failed ASSERT that returns early. Otherwise an uploader
    // made by a later test in this process would pick up the proxy. The shared uploader was made
    // before the variables were set.
    ~EnvReset() {
      SetEnvironmentVariableW(L"HTTPS_PROXY", nullptr);
      SetEnvironmentVariableW(L"NO_PROXY", nullptr);
    }
  } reset;
  const fs::path proxyLog = peerDir() / "proxy.log";
  const std::wstring proxy = L"http://localhost:" + std::to_wstring(KFW_UPLOAD_PROXY_PORT);
  const std::string tunnel = "CONNECT upload.kfw.test:" + std::to_string(KFW_UPLOAD_PORT);
  ASSERT_TRUE(SetEnvironmentVariableW(L"HTTPS_PROXY", proxy.c_str()));
  const std::string key = newKey();
  setRule(key, {{"body", "succesvol"}});

  auto viaProxy = upload::newUploaderFor({L"upload.kfw.test", KFW_UPLOAD_PORT, 10s});
  ASSERT_TRUE(viaProxy.has_value()) << viaProxy.error().text();
  // The proxy's log keeps earlier entries, so each step notes its length first and judges only
  // what was added since.
  size_t before = testutil::readAll(proxyLog).size();
  auto st = send(**viaProxy, makeFile("p.air", "x"), key);
  EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_THAT(testutil::readAll(proxyLog).substr(before), HasSubstr(tunnel));
  // All three uploads use one key, so the record count builds up: one here, two after the direct
  // upload, and still two after the one that fails.
  EXPECT_EQ(records(key).size(), 1u);

  // Loopback never goes through the proxy.
  auto local = upload::newUploaderFor({L"localhost", KFW_UPLOAD_PORT, 10s});
  ASSERT_TRUE(local.has_value());
  before = testutil::readAll(proxyLog).size();
  st = send(**local, makeFile("p.air", "x"), key);
  EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(testutil::readAll(proxyLog).substr(before), "");

  // A host that NO_PROXY names goes direct, where its name does not resolve.
  ASSERT_TRUE(SetEnvironmentVariableW(L"NO_PROXY", L"example.com, kfw.test"));
  // A new uploader is needed for the changed variable to count. The entry "kfw.test" also covers
  // the host upload.kfw.test below it, and the space after the comma does no harm.
  auto bypass = upload::newUploaderFor({L"upload.kfw.test", KFW_UPLOAD_PORT, 10s});
  ASSERT_TRUE(bypass.has_value());
  before = testutil::readAll(proxyLog).size();
  st = send(**bypass, makeFile("p.air", "x"), key);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("http post: https://upload.kfw.test:"));
  std::printf("bypassed: %s\n", st.error().text().c_str());
  // The failure came from going direct: the proxy, which could have reached this host, was not
  // asked.
  EXPECT_EQ(testutil::readAll(proxyLog).substr(before), "");
  EXPECT_EQ(records(key).size(), 2u);
}

}  // namespace

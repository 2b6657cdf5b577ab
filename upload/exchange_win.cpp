// One upload's exchange with the server: the request in asynchronous mode against
// one deadline, the bounded answer, and the redirect loop.
#include "common/handles_win.h"
#include "upload/winhttp_win.h"

// after windows.h
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/quirks.h"
#include "common/text.h"
#include "upload/read_body.h"

namespace upload::internal {
namespace {

// A request target that WinHTTP sends unchanged: bytes outside printable ASCII and
// the few that may not stand in a request line are percent-encoded.
std::wstring requestTarget(const Url& url) {
  std::string out;
  for (char ch : url.target()) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      common::appendPercentEncoded(out, c);
    } else {
      out += ch;
    }
  }
  return toWide(out);
}

common::Result<std::string> newBoundary() {
  std::array<uint8_t, kBoundaryRandomBytes> random{};
  NTSTATUS st = BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()),
                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(st)) {
    return common::failWrap("create form file",
                            common::Error(common::cat("random boundary failed with status ",
                                                      static_cast<uint32_t>(st))));
  }
  return makeBoundary(random);
}

// Appends the file's bytes from its start to the end as found now, with room kept
// for `tail` after them.
common::Status appendFile(HANDLE file, std::string& out, size_t tail) {
  // Read straight into the body, in one call when the size holds still; the file
  // may still grow, so reading goes on until a read returns nothing.
  LARGE_INTEGER size{};
  size_t chunk = 64 * 1024;
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 30)) {
    chunk = static_cast<size_t>(size.QuadPart) + 1;
  }
  // One allocation for the whole body while the size holds still: a body of a
  // megabyte that grows twice is copied twice.
  out.reserve(out.size() + chunk + tail);
  for (;;) {
    const size_t at = out.size();
    out.resize(at + chunk);
    DWORD got = 0;
    const BOOL ok = ReadFile(file, out.data() + at, static_cast<DWORD>(chunk), &got, nullptr);
    out.resize(at + (ok ? got : 0));
    if (!ok) return std::unexpected(common::win::lastError("copy file data"));
    if (got == 0) return {};
    chunk = 64 * 1024;
  }
}

// A lock and a condition of the system's own (a slim reader/writer lock and its
// condition variable), which wait and wake without a kernel object: the C++
// library's condition variable waits on semaphores, and under Wine every such wait
// and wake is a round trip to the server, several per upload.
class SlimLock {
 public:
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  PSRWLOCK get() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class SlimCondition {
 public:
  void notifyAll() { WakeAllConditionVariable(&cv_); }
  // Waits until notified, `until` or a spurious wake-up, with `lock` held by the caller.
  void waitUntil(SlimLock& lock, Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    const auto ms = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, INFINITE - 1));
    SleepConditionVariableSRW(&cv_, lock.get(), ms, 0);
  }

 private:
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

// What one request shares with WinHTTP's status callback. WinHTTP calls back on its
// own threads, and may still do so after the upload has given up on the request and
// closed its handle (under Wine a blocked receive ends only at the next byte or its
// own time-out); so the state owns itself from the first call until the handle's
// last callback, HANDLE_CLOSING, and everything WinHTTP may still touch lives here.
struct RequestState {
  SlimLock mu;
  SlimCondition cv;
  // The outcome of the one asynchronous call in progress, under mu.
  bool completed = false;
  bool failed = false;
  DWORD error = 0;
  DWORD value = 0;  // bytes available or bytes read
  // The TLS handshake's progress, under mu: from its start to the first request
  // bytes.
  bool handshakeStarted = false;
  bool handshakeOver = false;
  Clock::time_point handshakeStartedAt;
  // Set before the first call, read-only after.
  Clock::time_point deadline;
  // Where the handshake starts. Windows reports the connection to the server
  // (CONNECTED_TO_SERVER) before the handshake, which then runs until the request
  // is sent. Wine reports it only after the handshake and says nothing between
  // CONNECTING_TO_SERVER and that (measured: a server that never answers the
  // client's hello gives CONNECTING_TO_SERVER and then only the request's error),
  // so there the handshake counts from the start of the connection.
  DWORD handshakeStart = WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER;
  std::shared_ptr<const std::string> body;  // what WinHTTP sends
  std::array<char, 16 * 1024> buffer{};     // what WinHTTP reads into
  // Held from the first call until HANDLE_CLOSING.
  std::shared_ptr<RequestState> self;
};

int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Zero would mean "no limit".
  return static_cast<int>(std::clamp<int64_t>(left.count(), 1, INT32_MAX));
}

// Gives WinHTTP's per-step limits the time that is left; the wait for the answer's
// headers gets at most `responseCap`. Wine applies RECEIVE_RESPONSE_TIMEOUT to the
// TLS handshake as well, so before the request goes out that cap backs up the
// handshake's limit.
bool setStepLimits(HINTERNET request, int ms, int responseCap) {
  DWORD response = static_cast<DWORD>(std::min(ms, responseCap));
  return WinHttpSetTimeouts(request, ms, ms, ms, ms) &&
         WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response,
                          sizeof response);
}

void CALLBACK onStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD length) {
  auto* st = reinterpret_cast<RequestState*>(context);
  if (st == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
    // The handshake is over: the wait for the answer gets all the time that is left.
    setStepLimits(request, msLeft(st->deadline), INT32_MAX);
  }
  // Released last of all, after the lock: it may be the state's final owner.
  std::shared_ptr<RequestState> last;
  {
    std::lock_guard lock(st->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
      case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
        // The waiting step wakes to wait for the handshake's earlier limit.
        if (status != st->handshakeStart || st->handshakeOver) return;
        st->handshakeStarted = true;
        st->handshakeStartedAt = Clock::now();
        break;
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        // Only lets the waiting step wait longer, which it finds out when it wakes:
        // a wake-up now would cost a round trip for nothing.
        st->handshakeOver = true;
        return;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        st->completed = true;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        st->value = info != nullptr ? *static_cast<DWORD*>(info) : 0;
        st->completed = true;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        st->value = length;
        st->completed = true;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        st->error = info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError
                                    : ERROR_WINHTTP_INTERNAL_ERROR;
        st->failed = true;
        st->completed = true;
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        last = std::move(st->self);
        break;
      default:
        return;
    }
  }
  st->cv.notifyAll();
}

constexpr DWORD kCallbacks = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                             WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                             WINHTTP_CALLBACK_FLAG_SEND_REQUEST;

// The TLS handshake's own limit, within the whole exchange's, and what an upload
// that ran into it says.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
const std::string kHandshakeTimedOut =
    common::cat("the TLS handshake did not complete within ", kHandshakeLimit.count(), " s");
// WinHTTP's own limit on the handshake only backs up ours, which strikes first, so
// that an upload ended by ours always says so.
constexpr auto kHandshakeBackup = kHandshakeLimit + std::chrono::seconds(5);

// One request in asynchronous mode: each step is started here and waited for with
// the exchange's deadline, so no server, however slow or sly, holds an upload past
// it. The request handle is closed when this object goes.
class AsyncRequest {
 public:
  AsyncRequest(WinHttpHandle request, std::shared_ptr<RequestState> st)
      : request_(std::move(request)), st_(std::move(st)) {}
  ~AsyncRequest() {
    if (pending_) {
      // A call still waits inside WinHTTP. Closing the handle ends it on Windows;
      // under Wine a blocked receive only ends when its own time-out strikes, and a
      // server that trickles restarts that with every byte: the shortest limits end
      // it at the next byte.
      setStepLimits(request_.get(), 1, 1);
    }
  }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;

  HINTERNET get() const { return request_.get(); }
  RequestState& state() const { return *st_; }

  // The error of a step that failed with `code`: the handshake's own text when its
  // limit ended the step, else the client's text for the code.
  common::Error failure(const Url& url, DWORD code) const {
    if (handshakeExpired_) {
      return common::Error(common::cat(url.withoutQuery(), ": ", kHandshakeTimedOut), code);
    }
    return netError(url, code);
  }

  // Starts one call (`start` returns its BOOL) and waits for its completion; the
  // error code on failure, ERROR_WINHTTP_TIMEOUT when the time is up (the
  // exchange's or the handshake's).
  template <typename Start>
  DWORD step(Start start) {
    {
      std::lock_guard lock(st_->mu);
      st_->completed = st_->failed = false;
      st_->error = 0;
    }
    pending_ = true;
    if (!start()) {
      pending_ = false;
      return GetLastError();
    }
    std::unique_lock lock(st_->mu);
    for (;;) {
      if (st_->completed) {
        pending_ = false;
        return st_->failed ? st_->error : ERROR_SUCCESS;
      }
      Clock::time_point until = st_->deadline;
      bool handshake = false;
      if (st_->handshakeStarted && !st_->handshakeOver &&
          st_->handshakeStartedAt + kHandshakeLimit < st_->deadline) {
        until = st_->handshakeStartedAt + kHandshakeLimit;
        handshake = true;
      }
      if (Clock::now() >= until) {
        handshakeExpired_ = handshake;
        return ERROR_WINHTTP_TIMEOUT;
      }
      st_->cv.waitUntil(st_->mu, until);
    }
  }

 private:
  WinHttpHandle request_;
  std::shared_ptr<RequestState> st_;
  bool pending_ = false;
  bool handshakeExpired_ = false;
};

// The body's calls as readBody makes them, each with WinHTTP's per-step limits set to
// the budget it is given: under Wine a call can do its waiting inside WinHTTP before
// it returns (and then report its completion at once), where only those limits end
// it; step() keeps the deadline for a call that returns first and completes later.
class BodySteps final : public BodySource {
 public:
  explicit BodySteps(AsyncRequest& request) : request_(request) {}

  size_t capacity() const override { return request_.state().buffer.size(); }

  std::optional<size_t> available(std::chrono::milliseconds budget) override {
    if (!limit(budget) ||
        request_.step([&] { return WinHttpQueryDataAvailable(request_.get(), nullptr); }) != 0) {
      return std::nullopt;
    }
    return request_.state().value;
  }

  std::optional<std::string_view> read(size_t most, std::chrono::milliseconds budget) override {
    RequestState& rs = request_.state();
    const auto n = static_cast<DWORD>(std::min(most, rs.buffer.size()));
    if (!limit(budget) || request_.step([&] {
          return WinHttpReadData(request_.get(), rs.buffer.data(), n, nullptr);
        }) != 0) {
      return std::nullopt;
    }
    return std::string_view(rs.buffer.data(), std::min<size_t>(rs.value, n));
  }

 private:
  bool limit(std::chrono::milliseconds budget) {
    const int ms = static_cast<int>(std::clamp<int64_t>(budget.count(), 1, INT32_MAX));
    return setStepLimits(request_.get(), ms, ms);
  }

  AsyncRequest& request_;
};

std::optional<std::wstring> queryHeader(HINTERNET request, DWORD which) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &bytes, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(bytes / sizeof(wchar_t));
  return value;
}

bool isGzip(std::optional<std::wstring> encoding) {
  if (!encoding) return false;
  std::wstring v = *encoding;
  while (!v.empty() && (v.back() == L' ' || v.back() == L'\t')) v.pop_back();
  size_t start = v.find_first_not_of(L" \t");
  if (start == std::wstring::npos) return false;
  v = v.substr(start);
  return CompareStringOrdinal(v.c_str(), -1, L"gzip", -1, TRUE) == CSTR_EQUAL;
}

std::optional<uint64_t> contentLength(HINTERNET request) {
  auto v = queryHeader(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (wchar_t c : *v) {
    if (c < L'0' || c > L'9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - L'0');
  }
  return n;
}

}  // namespace

common::Result<Answer> WinUploader::exchange(const Url& url, bool post,
                                             const std::shared_ptr<const std::string>& body,
                                             const std::wstring& headers,
                                             Clock::time_point deadline, const KeyMask& mask) {
  auto route = chooseProxy(env_, url.host, url.port);
  if (!route) return httpPost(route.error());
  HINTERNET session = direct_.get();
  if (!route->direct) {
    if (!proxied_ || route->server.hostPort != proxy_.hostPort) {
      return httpPost(common::Error("the proxy in HTTPS_PROXY is not usable"));
    }
    session = proxied_.get();
  }
  if (Clock::now() >= deadline) return httpPost(netError(url, ERROR_WINHTTP_TIMEOUT));

  WinHttpHandle connect(WinHttpConnect(session, toWide(url.host).c_str(), url.port, 0));
  if (!connect) return httpPost(netError(url, GetLastError()));
  WinHttpHandle handle(
      WinHttpOpenRequest(connect.get(), post ? L"POST" : L"GET", requestTarget(url).c_str(),
                         nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         (url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0) |
                             WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
  if (!handle) return httpPost(netError(url, GetLastError()));

  DWORD features = WINHTTP_DISABLE_COOKIES;
  if (!WinHttpSetOption(handle.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
    return httpPost(netError(url, GetLastError()));
  }
  if (!route->direct && !route->server.user.empty()) {
    const std::wstring user = toWide(route->server.user);
    const std::wstring password = toWide(route->server.password);
    WinHttpSetOption(handle.get(), WINHTTP_OPTION_PROXY_USERNAME,
                     const_cast<wchar_t*>(user.c_str()), static_cast<DWORD>(user.size()));
    WinHttpSetOption(handle.get(), WINHTTP_OPTION_PROXY_PASSWORD,
                     const_cast<wchar_t*>(password.c_str()), static_cast<DWORD>(password.size()));
  }
  // The per-step limits only back up the deadline that step() keeps; they also end
  // WinHTTP's own work on a request this upload has given up on.
  const int handshakeMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kHandshakeBackup).count());
  if (!setStepLimits(handle.get(), msLeft(deadline), handshakeMs)) {
    return httpPost(netError(url, GetLastError()));
  }

  auto st = std::make_shared<RequestState>();
  st->deadline = deadline;
  if (common::quirks::connectReportedAfterHandshake()) {
    st->handshakeStart = WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER;
  }
  st->body = post ? body : nullptr;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(st.get());
  if (WinHttpSetStatusCallback(handle.get(), onStatus, kCallbacks, 0) ==
          WINHTTP_INVALID_STATUS_CALLBACK ||
      !WinHttpSetOption(handle.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    return httpPost(netError(url, GetLastError()));
  }
  // From here on the handle's closing is reported to the state, which stays until then.
  st->self = st;
  AsyncRequest request(std::move(handle), st);

  const DWORD length = post ? static_cast<DWORD>(body->size()) : 0;
  void* data = post ? const_cast<char*>(st->body->data()) : WINHTTP_NO_REQUEST_DATA;
  if (DWORD e = request.step([&] {
        return WinHttpSendRequest(request.get(), headers.c_str(), static_cast<DWORD>(-1), data,
                                  length, length, context);
      })) {
    return httpPost(request.failure(url, e));
  }
  if (DWORD e = request.step([&] { return WinHttpReceiveResponse(request.get(), nullptr); })) {
    return httpPost(request.failure(url, e));
  }

  Answer a;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return httpPost(netError(url, GetLastError()));
  }
  a.status = static_cast<int>(status);
  if (a.status == 301 || a.status == 302 || a.status == 303 || a.status == 307 || a.status == 308) {
    // Without a Location the 3xx is the answer itself.
    if (auto loc = queryHeader(request.get(), WINHTTP_QUERY_LOCATION)) {
      a.redirect = true;
      a.location = fromWide(*loc);
      return a;
    }
  }

  // Once headers have arrived the answer counts: a read that fails or runs out of
  // time ends the body, it does not fail the upload. Only the body's beginning is
  // wanted; the rest is never read.
  BodyCollector collector(isGzip(queryHeader(request.get(), WINHTTP_QUERY_CONTENT_ENCODING)),
                          contentLength(request.get()), mask);
  BodySteps steps(request);
  readBody(steps, collector, deadline, [] { return Clock::now(); });
  a.body = collector.finish();
  return a;
}

common::Status WinUploader::upload(const std::string& path, const std::string& apiKey) {
  // What comes from outside (the answer, a redirect's address, a system's message)
  // may quote the key; none of it reaches a log line or an error unmasked.
  const KeyMask mask(apiKey);
  common::Status st = postFile(path, apiKey, mask);
  if (!st) return std::unexpected(mask.apply(st.error()));
  return st;
}

common::Status WinUploader::postFile(const std::string& path, const std::string& apiKey,
                                     const KeyMask& mask) {
  const Clock::time_point deadline = Clock::now() + target_.budget;

  // Open for the whole exchange; others may go on writing, renaming or deleting.
  common::win::UniqueHandle file(CreateFileW(
      toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) return std::unexpected(common::win::lastError("open"));

  auto boundary = newBoundary();
  if (!boundary) return std::unexpected(boundary.error());
  const MultipartFrame frame = multipartFrame(*boundary, apiKey, path);
  auto body = std::make_shared<std::string>(frame.head);
  if (auto st = appendFile(file.get(), *body, frame.tail.size()); !st) return st;
  *body += frame.tail;
  if (body->size() > MAXDWORD) {
    return common::fail("copy file data: the file is too large to send");
  }

  Url url;
  url.scheme = "https";
  url.host = fromWide(target_.host);
  url.port = target_.port;
  url.path = std::string(kUploadPath);
  url.query = formEncodeQuery(apiKey);
  url.hasQuery = true;

  const std::wstring postHeaders =
      toWide("Content-Type: " + multipartContentType(*boundary) + "\r\nAccept-Encoding: gzip\r\n");
  const std::wstring getHeaders = L"Accept-Encoding: gzip\r\n";
  bool post = true;
  for (int redirects = 0;; ++redirects) {
    auto answer = exchange(url, post, body, post ? postHeaders : getHeaders, deadline, mask);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->redirect) {
      Verdict v = judgeAnswer(answer->status, answer->body, path);
      if (!v.logLine.empty()) common::log::print(mask.apply(v.logLine));
      return v.status;
    }
    if (redirects == kMaxRedirects) {
      return httpPost(common::Error(common::cat("stopped after ", kMaxRedirects, " redirects")));
    }
    auto next = resolveLocation(url, answer->location);
    if (!next) return httpPost(next.error());
    if (next->scheme != "https") {
      return httpPost(common::Error("redirect to an address without https refused"));
    }
    // 307 and 308 repeat the request as it was; the others continue with a GET.
    if (answer->status != 307 && answer->status != 308) post = false;
    url = std::move(*next);
  }
}

}  // namespace upload::internal

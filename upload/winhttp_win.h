// The upload client over WinHTTP: one multipart POST per file, redirects followed
// here, gzip answers inflated here, one time limit for the whole exchange.
//
// Its parts: the texts of WinHTTP's error codes (errors_win.cpp), the sessions and
// their proxy (session_win.cpp), and one upload's exchange with the server with its
// redirect loop (exchange_win.cpp).
#pragma once

#include <windows.h>
// after windows.h
#include <winhttp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/win.h"
#include "upload/form.h"
#include "upload/route.h"
#include "upload/target.h"
#include "upload/uploader.h"

#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

namespace upload::internal {

using Clock = std::chrono::steady_clock;
using common::win::fromWide;
using common::win::toWide;

inline constexpr int kMaxRedirects = 10;
inline constexpr const wchar_t* kUserAgent = L"KorrindaleFileWatcher/1.0";
inline constexpr std::string_view kUploadPath = "/webservices/ir/";

// Owns a WinHTTP handle (session, connection or request); closes it once.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  ~InternetHandle() { reset(); }
  InternetHandle(InternetHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  InternetHandle& operator=(InternetHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;

  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HINTERNET h_ = nullptr;
};

// The text for a WinHTTP or system error code.
std::string describe(DWORD code);
// "<address without query>: <description>", keeping the code.
common::Error netError(const Url& url, DWORD code);
// "http post: <cause>".
std::unexpected<common::Error> httpPost(common::Error cause);

// The standard proxy variables of this process.
ProxyEnv readProxyEnv();

struct Answer {
  int status = 0;
  bool redirect = false;  // a redirect status with a Location
  std::string location;
  AnswerBody body;
};

class WinUploader final : public Uploader {
 public:
  WinUploader(UploadTarget target, ProxyEnv env)
      : target_(std::move(target)), env_(std::move(env)) {}

  common::Status init();
  common::Status upload(const std::string& path, const std::string& apiKey) override;

 private:
  common::Result<InternetHandle> openSession(const ProxyServer* proxy);
  common::Result<Answer> exchange(const Url& url, bool post,
                                  const std::shared_ptr<const std::string>& body,
                                  const std::wstring& headers, Clock::time_point deadline);

  const UploadTarget target_;
  const ProxyEnv env_;
  InternetHandle direct_;
  // Only when HTTPS_PROXY names a usable proxy.
  InternetHandle proxied_;
  ProxyServer proxy_;
};

}  // namespace upload::internal

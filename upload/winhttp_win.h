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
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/handles_win.h"
#include "common/sync.h"
#include "common/thread.h"
#include "common/win.h"
#include "upload/form.h"
#include "upload/mask.h"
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

using common::win::WinHttpHandle;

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
  ~WinUploader() override;

  // Opens the sessions.
  common::Status init();
  common::Status upload(const std::string& path, const std::string& apiKey) override;
  // Starts loading the certificates (prepareCertificates), once, so that the first
  // upload finds them loaded.
  void prepare() override;

 private:
  common::Result<WinHttpHandle> openSession(const ProxyServer* proxy);
  // The upload with errors not yet masked.
  common::Status postFile(const std::string& path, const std::string& apiKey, const KeyMask& mask);
  common::Result<Answer> exchange(const Url& url, bool post,
                                  const std::shared_ptr<const std::string>& body,
                                  const std::wstring& headers, Clock::time_point deadline,
                                  const KeyMask& mask);

  const UploadTarget target_;
  const ProxyEnv env_;
  WinHttpHandle direct_;
  // Only when HTTPS_PROXY names a usable proxy.
  WinHttpHandle proxied_;
  ProxyServer proxy_;
  // Runs prepareCertificates; joined when the uploader goes (within a fraction of a
  // second: it reads only local files and the registry).
  common::Mutex prepareMu_;
  bool prepareStarted_ = false;  // under prepareMu_
  common::Thread prepare_;
};

}  // namespace upload::internal

// The WinHTTP sessions: one direct, and one through HTTPS_PROXY when it names a proxy.
#include "upload/winhttp_win.h"

namespace upload::internal {
namespace {

std::string environment(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return fromWide(value);
}

}  // namespace

// The standard proxy variables; Windows' environment ignores case, so the
// lower-case names only matter where a process was given both spellings.
ProxyEnv readProxyEnv() {
  ProxyEnv env;
  env.httpsProxy = environment(L"HTTPS_PROXY");
  if (env.httpsProxy.empty()) env.httpsProxy = environment(L"https_proxy");
  env.noProxy = environment(L"NO_PROXY");
  if (env.noProxy.empty()) env.noProxy = environment(L"no_proxy");
  return env;
}

common::Result<WinHttpHandle> WinUploader::openSession(const ProxyServer* proxy) {
  const std::wstring proxyName = proxy ? toWide(proxy->hostPort) : std::wstring();
  WinHttpHandle s(WinHttpOpen(
      kUserAgent, proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
      proxy ? proxyName.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
      WINHTTP_FLAG_ASYNC));
  if (!s) return std::unexpected(common::win::lastError("http session"));

  // TLS 1.2 and 1.3 only; systems without 1.3 refuse the flag, then 1.2 alone.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(s.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!WinHttpSetOption(s.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      return std::unexpected(common::win::sysError("http session: TLS versions", GetLastError()));
    }
  }
  // Redirects are followed in code: the system's automatic ones turn a 301/302 into
  // a GET that still claims a multipart body.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(s.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
    return std::unexpected(common::win::sysError("http session: redirect policy", GetLastError()));
  }
  // HTTP/2 where the system has it; older systems (and Wine) refuse the option.
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  (void)WinHttpSetOption(s.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
  return s;
}

WinUploader::~WinUploader() {
  prepare_.join();
}

void WinUploader::prepare() {
  // Off the caller's thread: under Wine it takes a few hundred milliseconds, which
  // nobody need wait for, and an upload that starts meanwhile only waits inside the
  // system for the part it needs. Without a thread of its own the first upload loads
  // them.
  std::lock_guard lock(prepareMu_);
  if (prepareStarted_) return;
  prepareStarted_ = true;
  (void)prepare_.start("certificate preparation", [] { (void)prepareCertificates(); });
}

common::Status WinUploader::init() {
  auto direct = openSession(nullptr);
  if (!direct) return std::unexpected(direct.error());
  direct_ = std::move(*direct);
  // A value that cannot be used is reported by each upload that would need it.
  if (auto p = parseProxy(env_.httpsProxy); p && !p->hostPort.empty()) {
    proxy_ = *p;
    auto proxied = openSession(&proxy_);
    if (!proxied) return std::unexpected(proxied.error());
    proxied_ = std::move(*proxied);
  }
  return {};
}

}  // namespace upload::internal

namespace upload {

common::Result<std::shared_ptr<Uploader>> newUploaderFor(const UploadTarget& target,
                                                         Preparation when) {
  auto u = std::make_shared<internal::WinUploader>(target, internal::readProxyEnv());
  if (auto st = u->init(); !st) return std::unexpected(st.error());
  if (when == Preparation::whenMade) u->prepare();
  return std::shared_ptr<Uploader>(std::move(u));
}

}  // namespace upload

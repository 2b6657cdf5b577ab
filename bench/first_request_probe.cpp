// Where the first request of a fresh process goes, under Wine: a bare synchronous
// WinHTTP client that times, in one new process, the local preparations asked for,
// its first request, the same request again over that connection (which it then
// closes), and one over a new connection (a second TLS handshake, in a process that
// has done one). Run it a few times with each list of preparations, in turns: each
// run is a fresh process.
//
//   first_request_probe.exe --port P [--warm root,chain,tls,product] [--key KEY]
//
// Preparations (in the order given, each timed; none sends anything anywhere):
//   root     opens the machine's Root certificate store (under Wine the first open
//            in a process imports the system's root certificates)
//   chain    builds a chain for one of its certificates with the default engine, from
//            the cache only (the engine WinHTTP's check uses loads its stores)
//   tls      acquires and frees outbound credentials of the system's TLS provider
//            (loads the provider and its library)
//   product  the product's own preparation (upload::prepareCertificates)
//
// Output lines: "<step><TAB>ms" for every preparation, then "first", "later" and
// "new_connection".
#include <windows.h>
// after windows.h
#include <winhttp.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "bench/bare_winhttp.h"
#include "upload/uploader.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::arg;
using bench::Handle;
using bench::post;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool warmRoot() {
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                               CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"Root");
  if (!s) return false;
  CertCloseStore(s, 0);
  return true;
}

bool warmChain() {
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                               CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"Root");
  if (!s) return false;
  bool ok = false;
  if (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr)) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ok = CertGetCertificateChain(
             nullptr, c, nullptr, nullptr, &para,
             CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE,
             nullptr, &chain) != 0;
    if (chain) CertFreeCertificateChain(chain);
    CertFreeCertificateContext(c);
  }
  CertCloseStore(s, 0);
  return ok;
}

bool warmTls() {
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS;
  CredHandle h{};
  TimeStamp expiry{};
  if (AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, &cred, nullptr, nullptr, &h, &expiry) != SEC_E_OK) {
    return false;
  }
  FreeCredentialsHandle(&h);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int port = _wtoi(arg(argc, argv, L"--port", L"0").c_str());
  const std::wstring warm = arg(argc, argv, L"--warm", L"");
  const std::wstring key = arg(argc, argv, L"--key", L"probe");
  if (port <= 0) {
    std::fprintf(stderr, "usage: first_request_probe.exe --port P [--warm LIST] [--key KEY]\n");
    return 2;
  }
  for (size_t at = 0; at < warm.size();) {
    size_t end = warm.find(L',', at);
    if (end == std::wstring::npos) end = warm.size();
    const std::wstring step = warm.substr(at, end - at);
    at = end + 1;
    const auto t0 = Clock::now();
    bool ok = false;
    if (step == L"root") ok = warmRoot();
    if (step == L"chain") ok = warmChain();
    if (step == L"tls") ok = warmTls();
    if (step == L"product") ok = upload::prepareCertificates();
    std::printf("%ls\t%.1f\n", step.c_str(), msSince(t0));
    if (!ok) {
      std::fprintf(stderr, "first_request_probe: %ls failed\n", step.c_str());
      return 1;
    }
  }

  const std::wstring target = L"/webservices/ir/?id=" + key;
  const std::string boundary = "probeboundary0123456789abcdef";
  const std::wstring headers = L"Content-Type: multipart/form-data; boundary=" +
                               std::wstring(boundary.begin(), boundary.end());
  const std::string form = bench::body(boundary, "probe", "probe.air", std::string(1000, 'p'));
  Handle session(WinHttpOpen(L"first_request_probe/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  Handle connect(session.get() ? WinHttpConnect(session.get(), L"localhost",
                                                static_cast<INTERNET_PORT>(port), 0)
                               : nullptr);
  for (const char* what : {"first", "later", "new_connection"}) {
    // The later request closes its connection, so that the next one opens another.
    const bool last = std::string_view(what) == "later";
    const std::wstring h = last ? headers + L"\r\nConnection: close" : headers;
    std::string payload = form;
    const auto t0 = Clock::now();
    if (!connect.get() || post(connect.get(), target, h, payload) != 200) {
      std::fprintf(stderr, "first_request_probe: the %s request failed (%lu)\n", what,
                   GetLastError());
      return 1;
    }
    std::printf("%s\t%.1f\n", what, msSince(t0));
  }
  return 0;
}

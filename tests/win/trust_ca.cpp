// Adds a CA certificate (PEM or DER file) to the LocalMachine Root store of the
// Wine prefix it runs in. Used by the upload tests' set-up only: never run it on a
// real machine.
//   trust_ca.exe <certificate file>
#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/handles_win.h"
#include "common/win.h"

namespace {

// Wine shows the Unix root as Z:.
std::wstring windowsPath(std::wstring p) {
  if (!p.empty() && p[0] == L'/') {
    for (wchar_t& c : p) c = c == L'/' ? L'\\' : c;
    p = L"Z:" + p;
  }
  return p;
}

using common::win::CertStore;

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_ca.exe <certificate file>\n");
    return 2;
  }
  common::win::UniqueHandle f(CreateFileW(windowsPath(argv[1]).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!f.valid()) {
    std::fprintf(stderr, "trust_ca: open: %s\n", common::win::errorText(GetLastError()).c_str());
    return 1;
  }
  std::string data;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(f.get(), buf, sizeof buf, &got, nullptr) && got > 0) data.append(buf, got);

  // PEM text or DER bytes: CryptStringToBinary takes either.
  DWORD derSize = 0;
  std::vector<BYTE> der;
  if (CryptStringToBinaryA(data.c_str(), static_cast<DWORD>(data.size()), CRYPT_STRING_BASE64HEADER,
                           nullptr, &derSize, nullptr, nullptr)) {
    der.resize(derSize);
    CryptStringToBinaryA(data.c_str(), static_cast<DWORD>(data.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &derSize, nullptr, nullptr);
    der.resize(derSize);
  } else {
    der.assign(data.begin(), data.end());
  }

  CertStore store(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
  if (!store) {
    std::fprintf(stderr, "trust_ca: open Root store: %s\n",
                 common::win::errorText(GetLastError()).c_str());
    return 1;
  }
  if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                        static_cast<DWORD>(der.size()),
                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    std::fprintf(stderr, "trust_ca: add certificate: %s\n",
                 common::win::errorText(GetLastError()).c_str());
    return 1;
  }
  return 0;
}

// What the first TLS connection of a process would otherwise load on its way to the
// server, loaded beforehand: the machine's root certificates and the stores the
// certificate check reads. Measured under Wine (bench/first_request_probe.cpp): the
// first request of a fresh process took 200-560 ms, of which the import of the root
// certificates took 150-400 ms and the chain engine's stores 40-240 ms; with both
// loaded beforehand it took 53-60 ms, as a new connection in a process that has made
// one does. Loading the TLS provider beforehand saved nothing (1-4 ms). crypt32 is
// loaded here, at run time, so that the executable's start does not load it.
#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include "common/handle.h"
#include "upload/uploader.h"

namespace upload {
namespace {

// crypt32's functions, found once (null when missing). The library stays loaded
// for the process: what it has loaded is the point, and WinHTTP loads it for its
// first connection anyway.
class CertApi {
  // First, so that it is loaded before the functions are looked up.
  HMODULE module_ = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);

 public:
  decltype(&CertOpenStore) openStore = find<decltype(&CertOpenStore)>("CertOpenStore");
  decltype(&CertCloseStore) closeStore = find<decltype(&CertCloseStore)>("CertCloseStore");
  decltype(&CertEnumCertificatesInStore) enumCertificates =
      find<decltype(&CertEnumCertificatesInStore)>("CertEnumCertificatesInStore");
  decltype(&CertFreeCertificateContext) freeCertificate =
      find<decltype(&CertFreeCertificateContext)>("CertFreeCertificateContext");
  decltype(&CertGetCertificateChain) getChain =
      find<decltype(&CertGetCertificateChain)>("CertGetCertificateChain");
  decltype(&CertFreeCertificateChain) freeChain =
      find<decltype(&CertFreeCertificateChain)>("CertFreeCertificateChain");

  bool complete() const {
    return openStore && closeStore && enumCertificates && freeCertificate && getChain && freeChain;
  }

 private:
  template <typename Fn>
  Fn find(const char* name) const {
    return module_ ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)))
                   : nullptr;
  }
};

// Found once, read-only after.
const CertApi& certApi() {
  static const CertApi api;
  return api;
}

// Kinds of their own rather than common/handles_win.h's: their close functions are
// found at run time, so that the executable does not import crypt32.
struct StoreTraits {
  using type = HCERTSTORE;
  static HCERTSTORE invalid() noexcept { return nullptr; }
  static bool close(HCERTSTORE h) noexcept { return certApi().closeStore(h, 0) != 0; }
};
struct CertificateTraits {
  using type = PCCERT_CONTEXT;
  static PCCERT_CONTEXT invalid() noexcept { return nullptr; }
  static bool close(PCCERT_CONTEXT c) noexcept { return certApi().freeCertificate(c) != 0; }
};
struct ChainTraits {
  using type = PCCERT_CHAIN_CONTEXT;
  static PCCERT_CHAIN_CONTEXT invalid() noexcept { return nullptr; }
  static bool close(PCCERT_CHAIN_CONTEXT c) noexcept {
    certApi().freeChain(c);
    return true;
  }
};

// The machine's Root store, read-only (null when it cannot be opened).
common::Owned<StoreTraits> openRoot(const CertApi& api) {
  return common::Owned<StoreTraits>(
      api.openStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                    CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"Root"));
}

}  // namespace

// Opens the machine's Root store (under Wine, the first open in a process imports
// the system's root certificates) and builds a chain for one of its certificates
// with the default engine, which loads the stores that engine checks servers
// against. From the cache only, and without updating the roots: nothing leaves the
// machine.
bool prepareCertificates() {
  const CertApi& api = certApi();
  if (!api.complete()) return false;
  common::Owned<StoreTraits> root = openRoot(api);
  if (!root) return false;
  common::Owned<CertificateTraits> cert(api.enumCertificates(root.get(), nullptr));
  if (!cert) return true;  // an empty store: nothing more to load
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  common::Owned<ChainTraits> chain;
  return api.getChain(
             nullptr, cert.get(), nullptr, nullptr, &para,
             CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE,
             nullptr, chain.put()) != 0;
}

bool importRootCertificates() {
  const CertApi& api = certApi();
  return api.complete() && openRoot(api);
}

}  // namespace upload

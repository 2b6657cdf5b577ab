// The upload request that carries one file to the upload server.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace upload {

// Posts files to the upload server over one HTTPS session, so that consecutive
// and concurrent uploads share connections. Set up once; upload() may be called
// from several threads at once.
class Uploader {
 public:
  virtual ~Uploader() = default;

  // Reads the file at `path` and posts it with the API key; success only for the
  // server's positive answer (status 200). Error texts never contain the key.
  virtual common::Status upload(const std::string& path, const std::string& apiKey) = 0;
  // Starts loading what the first connection needs (prepareCertificates) on a thread of
  // the uploader's own, once; returns at once. An uploader made to prepare at once has
  // done so already.
  virtual void prepare() {}
};

// When an uploader loads what the first connection needs: as it is made, or on its
// first prepare() (a service whose start should not share the system with that load).
enum class Preparation { whenMade, onRequest };

#ifdef _WIN32
// The uploader for the built-in upload server. Fails only when the system's HTTP
// client cannot be set up.
common::Result<std::shared_ptr<Uploader>> newUploader(Preparation when = Preparation::whenMade);

// Loads in this process what the first TLS connection would otherwise load on its
// way to the server: the root certificates and the stores the certificate check
// reads. Sends nothing anywhere. False when they could not be loaded, which only
// leaves that to the first connection. Every uploader runs it on a thread of its own,
// when it is made or on its first prepare().
bool prepareCertificates();

// Opens the machine's Root store once, on the calling thread, and closes it: the
// part of prepareCertificates that, on a system where common::quirks::
// rootImportClosesTwice() holds, has to come before the process starts a second
// thread. False when the store could not be opened (the first connection then tries
// again).
bool importRootCertificates();
#endif

}  // namespace upload

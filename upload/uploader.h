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
};

#ifdef _WIN32
// The uploader for the built-in upload server. Fails only when the system's HTTP
// client cannot be set up.
common::Result<std::shared_ptr<Uploader>> newUploader();
#endif

}  // namespace upload

// The upload request that carries one file to the upload server.
#pragma once

#include <string>

#include "common/error.h"

namespace watcher {

// Reads the file at `path` and posts it with the API key; success only for the
// server's positive answer.
common::Status uploadFile(const std::string& path, const std::string& apiKey);

}  // namespace watcher

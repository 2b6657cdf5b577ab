#include "watcher/upload.h"

namespace watcher {

// The HTTPS request arrives in a later version; until then every upload fails
// plainly, is logged as failed, and nothing is recorded as uploaded.
common::Status uploadFile(const std::string&, const std::string&) {
  return common::fail("upload: the upload request is not available in this version");
}

}  // namespace watcher

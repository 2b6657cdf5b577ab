#include "service/watcher_factory.h"

#include "upload/uploader.h"

namespace service {

// The system's facility and files, and one HTTPS uploader shared by the three workers.
// The uploader loads what its first connection needs once the first file enters the
// debounce, not while the service starts: under Wine that load makes hundreds of
// requests to the one wineserver the start's own steps wait on.
common::Result<std::unique_ptr<watcher::FileWatcher>> newWatcher(
    std::string apiKey, const std::vector<std::string>& folders) {
  watcher::Deps deps = watcher::systemDeps();
  if (auto up = upload::newUploader(upload::Preparation::onRequest)) {
    deps.uploadFile = [u = *up](const std::string& path, const std::string& key) {
      return u->upload(path, key);
    };
    deps.prepareUploads = [u = *up] { u->prepare(); };
  } else {
    // Only if the system's HTTP client cannot be set up at all: every upload then
    // fails with that reason in its log line, and nothing is recorded as sent.
    deps.uploadFile = [err = up.error()](const std::string&, const std::string&) {
      return common::Status(common::failWrap("http post", err));
    };
  }
  return watcher::FileWatcher::New(std::move(apiKey), folders, std::move(deps));
}

}  // namespace service

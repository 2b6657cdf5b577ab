// The folder watcher the service runs: built by the one definition of newWatcher the
// executable is linked with (watcher_factory.cpp in the product, with the system's
// facility and the HTTPS uploader).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "watcher/filewatcher.h"

namespace service {

common::Result<std::unique_ptr<watcher::FileWatcher>> newWatcher(
    std::string apiKey, const std::vector<std::string>& folders);

}  // namespace service

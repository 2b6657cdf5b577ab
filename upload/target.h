// The uploader's address and time limit. The product takes the address from
// upload/address.cpp only; tests build that file again with a local address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "upload/uploader.h"

namespace upload {

// One limit for a whole exchange: resolve, connect, TLS, send, redirects, headers
// and body.
inline constexpr std::chrono::milliseconds kUploadBudget{30'000};

struct UploadTarget {
  std::wstring host;
  uint16_t port = 443;
  std::chrono::milliseconds budget = kUploadBudget;
};

// Sets up the HTTPS session(s) for uploads to `target`; the proxy variables are
// read here, once.
common::Result<std::shared_ptr<Uploader>> newUploaderFor(const UploadTarget& target,
                                                         Preparation when = Preparation::whenMade);

}  // namespace upload

// SHA-256 digests, as 64 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// Uses the system's BCrypt provider on Windows and a portable implementation
// elsewhere (the native test build). Fails only when the system's provider does.
Result<std::string> sha256Hex(std::string_view data);

}  // namespace common

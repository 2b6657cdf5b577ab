// SHA-256 digests, as 64 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Uses the system's BCrypt provider on Windows and a portable implementation
// elsewhere (the native test build).
std::string sha256Hex(std::string_view data);

}  // namespace common

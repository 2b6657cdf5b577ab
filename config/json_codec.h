// "config.json" encoding and decoding.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace config {

// Encodes a record in the file's fixed layout: two-space indent, LF line ends, no
// trailing line feed, HTML-safe escaping of <, > and &.
std::string encodeConfig(const Config& cfg);

// Decodes a file by the reading rules. The error text is the reader's description
// of the fault; the caller adds the "parse: " prefix.
common::Result<Config> decodeConfig(std::string_view bytes);

}  // namespace config

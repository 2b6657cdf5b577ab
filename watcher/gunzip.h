// Inflating a gzip-encoded answer body.
#pragma once

#include <string>
#include <string_view>

namespace watcher {

// The bytes of a gzip stream (one member or several in a row). Inflating stops at
// the first damage or at the end of truncated input; `data` then holds what was
// inflated up to there and `complete` is false.
struct Inflated {
  std::string data;
  bool complete = false;
};
Inflated gunzip(std::string_view compressed);

}  // namespace watcher

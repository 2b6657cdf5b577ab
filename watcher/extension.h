// Which files the watcher sends, by their extension (platform-free).
#pragma once

#include <string>
#include <string_view>

namespace watcher {

// The extension of a path: from the last "." after the last separator to the end,
// dot included; empty when the last element has no dot.
std::string_view extensionOf(std::string_view path);

// True for ".ama", ".air" and ".sik" after mapping each character to its Unicode
// simple lower-case form.
bool isAllowedExtension(std::string_view ext);
// isAllowedExtension(extensionOf(path)), for the many paths of the event loop.
bool hasAllowedExtension(std::string_view path);

}  // namespace watcher

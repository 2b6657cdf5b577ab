/*
 * Formats the path to register, parses the kill time and polls for the stop, reaching clock, sleep
 * and service state only through the caller's callbacks.
 */
#include "service/control.h"

#include <algorithm>
#include <charconv>

namespace service {

std::string binaryPathText(std::string_view exePath) {
  // Unquoted, C:\My App\a.exe could be read as C:\My with arguments.
  if (exePath.find_first_of(" \t") == std::string_view::npos) return std::string(exePath);
  std::string out;
  out.reserve(exePath.size() + 2);
  out += '"';
  out += exePath;
  out += '"';
  return out;
}

std::chrono::milliseconds killTimeFrom(std::optional<std::string_view> text) {
  if (!text || text->empty()) return kDefaultKillTime;
  const char* first = text->data();
  const char* last = first + text->size();
  // Decimal digits only: no sign, no blanks, nothing after the number.
  if (*first < '0' || *first > '9') return kDefaultKillTime;
  uint32_t ms = 0;
  auto [end, ec] = std::from_chars(first, last, ms);
  // Overflow sets ec, so "4294967296" gives the default, as does "5000ms", where end stops at the
  // m.
  if (ec != std::errc() || end != last) return kDefaultKillTime;
  return std::chrono::milliseconds(ms);
}

common::Status waitStopped(bool alreadyStopped, std::chrono::milliseconds killTime,
                           const StopWaitDeps& deps) {
  if (alreadyStopped) return {};
  const auto deadline = deps.now() + killTime + kStopGrace;
  for (;;) {
    const auto now = deps.now();
    if (now >= deadline) return {};
    // Rounded up: a remainder of 0.4 ms cut to 0 would spin without sleeping until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    deps.sleep(std::min(kStopPollInterval, left));
    auto stopped = deps.stopped();
    if (!stopped) return std::unexpected(stopped.error());
    if (*stopped) return {};
  }
}

}  // namespace service

// The platform-free rules of the control actions: how the executable's path is
// registered, how the kill time is read, and how "stop" waits for the service.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace service {

// The text the SCM stores as the path to the executable: the full path, in double
// quotes when it holds a space or a tab, without arguments.
std::string binaryPathText(std::string_view exePath);

// How long the system lets a service take to stop.
inline constexpr std::chrono::milliseconds kDefaultKillTime{20000};
// The kill time from the text of the registry value "WaitToKillServiceTimeout"
// (decimal milliseconds); the default when the value is missing or not a number.
std::chrono::milliseconds killTimeFrom(std::optional<std::string_view> text);

// After the stop request: how often the service's state is asked for, and how much
// longer than the kill time the wait lasts at most.
inline constexpr std::chrono::milliseconds kStopPollInterval{50};
inline constexpr std::chrono::milliseconds kStopGrace{100};

struct StopWaitDeps {
  // Asks the SCM for the state: true when the service is stopped.
  std::function<common::Result<bool>()> stopped;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Waits for a service that was asked to stop. `alreadyStopped` is the state the SCM
// answered the request with; then nothing is waited for. Otherwise the state is
// asked for every poll interval until it is stopped or the kill time plus the grace
// has passed (both end in success); a failed query ends the wait with its error.
common::Status waitStopped(bool alreadyStopped, std::chrono::milliseconds killTime,
                           const StopWaitDeps& deps);

}  // namespace service

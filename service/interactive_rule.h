// The rule of the interactive test, free of the platform: given what the system
// says about the parent process, was this process started by the service control
// manager?
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace service {

struct ParentProcess {
  std::wstring image;  // the image name from the process list, e.g. L"services.exe"
  // The parent's Windows session; empty when the system would not say.
  std::optional<uint32_t> session;
};

// True (interactive) unless the parent was found, its image name is "services.exe"
// in any case, and it runs in session 0. Where services run outside session 0
// (`servicesOutsideSessionZero`, common/quirks.h) the session is not looked at.
bool interactiveFor(const std::optional<ParentProcess>& parent, bool servicesOutsideSessionZero);

}  // namespace service

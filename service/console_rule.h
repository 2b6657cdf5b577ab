// What the foreground run does about a console, free of the platform: the executable
// is a windowed program and starts without one.
#pragma once

#include <cstdint>

namespace service {

// The system's answer when the process has a console already (ERROR_ACCESS_DENIED).
inline constexpr uint32_t kAlreadyHasConsole = 5;

// Whether the foreground run makes a console of its own (AllocConsole), given how
// attaching to the parent's console went: `attachError` is the error that
// AttachConsole(ATTACH_PARENT_PROCESS) left, 0 when it succeeded.
//
// On Windows, never: a run started from a console takes that console (so Ctrl+C and
// Ctrl+Break reach it), and a run started without one (from Explorer or a shortcut)
// stays without, as a windowed program does, and lasts until it is ended; a console
// of its own would be a window whose close ends the run without the stop sequence.
// Where an interrupt from the host's shell reaches a process only through a console
// of its own (`interruptNeedsOwnConsole`, common/quirks.h), it makes one whenever
// attaching failed for want of a console.
bool allocateConsoleFor(uint32_t attachError, bool interruptNeedsOwnConsole);

}  // namespace service

// The local wall clock: the date and time of day in the machine's time zone, to the
// second, as every log line shows it. One implementation over Win32 and one over
// POSIX (for the native test build).
#pragma once

namespace common {

struct LocalTime {
  int year, month, day, hour, minute, second;
};

// The local wall-clock time now.
LocalTime localNow();

}  // namespace common

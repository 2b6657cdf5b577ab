// The benchmarks' wall clock under Windows: seconds since 1970, the clock the Linux
// side (the peer, the Python drivers) reads too, so that times taken on both sides
// can be subtracted.
#pragma once

#include <windows.h>

#include <cstdint>

namespace bench {

inline double wallNow() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  const uint64_t t = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  return static_cast<double>(t - 116'444'736'000'000'000ULL) / 1e7;
}

}  // namespace bench

/*
 * Copies the Win32 local time field by field, dropping weekday and milliseconds.
 */
#include <windows.h>

#include "common/local_time.h"

namespace common {

LocalTime localNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

}  // namespace common

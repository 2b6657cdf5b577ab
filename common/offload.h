// Calls that may block for as long as a file system or the network takes (a share
// that does not answer can hold one status call for a minute) run on a thread of
// their own, which nobody joins and nobody waits for: the caller goes on, and the
// call hands its result to whoever still wants it when it ends.
//
// Whatever such a call touches it must own, or share ownership of (shared_ptr):
// the object that started it may be gone by the time it returns.
#pragma once

#include <functional>

#include "common/error.h"

namespace common {

// Starts `fn` on a new thread that runs on its own until `fn` returns. Fails only
// when the system gives no thread; `fn` has not run then.
Status offload(std::function<void()> fn);

}  // namespace common

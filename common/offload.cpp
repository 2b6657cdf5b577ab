/*
 * Hands the callable to a detached thread and turns a failed thread start into an error Status.
 */
#include "common/offload.h"

#include <system_error>
#include <thread>

namespace common {

Status offload(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("starting a thread: ") + e.what());
  }
  return {};
}

}  // namespace common

#include "service/console_rule.h"

namespace service {

bool allocateConsoleFor(uint32_t attachError, bool interruptNeedsOwnConsole) {
  return interruptNeedsOwnConsole && attachError != 0 && attachError != kAlreadyHasConsole;
}

}  // namespace service

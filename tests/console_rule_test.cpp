#include "service/console_rule.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(ConsoleRule, OnlyWineMakesAConsoleAndOnlyWhenThereIsNoneToAttachTo) {
  struct Case {
    const char* name;
    uint32_t attachError;
    bool interruptNeedsOwnConsole;
    bool allocate;
  };
  // The answers AttachConsole(ATTACH_PARENT_PROCESS) gives: 0 attached, 5 the
  // process has a console already, 6 the parent has none (a start from Explorer or a
  // shortcut), 87 there is no parent process any more.
  const Case cases[] = {
      {"attached to the console it was started from", 0, false, false},
      {"a console already", 5, false, false},
      {"started from Explorer: no console appears", 6, false, false},
      {"parent gone", 87, false, false},
      {"attached under Wine", 0, true, false},
      {"a console already under Wine", 5, true, false},
      {"started from a Linux shell", 6, true, true},
      {"parent not found under Wine", 87, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allocateConsoleFor(c.attachError, c.interruptNeedsOwnConsole), c.allocate) << c.name;
  }
}

}  // namespace
}  // namespace service

#include "service/interactive_rule.h"

#include <gtest/gtest.h>

namespace service {
namespace {

struct Case {
  const char* name;
  std::optional<ParentProcess> parent;
  bool servicesOutsideSessionZero;
  bool interactive;
};

TEST(InteractiveRule, Table) {
  const Case cases[] = {
      {"SCM on Windows", ParentProcess{L"services.exe", 0}, false, false},
      {"name in another case", ParentProcess{L"SERVICES.EXE", 0}, false, false},
      {"services.exe in a user session", ParentProcess{L"services.exe", 1}, false, true},
      {"session unknown", ParentProcess{L"services.exe", std::nullopt}, false, true},
      {"shell in session 0", ParentProcess{L"cmd.exe", 0}, false, true},
      {"explorer", ParentProcess{L"explorer.exe", 1}, false, true},
      {"name with a path", ParentProcess{L"C:\\Windows\\services.exe", 0}, false, true},
      {"longer name", ParentProcess{L"services.exe2", 0}, false, true},
      {"parent not found", std::nullopt, false, true},
      {"SCM under Wine (session 1)", ParentProcess{L"services.exe", 1}, true, false},
      {"SCM under Wine, session unknown", ParentProcess{L"Services.exe", std::nullopt}, true,
       false},
      {"shell under Wine", ParentProcess{L"start.exe", 1}, true, true},
      {"parent not found under Wine", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interactiveFor(c.parent, c.servicesOutsideSessionZero), c.interactive) << c.name;
  }
}

}  // namespace
}  // namespace service

#include "cmdline.h"

#include <gtest/gtest.h>

namespace {

using Outcome = CommandLine::Outcome;

struct Row {
  std::vector<std::string> args;
  Outcome outcome;
  std::string service;
  std::string message;
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << "{";
  for (const auto& a : r.args) *os << " '" << a << "'";
  *os << " }";
}

class CommandLineTest : public ::testing::TestWithParam<Row> {};

TEST_P(CommandLineTest, Parses) {
  const Row& r = GetParam();
  CommandLine cl = parseCommandLine(r.args);
  EXPECT_EQ(cl.outcome, r.outcome);
  EXPECT_EQ(cl.service, r.service);
  EXPECT_EQ(cl.message, r.message);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLineTest,
    ::testing::Values(
        Row{{}, Outcome::ok, "", ""},
        // One or two dashes, joined by "=" or as two arguments: the same action.
        Row{{"--service=install"}, Outcome::ok, "install", ""},
        Row{{"-service=install"}, Outcome::ok, "install", ""},
        Row{{"--service", "install"}, Outcome::ok, "install", ""},
        Row{{"-service", "install"}, Outcome::ok, "install", ""},
        // Values are taken as they stand: no case folding, no trimming.
        Row{{"--service", "Install"}, Outcome::ok, "Install", ""},
        Row{{"--service= run "}, Outcome::ok, " run ", ""},
        Row{{"--service="}, Outcome::ok, "", ""}, Row{{"--service=a=b"}, Outcome::ok, "a=b", ""},
        // The separate value is taken whatever it begins with.
        Row{{"--service", "-x"}, Outcome::ok, "-x", ""},
        Row{{"--service", "--"}, Outcome::ok, "--", ""},
        // The last occurrence counts.
        Row{{"--service=start", "-service", "stop"}, Outcome::ok, "stop", ""},
        // "--" ends parsing and is consumed; a non-option or "-" ends it too.
        Row{{"--", "--service=stop"}, Outcome::ok, "", ""},
        Row{{"first", "--service", "stop"}, Outcome::ok, "", ""},
        Row{{"-", "--service", "stop"}, Outcome::ok, "", ""},
        Row{{"--service=run", "extra", "-x"}, Outcome::ok, "run", ""},
        // Help, with any dashes and with or without a value.
        Row{{"-h"}, Outcome::help, "", ""}, Row{{"--help"}, Outcome::help, "", ""},
        Row{{"-help=1"}, Outcome::help, "", ""},
        Row{{"--service=run", "-h", "-x"}, Outcome::help, "run", ""},
        // Errors.
        Row{{"--service"}, Outcome::error, "", "flag needs an argument: -service"},
        Row{{"-service"}, Outcome::error, "", "flag needs an argument: -service"},
        Row{{"-x"}, Outcome::error, "", "flag provided but not defined: -x"},
        Row{{"--x=1"}, Outcome::error, "", "flag provided but not defined: -x"},
        Row{{"-Service=run"}, Outcome::error, "", "flag provided but not defined: -Service"},
        Row{{"---service=run"}, Outcome::error, "", "bad flag syntax: ---service=run"},
        Row{{"-=run"}, Outcome::error, "", "bad flag syntax: -=run"},
        Row{{"--=run"}, Outcome::error, "", "bad flag syntax: --=run"},
        Row{{"-x", "--service"}, Outcome::error, "", "flag provided but not defined: -x"}));

TEST(CommandLine, UsageText) {
  EXPECT_EQ(usageText("C:\\Program Files\\KorrindaleFileWatcher.exe"),
            "Usage of C:\\Program Files\\KorrindaleFileWatcher.exe:\n"
            "  -service string\n"
            "    \tService control action: install | uninstall | start | stop | run\n");
}

}  // namespace

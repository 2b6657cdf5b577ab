// The command line of the executable: one option, "service", with a text value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct CommandLine {
  enum class Outcome { ok, help, error };
  Outcome outcome = Outcome::ok;
  std::string service;  // value of the option; empty when absent
  std::string message;  // for Outcome::error, the one-line error message
};

// Parses the arguments after the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text, with `program` as it stood on the command line.
std::string usageText(std::string_view program);

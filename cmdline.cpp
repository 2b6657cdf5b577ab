#include "cmdline.h"

namespace {

constexpr std::string_view kServiceOption = "service";
constexpr std::string_view kServiceUsage =
    "Service control action: install | uninstall | start | stop | run";

CommandLine failure(std::string message) {
  CommandLine cl;
  cl.outcome = CommandLine::Outcome::error;
  cl.message = std::move(message);
  return cl;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;

    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') name.remove_prefix(1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + arg);
    }

    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    if (name == kServiceOption) {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          return failure("flag needs an argument: -" + std::string(name));
        }
        value = args[++i];
      }
      cl.service = std::string(value);
      continue;
    }
    if (name == "h" || name == "help") {
      cl.outcome = CommandLine::Outcome::help;
      return cl;
    }
    return failure("flag provided but not defined: -" + std::string(name));
  }
  return cl;
}

std::string usageText(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n  -";
  out += kServiceOption;
  out += " string\n    \t";
  out += kServiceUsage;
  out += '\n';
  return out;
}

// libFuzzer target for the command line. The input is an argument vector, its arguments
// separated by 0x00 bytes. The parser's outcome must be exactly that of a reading of the
// rules written here apart from it: the arguments are read from the left, "--" or a
// non-option ends the options, "service" takes the text after "=" or the next argument,
// "h" and "help" ask for help, anything else is an error with its fixed prefix, and the
// last value given counts. Appending one more "service" option to a vector whose every
// argument was read as an option must make that option's value the result.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline.h"

namespace {

[[noreturn]] void mismatch(const char* what, const std::vector<std::string>& args) {
  std::fprintf(stderr, "cmdline_fuzz: %s; arguments:", what);
  for (const std::string& a : args) std::fprintf(stderr, " [%s]", a.c_str());
  std::fprintf(stderr, "\n");
  std::abort();
}

struct Expected {
  CommandLine::Outcome outcome = CommandLine::Outcome::ok;
  std::string service;
  std::string message;
  bool readAll = true;  // every argument was taken as an option or its value
};

Expected model(const std::vector<std::string>& args) {
  Expected e;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || a.empty() || a[0] != '-' || a == "-") {
      e.readAll = false;
      return e;
    }
    std::string name = a.substr(a.starts_with("--") ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      e.outcome = CommandLine::Outcome::error;
      e.message = "bad flag syntax: " + a;
      return e;
    }
    std::string value;
    bool hasValue = false;
    for (size_t k = 1; k < name.size(); ++k) {
      if (name[k] == '=') {
        value = name.substr(k + 1);
        name.resize(k);
        hasValue = true;
        break;
      }
    }
    if (name == "service") {
      if (!hasValue) {
        if (i + 1 == args.size()) {
          e.outcome = CommandLine::Outcome::error;
          e.message = "flag needs an argument: -service";
          return e;
        }
        value = args[++i];
      }
      e.service = value;
    } else if (name == "h" || name == "help") {
      e.outcome = CommandLine::Outcome::help;
      return e;
    } else {
      e.outcome = CommandLine::Outcome::error;
      e.message = "flag provided but not defined: -" + name;
      return e;
    }
  }
  return e;
}

void check(const std::vector<std::string>& args) {
  const CommandLine got = parseCommandLine(args);
  const Expected want = model(args);
  switch (got.outcome) {
    case CommandLine::Outcome::ok:
    case CommandLine::Outcome::help:
      if (!got.message.empty()) mismatch("a message without an error", args);
      break;
    case CommandLine::Outcome::error: {
      const std::string_view m = got.message;
      if (!m.starts_with("bad flag syntax: ") && !m.starts_with("flag needs an argument: -") &&
          !m.starts_with("flag provided but not defined: -")) {
        mismatch("an error without one of the three prefixes", args);
      }
      break;
    }
    default:
      mismatch("an outcome that is none of the three", args);
  }
  if (got.outcome != want.outcome) mismatch("outcome differs from the rules", args);
  if (got.message != want.message) mismatch("error message differs from the rules", args);
  if (got.outcome == CommandLine::Outcome::ok && got.service != want.service) {
    mismatch("value differs from the last one given", args);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t cut = input.find('\0', start);
      args.emplace_back(input.substr(start, cut - start));
      if (cut == std::string_view::npos) break;
      start = cut + 1;
    }
  }
  check(args);

  // One more option at the end of a vector that was read whole: its value counts.
  const Expected first = model(args);
  if (first.outcome == CommandLine::Outcome::ok && first.readAll) {
    const std::string last = args.empty() ? std::string("run") : args.front();
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"--service=" + last},
                                                  std::vector<std::string>{"-service", last}}) {
      std::vector<std::string> longer = args;
      longer.insert(longer.end(), extra.begin(), extra.end());
      const CommandLine got = parseCommandLine(longer);
      if (got.outcome != CommandLine::Outcome::ok || got.service != last) {
        mismatch("a later value did not win", longer);
      }
    }
  }
  return 0;
}

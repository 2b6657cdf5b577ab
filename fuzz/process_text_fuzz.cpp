// libFuzzer target for the command line of a child process. The input is the program's
// path and the arguments, separated by 0x00 bytes (double quotes are taken out of the
// path, which may not hold one). Split again by the rules of CommandLineToArgvW (the
// tests' splitter), the command line must give back exactly the path and the arguments,
// and an argument quoted alone must read back as that argument. The first four bytes
// also serve as an exit status, whose text must read back as the status: decimal below
// 65,536, else "0x" and lower-case hexadecimal without leading zeros.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_text.h"
#include "tests/support/command_line_split.h"

namespace {

[[noreturn]] void mismatch(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "process_text_fuzz: %s\n  [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void checkExitStatus(uint32_t status) {
  const std::string text = common::exitStatusText(status);
  std::string_view rest = text;
  if (!rest.starts_with("exit status ")) mismatch("exit status prefix", text);
  rest.remove_prefix(12);
  uint64_t back = 0;
  const bool hex = rest.starts_with("0x");
  if (hex) rest.remove_prefix(2);
  if (rest.empty() || rest.size() > (hex ? 8u : 5u)) mismatch("exit status digits", text);
  if (rest.size() > 1 && rest.front() == '0') mismatch("leading zero", text);
  for (char c : rest) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) mismatch("exit status digit", text);
    back = back * (hex ? 16 : 10) + static_cast<uint64_t>(d);
  }
  if (back != status || hex != (status >= 65536)) mismatch("exit status reads back wrong", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t cut = input.find('\0', start);
    pieces.emplace_back(input.substr(start, cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  std::string program;
  for (char c : pieces.front()) {
    if (c != '"') program += c;
  }
  const std::vector<std::string> args(pieces.begin() + 1, pieces.end());

  const std::string line = common::commandLine(program, args);
  std::vector<std::string> want{program};
  want.insert(want.end(), args.begin(), args.end());
  if (testutil::splitCommandLine(line) != want) mismatch("command line splits differently", line);

  for (const std::string& a : args) {
    // Behind a program name, alone and between two other arguments.
    const std::string q = common::quoteArgument(a);
    const auto one = testutil::splitCommandLine("p " + q);
    if (one != std::vector<std::string>{"p", a}) mismatch("argument reads back wrong", q);
    const auto three = testutil::splitCommandLine("p x " + q + " \"y z\"");
    if (three != std::vector<std::string>{"p", "x", a, "y z"}) mismatch("argument in a row", q);
  }

  if (size >= 4) {
    checkExitStatus(static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                    static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
  }
  checkExitStatus(static_cast<uint32_t>(size));
  return 0;
}

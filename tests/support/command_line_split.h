// A splitter of Windows command lines written from the documented rules, for the tests
// and the fuzz target of the command-line quoting.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// Splits a command line the way CommandLineToArgvW does: the program name ends at
// the first space or tab (or, when it starts with a quote, at the next quote) and has
// no escapes; then arguments separated by spaces and tabs, in which 2n backslashes
// before a quote give n backslashes and a quote that opens or closes a quoted part,
// 2n+1 give n backslashes and a literal quote, a doubled quote inside a quoted part is
// one literal quote, and backslashes before anything else stay as they are.
inline std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  out.push_back(program);

  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool inQuotes = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!inQuotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (inQuotes && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        inQuotes = !inQuotes;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace testutil

#include "common/process_text.h"

#include "common/text.h"

namespace common {

std::string quoteArgument(std::string_view arg) {
  const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (!enclose && arg.find('"') == std::string_view::npos) return std::string(arg);

  std::string out;
  if (enclose) out += '"';
  size_t backslashes = 0;  // the run of backslashes just read, not yet written
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash of the run escaped, then the escaped quote itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Before the closing quote the run is doubled; without one it means nothing special.
  out.append(enclose ? backslashes * 2 : backslashes, '\\');
  if (enclose) out += '"';
  return out;
}

std::string commandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out;
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    out = cat('"', program, '"');
  } else {
    out = std::string(program);
  }
  for (const std::string& a : args) {
    out += ' ';
    out += quoteArgument(a);
  }
  return out;
}

std::string exitStatusText(uint32_t status) {
  if (status < 65536) return cat("exit status ", status);
  std::string out = "exit status 0x";
  int digits = 1;
  while (digits < 8 && (status >> (4 * digits)) != 0) ++digits;
  appendHex(out, status, digits);
  return out;
}

}  // namespace common

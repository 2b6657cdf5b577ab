// The texts of running a child process that do not depend on the platform: how an
// argument list becomes one Windows command line, and the error text of a child
// that ended with a status other than 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// One argument as it stands in a Windows command line, so that the system's standard
// splitting (CommandLineToArgvW, the C runtime's argv) reads it back unchanged: an
// empty argument becomes "", one with a space or a tab is enclosed in double quotes,
// a double quote inside is preceded by a backslash, and the backslashes directly
// before a double quote or before the closing quote are doubled. Anything else stays
// as it is. Works on UTF-8 as well as on any ASCII-compatible text.
std::string quoteArgument(std::string_view arg);

// The program's path followed by each argument quoted as above, separated by single
// spaces. The path is the first element, which the splitting reads differently (no
// escapes): it is enclosed in double quotes when it has a space or a tab or is empty,
// and must not itself contain a double quote.
std::string commandLine(std::string_view program, const std::vector<std::string>& args);

// "exit status N" with the status in decimal, or from 65,536 on "exit status 0x..."
// in lower-case hexadecimal (so NTSTATUS values such as 0xc0000005 read as such).
std::string exitStatusText(uint32_t status);

}  // namespace common

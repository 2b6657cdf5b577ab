// Argument lists that a Windows command line must carry through unchanged: what the
// tests of the command-line quoting split again, with their own splitter and with the
// system's.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// One list of arguments as the program should receive them, before any quoting is applied.
struct ArgumentCase {
  const char* what;
  // The program name is not among them. splitCommandLine returns that name as its first element,
  // so a comparison with this list has to start at the second.
  std::vector<std::string> args;
};

inline const std::vector<ArgumentCase>& argumentCases() {
  // Built on the first call and shared by later ones. The literals carry C++ escapes: the first
  // entry of "backslash before a quote" is the four characters a\"b, which a command line spells
  // with three backslashes before the quote (2n+1 with n = 1).
  static const std::vector<ArgumentCase> cases = {
      {"plain words", {"query", "KorrindaleFileWatcher"}},
      {"no arguments", {}},
      {"empty argument", {""}},
      {"empty arguments between others", {"a", "", "", "b"}},
      {"space", {"two words"}},
      {"leading and trailing spaces", {" x ", "  "}},
      {"tab", {"tab\there", "\t"}},
      {"quote inside", {"a\"b"}},
      {"quote alone", {"\""}},
      {"two quotes", {"\"\""}},
      {"quoted words", {"\"quoted\" words"}},
      {"backslash not before a quote", {"C:\\dir\\file.exe", "a\\\\b"}},
      {"backslash before a quote", {"a\\\"b", "a\\\\\"b"}},
      {"backslashes at the end without quotes", {"trail\\", "trail\\\\"}},
      {"backslashes at the end with a space", {"C:\\Program Files\\", "x y\\\\"}},
      {"backslashes only", {"\\", "\\\\", "\\\\\\"}},
      {"backslashes then a quote at the end", {"end\\\"", "a b\\\""}},
      {"PowerShell command",
       {"-NoProfile", "-WindowStyle", "Hidden", "-Command",
        "Start-Process -FilePath 'C:\\Program Files\\K''s\\KorrindaleFileWatcher.exe' "
        "-ArgumentList '--service','stop' -Verb RunAs -Wait -WindowStyle Hidden"}},
      {"mixed", {"\\\"a b\\\\\" c\\", "d\"e f\\", "\t\"\\"}},
      {"non-ASCII", {"Grüße", "Map \u2705 selecteren", "\u00a0"}},
  };
  return cases;
}

}  // namespace testutil

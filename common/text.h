// Text helpers shared by every unit: building a text from pieces, hexadecimal digits,
// the escapes and the quoting used in log lines and error texts, and ASCII letter case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace common {

// Concatenates texts, characters and integers (in decimal) into one text, as log
// messages and error texts are built.
template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  auto add = [&out](const auto& a) {
    using T = std::decay_t<decltype(a)>;
    if constexpr (std::is_same_v<T, char>) {
      out += a;
    } else if constexpr (std::is_integral_v<T>) {
      out += std::to_string(a);
    } else {
      out += std::string_view(a);
    }
  };
  (add(args), ...);
  return out;
}

inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

enum class HexCase { kLower, kUpper };

// Appends the `digits` lowest hexadecimal digits of `v`, most significant first.
void appendHex(std::string& out, uint64_t v, int digits, HexCase letters = HexCase::kLower);

// Each byte as two lower-case hexadecimal digits.
std::string hexBytes(const void* data, size_t size);

// Appends a byte in percent-encoding: "%" and two upper-case hexadecimal digits.
void appendPercentEncoded(std::string& out, unsigned char byte);

// The value of a hexadecimal digit of either case; -1 for any other character.
int hexDigitValue(char c);

// The backslash escape that JSON and C share for a double quote, a backslash,
// backspace, form feed, line feed, carriage return and tab ("\\n" for a line feed);
// empty for every other code point.
std::string_view sharedEscape(char32_t c);

// The text in double quotes with backslash escapes for double quotes, backslashes and
// everything that is not printable (\n, \x01, \u00a0, \U000e0001, and \xNN for a byte
// that is not part of valid UTF-8); printable Unicode stays as it is. This is the
// quoted form ("%q") that log lines give text from outside, such as a server's answer.
std::string quote(std::string_view text);

// The text with the ASCII capitals A-Z made small; every other byte stays as it is.
std::string asciiLower(std::string_view s);

}  // namespace common

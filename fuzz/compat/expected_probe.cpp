// Compiles only where the standard library's <expected> works (scripts/fuzz.sh).
#include <expected>
#include <string>
std::expected<std::string, std::string> e{"x"};
std::expected<void, std::string> v{};
int main() {
  return e && v ? 0 : 1;
}

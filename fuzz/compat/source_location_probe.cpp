// Compiles only where the standard library's <source_location> works (scripts/fuzz.sh).
#include <source_location>
int main() {
  return std::source_location::current().line() > 0 ? 0 : 1;
}

#include "common/casefold.h"

#include <algorithm>
#include <iterator>

#include "common/utf8.h"

namespace common {

namespace {

struct Folding {
  char32_t from;
  char32_t to;
};

constexpr Folding kFoldings[] = {
#include "common/casefold_table.inc"
};

}  // namespace

char32_t simpleFold(char32_t cp) {
  const auto* it = std::lower_bound(std::begin(kFoldings), std::end(kFoldings), cp,
                                    [](const Folding& f, char32_t c) { return f.from < c; });
  if (it != std::end(kFoldings) && it->from == cp) return it->to;
  return cp;
}

bool matchesIgnoringCase(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const CodePoint x = decodeUtf8(a, i);
    const CodePoint y = decodeUtf8(b, j);
    if (!x.valid || !y.valid) {
      // A stray byte stands for itself only.
      if (x.valid != y.valid || a[i] != b[j]) return false;
    } else if (x.cp != y.cp && simpleFold(x.cp) != simpleFold(y.cp)) {
      return false;
    }
    i += x.len;
    j += y.len;
  }
  return i == a.size() && j == b.size();
}

}  // namespace common

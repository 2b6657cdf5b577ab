// Letter case beyond ASCII: Unicode's simple case folding, and the comparison of two
// texts under it (by which the panel's folder list tells that two paths differ only
// in the case of their letters).
#pragma once

#include <string_view>

namespace common {

// The simple case folding of `cp` (CaseFolding.txt, statuses C and S), or `cp` itself
// when it has none.
char32_t simpleFold(char32_t cp);

// True when UTF-8 texts `a` and `b` have the same number of characters and each pair
// of characters is equal or equal after simple case folding. Nothing else is made
// equal: no normalisation, no full folding ("ß" is not "ss"). A byte that is not part
// of valid UTF-8 counts as one character that matches only the same byte.
bool matchesIgnoringCase(std::string_view a, std::string_view b);

}  // namespace common

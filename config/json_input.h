// The lexical pass over config.json's bytes before the JSON library reads them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace config {

// The reading rules accept two things nlohmann-json rejects outright: invalid UTF-8 inside a
// string (read as U+FFFD per byte) and lone surrogate escapes (valid JSON grammar, read as
// U+FFFD). Its number parser also fails on a number too large for a double, although such a
// number is valid JSON and may sit in a member we ignore. So the text goes through one lexical
// pass first that rewrites exactly those cases into forms the library accepts with the same
// meaning; everything else is passed on untouched for the library to judge.
std::string prepareInput(std::string_view in);

// Where a position of the prepared text lies in the file's own bytes. Only an invalid
// byte changes length on the way (one byte becomes the three of U+FFFD); every other
// rewrite keeps it. A position inside a rewritten or multi-byte character is that
// character's start.
size_t originalOffset(std::string_view original, size_t prepared);

}  // namespace config

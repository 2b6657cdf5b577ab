// libFuzzer target for the config codec. Any input must be decoded without a crash, and a
// record read from it must survive a write/read cycle unchanged, its file being a fixed point
// of the writer. A rejection's text must quote nothing of the input: it is made of the reader's
// fixed words and numbers only, and the position it names lies inside the input. Arbitrary
// bytes are also fed to the writer as strings: reading its output must give back exactly the
// sanitized strings. Every position of the lexical pre-pass's output must map back into the
// input, in order, its end onto the input's end (error positions are found so).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "config/json_codec.h"
#include "config/json_input.h"

namespace {

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "json_fuzz: %s\n", what);
  std::abort();
}

bool isHex4(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// Every word an error text may hold: the JSON library's fixed descriptions of syntax errors
// and token kinds, and the reader's own texts. Whatever a file holds, it cannot add a word.
bool knownWord(std::string_view w) {
  static const std::set<std::string_view> words = {
      // positions and the reader's own texts
      "syntax", "error", "at", "line", "column", "byte", "unexpected", "order", "mark", "expected",
      "number", "out", "of", "range", "invalid", "text", "parse", "input", "rejected", "cannot",
      "decode", "config", "memory", "internal", "failure", "unmarshal", "into", "field", "api_key",
      "type", "string", "watch_folders", "must", "be", "an", "array", "strings", "or", "null",
      "got", "a", "boolean", "object", "JSON",
      // the library's token kinds and lexer errors
      "end", "literal", "true", "false", "uninitialized", "unknown", "token", "BOM", "0xEF", "0xBB",
      "0xBF", "if", "given", "comment", "expecting", "after", "missing", "closing", "digit",
      "exponent", "sign", "followed", "by", "4", "hex", "digits", "control", "character", "escaped",
      "to", "forbidden", "backslash", "ill", "formed", "UTF", "8", "quote", "surrogate", "follow",
      "+", "\\u", "\\b", "\\t", "\\n", "\\f", "\\r",
      // the names of the control characters
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF", "VT", "FF", "CR",
      "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC",
      "FS", "GS", "RS", "US"};
  if (words.contains(w)) return true;
  if (std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (w.starts_with("U+") && isHex4(w.substr(2))) return true;
  return w.starts_with("\\u") && isHex4(w.substr(2));
}

void checkErrorText(std::string_view input, const std::string& text) {
  if (text.empty()) mismatch("rejection without an error text");
  if (text.size() > 200) mismatch("error text longer than 200 bytes");
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) mismatch("error text with a byte that is no printable ASCII");
  }
  constexpr std::string_view kSeparators = " ,;:.()'[]{}<>-*/";
  size_t i = 0;
  while (i < text.size()) {
    if (kSeparators.find(text[i]) != std::string_view::npos) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && kSeparators.find(text[j]) == std::string_view::npos) ++j;
    if (!knownWord(std::string_view(text).substr(i, j - i))) {
      std::fprintf(stderr, "json_fuzz: error text: %s\n", text.c_str());
      mismatch("error text holds a word that is none of the reader's own");
    }
    i = j;
  }
  // "... at line L, column C (byte B): ...": the position lies in the input or at its end.
  const size_t at = text.find(" (byte ");
  if (at != std::string::npos) {
    const unsigned long long byte = std::strtoull(text.c_str() + at + 7, nullptr, 10);
    if (byte > input.size()) mismatch("error position past the end of the input");
    const unsigned long long line =
        std::strtoull(text.c_str() + text.find("line ") + 5, nullptr, 10);
    const auto lines = static_cast<unsigned long long>(
        std::count(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(byte), '\n'));
    if (line != lines + 1) mismatch("error line does not match its byte position");
  }
}

void checkDecodedRoundTrip(std::string_view input) {
  const auto first = config::decodeConfig(input);
  if (!first) {
    checkErrorText(input, first.error().text());
    return;
  }
  const std::string encoded = config::encodeConfig(*first);
  if (common::sanitizeUtf8(encoded) != encoded) mismatch("writer produced invalid UTF-8");
  const auto second = config::decodeConfig(encoded);
  if (!second) mismatch("writer output rejected by the reader");
  if (*second != *first) mismatch("record changed by a write/read cycle");
  if (config::encodeConfig(*second) != encoded) mismatch("re-encoding not byte-identical");
}

// Splits the input at 0x00 bytes: the first piece is the key, the rest are folder paths
// (no list at all when there is no 0x00). The pieces themselves carry no 0x00, but the
// writer's handling of it is covered by the decoder path above.
void checkWriterOnRawStrings(std::string_view input) {
  config::Config cfg;
  const size_t cut = input.find('\0');
  cfg.APIKey = std::string(input.substr(0, cut));
  if (cut != std::string_view::npos) {
    cfg.WatchFolders.emplace();
    std::string_view rest = input.substr(cut + 1);
    while (true) {
      const size_t next = rest.find('\0');
      cfg.WatchFolders->emplace_back(rest.substr(0, next));
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }

  config::Config want = cfg;
  want.APIKey = common::sanitizeUtf8(want.APIKey);
  if (want.WatchFolders) {
    for (std::string& f : *want.WatchFolders) f = common::sanitizeUtf8(f);
  }

  const auto got = config::decodeConfig(config::encodeConfig(cfg));
  if (!got) mismatch("writer output for raw strings rejected by the reader");
  if (*got != want) mismatch("raw strings not read back as their sanitized form");
}

void checkPrePass(std::string_view input) {
  const std::string prepared = config::prepareInput(input);
  if (config::originalOffset(input, prepared.size()) != input.size()) {
    mismatch("end of the prepared text not the end of the input");
  }
  size_t last = 0;
  const size_t step = prepared.size() / 64 + 1;
  for (size_t p = 0; p <= prepared.size(); p += step) {
    const size_t o = config::originalOffset(input, p);
    if (o > input.size() || o < last) mismatch("prepared position maps outside or backwards");
    last = o;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkPrePass(input);
  checkDecodedRoundTrip(input);
  checkWriterOnRawStrings(input);
  return 0;
}

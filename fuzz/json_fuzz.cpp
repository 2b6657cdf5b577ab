// libFuzzer target for the config codec. Any input must be decoded without a crash, and a
// record read from it must survive a write/read cycle unchanged, its file being a fixed point
// of the writer. Arbitrary bytes are also fed to the writer as strings: reading its output must
// give back exactly the sanitized strings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "config/json_codec.h"

namespace {

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "json_fuzz: %s\n", what);
  std::abort();
}

void checkDecodedRoundTrip(std::string_view input) {
  const auto first = config::decodeConfig(input);
  if (!first) {
    if (first.error().text().empty()) mismatch("rejection without an error text");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkDecodedRoundTrip(input);
  checkWriterOnRawStrings(input);
  return 0;
}

// The tag by which the local upload peer (tests/peer/upload_peer.py) files a key's
// rule and records: "k" and the key's bytes in lower-case hex.
#pragma once

#include <string>
#include <string_view>

namespace peer {

inline std::string tagOf(std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "k";
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    tag += kHex[c >> 4];
    tag += kHex[c & 0xF];
  }
  return tag;
}

}  // namespace peer

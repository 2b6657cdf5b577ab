// Helpers for tests against the local upload peer (tests/peer/upload_peer.py): its
// folder as Windows sees it, the tag that a key selects, the rule files it reads and
// the records it writes. Needs KFW_UPLOAD_PEER_DIR (the peer's folder, a Unix path).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/support/peer_tag.h"
#include "tests/support/process.h"
#include "tests/support/test_util.h"

namespace peer {

using Json = nlohmann::json;

inline std::filesystem::path peerDir() {
  return testutil::fromUtf8(testutil::winBuildPath(KFW_UPLOAD_PEER_DIR));
}

inline std::string fromBase64(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;  // padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// A header of a recorded request, by name in any case; "<none>" when missing.
inline std::string header(const Json& rec, std::string_view name) {
  for (const auto& h : rec["headers"]) {
    const std::string n = h[0].get<std::string>();
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return h[1].get<std::string>();
    }
  }
  return "<none>";
}

// Writes a complete file in one step (temporary name, then rename): the peer must
// never see half a rule.
inline void writeAtomically(const std::filesystem::path& p, std::string_view data) {
  const std::filesystem::path tmp = p.wstring() + L".tmp";
  testutil::writeAll(tmp, data);
  ASSERT_TRUE(MoveFileExW(tmp.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING));
}

// Replaces the key's rule; the peer reads it again for every request.
inline void writeRule(std::string_view key, const Json& rule) {
  writeAtomically(peerDir() / "control" / (tagOf(key) + ".json"), rule.dump());
}

// Sets the key's rule and forgets its earlier records.
inline void setRule(std::string_view key, const Json& rule) {
  std::filesystem::remove_all(peerDir() / "records" / tagOf(key));
  writeRule(key, rule);
}

// The records filed under `tag` ("handshake" for the handshakes of a port with a
// handshake rule) in the order the peer made them.
inline std::vector<Json> recordsOfTag(const std::string& tag) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(peerDir() / "records" / tag, ec)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Json> out;
  for (const auto& f : files) out.push_back(Json::parse(testutil::readAll(f)));
  return out;
}

// The key's records in the order the peer made them.
inline std::vector<Json> records(std::string_view key) {
  return recordsOfTag(tagOf(key));
}

// Sets the handshake rule of the port started with --handshake-rule (the untrusted
// one) for as long as the object lives, and forgets earlier handshake records.
class HandshakeRule {
 public:
  explicit HandshakeRule(const Json& rule) {
    std::filesystem::remove_all(peerDir() / "records" / "handshake");
    writeAtomically(path(), rule.dump());
  }
  ~HandshakeRule() {
    std::error_code ec;
    std::filesystem::remove(path(), ec);
  }
  HandshakeRule(const HandshakeRule&) = delete;
  HandshakeRule& operator=(const HandshakeRule&) = delete;

 private:
  static std::filesystem::path path() { return peerDir() / "control" / "handshake.json"; }
};

}  // namespace peer

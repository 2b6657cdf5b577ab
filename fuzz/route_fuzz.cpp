// libFuzzer target for addresses, redirects and the proxy variables. The input is up to
// four texts separated by 0x00 bytes: a base address, a Location value, an HTTPS_PROXY
// value and a NO_PROXY value (a base that does not parse is replaced by the upload
// address). Every address that parses or resolves must be usable as a request's target:
// http or https, a host, a port, a path that starts with "/" and has no dot segments, no
// control characters; written out again it must parse to the same address (resolution is
// idempotent). A relative Location keeps the base's scheme, host and port, an absolute one
// gives what parsing it alone gives, and a fragment alone changes nothing. A proxy value
// is refused only with one of the fixed texts, which never repeat it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "upload/route.h"

namespace {

[[noreturn]] void mismatch(const char* what, std::string_view a = {}, std::string_view b = {}) {
  std::fprintf(stderr, "route_fuzz: %s\n  [%.*s]\n  [%.*s]\n", what, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

bool same(const upload::Url& a, const upload::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.path == b.path &&
         a.query == b.query && a.hasQuery == b.hasQuery;
}

std::string absolute(const upload::Url& u) {
  return u.withoutQuery() + (u.hasQuery ? "?" + u.query : "");
}

// The target as the request line carries it: bytes outside printable ASCII and those
// that may not stand there percent-encoded, as the Windows exchange writes it.
std::string onTheWire(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F ||
        std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool hasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool hasDotSegment(std::string_view path) {
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

void checkUsable(const upload::Url& u, std::string_view from) {
  if (u.scheme != "https" && u.scheme != "http") mismatch("scheme neither https nor http", from);
  if (u.host.empty()) mismatch("address without a host", from);
  if (u.port == 0) mismatch("address with port 0", from);
  if (!u.path.starts_with("/")) mismatch("path does not start with a slash", from);
  if (hasDotSegment(u.path)) mismatch("path keeps a dot segment", from, u.path);
  if (hasControl(u.host) || hasControl(u.path) || hasControl(u.query)) {
    mismatch("control character in the address", from);
  }
  if (!u.hasQuery && !u.query.empty()) mismatch("query without a query mark", from);
  if (u.target() != u.path + (u.hasQuery ? "?" + u.query : "")) mismatch("target", from);
  const std::string again = absolute(u);
  auto reparsed = upload::parseUrl(again);
  if (!reparsed) mismatch("address written out does not parse", from, again);
  if (!same(*reparsed, u)) mismatch("address written out parses to another one", from, again);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void checkProxy(std::string_view value, std::string_view noProxy, const upload::Url& u) {
  auto server = upload::parseProxy(value);
  if (!server) {
    const std::string& text = server.error().text();
    if (text != "the proxy in HTTPS_PROXY must be an http:// proxy" &&
        text != "the proxy in HTTPS_PROXY has no usable host" &&
        text != "the proxy in HTTPS_PROXY has no usable port") {
      mismatch("proxy refused with an unknown text", text);
    }
  } else if (!server->hostPort.empty()) {
    const size_t colon = server->hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == server->hostPort.size()) {
      mismatch("proxy without host and port", server->hostPort);
    }
  } else if (!trimmed(value).empty()) {
    mismatch("a proxy value read as none", value);
  }
  const bool bypass = upload::bypassesProxy(noProxy, u.host, u.port);
  if (u.host == "localhost" && !bypass) mismatch("localhost through the proxy");
  if (noProxy == "*" && !bypass) mismatch("NO_PROXY=* did not bypass", u.host);
  auto choice = upload::chooseProxy({std::string(value), std::string(noProxy)}, u.host, u.port);
  if (choice && !choice->direct && (bypass || choice->server.hostPort.empty())) {
    mismatch("proxy chosen where none applies", u.host);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size() < 3) {
    const size_t cut = input.find('\0', start);
    if (cut == std::string_view::npos) break;
    parts.push_back(input.substr(start, cut - start));
    start = cut + 1;
  }
  parts.push_back(input.substr(start));
  parts.resize(4);

  upload::Url base;
  if (auto b = upload::parseUrl(parts[0])) {
    checkUsable(*b, parts[0]);
    base = std::move(*b);
  } else {
    auto fallback = upload::parseUrl("https://upload.example.com/webservices/ir/?id=k");
    if (!fallback) mismatch("the upload address does not parse");
    base = std::move(*fallback);
  }

  const std::string_view location = parts[1];
  if (auto r = upload::resolveLocation(base, location)) {
    checkUsable(*r, location);
    const std::string_view loc = trimmed(location);
    const size_t colon = loc.find(':');
    const size_t delim = loc.find_first_of("/?#");
    const bool hasScheme = colon != std::string_view::npos && colon > 0 &&
                           (delim == std::string_view::npos || colon < delim);
    if (hasScheme) {
      auto alone = upload::parseUrl(loc);
      if (!alone || !same(*alone, *r)) mismatch("absolute Location not read as itself", loc);
    } else if (!loc.starts_with("//")) {
      if (r->scheme != base.scheme || r->host != base.host || r->port != base.port) {
        mismatch("relative Location left the base's server", loc);
      }
      if (loc.starts_with("#") && !same(*r, base)) mismatch("fragment changed the address", loc);
    }
    // Resolved again, as an absolute Location against any base, it stays: written as the
    // request line writes it, it names the same server and target.
    std::string written = r->withoutQuery();
    written.resize(written.size() - r->path.size());
    written += onTheWire(r->target());
    auto again = upload::resolveLocation(base, written);
    if (!again || again->scheme != r->scheme || again->host != r->host || again->port != r->port ||
        onTheWire(again->target()) != onTheWire(r->target())) {
      mismatch("resolution not idempotent", loc, written);
    }
  }

  checkProxy(parts[2], parts[3], base);
  return 0;
}

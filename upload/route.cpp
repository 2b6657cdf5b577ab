/*
 * Parses addresses, resolves redirect targets against the address they came from, and decides
 * whether a connection uses an HTTP proxy. parseUrl yields a Url with lower-case scheme and host
 * and a path without dot segments; resolveLocation either passes an absolute location on to
 * parseUrl or replaces path and query in a copy of the base. chooseProxy consults bypassesProxy
 * before it parses the proxy setting, so an unusable setting is no error for a host that goes
 * direct. Hosts are held without IPv6 brackets, which are put back when an address is written out.
 */
#include "upload/route.h"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "common/text.h"

namespace upload {
namespace {

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every scheme but "https" gets 80; parseUrl admits just the two.
uint16_t defaultPort(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

// Five characters at most keep the number far from overflow, so 65536 to 99999 are left to the
// range check. Comparing p with the end refuses trailing text such as "80a".
std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// "host", "host:port", "[v6]" or "[v6]:port" -> host (no brackets) and port text. A
// host with a bracket of its own is none: written out again, it would read otherwise.
bool splitHostPort(std::string_view hp, std::string& host, std::string_view& port) {
  // An empty port means that none was given, "host:" included, and callers then use their default.
  // The port is a view into hp's storage, while the host is a copy.
  port = {};
  const auto usable = [&host] {
    return !host.empty() && host.find_first_of("[]") == std::string::npos;
  };
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    return usable();
  }
  const size_t colon = hp.rfind(':');
  if (colon != std::string_view::npos) {
    // First and last colon differ, as in "::1", so the last one does not introduce a port.
    if (hp.find(':') != colon) {  // bare IPv6 literal without brackets
      host = std::string(hp);
      return usable();
    }
    port = hp.substr(colon + 1);
    hp = hp.substr(0, colon);
  }
  host = std::string(hp);
  return usable();
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // Works as a stack of segments: "/a/b/../c" pushes a and b, pops b, pushes c and gives "/a/c".
  std::vector<std::string_view> out;
  bool trailingSlash = false;
  size_t i = 0;
  const bool absolute = !in.empty() && in.front() == '/';
  if (absolute) i = 1;
  // The bound includes in.size() so that the empty segment after a final slash is seen: "/a/"
  // yields "a" and "", which join to "/a/" again.
  while (i <= in.size()) {
    size_t j = in.find('/', i);
    if (j == std::string_view::npos) j = in.size();
    std::string_view seg = in.substr(i, j - i);
    const bool last = j == in.size();
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      // At the top there is nothing to pop, so "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
      // A final dot segment names a directory, so the slash is kept: "/a/b/.." becomes "/a/".
      trailingSlash = last;
    } else {
      out.push_back(seg);
      trailingSlash = false;
    }
    i = j + 1;
  }
  std::string path = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) path += '/';
    path += out[k];
  }
  if (trailingSlash && (path.empty() || path.back() != '/')) path += '/';
  return path;
}

bool hasControl(std::string_view s) {
  for (char c : s) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and would pass for
    // control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// Splits "path?query#fragment" into its path and query, dropping the fragment.
void splitPathQuery(std::string_view rest, std::string& path, std::string& query, bool& hasQuery) {
  // The fragment goes first because a "?" after "#" is part of it: "/a#b?c" has no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t q = rest.find('?');
  // Tells "/a?" with an empty query from "/a" with none; Url::target writes them differently.
  hasQuery = q != std::string_view::npos;
  path = std::string(rest.substr(0, q));
  query = hasQuery ? std::string(rest.substr(q + 1)) : std::string();
}

// An IP address as 16 bytes (IPv4 as ::ffff:a.b.c.d).
struct Ip {
  std::array<uint8_t, 16> b{};
  bool v4 = false;
};

std::optional<std::array<uint8_t, 4>> parseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int k = 0; k < 4; ++k) {
    // The fourth part takes all that remains, so in "1.2.3.4.5" it is "4.5", which fails the digit
    // check.
    size_t dot = k < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return std::nullopt;
    out[k] = static_cast<uint8_t>(v);
    s = k < 3 ? s.substr(dot + 1) : std::string_view();
  }
  return out;
}

std::optional<Ip> parseIp(std::string_view s) {
  Ip ip;
  if (auto v4 = parseV4(s)) {
    ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xFF;
    for (int k = 0; k < 4; ++k) ip.b[12 + k] = (*v4)[k];
    return ip;
  }
  // Host names without a colon leave here, so callers can use parseIp to tell names from
  // addresses.
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  std::vector<uint16_t> head, tail;
  bool compressed = false;
  std::optional<std::array<uint8_t, 4>> embedded;
  size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
  }
  while (i < s.size()) {
    size_t j = s.find(':', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view group = s.substr(i, j - i);
    // Groups before "::" go to head, those after it to tail; the gap between them is filled once
    // both counts are known.
    auto& dst = compressed ? tail : head;
    // A dotted IPv4 part is accepted only as the last group, where it stands for two groups.
    if (group.find('.') != std::string_view::npos && j == s.size()) {
      embedded = parseV4(group);
      if (!embedded) return std::nullopt;
    } else {
      if (group.empty() || group.size() > 4) return std::nullopt;
      unsigned v = 0;
      auto [p, ec] = std::from_chars(group.data(), group.data() + group.size(), v, 16);
      if (ec != std::errc() || p != group.data() + group.size()) return std::nullopt;
      dst.push_back(static_cast<uint16_t>(v));
    }
    if (j == s.size()) break;
    if (j + 1 < s.size() && s[j + 1] == ':') {
      if (compressed) return std::nullopt;
      compressed = true;
      i = j + 2;
    } else {
      i = j + 1;
      // A single colon at the end, as in "1:", has no group after it.
      if (i == s.size()) return std::nullopt;
    }
  }
  const size_t groups = head.size() + tail.size() + (embedded ? 2 : 0);
  // Without "::" there must be exactly 8 groups; with it at most 7, so that it stands for at least
  // one zero group.
  if (groups > 8 || (!compressed && groups != 8) || (compressed && groups == 8)) {
    return std::nullopt;
  }
  std::vector<uint16_t> all = head;
  // For "2001:db8::1" head has 2 groups and tail 1, so head is padded with zeros to 7 before the
  // tail is added. An embedded IPv4 part leaves 6 groups here, and its four bytes are written
  // below.
  all.resize(8 - tail.size() - (embedded ? 2 : 0), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (size_t k = 0; k < all.size(); ++k) {
    ip.b[2 * k] = static_cast<uint8_t>(all[k] >> 8);
    ip.b[2 * k + 1] = static_cast<uint8_t>(all[k] & 0xFF);
  }
  if (embedded) {
    for (int k = 0; k < 4; ++k) ip.b[12 + k] = (*embedded)[k];
  }
  return ip;
}

bool isLoopback(const Ip& ip) {
  if (ip.v4) return ip.b[12] == 127;
  for (int k = 0; k < 15; ++k) {
    if (ip.b[k] != 0) return false;
  }
  return ip.b[15] == 1;
}

bool inPrefix(const Ip& ip, const Ip& net, int bits) {
  for (int k = 0; k < 16 && bits > 0; ++k, bits -= 8) {
    // Whole bytes are compared until fewer than 8 bits remain; with 4 left the mask is 0xF0.
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((ip.b[k] & mask) != (net.b[k] & mask)) return false;
  }
  return true;
}

bool domainMatches(std::string_view host, std::string_view entry) {
  // "*.example.com" becomes ".example.com", which matches names below the domain but not the
  // domain itself. A plain "example.com" matches both, and the dot test keeps "badexample.com"
  // out.
  if (entry.starts_with("*.")) entry.remove_prefix(1);
  if (entry.starts_with(".")) return host.ends_with(entry);
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

// Goes through the comma-separated entries until one matches. An entry that cannot be parsed is
// skipped, so it does not disable the others. The host must already be in lower case, as only the
// entries are lowered here.
bool noProxyMatches(std::string_view noProxy, const std::string& host, uint16_t port) {
  const std::optional<Ip> hostIp = parseIp(host);
  size_t i = 0;
  while (i <= noProxy.size()) {
    size_t j = noProxy.find(',', i);
    if (j == std::string_view::npos) j = noProxy.size();
    const std::string entry = common::asciiLower(trimAscii(noProxy.substr(i, j - i)));
    i = j + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIp(std::string_view(entry).substr(0, slash));
      const std::string_view bitsText = std::string_view(entry).substr(slash + 1);
      int len = -1;
      auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), len);
      if (!net || !hostIp || ec != std::errc() || p != bitsText.data() + bitsText.size() ||
          bitsText.empty() || len < 0) {
        continue;
      }
      if (net->v4) len += 96;
      if (len > 128 || net->v4 != hostIp->v4) continue;
      if (inPrefix(*hostIp, *net, len)) return true;
      continue;
    }
    std::string entryHost;
    std::string_view entryPort;
    if (!splitHostPort(entry, entryHost, entryPort)) continue;
    // An entry without a port applies to every port.
    if (!entryPort.empty()) {
      auto p = parsePort(entryPort);
      if (!p || *p != port) continue;
    }
    if (auto ip = parseIp(entryHost)) {
      // Comparing bytes rather than text makes "::1" equal to "0:0:0:0:0:0:0:1".
      if (hostIp && hostIp->b == ip->b) return true;
      continue;
    }
    // Suffix matching is for names only; otherwise the entry "2.3" would match the host 10.1.2.3.
    if (!hostIp && domainMatches(host, entryHost)) return true;
  }
  return false;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is kept as it is. Decoding is a single pass: "p%40ss"
    // gives "p@ss", and "%2541" gives "%41".
    const int hi = s[i] == '%' && i + 2 < s.size() ? common::hexDigitValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? common::hexDigitValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string Url::target() const {
  return hasQuery ? path + "?" + query : path;
}

std::string Url::withoutQuery() const {
  std::string out = scheme + "://";
  // A host with a colon is an IPv6 literal and needs its brackets back, or its colons would run
  // into the port.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != defaultPort(scheme)) out += ":" + std::to_string(port);
  out += path;
  return out;
}

common::Result<Url> parseUrl(std::string_view text) {
  if (hasControl(text)) return common::fail("invalid address");
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return common::fail("invalid address");
  Url u;
  u.scheme = common::asciiLower(text.substr(0, sep));
  if (u.scheme != "https" && u.scheme != "http") return common::fail("unsupported address scheme");
  std::string_view rest = text.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Addresses with user information are refused, not stripped.
  if (authority.find('@') != std::string_view::npos) return common::fail("invalid address");
  std::string_view portText;
  if (!splitHostPort(authority, u.host, portText)) return common::fail("invalid address");
  u.host = common::asciiLower(u.host);
  u.port = defaultPort(u.scheme);
  if (!portText.empty()) {
    auto p = parsePort(portText);
    if (!p) return common::fail("invalid address");
    u.port = *p;
  }
  splitPathQuery(rest, u.path, u.query, u.hasQuery);
  u.path = removeDotSegments(u.path.empty() ? "/" : u.path);
  return u;
}

common::Result<Url> resolveLocation(const Url& base, std::string_view location) {
  location = trimAscii(location);
  if (location.empty() || hasControl(location)) return common::fail("invalid redirect address");
  // A scheme is letters, digits, "+", "-", "." before the first ":", ahead of any "/?#".
  const size_t colon = location.find(':');
  const size_t delim = location.find_first_of("/?#");
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim) &&
      colon > 0) {
    auto u = parseUrl(location);
    if (!u) return common::failWrap("invalid redirect address", u.error());
    return u;
  }
  if (location.starts_with("//")) {
    // A location starting with "//" names a new host but keeps the scheme of the base.
    auto u = parseUrl(base.scheme + ":" + std::string(location));
    if (!u) return common::failWrap("invalid redirect address", u.error());
    return u;
  }
  // Scheme, host and port come from the base in all the cases below.
  Url u = base;
  std::string path, query;
  bool hasQuery = false;
  splitPathQuery(location, path, query, hasQuery);
  if (path.empty()) {
    // Query only (or fragment only): the base path stays.
    if (hasQuery) {
      u.query = query;
      u.hasQuery = true;
    }
    // A location with only a fragment leaves the query of the base in place too.
    return u;
  }
  if (path.front() == '/') {
    u.path = removeDotSegments(path);
  } else {
    // The last segment of the base path is replaced: "c" against "/a/b" gives "/a/c".
    const size_t slash = base.path.rfind('/');
    u.path = removeDotSegments(base.path.substr(0, slash + 1) + path);
  }
  if (u.path.empty()) u.path = "/";
  // The base's query is not carried over to a new path, even when the location has none.
  u.query = query;
  u.hasQuery = hasQuery;
  return u;
}

// "localhost" and loopback addresses go direct whatever noProxy holds. An IPv6 host must come
// without brackets, since parseIp does not accept them.
bool bypassesProxy(std::string_view noProxy, std::string_view hostIn, uint16_t port) {
  const std::string host = common::asciiLower(hostIn);
  if (host == "localhost") return true;
  if (auto ip = parseIp(host); ip && isLoopback(*ip)) return true;
  return noProxyMatches(noProxy, host, port);
}

common::Result<ProxyServer> parseProxy(std::string_view httpsProxy) {
  ProxyServer s;
  std::string_view rest = trimAscii(httpsProxy);
  // An empty setting is no error and yields a ProxyServer with nothing filled in.
  if (rest.empty()) return s;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    if (common::asciiLower(rest.substr(0, sep)) != "http") {
      return common::fail("the proxy in HTTPS_PROXY must be an http:// proxy");
    }
    rest = rest.substr(sep + 3);
  }
  // This cut comes before the search for "@", so a "/", "?" or "#" in the password has to be
  // percent-encoded.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the credentials and the first colon splits them: "u:p:q@h:3128" gives user
  // "u", password "p:q" and host "h".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = userinfo.find(':');
    s.user = percentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) s.password = percentDecode(userinfo.substr(colon + 1));
  }
  std::string proxyHost;
  std::string_view proxyPort;
  if (rest.empty() || !splitHostPort(rest, proxyHost, proxyPort)) {
    return common::fail("the proxy in HTTPS_PROXY has no usable host");
  }
  uint16_t p = 80;
  if (!proxyPort.empty()) {
    auto parsed = parsePort(proxyPort);
    if (!parsed) return common::fail("the proxy in HTTPS_PROXY has no usable port");
    p = *parsed;
  }
  // The port is written even when it is the default: "::1" becomes "[::1]:80".
  s.hostPort = (proxyHost.find(':') != std::string::npos ? "[" + proxyHost + "]" : proxyHost) +
               ":" + std::to_string(p);
  return s;
}

common::Result<ProxyChoice> chooseProxy(const ProxyEnv& env, std::string_view host, uint16_t port) {
  ProxyChoice c;
  if (trimAscii(env.httpsProxy).empty() || bypassesProxy(env.noProxy, host, port)) return c;
  auto server = parseProxy(env.httpsProxy);
  // A proxy setting that cannot be used is reported, with no fallback to a direct connection.
  if (!server) return std::unexpected(server.error());
  c.direct = false;
  c.server = std::move(*server);
  return c;
}

}  // namespace upload

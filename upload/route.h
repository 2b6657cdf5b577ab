// Where an upload request goes: the address after a redirect, and whether the
// standard proxy variables send it through a proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace upload {

// An absolute http(s) address, split the way the request API wants it.
struct Url {
  std::string scheme;  // "https" or "http", lower case
  std::string host;    // without brackets for IPv6 literals
  uint16_t port = 0;   // the scheme's default when the address names none
  std::string path;    // starts with "/"
  std::string query;   // without "?"; empty with hasQuery false means none
  bool hasQuery = false;

  // Path and query as they go into the request line.
  std::string target() const;
  // scheme://host[:port]path: the address without its query, for error texts.
  std::string withoutQuery() const;
};

// Parses an absolute address (no fragment kept, no user info accepted).
common::Result<Url> parseUrl(std::string_view text);

// Resolves a Location value (absolute, scheme-relative, absolute path, relative
// path or query only) against the address it came from.
common::Result<Url> resolveLocation(const Url& base, std::string_view location);

// The proxy variables as read from the environment.
struct ProxyEnv {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};

// A proxy server as WinHTTP takes it: "host:port", with optional credentials.
struct ProxyServer {
  std::string hostPort;  // empty: no proxy configured
  std::string user;
  std::string password;
};

// Reads an HTTPS_PROXY value ("http://host:port", "host:port", "host", with
// optional "user:password@"); an empty value gives an empty ProxyServer. Only
// plain http proxies are usable. The error text never repeats the value, which may
// hold a password.
common::Result<ProxyServer> parseProxy(std::string_view httpsProxy);

// True when a request to host:port bypasses the proxy: loopback hosts (localhost,
// 127.0.0.0/8, ::1) always do, and so do hosts that NO_PROXY lists ("*" for all;
// names match themselves and their subdomains, a leading "." only subdomains; IP
// addresses and CIDR ranges; each with an optional ":port").
bool bypassesProxy(std::string_view noProxy, std::string_view host, uint16_t port);

// The proxy for one request: none (direct), or the proxy server.
struct ProxyChoice {
  bool direct = true;
  ProxyServer server;
};

// parseProxy and bypassesProxy together.
common::Result<ProxyChoice> chooseProxy(const ProxyEnv& env, std::string_view host, uint16_t port);

}  // namespace upload

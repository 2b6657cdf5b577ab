// Redirect addresses and the proxy choice of the upload request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "upload/route.h"

namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(UploadRoute, RedirectLocationsResolveAgainstTheCurrentAddress) {
  auto base = upload::parseUrl("https://Upload.Example.com/webservices/ir/?id=secret");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->host, "upload.example.com");
  EXPECT_EQ(base->port, 443);
  EXPECT_EQ(base->target(), "/webservices/ir/?id=secret");
  EXPECT_EQ(base->withoutQuery(), "https://upload.example.com/webservices/ir/");

  struct Row {
    std::string location, want;  // want: withoutQuery() + "?" + query, or "error"
  };
  const Row rows[] = {
      {"/r/k/1", "https://upload.example.com/r/k/1"},
      {"next", "https://upload.example.com/webservices/ir/next"},
      {"../x/./y?q=1#frag", "https://upload.example.com/webservices/x/y?q=1"},
      {"../../../..", "https://upload.example.com/"},
      {"?other", "https://upload.example.com/webservices/ir/?other"},
      {"https://localhost:18443/a?b", "https://localhost:18443/a?b"},
      {"HTTPS://h:443", "https://h/"},
      {"//mirror.example.com:8443/p", "https://mirror.example.com:8443/p"},
      {"https://[::1]:9/p", "https://[::1]:9/p"},
      {"http://plain.example.com/", "http://plain.example.com/"},
      {"ftp://x/", "error"},
      {"https://user:pw@h/", "error"},
      {"https://h:0/", "error"},
      {"https://h:99999/", "error"},
      {"https://a[b]:1:2/", "error"},
      {"https://[a[b]/", "error"},
      {"https://[a]b/", "error"},
      {"/a\r\nb", "error"},
      {"", "error"},
  };
  for (const auto& r : rows) {
    auto u = upload::resolveLocation(*base, r.location);
    if (r.want == "error") {
      EXPECT_FALSE(u.has_value()) << r.location;
      continue;
    }
    ASSERT_TRUE(u.has_value()) << r.location << ": " << u.error().text();
    EXPECT_EQ(u->withoutQuery() + (u->hasQuery ? "?" + u->query : ""), r.want) << r.location;
  }

  // After a hop the address may end in a segment, not in "/": that segment is
  // replaced, not extended.
  auto hop = upload::parseUrl("https://h/r/k/1");
  ASSERT_TRUE(hop.has_value());
  const Row fromHop[] = {
      {"2", "https://h/r/k/2"},
      {"../x/3", "https://h/r/x/3"},
      {"./", "https://h/r/k/"},
      {"?q", "https://h/r/k/1?q"},
  };
  for (const auto& r : fromHop) {
    auto u = upload::resolveLocation(*hop, r.location);
    ASSERT_TRUE(u.has_value()) << r.location;
    EXPECT_EQ(u->withoutQuery() + (u->hasQuery ? "?" + u->query : ""), r.want) << r.location;
  }
}

TEST(UploadRoute, ProxyComesFromTheVariablesExceptForLoopbackAndNoProxy) {
  struct Row {
    std::string proxy, noProxy, host;
    uint16_t port;
    std::string want;  // "direct", "error", or host:port
  };
  const Row rows[] = {
      {"", "", "upload.example.com", 443, "direct"},
      {"http://proxy.lan:3128", "", "upload.example.com", 443, "proxy.lan:3128"},
      {"proxy.lan:3128", "", "upload.example.com", 443, "proxy.lan:3128"},
      {"HTTP://proxy.lan", "", "upload.example.com", 443, "proxy.lan:80"},
      {"http://u:p%40ss@proxy.lan:8080/", "", "upload.example.com", 443, "proxy.lan:8080"},
      {"http://[fd00::1]:3128", "", "upload.example.com", 443, "[fd00::1]:3128"},
      {"proxy.lan:3128", "", "localhost", 443, "direct"},
      {"proxy.lan:3128", "", "LocalHost", 443, "direct"},
      {"proxy.lan:3128", "", "127.0.0.1", 443, "direct"},
      {"proxy.lan:3128", "", "127.200.1.9", 443, "direct"},
      {"proxy.lan:3128", "", "::1", 443, "direct"},
      {"proxy.lan:3128", "", "0:0:0:0:0:0:0:1", 443, "direct"},
      {"proxy.lan:3128", "", "128.0.0.1", 443, "proxy.lan:3128"},
      {"proxy.lan:3128", "*", "upload.example.com", 443, "direct"},
      {"proxy.lan:3128", "other.com, example.com", "upload.example.com", 443, "direct"},
      {"proxy.lan:3128", "example.com", "example.com", 443, "direct"},
      {"proxy.lan:3128", "example.com", "badexample.com", 443, "proxy.lan:3128"},
      {"proxy.lan:3128", ".example.com", "example.com", 443, "proxy.lan:3128"},
      {"proxy.lan:3128", ".example.com", "upload.example.com", 443, "direct"},
      {"proxy.lan:3128", "*.example.com", "upload.example.com", 443, "direct"},
      {"proxy.lan:3128", "UPLOAD.example.com:443", "upload.example.com", 443, "direct"},
      {"proxy.lan:3128", "upload.example.com:8443", "upload.example.com", 443, "proxy.lan:3128"},
      {"proxy.lan:3128", "10.0.0.0/8", "10.1.2.3", 443, "direct"},
      {"proxy.lan:3128", "10.0.0.0/8", "11.1.2.3", 443, "proxy.lan:3128"},
      {"proxy.lan:3128", "192.168.1.5", "192.168.1.5", 443, "direct"},
      {"proxy.lan:3128", "fd00::/16", "fd00::5", 443, "direct"},
      {"socks5://proxy.lan:1080", "", "upload.example.com", 443, "error"},
      {"https://proxy.lan:443", "", "upload.example.com", 443, "error"},
      {"http://proxy.lan:notaport", "", "upload.example.com", 443, "error"},
      {"socks5://proxy.lan:1080", "", "localhost", 443, "direct"},
  };
  for (const auto& r : rows) {
    auto c = upload::chooseProxy({r.proxy, r.noProxy}, r.host, r.port);
    const std::string what = r.proxy + " | " + r.noProxy + " | " + r.host;
    if (r.want == "error") {
      ASSERT_FALSE(c.has_value()) << what;
      EXPECT_THAT(c.error().text(), Not(HasSubstr("proxy.lan"))) << what;
      continue;
    }
    ASSERT_TRUE(c.has_value()) << what << ": " << c.error().text();
    EXPECT_EQ(c->direct ? "direct" : c->server.hostPort, r.want) << what;
  }
  auto c = upload::chooseProxy({"http://u%3A1:p%40ss@proxy.lan:8080", ""}, "h.example.com", 443);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->server.user, "u:1");
  EXPECT_EQ(c->server.password, "p@ss");
}

}  // namespace

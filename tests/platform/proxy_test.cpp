#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qm::pf {
namespace {

using Env = std::map<std::string, std::string>;

std::string pick(bool secure, const std::string& host, const Env& env) {
  return selectProxy(secure, host, [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxySelection, FollowsTheVariablesLibcurlReads) {
  struct Case {
    const char* what;
    bool secure;
    std::string host;
    Env env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing set", false, "gw.example", {}, ""},
      {"http_proxy for http", false, "gw.example", {{"http_proxy", "http://p:1"}}, "http://p:1"},
      {"HTTP_PROXY is never read", false, "gw.example", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http_proxy not for https", true, "gw.example", {{"http_proxy", "http://p:1"}}, ""},
      {"https_proxy for https", true, "gw.example", {{"https_proxy", "http://s:1"}}, "http://s:1"},
      {"HTTPS_PROXY for https", true, "gw.example", {{"HTTPS_PROXY", "http://S:1"}}, "http://S:1"},
      {"lower case wins", true, "gw.example", {{"https_proxy", "http://s:1"}, {"HTTPS_PROXY", "http://S:1"}}, "http://s:1"},
      {"https_proxy not for http", false, "gw.example", {{"https_proxy", "http://s:1"}}, ""},
      {"all_proxy as fallback", false, "gw.example", {{"all_proxy", "http://a:1"}}, "http://a:1"},
      {"ALL_PROXY as fallback", true, "gw.example", {{"ALL_PROXY", "http://A:1"}}, "http://A:1"},
      {"scheme proxy before all_proxy", true, "gw.example", {{"all_proxy", "http://a:1"}, {"https_proxy", "http://s:1"}}, "http://s:1"},
      {"empty counts as unset", true, "gw.example", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://S:1"}}, "http://S:1"},
      {"no_proxy exact", false, "gw.example", {{"http_proxy", "http://p:1"}, {"no_proxy", "gw.example"}}, ""},
      {"no_proxy suffix", false, "a.gw.example", {{"http_proxy", "http://p:1"}, {"no_proxy", "gw.example"}}, ""},
      {"no_proxy leading dot", false, "a.gw.example", {{"http_proxy", "http://p:1"}, {"no_proxy", ".gw.example"}}, ""},
      {"no_proxy leading dot, same host", false, "gw.example", {{"http_proxy", "http://p:1"}, {"no_proxy", ".gw.example"}}, ""},
      {"no_proxy not a label boundary", false, "xgw.example", {{"http_proxy", "http://p:1"}, {"no_proxy", "gw.example"}}, "http://p:1"},
      {"no_proxy case-insensitive", false, "GW.Example.", {{"http_proxy", "http://p:1"}, {"no_proxy", "gw.EXAMPLE."}}, ""},
      {"no_proxy list with blanks", true, "gw.example", {{"https_proxy", "http://s:1"}, {"no_proxy", "other.test , gw.example"}}, ""},
      {"no_proxy star", true, "gw.example", {{"https_proxy", "http://s:1"}, {"no_proxy", "*"}}, ""},
      {"star only alone", true, "gw.example", {{"https_proxy", "http://s:1"}, {"no_proxy", "x.test,*"}}, "http://s:1"},
      {"NO_PROXY upper", false, "gw.example", {{"http_proxy", "http://p:1"}, {"NO_PROXY", "gw.example"}}, ""},
      {"no_proxy wins over NO_PROXY", false, "gw.example", {{"http_proxy", "http://p:1"}, {"no_proxy", "x.test"}, {"NO_PROXY", "gw.example"}}, "http://p:1"},
      {"no_proxy also stops all_proxy", false, "gw.example", {{"all_proxy", "http://a:1"}, {"no_proxy", "gw.example"}}, ""},
      {"IPv4 exact", false, "127.0.0.1", {{"http_proxy", "http://p:1"}, {"no_proxy", "127.0.0.1"}}, ""},
      {"IPv4 range", false, "10.1.2.3", {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, ""},
      {"IPv4 outside range", false, "11.1.2.3", {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://p:1"},
      {"no suffix match on addresses", false, "10.1.2.3", {{"http_proxy", "http://p:1"}, {"no_proxy", "2.3"}}, "http://p:1"},
      {"IPv6 exact", false, "::1", {{"http_proxy", "http://p:1"}, {"no_proxy", "::1"}}, ""},
      {"IPv6 range", false, "fd00::5", {{"http_proxy", "http://p:1"}, {"no_proxy", "fd00::/8"}}, ""},
      {"localhost is not special", false, "127.0.0.1", {{"http_proxy", "http://p:1"}, {"no_proxy", "localhost"}}, "http://p:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick(c.secure, c.host, c.env), c.expected) << c.what;
  }
}

TEST(ProxySelection, ParsesProxyTexts) {
  struct Case {
    std::string text;
    bool ok;
    std::string scheme, host;
    int port;
    bool credentials;
    std::string user, password;
  };
  const std::vector<Case> cases = {
      {"http://proxy.test:3128", true, "http", "proxy.test", 3128, false, "", ""},
      {"proxy.test:3128", true, "http", "proxy.test", 3128, false, "", ""},
      {"http://proxy.test", true, "http", "proxy.test", 1080, false, "", ""},
      {"http://proxy.test:8080/", true, "http", "proxy.test", 8080, false, "", ""},
      {"HTTP://u:p%40ss@proxy.test:1", true, "http", "proxy.test", 1, true, "u", "p@ss"},
      {"http://only-user@proxy.test:1", true, "http", "proxy.test", 1, true, "only-user", ""},
      {"http://[::1]:8080", true, "http", "::1", 8080, false, "", ""},
      {"https://proxy.test", true, "https", "proxy.test", 443, false, "", ""},
      {"socks5://proxy.test:1080", true, "socks5", "proxy.test", 1080, false, "", ""},
      {"http://proxy.test:0", false, "", "", 0, false, "", ""},
      {"http://proxy.test:99999", false, "", "", 0, false, "", ""},
      {"http://proxy.test:x", false, "", "", 0, false, "", ""},
      {"http://:8080", false, "", "", 0, false, "", ""},
      {"http://[::1", false, "", "", 0, false, "", ""},
      {"u:p@h://proxy.test", false, "", "", 0, false, "", ""},
      {"http://u:%zz@proxy.test", false, "", "", 0, false, "", ""},
  };
  for (const auto& c : cases) {
    ProxyServer p;
    std::string error;
    ASSERT_EQ(parseProxy(c.text, &p, &error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(error, "invalid proxy url");
      continue;
    }
    EXPECT_EQ(p.scheme, c.scheme) << c.text;
    EXPECT_EQ(p.host, c.host) << c.text;
    EXPECT_EQ(p.port, c.port) << c.text;
    EXPECT_EQ(p.hasCredentials, c.credentials) << c.text;
    EXPECT_EQ(p.user, c.user) << c.text;
    EXPECT_EQ(p.password, c.password) << c.text;
  }
}

}  // namespace
}  // namespace qm::pf

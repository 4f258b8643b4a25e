#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <map>
#include <string>
#include <vector>

#include "isolated-browser/policy.h"
#include "platform/public_address.h"

namespace qm::browserhost {
namespace {

// Names answer what the test says, so the rule is judged without a name server.
class TableResolver : public pf::HostResolver {
 public:
  std::map<std::string, std::vector<std::string>> names;
  bool otherFamily = false;
  int lookups = 0;
  bool resolve(const std::string& host, std::vector<pf::IpAddress>* out, bool* other) override {
    ++lookups;
    auto it = names.find(host);
    if (it == names.end()) return false;
    for (const std::string& text : it->second) {
      pf::IpAddress a;
      if (!pf::IpAddress::parse(text, &a)) ADD_FAILURE() << text;
      out->push_back(a);
    }
    *other = otherFamily;
    return true;
  }
};

TEST(PublicAddressRule, AddressTable) {
  const std::pair<const char*, bool> cases[] = {
      {"100.63.255.255", true},  {"100.64.0.0", false},     {"100.127.255.255", false}, {"100.128.0.0", true},
      {"172.15.255.255", true},  {"172.16.0.0", false},     {"172.31.255.255", false},  {"172.32.0.0", true},
      {"198.17.255.255", true},  {"198.18.0.0", false},     {"198.19.255.255", false},  {"198.20.0.0", true},
      {"223.255.255.255", true}, {"224.0.0.0", false},      {"255.255.255.255", false}, {"0.255.255.255", false},
      {"1.0.0.0", true},         {"10.1.2.3", false},       {"127.0.0.1", false},       {"169.254.1.1", false},
      {"192.168.1.1", false},    {"8.8.8.8", true},
      // Special-use blocks.
      {"192.0.0.8", false},      {"192.0.2.1", false},      {"198.51.100.7", false},    {"203.0.113.9", false},
      {"192.88.99.1", false},    {"192.0.1.255", true},     {"192.88.100.0", true},
      // IPv6.
      {"::1", false},            {"::", false},             {"::ffff:8.8.8.8", false},  {"fc00::1", false},
      {"fd12::1", false},        {"fe80::1", false},        {"ff02::1", false},         {"2001:db8::1", true},
      {"2606:4700::1", true},    {"64:ff9b::a00:1", false},
      // 6to4 and Teredo carry IPv4 addresses.
      {"2002:0a00:0001::1", false}, {"2002:0808:0808::1", true},
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", false},  // client 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},   // client 8.8.8.8
  };
  for (const auto& [text, allowed] : cases) {
    SCOPED_TRACE(text);
    pf::IpAddress a;
    ASSERT_TRUE(pf::IpAddress::parse(text, &a));
    EXPECT_EQ(pf::isPublicAddress(a), allowed);
  }
}

TEST(PublicAddressRule, EveryAddressMustBePublic) {
  TableResolver r;
  r.names = {{"public", {"8.8.8.8", "2001:db8::1"}},
             {"mixed", {"8.8.8.8", "10.0.0.1"}},
             {"empty", {}},
             {"mapped", {"::ffff:8.8.8.8"}}};
  std::vector<pf::IpAddress> pinned;
  EXPECT_EQ(pf::judgeHost("public", r, &pinned), pf::AddressVerdict::Allowed);
  ASSERT_EQ(pinned.size(), 2u);
  EXPECT_EQ(pinned[0].text(), "8.8.8.8");
  EXPECT_EQ(pf::judgeHost("mixed", r, nullptr), pf::AddressVerdict::Refused);
  EXPECT_EQ(pf::judgeHost("mapped", r, nullptr), pf::AddressVerdict::Refused);
  EXPECT_EQ(pf::judgeHost("nowhere", r, nullptr), pf::AddressVerdict::Unresolvable);
  EXPECT_EQ(pf::judgeHost("empty", r, nullptr), pf::AddressVerdict::Unresolvable);
  EXPECT_EQ(pf::judgeHost(std::string("public\0x", 8), r, nullptr), pf::AddressVerdict::Unresolvable);
  r.otherFamily = true;
  EXPECT_EQ(pf::judgeHost("public", r, nullptr), pf::AddressVerdict::Refused);
}

TEST(PublicAddressRule, SystemResolverRefusesLocalhost) {
  EXPECT_EQ(pf::judgeHost("localhost", pf::systemResolver(), nullptr), pf::AddressVerdict::Refused);
  EXPECT_EQ(pf::judgeHost("127.0.0.1", pf::systemResolver(), nullptr), pf::AddressVerdict::Refused);
  EXPECT_EQ(pf::judgeHost("8.8.8.8", pf::systemResolver(), nullptr), pf::AddressVerdict::Allowed);
}

// In a network namespace of its own, public addresses put on its loopback are this machine's.
TEST(PublicAddressRule, TheMachinesOwnAddressesAreRefused) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    if (std::system("ip link set lo up && ip addr add 2001:db8:1::5/128 dev lo && ip addr add 8.8.4.4/32 dev lo") != 0) {
      ::_exit(77);
    }
    // The number of the first check that fails.
    auto check = [](bool ok, int number) {
      if (!ok) ::_exit(number);
    };
    check(pf::judgeHost("2001:db8:1::5", pf::systemResolver(), nullptr) == pf::AddressVerdict::Refused, 1);
    check(pf::judgeHost("8.8.4.4", pf::systemResolver(), nullptr) == pf::AddressVerdict::Refused, 2);
    check(pf::judgeHost("2001:db8:1::6", pf::systemResolver(), nullptr) == pf::AddressVerdict::Allowed, 3);
    check(publicNavigationError("http://[2001:db8:1::5]:7777/admin", pf::systemResolver()) == kAddressRefused, 4);
    // Delivered here by a local route (AnyIP), on no interface, and added after the checks above.
    check(pf::judgeHost("5.5.5.9", pf::systemResolver(), nullptr) == pf::AddressVerdict::Allowed, 5);
    if (std::system("ip route add local 5.5.5.0/24 dev lo && ip -6 route add local 2001:db8:7::/64 dev lo") != 0) {
      ::_exit(77);
    }
    check(pf::judgeHost("5.5.5.9", pf::systemResolver(), nullptr) == pf::AddressVerdict::Refused, 6);
    check(pf::judgeHost("2001:db8:7::9", pf::systemResolver(), nullptr) == pf::AddressVerdict::Refused, 7);
    check(publicNavigationError("http://5.5.5.200:7777/admin", pf::systemResolver()) == kAddressRefused, 8);
    check(pf::judgeHost("5.5.6.9", pf::systemResolver(), nullptr) == pf::AddressVerdict::Allowed, 9);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: own IPv6, 2: own IPv4, 3: another IPv6, 4: navigation policy, 5: before "
                                       "the local route, 6/7: local route IPv4/IPv6, 8: navigation policy, 9: "
                                       "outside the local route";
}

TEST(NavigationPolicy, UrlTable) {
  TableResolver r;
  r.names = {{"example.test", {"8.8.8.8"}},
             {"intranet.test", {"192.168.0.10"}},
             {"localhost", {"127.0.0.1", "::1"}},
             {"::1", {"::1"}}};
  const std::pair<const char*, const char*> cases[] = {
      {"about:blank", nullptr},
      {"ABOUT:BLANK", kSchemeRefused},
      {"about:blank#x", kSchemeRefused},
      {"http://example.test/a?b", nullptr},
      {"HTTPS://example.test:8443/", nullptr},
      {"https://intranet.test/", kAddressRefused},
      {"http://localhost:8080/", kAddressRefused},
      {"http://[::1]/", kAddressRefused},
      {"http://nowhere.test/", kHostUnresolvable},
      {"file:///etc/passwd", kSchemeRefused},
      {"javascript:alert(1)", kSchemeRefused},
      {"ftp://example.test/", kSchemeRefused},
      {"no scheme", kUrlInvalid},
      {"", kUrlInvalid},
      {"http://exa mple.test/", kUrlInvalid},
      // A backslash ends the authority, as the engine reads it.
      {"http://localhost\\@example.test/", kAddressRefused},
      {"http://example.test\\@localhost/", nullptr},
      {"https://intranet.test:443\\@example.test/", kAddressRefused},
      {"http://example.test:80\\@intranet.test:80/", nullptr},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    const auto refusal = publicNavigationError(url, r);
    if (expected == nullptr) {
      EXPECT_FALSE(refusal.has_value()) << *refusal;
    } else {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(*refusal, expected);
    }
  }
  r.lookups = 0;
  EXPECT_FALSE(publicNavigationError("about:blank", r).has_value());
  EXPECT_EQ(r.lookups, 0);
}

}  // namespace
}  // namespace qm::browserhost

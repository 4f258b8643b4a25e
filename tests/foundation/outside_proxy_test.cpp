// Every test here talks to loopback peers and expects a direct connection unless it sets a
// proxy itself: a proxy set for the machine (as on many CI runners) must not reroute them.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class NoOutsideProxy : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
};

[[maybe_unused]] ::testing::Environment* const noOutsideProxy =
    ::testing::AddGlobalTestEnvironment(new NoOutsideProxy);

}  // namespace

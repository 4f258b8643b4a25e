/*
 * Checks the layout and alphabet of generated ids, and shows they are distinct by inserting them
 * into a set, where any repeat would lower the final size.
 */
#include "foundation/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(Uuid4, FormAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string u = uuid4();
    // Fatal on mismatch, since the checks below index up to position 23.
    ASSERT_EQ(u.size(), 36u);
    for (int p : {8, 13, 18, 23}) EXPECT_EQ(u[p], '-');
    EXPECT_EQ(u[14], '4');
    // The UUID variant fixes this digit's top two bits at 10, leaving 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(RandomId, PrefixAndAlphabet) {
  const std::string id = pf::randomId("ws_", 8);
  // The length argument excludes the prefix: 3 + 8 = 11.
  ASSERT_EQ(id.size(), 11u);
  EXPECT_EQ(id.substr(0, 3), "ws_");
  for (char c : id.substr(3)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << id;
}

TEST(RandomId, ThreadsDoNotRepeatEachOther) {
  // Engines seeded alike (for example from one 32-bit value per thread start) would collide here.
  std::vector<std::vector<std::string>> perThread(8);
  std::vector<std::thread> threads;
  // Each thread appends only to its own inner vector, so no lock is needed; the joins must precede
  // the merge.
  for (auto& out : perThread)
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(pf::randomId("x", 12));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : perThread) all.insert(v.begin(), v.end());
  // 8 threads times 500 ids.
  EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
}  // namespace qm

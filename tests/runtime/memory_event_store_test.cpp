/*
 * Runs the shared event store contract against the in-memory store and adds two checks of its own:
 * an empty batch still has its expected sequence compared, and batches from competing threads stay
 * whole. Both rest on append being told the last sequence the caller has seen and throwing when
 * that is out of date.
 */
#include "runtime/memory_event_store.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "event_store_contract.h"

namespace qm::runtime {
namespace {

StoreUnderTest memoryStore() {
  StoreUnderTest s;
  s.store = std::make_shared<InMemoryAgentEventStore>();
  s.conflictPrefix = "agent event append conflict: ";
  s.sequenceMessage = "event sequence must be assigned by the store";
  return s;
}

INSTANTIATE_TEST_SUITE_P(InMemory, EventStoreContract, ::testing::Values(&memoryStore));

TEST(InMemoryAgentEventStore, EmptyBatchIsCheckedAgainstTheExpectedSequence) {
  InMemoryAgentEventStore store;
  EXPECT_TRUE(store.append("s", 0, {}).empty());
  store.append("s", 0, {testEvent("s")});
  EXPECT_TRUE(store.append("s", 1, {}).empty());
  try {
    store.append("s", 0, {});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "agent event append conflict: expected 0, actual 1");
  }
  EXPECT_EQ(store.load("s", 0).size(), 1u);
}

TEST(InMemoryAgentEventStore, ConcurrentWritersNeverInterleaveABatch) {
  InMemoryAgentEventStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 50; ++i) {
        // Load and append are separate calls, so another writer can get in between. The append
        // then throws, and the loop reads the new last sequence and tries again.
        for (;;) {
          auto last = store.load("s", 0);
          std::uint64_t seq = last.empty() ? 0 : last.back().sequence;
          try {
            store.append("s", seq, {testEvent("s", "w" + std::to_string(t)), testEvent("s", "w" + std::to_string(t))});
            break;
          } catch (const std::runtime_error&) {
          }
        }
      }
    });
  for (auto& th : threads) th.join();
  auto all = store.load("s", 0);
  // 4 writers times 50 batches times 2 events.
  ASSERT_EQ(all.size(), 400u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].sequence, i + 1);
  for (std::size_t i = 0; i < all.size(); i += 2) EXPECT_EQ(all[i].eventId, all[i + 1].eventId);
}

}  // namespace
}  // namespace qm::runtime

/*
 * Checks how a store numbers, returns, refuses and removes events. The tests append with the last
 * sequence the caller believes the session has, then load the session to see what was really kept.
 * Load is repeated after refused calls, since a failed append must leave the session as it was.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "event_store_contract.h"
#include "support/thrown.h"

namespace qm::runtime {
namespace {

using test::thrownText;

// Zero stands for "nothing stored yet": it is the expected sequence of a new session, and loading
// after 0 returns everything.
TEST_P(EventStoreContract, NewSessionStartsAtOne) {
  EXPECT_TRUE(store().load("s", 0).empty());
  auto out = store().append("s", 0, {testEvent("s", "a")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sequence, 1u);
  EXPECT_EQ(out[0].eventId, "a");
}

TEST_P(EventStoreContract, NumbersABatchAndLoadsAfterASequence) {
  auto out = store().append("s", 0, {testEvent("s", "a"), testEvent("s", "b"), testEvent("s", "c")});
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].sequence, i + 1);
  // The bound is exclusive: loading after 1 gives events 2 and 3, and loading after 3 or beyond
  // the end gives an empty list, not an error.
  auto later = store().load("s", 1);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0], out[1]);
  EXPECT_EQ(later[1], out[2]);
  EXPECT_EQ(store().load("s", 0), out);
  EXPECT_TRUE(store().load("s", 3).empty());
  EXPECT_TRUE(store().load("s", 99).empty());
  EXPECT_TRUE(store().load("other", 0).empty());

  auto more = store().append("s", 3, {testEvent("s", "d")});
  EXPECT_EQ(more[0].sequence, 4u);
}

// The expected number must equal the last stored one. With three events, 2 is behind and 4 is
// ahead, and both are refused; an unknown session counts as 0.
TEST_P(EventStoreContract, ConflictIsRefusedWithBothNumbers) {
  store().append("s", 0, {testEvent("s"), testEvent("s"), testEvent("s")});
  EXPECT_EQ(thrownText<std::runtime_error>([&] { store().append("s", 2, {testEvent("s")}); }),
            s_.conflictPrefix + "expected 2, actual 3");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { store().append("s", 4, {testEvent("s")}); }),
            s_.conflictPrefix + "expected 4, actual 3");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { store().append("new", 1, {testEvent("new")}); }),
            s_.conflictPrefix + "expected 1, actual 0");
  EXPECT_EQ(store().load("s", 0).size(), 3u);
}

TEST_P(EventStoreContract, BadBatchIsRefusedWhole) {
  store().append("s", 0, {testEvent("s")});
  struct Case {
    std::vector<AgentEvent> batch;
    std::string message;
  };
  AgentEvent numbered = testEvent("s");
  // Numbers are the store's to give, so an event that already carries one is refused.
  numbered.sequence = 7;
  const Case cases[] = {
      {{testEvent("s"), testEvent("other")}, "cannot append an event for another session"},
      {{testEvent("S")}, "cannot append an event for another session"},
      {{testEvent("s"), numbered}, s_.sequenceMessage},
      // Session is checked before sequence, event by event.
      {{numbered, testEvent("x")}, s_.sequenceMessage},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { store().append("s", 1, c.batch); }), c.message);
  // Some refused batches began with a good event; a count still at 1 proves it was not stored
  // before the fault was found.
  auto all = store().load("s", 0);
  ASSERT_EQ(all.size(), 1u);
  // A conflict is reported before a bad event.
  EXPECT_EQ(thrownText<std::runtime_error>([&] { store().append("s", 0, {numbered}); }),
            s_.conflictPrefix + "expected 0, actual 1");
}

// An empty batch still passes the expected number, 0 and later 1, but adds nothing and uses up no
// sequence.
TEST_P(EventStoreContract, EmptyBatchAtTheRightSequenceChangesNothing) {
  EXPECT_TRUE(store().append("s", 0, {}).empty());
  store().append("s", 0, {testEvent("s")});
  EXPECT_TRUE(store().append("s", 1, {}).empty());
  EXPECT_EQ(store().load("s", 0).size(), 1u);
}

// The ids differ only in case, which would merge them in a store that used them as file names on a
// case-insensitive file system.
TEST_P(EventStoreContract, SessionsAreSeparate) {
  store().append("a", 0, {testEvent("a")});
  store().append("A", 0, {testEvent("A"), testEvent("A")});
  EXPECT_EQ(store().load("a", 0).size(), 1u);
  EXPECT_EQ(store().load("A", 0).size(), 2u);
}

// Removing a session that was never written also reports true. After removal the expected number
// is 0 again, and numbering restarts at 1.
TEST_P(EventStoreContract, RemovedSessionStartsOverAndSparesTheOthers) {
  store().append("a", 0, {testEvent("a"), testEvent("a")});
  store().append("b", 0, {testEvent("b")});
  EXPECT_TRUE(store().removeSession("a"));
  EXPECT_TRUE(store().removeSession("never-written"));
  EXPECT_TRUE(store().load("a", 0).empty());
  EXPECT_EQ(store().append("a", 0, {testEvent("a")})[0].sequence, 1u);
  EXPECT_EQ(store().load("b", 0).size(), 1u);
}

// Uses values that are easily lost in storage: a nested array with a null, a non-ASCII key and a
// negative time.
TEST_P(EventStoreContract, KeepsEveryFieldOfTheEvent) {
  AgentEvent e = testEvent("s", "id", {{"k", {1, "two", nullptr}}, {"文字", "值"}});
  e.turnId = "t";
  e.operationId = "op";
  e.type = AgentEventType::task_completed;
  e.timestampMs = -5;
  auto out = store().append("s", 0, {e});
  // The batch held a copy, so e itself is still unnumbered and needs the assigned 1 before it can
  // compare equal.
  e.sequence = 1;
  EXPECT_EQ(out[0], e);
  EXPECT_EQ(store().load("s", 0)[0], e);
}

}  // namespace
}  // namespace qm::runtime

/*
 * Checks the capability registry, the on/off policy and the activation set. The registry is an
 * ordered list whose snapshots stay unchanged while writers replace records by name or by source.
 * Each change raises a version number and calls one listener, and the tests count both to catch
 * lost or needless updates. Names refused because another source holds them wait until they are
 * free and publishFreed() is called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capability/capability.h"
#include "capability/policy.h"

namespace qm {
namespace {

CapabilityDef cap(const std::string& name, const std::string& source = "builtin") {
  CapabilityDef def;
  def.name = name;
  def.source = source;
  return def;
}

// Renders each record as "name@source" in registry order, so one comparison checks order, origin
// and duplicates together.
std::vector<std::string> names(const CapabilityRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& def : *registry.snapshot()) out.push_back(def.name + "@" + def.source);
  return out;
}

TEST(CapabilityDefTest, Defaults) {
  CapabilityDef def;
  EXPECT_EQ(def.scope, CapabilityScope::DEVICE);
  EXPECT_EQ(def.source, "builtin");
  EXPECT_EQ(def.sourceType, "NATIVE");
  EXPECT_EQ(def.sourceId, "native");
  EXPECT_EQ(def.sourceName, "Native capabilities");
  EXPECT_EQ(def.definitionVersion, "v1-native");
  EXPECT_EQ(def.effect, CapabilityEffect::UNKNOWN);
  // A default definition has null parameters but an empty object as output schema, so code that
  // reads the two must not treat them alike.
  EXPECT_TRUE(def.parameters.is_null());
  EXPECT_EQ(def.outputSchema, json::object());
  EXPECT_FALSE(def.handler);
  EXPECT_FALSE(def.invocationHandler);
}

TEST(CapabilityRegistryTest, AddReplacesByNameAndMovesToEnd) {
  CapabilityRegistry registry;
  EXPECT_EQ(registry.version(), 0u);
  EXPECT_TRUE(registry.snapshot()->empty());
  registry.add(cap("a"));
  registry.add(cap("b"));
  auto replacement = cap("a");
  replacement.description = "second";
  registry.add(replacement);
  // The replaced "a" does not keep its old place: it is removed and appended behind "b".
  EXPECT_EQ(names(registry), (std::vector<std::string>{"b@builtin", "a@builtin"}));
  EXPECT_EQ(registry.find("a")->description, "second");
  EXPECT_EQ(registry.version(), 3u);
}

TEST(CapabilityRegistryTest, AddRemovesEveryEarlierRecordOfTheName) {
  CapabilityRegistry registry;
  registry.add(cap("x"));
  registry.replaceSource("plugin:p", {cap("x", "plugin:p"), cap("y", "plugin:p")});
  // Unlike add(), replaceSource() leaves a same-named record of another source in place, so two
  // records named "x" coexist.
  EXPECT_EQ(names(registry), (std::vector<std::string>{"x@builtin", "x@plugin:p", "y@plugin:p"}));
  EXPECT_EQ(registry.find("x")->source, "builtin");  // first registered wins
  // The new record has a third source, yet both earlier "x" records go: add() matches on the name
  // alone.
  registry.add(cap("x", "declarative"));
  EXPECT_EQ(names(registry), (std::vector<std::string>{"y@plugin:p", "x@declarative"}));
}

TEST(CapabilityRegistryTest, ReplaceSourceKeepsOthersInOrderAndCountsEvenWhenEmpty) {
  CapabilityRegistry registry;
  int calls = 0;
  registry.setChangeListener([&] { ++calls; });
  registry.add(cap("a"));
  registry.replaceSource("s", {cap("b", "s"), cap("c", "s")});
  registry.add(cap("d"));
  registry.replaceSource("s", {});
  EXPECT_EQ(names(registry), (std::vector<std::string>{"a@builtin", "d@builtin"}));
  // Two adds and two replacements make four changes. The fifth, below, removes and adds nothing
  // but still raises the version and calls the listener.
  EXPECT_EQ(registry.version(), 4u);
  registry.replaceSource("nothing-here", {});
  EXPECT_EQ(registry.version(), 5u);
  EXPECT_EQ(calls, 5);
}

TEST(CapabilityRegistryTest, ReplaceSourceGroupsByKeyNotByRecordSource) {
  CapabilityRegistry registry;
  // The record handed over under "K" names "other" as its own source.
  registry.replaceSource("K", {cap("foreign", "other")});
  registry.add(cap("own", "K"));
  // Clearing "K" takes out "own", whose source field is "K", and leaves "foreign", whose field
  // says "other".
  registry.replaceSource("K", {});
  EXPECT_EQ(names(registry), (std::vector<std::string>{"foreign@other"}));
}

// A name refused because another source held it is published once the holder lets it go and
// the freed names are asked for; a catalogue's repeated name is published once.
TEST(CapabilityRegistryTest, RefusedNamesComeBackWhenFreed) {
  CapabilityRegistry registry;
  registry.replaceSource("a", {cap("x", "a"), cap("y", "a")});
  auto taken = registry.replaceSourceExceptTaken("b", {cap("x", "b"), cap("z", "b"), cap("z", "b")});
  // The refusals are "x", held by "a", and the second "z", held by "b" itself through the first
  // one.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].holder, "a");
  EXPECT_EQ(taken[1].holder, "b");
  // "c" now waits for "x" as well, behind "b".
  taken = registry.replaceSourceExceptTaken("c", {cap("x", "c")});
  EXPECT_EQ(names(registry), (std::vector<std::string>{"x@a", "y@a", "z@b"}));
  // Freeing is not publishing: a holder that restarts keeps its names.
  registry.replaceSource("a", {});
  EXPECT_EQ(names(registry), (std::vector<std::string>{"z@b"}));
  registry.replaceSource("a", {cap("x", "a")});
  // "x" has its holder back, so there is nothing to hand out. "y" is free, but no source was
  // refused it.
  registry.publishFreed();
  EXPECT_EQ(names(registry), (std::vector<std::string>{"z@b", "x@a"}));
  // Gone for good: the first waiting source gets it, once.
  registry.replaceSource("a", {});
  const auto version = registry.version();
  registry.publishFreed();
  EXPECT_EQ(names(registry), (std::vector<std::string>{"z@b", "x@b"}));
  // Handing out the freed name counts as one change. The second publishFreed() finds nothing to
  // publish and must leave the version alone.
  EXPECT_EQ(registry.version(), version + 1);
  registry.publishFreed();
  EXPECT_EQ(registry.version(), version + 1);
  // A source replaced meanwhile no longer waits for what it dropped.
  registry.replaceSourceExceptTaken("c", {});
  // This frees "x" once more. "c" was refused it earlier but has since replaced its list with an
  // empty one, so the registry ends up empty.
  registry.replaceSource("b", {});
  registry.publishFreed();
  EXPECT_TRUE(names(registry).empty());
}

TEST(CapabilityRegistryTest, FindIsCaseSensitiveAndSnapshotsAreStable) {
  CapabilityRegistry registry;
  registry.add(cap("read_file"));
  EXPECT_FALSE(registry.find("Read_File").has_value());
  auto before = registry.snapshot();
  registry.add(cap("write_file"));
  // A snapshot taken earlier keeps its one record, so a reader can go on iterating while others
  // write.
  EXPECT_EQ(before->size(), 1u);
  EXPECT_EQ(registry.snapshot()->size(), 2u);
}

TEST(CapabilityRegistryTest, ListenerSeesTheNewListAndMayBeRemoved) {
  CapabilityRegistry registry;
  std::vector<std::size_t> seen;
  registry.setChangeListener([&] {
    auto list = registry.snapshot();  // no registry lock is held here
    seen.push_back(list->size());
    // The last record is the one just added ("cap2" when the size is 2), so the listener runs
    // after the new list is visible.
    EXPECT_EQ(list->back().name, "cap" + std::to_string(list->size()));
  });
  registry.add(cap("cap1"));
  registry.add(cap("cap2"));
  // An empty function removes the listener. The third add still raises the version to 3.
  registry.setChangeListener({});
  registry.add(cap("cap3"));
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(registry.version(), 3u);
}

TEST(CapabilityRegistryTest, ConcurrentWritersLoseNothing) {
  CapabilityRegistry registry;
  // Atomic because the adds that trigger the listener come from four threads.
  std::atomic<int> notified{0};
  registry.setChangeListener([&] { ++notified; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread and index make each name unique, so no add replaces another and 4 times 50 gives
      // exactly 200 records, versions and notifications.
      for (int i = 0; i < 50; ++i) registry.add(cap("t" + std::to_string(t) + "_" + std::to_string(i)));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(registry.snapshot()->size(), 200u);
  EXPECT_EQ(registry.version(), 200u);
  EXPECT_EQ(notified.load(), 200);
}

TEST(CapabilityPolicyTest, SwitchesAndReplaces) {
  CapabilityPolicy policy;
  EXPECT_TRUE(policy.isEnabled("anything"));
  // The policy keeps names without asking the registry, so a capability can be switched off before
  // it is registered.
  policy.setEnabled("not_registered", false);
  EXPECT_FALSE(policy.isEnabled("not_registered"));
  policy.setEnabled("never_disabled", true);
  EXPECT_TRUE(policy.isEnabled("never_disabled"));
  policy.setEnabled("a", false);
  policy.replaceDisabled({"b", "b", "c"});
  // The new list replaces the old one as a whole, which is why "a" is enabled again although
  // nothing enabled it by name.
  EXPECT_TRUE(policy.isEnabled("a"));
  EXPECT_FALSE(policy.isEnabled("b"));
  EXPECT_FALSE(policy.isEnabled("c"));
  policy.replaceDisabled({});
  EXPECT_TRUE(policy.isEnabled("b"));
  EXPECT_TRUE(policy.isEnabled("c"));
}

TEST(ActivationSetTest, OrderedUniqueNames) {
  ActivationSet set;
  EXPECT_TRUE(set.all().empty());
  set.activate("zeta");
  set.activate("Alpha");
  set.activate("beta");
  set.activate("zeta");
  // The order is by character code, so the capital "A" sorts before the lower-case names, and the
  // second "zeta" adds nothing.
  EXPECT_EQ(set.all(), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  EXPECT_TRUE(set.contains("beta"));
  EXPECT_FALSE(set.contains("BETA"));
  set.replaceAll({"q", "q", "p"});
  EXPECT_EQ(set.all(), (std::vector<std::string>{"p", "q"}));
}

}  // namespace
}  // namespace qm

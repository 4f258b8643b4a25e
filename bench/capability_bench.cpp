/*
 * Times a capability call at two depths and the listing of a large registry. The same no-op
 * definition is first run by calling its handler directly, then by name through the guarded path,
 * so the gap between the two is what the guarding adds. Stub workspace and checkpoint services
 * keep disk work of their own out of that figure. The listing benchmark fills a registry from one
 * source and times only the host's listing.
 */
#include <benchmark/benchmark.h>

#include "capability/guarded_execution.h"
#include "capability/tools.h"

namespace {

using nlohmann::json;

class NoWorkspaces : public qm::WorkspaceLookup {
 public:
  std::optional<qm::Workspace> find(const std::string&) const override { return std::nullopt; }
  std::string checkPermission(const qm::Workspace&, qm::WorkspacePermission) const override { return ""; }
};

class NoCheckpoints : public qm::CheckpointCreator {
 public:
  json create(const qm::Workspace&, const std::string&) override { return json::object(); }
};

qm::CapabilityDef trivial() {
  qm::CapabilityDef def;
  def.name = "noop";
  def.effect = qm::CapabilityEffect::READ_ONLY;
  def.parameters = {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}, {"required", {"text"}}};
  def.handler = [](const json& arguments) { return json{{"ok", true}, {"length", arguments["text"].size()}}; };
  return def;
}

void BM_DirectHandler(benchmark::State& state) {
  const auto def = trivial();
  const json arguments = {{"text", "hello"}};
  for (auto _ : state) benchmark::DoNotOptimize(def.handler(arguments));
}
BENCHMARK(BM_DirectHandler);

// state.range(0): 1 = every call carries a fresh idempotency key, 0 = none.
void BM_GuardedExecution(benchmark::State& state) {
  qm::CapabilityRegistry registry;
  // Sixty fillers go in ahead of "noop", so the call is resolved in a registry of 61 rather than
  // of one.
  for (int i = 0; i < 60; ++i) {
    auto filler = trivial();
    filler.name = "filler_" + std::to_string(i);
    registry.add(filler);
  }
  registry.add(trivial());
  qm::CapabilityPolicy policy;
  NoWorkspaces workspaces;
  NoCheckpoints checkpoints;
  // One guard serves the whole run, so whatever it keeps per call carries over between iterations.
  qm::InvocationGuard guard;
  qm::runtime::ToolInvocation invocation;
  invocation.name = "noop";
  invocation.arguments = {{"text", "hello"}};
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The counter never repeats within a run, so no call reuses an earlier key; building the
    // string is part of the timed work.
    if (state.range(0) != 0) invocation.callId = "call_" + std::to_string(++n);
    benchmark::DoNotOptimize(qm::guardedExecuteCapability(registry, policy, workspaces, checkpoints, guard, invocation));
  }
}
BENCHMARK(BM_GuardedExecution)->Arg(0)->Arg(1);

void BM_ListTools3000(benchmark::State& state) {
  qm::CapabilityRegistry registry;
  std::vector<qm::CapabilityDef> defs;
  for (int i = 0; i < 3000; ++i) {
    auto def = trivial();
    // 7919 shares no factor with 3000, so the names are all distinct but arrive unsorted: 0, 1919,
    // 838 and so on.
    def.name = "capability_" + std::to_string((i * 7919) % 3000);
    def.description = "Does thing number " + std::to_string(i) + " for the user.";
    def.source = "capability-pack:bench";
    defs.push_back(def);
  }
  registry.replaceSource("capability-pack:bench", std::move(defs));
  qm::CapabilityPolicy policy;
  qm::CapabilityToolHost host(registry, policy, nullptr, 25, {});
  for (auto _ : state) benchmark::DoNotOptimize(host.listTools());
  state.SetLabel("goal: under 5 ms");
}
BENCHMARK(BM_ListTools3000)->Unit(benchmark::kMillisecond);

}  // namespace

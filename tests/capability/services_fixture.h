#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "capability/workspace_services.h"
#include "support/eventually.h"

namespace qm::test {

// The workspace registry's contract, over a fixed map of workspaces.
class FixedWorkspaces : public WorkspaceLookup {
 public:
  void put(Workspace workspace) {
    std::lock_guard lock(mutex_);
    map_[workspace.id] = std::move(workspace);
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    map_.erase(id);
  }
  // Returns a copy, so the result stays usable after put() or remove() changes the map.
  std::optional<Workspace> find(const std::string& id) const override {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  std::string checkPermission(const Workspace& workspace, WorkspacePermission needed) const override {
    static const char* names[] = {"READ_ONLY", "READ_WRITE", "EXECUTE", "FULL"};
    // Levels are compared by their number, so each one includes those below it. The names array
    // must follow the enumerator order, since the same numbers index it. An empty string means
    // allowed.
    if (static_cast<int>(workspace.permission) >= static_cast<int>(needed)) return "";
    return "工作区 " + workspace.label + " 的权限档位是 " + names[static_cast<int>(workspace.permission)] +
           "，此操作需要 " + names[static_cast<int>(needed)] + "。请在 Vodevuva 界面调整。";
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Workspace> map_;
};

// Records every checkpoint request; each may be told to fail, throw, or wait for the test.
class RecordingCheckpoints : public CheckpointCreator {
 public:
  enum class Mode { OK, FAIL, THROW, FAIL_AFTER_GATE };

  struct Call {
    std::string workspaceId;
    std::string label;
  };

  void setMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  void openGate() {
    std::lock_guard lock(mutex_);
    // The gate stays open from here on; nothing closes it again.
    gateOpen_ = true;
    changed_.notify_all();
  }
  // Bounded wait until a request has entered create().
  bool waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    // False means the time ran out before enough requests arrived.
    return changed_.wait_for(lock, test::kHangLimit, [&] { return calls_.size() >= count; });
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  nlohmann::json create(const Workspace& workspace, const std::string& label) override {
    std::unique_lock lock(mutex_);
    // Recorded before the mode is looked at, so requests that fail or throw are counted too.
    calls_.push_back({workspace.id, label});
    changed_.notify_all();
    const Mode mode = mode_;
    if (mode == Mode::FAIL_AFTER_GATE) {
      // Waiting gives up the mutex, so the test can still call openGate(), setMode() and calls().
      // After ten seconds the request goes on to fail even with the gate shut.
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return gateOpen_; });
      mode_ = Mode::OK;  // the next attempt succeeds
      return {{"error", "无法写入 checkpoint 内容"}};
    }
    if (mode == Mode::FAIL) return {{"error", "无法写入 checkpoint 内容"}};
    if (mode == Mode::THROW) throw std::runtime_error("checkpoint store unreachable");
    // The number counts all requests so far: after one failed attempt, the first success is
    // "cp-2".
    return {{"checkpoint", "cp-" + std::to_string(calls_.size())}, {"fileCount", 1}, {"complete", true}};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_ = Mode::OK;
  bool gateOpen_ = false;
  std::vector<Call> calls_;
};

}  // namespace qm::test

#pragma once
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capability/workspace_services.h"
#include "support/temp_dir.h"
#include "workspace/capabilities_terminal.h"

namespace qm::test {

// The workspace registry's lookup and path contract over a fixed map, worded as the registry
// words it: what terminal capabilities rely on until they are wired to the real registry.
class TerminalWorkspaces : public WorkspaceLookup {
 public:
  void put(Workspace workspace) {
    std::lock_guard lock(mutex_);
    map_[workspace.id] = std::move(workspace);
  }
  std::optional<Workspace> find(const std::string& id) const override {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  std::string checkPermission(const Workspace& workspace, WorkspacePermission needed) const override {
    static const char* names[] = {"READ_ONLY", "READ_WRITE", "EXECUTE", "FULL"};
    if (static_cast<int>(workspace.permission) >= static_cast<int>(needed)) return "";
    return "工作区 " + workspace.label + " 的权限档位是 " + names[static_cast<int>(workspace.permission)] +
           "，此操作需要 " + names[static_cast<int>(needed)] + "。请在 Vodevuva 界面调整。";
  }
  WorkspacePathResult resolveExisting(const std::string& id, const std::string& relative) const {
    std::lock_guard lock(mutex_);
    if (map_.empty()) return {false, {}, "本设备尚未配置任何工作区，文件与终端能力已拒绝执行。请在 Vodevuva 界面里添加一个工作目录。"};
    auto it = map_.find(id);
    if (it == map_.end()) {
      std::string text = "未知的 workspace：" + (id.empty() ? std::string("(未提供)") : id) + "。可用：";
      bool first = true;
      for (const auto& [key, ws] : map_) {
        text += (first ? "" : ", ") + key + "(" + ws.label + ")";
        first = false;
      }
      return {false, {}, text};
    }
    const std::filesystem::path rel(relative);
    if (rel.is_absolute()) return {false, {}, "只接受工作区内的相对路径，不允许宿主机绝对路径。"};
    for (const auto& part : rel) {
      if (part == "..") return {false, {}, "路径不允许包含 `..`。"};
    }
    const auto target = (it->second.hostPath / rel).lexically_normal();
    std::error_code ec;
    if (!std::filesystem::exists(target, ec)) return {false, {}, "路径不存在：" + relative};
    return {true, target, ""};
  }
  ResolveExistingPath resolver() const {
    return [this](const std::string& id, const std::string& relative) { return resolveExisting(id, relative); };
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Workspace> map_;
};

// Polls until `done` holds or ten seconds have passed.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A pid a shell wrote to a file, once the line is complete.
inline pid_t readPid(const std::filesystem::path& file) {
  pid_t pid = 0;
  eventually([&] {
    const std::string text = readFile(file);
    if (text.empty() || text.back() != '\n') return false;
    pid = static_cast<pid_t>(std::stol(text));
    return true;
  });
  return pid;
}

// Gone, or a zombie waiting for a parent that is not us.
inline bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

inline int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

}  // namespace qm::test

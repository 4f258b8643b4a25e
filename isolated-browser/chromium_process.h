#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/subprocess.h"
#include "platform/process.h"

namespace qm::browserhost {

// The Chromium binary on PATH ("chromium"), or empty.
std::string findChromium();

// Chromium with the DevTools protocol on a pipe pair (its fds 3 and 4, one NUL after each
// message), started as every child is (pf::ChildProcess): signals reset, only an allow-listed
// environment, standard output and error on /dev/null. It leads its own process group, gets
// SIGKILL when the host dies, and its whole group is killed when this object goes. Its
// temporary folder is its own, and goes with it.
class ChromiumProcess {
 public:
  ChromiumProcess() = default;
  ~ChromiumProcess();
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;

  // argv[0] is the binary's path; `home` (made if missing) is its HOME and holds its XDG
  // configuration, cache and data folders. False with the errno in `error` when it could not start.
  bool start(const std::vector<std::string>& argv, const std::filesystem::path& home, int* error);

  // The next start moves the engine into the control group whose cgroup.procs this is (open for
  // writing), before the engine's own processes start; -1: none.
  void joinGroupOnStart(int procsFd) { groupProcs_ = procsFd; }
  // Whether the last start moved the engine into that group.
  bool joinedGroup() const { return joinedGroup_; }

  int readFd() const { return fromEngine_; }
  pid_t pid() const { return child_ ? static_cast<pid_t>(child_->pid()) : -1; }

  bool send(const nlohmann::json& message);
  // Reads what the pipe holds and hands every whole message on. A message that cannot be taken
  // (too large to hold, which is skipped as it arrives, or malformed) is handed on as a small
  // stand-in: "unreadable" true, "tooLarge" true for the first kind, and its "id" or "method"
  // when its first bytes name them. False at end of pipe or on a read failure.
  bool readAvailable(const std::function<void(nlohmann::json&&)>& onMessage);

  void kill();

 private:
  std::unique_ptr<pf::ChildProcess> child_;
  int toEngine_ = -1;
  int fromEngine_ = -1;
  std::string buffer_;
  bool skipping_ = false;  // inside a message too large to hold
  std::string skippedHead_;
  PrivateTemp temp_;  // the engine's TMPDIR
  int groupProcs_ = -1;
  bool joinedGroup_ = false;
};

}  // namespace qm::browserhost

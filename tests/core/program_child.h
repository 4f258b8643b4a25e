#pragma once
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/offline_core.h"
#include "support/temp_dir.h"

namespace qm {

// qm-vodevuva as a child process, its output in a file.
class Program {
 public:
  // `path` stands in for the PATH the program searches (for the browser engine).
  // `extraEnv` entries ("NAME=value") are added to the program's environment.
  // `program` is the core to start (another copy of it, with other programs beside it).
  Program(const test::TempDir& dir, std::vector<std::string> args, const std::string& outName = "out.txt",
          const std::string& path = "/usr/bin:/bin", const std::vector<std::string>& extraEnv = {},
          const std::string& program = QM_VODEVUVA_PROGRAM)
      : out_(dir / outName) {
    // Each program gets its own runtime directory, so its local IPC socket is its own.
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    std::vector<std::string> env = {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
                                    "XDG_RUNTIME_DIR=" + (dir / "run").string(), "PATH=" + path,
                                    "no_proxy=127.0.0.1,localhost"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // A serving core would check for updates at start; the check is made recent so none leaves
    // this machine.
    std::filesystem::path dataDir = dir / ".platform-vodevuva";
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--data-dir") dataDir = args[i + 1];
    if (!std::filesystem::exists(dataDir / "update.json")) test::seedRecentUpdateCheck(dataDir);
    args.insert(args.begin(), program);
    pid_ = test::spawnWithOutput(std::move(args), std::move(env), out_);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) { kill(pid_, sig); }
  // The exit code, or -1 when it did not end in time or was killed by a signal.
  int wait(std::chrono::milliseconds limit = test::kHangLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string output() const { return test::readFile(out_); }
  // Whether the output came to hold `text` before a hang's limit.
  bool waitForOutput(const std::string& text) const {
    return test::eventually([&] { return output().find(text) != std::string::npos; });
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace qm

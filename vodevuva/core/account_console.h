#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "auth/auth.h"
#include "core/cli.h"
#include "foundation/config.h"

namespace qm {

// What the console modes say and ask.
// How long --login waits for the browser to finish, and what it says about it.
inline constexpr int kBrowserWaitSeconds = 300;
inline constexpr const char* kBrowserWaitText =
    "最多等待 5 分钟（300 秒）。没有浏览器的机器（例如只有终端的服务器）请按 Ctrl+C 结束，"
    "改用 qm-vodevuva --login-password 用邮箱和密码登录。\n";

struct ConsoleIo {
  std::function<void(const std::string& text)> print;
  // Prints the prompt and reads one line; hidden input is not echoed.
  std::function<std::string(const std::string& prompt, bool hidden)> read;
};

// Standard input and output; hidden prompts turn the terminal's echo off while they read.
ConsoleIo standardConsole();

// The registration, password and browser sign-in modes of the command line, the first one
// asked for. A successful sign-in stores the token and gateway URL in `settings` and on disk.
// Returns the exit code when the process should end, nothing when it goes on (also when no
// account mode was asked for).
std::optional<int> runAccountMode(const CommandLine& cl, Settings& settings, ConfigStore& store,
                                  const std::filesystem::path& dataDir, const ConsoleIo& io,
                                  AccountOptions options = {});

}  // namespace qm

/*
 * Carries out the account modes of the command line: it asks for what the options left out, calls
 * the registration or sign-in functions, and stores what they return. Each successful path ends in
 * storeSignIn, which fills the settings and saves them; a returned number is an exit code, while
 * an empty optional lets the start go on with the updated settings. The modes print and ask
 * through the ConsoleIo they are given, which standardConsole ties to standard input and output.
 */
#include "core/account_console.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace qm {

namespace {

constexpr std::size_t kMaxLine = 4096;

std::string readLine() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    // End of input and a read error both come back as an empty line. Clearing the stream's state
    // lets a later prompt try to read again instead of failing at once.
    std::cin.clear();
    return {};
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  return line;
}

std::string readConsole(const std::string& prompt, bool hidden) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  termios saved{};
  // Echo is touched only for a hidden prompt on a real terminal whose settings could be read.
  // Piped input skips both changes, so the zeroed `saved` is never applied to it.
  const bool terminal = hidden && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    // Only echo goes off; line editing stays as the user had it.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line = readLine();
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The user's Enter was not echoed either, so the line break is printed here.
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  return line;
}

// Stores the token and gateway URL of a sign-in; the exit code when that fails.
std::optional<int> storeSignIn(const LoginResult& result, Settings& settings, ConfigStore& store,
                               const std::filesystem::path& dataDir, const ConsoleIo& io) {
  // The settings change before the save is tried, so they hold the new token even when this
  // returns 1.
  settings.vodevuvaToken = result.vodevuvaToken;
  settings.gatewayUrl = normalizeGatewayUrl(result.gatewayUrl);
  std::string error;
  if (!store.save(settings, &error)) {
    io.print("登录成功但保存失败: " + error + "\n");
    return 1;
  }
  const std::string who = result.email.empty() ? "(account)" : result.email;
  const std::string name = result.displayName.empty() ? "" : " / " + result.displayName;
  io.print("登录成功: " + who + name + "\n设备凭据已保存到 " + dataDir.string() + "\n");
  return std::nullopt;
}

}  // namespace

ConsoleIo standardConsole() {
  ConsoleIo io;
  io.print = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  io.read = readConsole;
  return io;
}

std::optional<int> runAccountMode(const CommandLine& cl, Settings& settings, ConfigStore& store,
                                  const std::filesystem::path& dataDir, const ConsoleIo& io, AccountOptions options) {
  const std::string origin = cl.publicUrl;
  const std::string mode = enumText(settings.mode);
  if (cl.registerAccount) {
    const std::string email = cl.email.empty() ? io.read("邮箱: ", false) : cl.email;
    io.print("正在获取人机校验并发送验证码…\n");
    const EmailCodeResult code = requestRegistrationCode(origin, email, options);
    if (!code.ok) {
      io.print(code.error + "\n");
      return 1;
    }
    io.print("验证码已发送到 " + email + "，请查收邮件。\n");
    const std::string typed = io.read("邮箱验证码: ", false);
    const std::string nickname = io.read("昵称（可留空）: ", false);
    const std::string password = io.read("设置密码: ", true);
    // The id from the code request goes back with the typed code, since the two are checked
    // together.
    const RegisterResult made = registerAccount(origin, email, password, nickname, code.verificationId, typed, options);
    if (!made.ok) {
      io.print(made.error + "\n");
      return 1;
    }
    io.print("注册成功，正在登录并接入设备…\n");
    // The account exists from here on. A failed sign-in still returns 1, but its message points to
    // --login-password instead of a second registration.
    const LoginResult result = loginWithPassword(origin, email, password, settings.nodeId, settings.name, mode, options);
    if (!result.ok) {
      io.print("注册成功，但自动登录未完成。\n" + result.error + "\n可稍后用 --login-password 登录。\n");
      return 1;
    }
    return storeSignIn(result, settings, store, dataDir, io);
  }
  if (cl.loginPassword) {
    const std::string email = cl.email.empty() ? io.read("邮箱: ", false) : cl.email;
    const std::string password = io.read("密码: ", true);
    const LoginResult result = loginWithPassword(origin, email, password, settings.nodeId, settings.name, mode, options);
    if (!result.ok) {
      io.print(result.error + "\n");
      return 1;
    }
    return storeSignIn(result, settings, store, dataDir, io);
  }
  if (cl.login) {
    // The console is the user's own: the page's URL is shown whole so it can be opened by hand.
    if (!options.showUrl)
      options.showUrl = [&io](const std::string& url) {
        io.print("在浏览器中完成登录（若未自动打开，请手动访问）:\n" + url + "\n" + kBrowserWaitText);
      };
    // An opener set by the caller is kept; openInBrowser steps in only when there is none.
    std::function<bool(const std::string&)> open = options.openUrl;
    if (!open) open = openInBrowser;
    options.openUrl = open;
    // Waiting minutes for a sign-in that no browser was started for helps nobody at a console.
    options.endUnlessOpened = true;
    const LoginResult result =
        loginWithBrowser(origin, settings.nodeId, settings.name, mode, kBrowserWaitSeconds, options);
    if (!result.ok) {
      io.print("登录失败: " + result.error + "\n");
      return 1;
    }
    return storeSignIn(result, settings, store, dataDir, io);
  }
  return std::nullopt;
}

}  // namespace qm

// The real shell under a virtual display and a private session bus: it starts the core, shows
// the page, hides or quits on close, follows a core restart and stops the core on request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/unix_socket.h"
#include "peers/model_endpoint.h"
#include "protocol/envelope.h"
#include "protocol/framing.h"
#include "protocol/socket_path.h"
#include "support/offline_core.h"
#include "support/process_scan.h"
#include "support/temp_dir.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::TempDir;

// Starting a display, a bus, WebKit's processes and a sanitized core is slow on a loaded machine.
constexpr auto kLong = 90s;

class ShellRun {
 public:
  ShellRun(const TempDir& dir, bool trayHost, const std::string& core = QM_VODEVUVA_PROGRAM) {
    std::string probe = QM_SHELL_PROBE;
    std::string inner = trayHost ? "'" + probe + "' --tray-host & exec '" + probe + "' '" + core + "'"
                                 : "exec '" + probe + "' '" + core + "'";
    std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1280x900x24", "dbus-run-session", "--",
                                     "sh", "-c", inner};
    std::vector<std::string> env = environment(dir);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A probe that died mid-test must fail the write below, not kill the test program; the run
    // itself gets the default back.
    pf::ignoreSigpipe();
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "xvfb-run", &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { readLoop(fd); });
  }
  ~ShellRun() {
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(input_);
    if (reader_.joinable()) reader_.join();
  }

  static std::vector<std::string> environment(const TempDir& dir) {
    std::vector<std::string> env = {
        "HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
        "XDG_CONFIG_HOME=" + (dir / "xdg").string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
        "XDG_DATA_HOME=" + (dir / "data").string(), "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
        "LIBGL_ALWAYS_SOFTWARE=1", "QM_UI_DEBUG=1",
        // Leaks and races inside the toolkit's own libraries are theirs; ours are still reported.
        "LSAN_OPTIONS=suppressions=" QM_SHELL_SUPPRESSIONS "/lsan.supp:print_suppressions=0",
        "TSAN_OPTIONS=halt_on_error=1:suppressions=" QM_SHELL_SUPPRESSIONS "/tsan.supp"};
    if (const char* v = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + v);
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    env.push_back(std::string("UBSAN_OPTIONS=") + (ubsan && *ubsan ? std::string(ubsan) + ":" : "") +
                  "suppressions=" QM_SHELL_SUPPRESSIONS "/ubsan.supp");
    return env;
  }

  // Each page evaluation carries a number of its own, so an answer that comes after its wait gave
  // up is never taken for a later one's.
  void send(const std::string& command) {
    std::string line = command + "\n";
    if (command.rfind("eval ", 0) == 0) {
      line = "eval #" + std::to_string(++lastEval_) + " " + command.substr(5) + "\n";
      std::lock_guard<std::mutex> lock(mutex_);
      pendingEvals_.push_back(lastEval_);
    }
    ASSERT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()))
        << "the shell no longer reads its commands: " << std::strerror(errno);
  }
  // The earliest line not yet taken that starts with `prefix`; empty after the deadline. For
  // "eval", the answer to the earliest evaluation not yet waited for, as "eval <value>".
  std::string waitLine(const std::string& prefix, std::chrono::milliseconds limit = kLong) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string tag;
    if (prefix == "eval" && !pendingEvals_.empty()) {
      tag = "eval #" + std::to_string(pendingEvals_.front());
      pendingEvals_.pop_front();
    }
    // A tagged answer is the tag alone (an empty value, its line's end trimmed) or tag, space, value.
    const auto matches = [&](const std::string& line) {
      if (tag.empty()) return line.rfind(prefix, 0) == 0;
      return line.rfind(tag, 0) == 0 && (line.size() == tag.size() || line[tag.size()] == ' ');
    };
    std::string found;
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (!taken_[i] && matches(lines_[i])) {
          taken_[i] = true;
          found = tag.empty() ? lines_[i] : "eval " + lines_[i].substr(std::min(lines_[i].size(), tag.size() + 1));
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  // Evaluates a page expression until it gives `want` or the deadline passes; the last answer.
  std::string evalUntil(const std::string& expression, const std::string& want, std::chrono::milliseconds limit = kLong) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
      send("eval " + expression);
      got = waitLine("eval", 20s);
      if (got == "eval " + want) return got.substr(5);
      std::this_thread::sleep_for(100ms);  // polling interval between page reads, not a wait for a state
    }
    return got.size() > 5 ? got.substr(5) : got;
  }
  // The process's exit code, or -1 when it has not ended in time.
  int waitExit(std::chrono::milliseconds limit = kLong) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  // The shell's web content process (it runs in the run's process group); -1 when none.
  pid_t webProcess() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string text = test::readProcFile((entry.path() / "stat").string());
      const auto close = text.rfind(')');
      if (close == std::string::npos || text.find("(WebKitWebProces") == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      long parent = 0, group = 0;
      rest >> state >> parent >> group;
      // A web process already killed may linger unreaped for a while on a busy machine.
      if (state == "Z" || state == "X") continue;
      if (group == pid_) return static_cast<pid_t>(std::stol(name));
    }
    return -1;
  }
  // The stand-in tray host of this run; -1 when none.
  pid_t trayHostProcess() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // The probe itself, started with --tray-host: not the scripts whose command lines name it.
      const std::string cmdline = test::readProcFile((entry.path() / "cmdline").string());
      if (cmdline != std::string(QM_SHELL_PROBE) + '\0' + "--tray-host" + '\0') continue;
      const std::string text = test::readProcFile((entry.path() / "stat").string());
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      long parent = 0, group = 0;
      rest >> state >> parent >> group;
      if (state != "Z" && state != "X" && group == pid_) return static_cast<pid_t>(std::stol(name));
    }
    return -1;
  }
  // How many lines the shell said that start with `prefix`.
  std::size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  std::string transcript() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l.substr(0, 300) + "\n";
    return all;
  }

 private:
  void readLoop(int fd) {
    ipc::LineReader reader;
    char buffer[4096];
    std::string line;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      reader.append(buffer, static_cast<std::size_t>(n));
      while (reader.next(line) == ipc::LineReader::Next::Line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        taken_.push_back(false);
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int input_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
  std::deque<long> pendingEvals_;
  long lastEval_ = 0;
  bool ended_ = false;
};

class ShellGuiTest : public ::testing::Test {
 protected:
  ShellGuiTest() {
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    socket = ipc::socketPathFor((dir / "run").string(), ::geteuid());
    // The core the shell starts would check for updates at start; none leaves this machine.
    test::seedRecentUpdateCheck(dir / ".platform-vodevuva");
  }
  ~ShellGuiTest() override {
    // The core runs detached from everything the test started; it must not outlive the test.
    coreRequest("shutdown", json::object());
    waitCoreGone();
  }

  // One request to the core as a second client; its response, or null when none.
  // `received`: when the whole answer line was in, before it was parsed.
  json coreRequest(const std::string& method, const json& params,
                   std::chrono::steady_clock::time_point* received = nullptr) {
    std::string error;
    const int fd = pf::connectUnixSocket(socket, &error);
    if (fd < 0) return nullptr;
    const std::string line = ipc::requestLine("t", method, params) + "\n";
    json reply;
    if (pf::sendAll(fd, line.data(), line.size())) {
      ipc::LineReader reader;
      std::vector<char> buffer(std::size_t{256} << 10);
      std::string got;
      while (reply.is_null()) {
        const long n = pf::receiveSome(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        reader.append(buffer.data(), static_cast<std::size_t>(n));
        while (reader.next(got) == ipc::LineReader::Next::Line) {
          if (received) *received = std::chrono::steady_clock::now();
          auto message = ipc::parseLine(got);
          if (message.value("id", "") == "t") reply = message;
        }
      }
    }
    pf::closeSocket(fd);
    return reply;
  }
  bool coreAnswers() { return !coreRequest("status", json::object()).is_null(); }
  bool waitCoreGone(std::chrono::milliseconds limit = kLong) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string error;
      const int fd = pf::connectUnixSocket(socket, &error);
      if (fd < 0) return true;
      pf::closeSocket(fd);
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool startCore() {
    // The way a user would: detached, with the same home and runtime directory as the shell.
    std::vector<std::string> argv = {"env"};
    for (auto& e : ShellRun::environment(dir)) argv.push_back(e);
    argv.push_back(QM_VODEVUVA_PROGRAM);
    argv.push_back("--serve");
    if (pf::spawnDetached(argv) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (std::chrono::steady_clock::now() < deadline) {
      if (coreAnswers()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir dir;
  std::string socket;
};

std::string placeOf(const std::string& id);
void keepShot(ShellRun& shell, const TempDir& dir, const std::string& name);
std::string keepFailureShot(ShellRun& shell, const std::string& name);

TEST_F(ShellGuiTest, StartsTheCoreShowsThePageFollowsARestartAndQuitsWithTheCore) {
  ASSERT_FALSE(coreAnswers());
  ShellRun shell(dir, true);
  ASSERT_EQ(shell.waitLine("event page-shown"), "event page-shown") << shell.transcript();
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  EXPECT_TRUE(coreAnswers());
  // The core the window started has no terminal: its output is in the data directory.
  EXPECT_NE(test::readFile(dir / ".platform-vodevuva" / "logs" / "qm-vodevuva.log").find("local IPC listening"),
            std::string::npos);
  ASSERT_EQ(shell.waitLine("event tray-host"), "event tray-host") << shell.transcript();

  shell.send("labels");
  EXPECT_EQ(shell.waitLine("labels"), "labels |显示窗口 |--- |关闭界面（Vodevuva 继续运行） |停止 Vodevuva 并退出");

  // The page is ours and talks to the core: a fresh device shows the onboarding screen.
  EXPECT_EQ(shell.evalUntil("document.title", "Quenmark Vodevuva"), "Quenmark Vodevuva");
  EXPECT_EQ(shell.evalUntil("String(document.getElementById('onboarding').offsetParent !== null)", "true"), "true")
      << shell.transcript();
  // Both ways in show on the first screen: the account's form and the single node's link.
  EXPECT_EQ(shell.evalUntil(placeOf("obGoStandalone"), "in"), "in") << keepFailureShot(shell, "first-screen");
  EXPECT_EQ(shell.evalUntil(placeOf("obLoginBtn"), "in"), "in");
  keepShot(shell, dir, "first-screen");
  shell.send("eval document.getElementById('obGoStandalone').click(), " + placeOf("obBaseUrl"));
  EXPECT_EQ(shell.waitLine("eval"), "eval in");
  shell.send("eval document.getElementById('obBaseUrl').placeholder + '|' + document.getElementById('obModel').placeholder");
  EXPECT_EQ(shell.waitLine("eval"), "eval 例如 http://127.0.0.1:1234/v1|例如 qwen2.5-coder");
  keepShot(shell, dir, "first-screen-standalone");
  // A standalone device shows the workspace; the overview is the status view.
  ASSERT_FALSE(coreRequest("settings.save", json{{"connection", "STANDALONE"}}).is_null());
  EXPECT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "单节点运行中"), "单节点运行中")
      << shell.transcript();
  shell.send("eval qmPage.selectTab('overview'), document.querySelector('#overview h1').offsetParent !== null ? "
             "document.querySelector('#overview h1').textContent + '/' + document.getElementById('ovState').textContent : 'hidden'");
  EXPECT_EQ(shell.waitLine("eval"), "eval 设备概览/单节点运行中");
  const auto png = dir / "overview.png";
  shell.send("snapshot " + png.string());
  const std::string shot = shell.waitLine("snapshot");
  EXPECT_EQ(shot.substr(shot.size() - 3), " ok") << shot;
  EXPECT_GT(std::filesystem::file_size(png), 2000u);  // more than one flat colour

  // Each view shows its heading.
  const std::pair<const char*, const char*> views[] = {
      {"chat", "端侧会话"}, {"market", "应用市场"}, {"workspaces", "工作区"}, {"caps", "设备能力"},
      {"settings", "设置"}, {"logs", "运行日志"}, {"connect", "接入与模型"}};
  for (const auto& [tab, heading] : views) {
    shell.send(std::string("eval qmPage.selectTab('") + tab + "'), document.querySelector('#" + tab +
               " h1').offsetParent !== null ? document.querySelector('#" + tab + " h1').textContent : 'hidden'");
    EXPECT_EQ(shell.waitLine("eval"), std::string("eval ") + heading) << tab;
    keepShot(shell, dir, tab);
  }
  // The browser runtime's manual install names the package and the command that installs it here.
  shell.send("eval qmPage.selectTab('settings'), document.getElementById('rtOffline').click(), "
             "document.getElementById('rtManual').offsetParent !== null ? document.getElementById('rtManual').textContent : 'hidden'");
  EXPECT_EQ(shell.waitLine("eval"), "eval 软件包 chromium，在终端运行：sudo apt-get install -y chromium");
  shell.send("eval qmPage.selectTab('market'), 'market'");
  EXPECT_EQ(shell.waitLine("eval"), "eval market");
  EXPECT_EQ(shell.evalUntil("document.getElementById('mkInstalled').textContent", "尚未安装任何应用。"), "尚未安装任何应用。");
  shell.send("eval qmPage.selectTab('workspaces'), 'workspaces'");
  EXPECT_EQ(shell.waitLine("eval"), "eval workspaces");
  EXPECT_EQ(shell.evalUntil("document.getElementById('wsList').textContent", "还没有工作区，文件与命令能力当前全部拒绝执行。"),
            "还没有工作区，文件与命令能力当前全部拒绝执行。");
  // The workspace form suggests a path of this system.
  shell.send("eval document.getElementById('wsPath').placeholder");
  EXPECT_EQ(shell.waitLine("eval"), "eval /home/me/my-app 或 ~/projects/my-app");
  shell.send("snapshot " + (dir / "workspaces-form.png").string());
  EXPECT_EQ(shell.waitLine("snapshot"), "snapshot 1060x720 ok");
  // A chat message goes out to the model and its answer appears in the conversation.
  test::ModelEndpoint endpoint;
  endpoint.then(test::ModelStep::say("你好，我在这台设备上。"));
  ASSERT_FALSE(coreRequest("model.save", json{{"baseUrl", endpoint.baseUrl()}, {"model", "m"}}).is_null());
  shell.send("eval qmPage.selectTab('chat'), document.getElementById('chatInput').value = '你好', "
             "document.getElementById('sendBtn').click(), 'sent'");
  EXPECT_EQ(shell.waitLine("eval"), "eval sent");
  // What the page, the core and the model endpoint hold, for a chat step that does not show.
  const auto chatState = [&] {
    shell.send("eval document.getElementById('chatHistory').innerHTML.slice(0, 400)");
    const std::string history = shell.waitLine("eval");
    return shell.transcript() + "\npage history: " + history + "\ncore log:\n" +
           coreRequest("logs.tail", json{{"count", 60}}).dump(1) + "\nconversations:\n" +
           coreRequest("chat.list", json::object()).dump(1) +
           "\nmodel calls seen: " + std::to_string(endpoint.calls().size());
  };
  EXPECT_EQ(shell.evalUntil("String(document.getElementById('messages').textContent.includes('你好，我在这台设备上。'))", "true"),
            "true")
      << chatState();
  EXPECT_TRUE(endpoint.problems().empty());
  EXPECT_EQ(shell.evalUntil("'[' + document.getElementById('chatInput').value + ']'", "[]"), "[]");
  // The conversation list dates it as the Chinese page writes dates, not in a US locale's form.
  shell.send("eval document.getElementById('chatHistoryBtn').click(), 'opened'");
  EXPECT_EQ(shell.waitLine("eval"), "eval opened");
  // Every dated row (a conversation never written to has no date) reads year-month-day and a
  // 24-hour clock; the answer shows what the rows hold otherwise.
  EXPECT_EQ(shell.evalUntil("(() => { const d = Array.from(document.querySelectorAll('#chatHistory .hrow .muted'))"
                            ".map((e) => e.textContent).filter((t) => t); return d.length > 0 && d.every((t) => "
                            "/^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$/.test(t)) ? 'dated' : '[' + d.join('|') + ']'; })()",
                            "dated"),
            "dated")
      << chatState();
  shell.send("snapshot " + (dir / "chat-history.png").string());
  EXPECT_EQ(shell.waitLine("snapshot"), "snapshot 1060x720 ok");

  // The page's policy refuses script that content might smuggle in: the handler is reported as
  // a violation and never runs.
  shell.send("eval window.violations = 0, document.addEventListener('securitypolicyviolation', () => window.violations++), "
             "document.body.insertAdjacentHTML('beforeend', '<img src=\"data:,x\" onerror=\"window.smuggled=1\">'), 'inserted'");
  EXPECT_EQ(shell.waitLine("eval"), "eval inserted");
  EXPECT_EQ(shell.evalUntil("String(window.violations > 0) + '/' + String(window.smuggled)", "true/undefined"), "true/undefined");

  // A page navigated away stays ours and its bridge keeps working only for our page.
  shell.send("eval location.href = 'https://example.invalid/elsewhere', 'sent'");
  EXPECT_EQ(shell.waitLine("eval"), "eval sent");
  EXPECT_EQ(shell.evalUntil("location.protocol", "file:"), "file:");

  // Closing hides the window while a tray can bring it back.
  shell.send("close");
  EXPECT_EQ(shell.waitLine("event window-hidden"), "event window-hidden") << shell.transcript();
  shell.send("visible");
  EXPECT_EQ(shell.waitLine("visible"), "visible 0");
  shell.send("menu 显示窗口");
  shell.send("visible");
  EXPECT_EQ(shell.waitLine("visible"), "visible 1");

  // A core restart: the page shows the lost core, then the shell finds the new one.
  ASSERT_FALSE(coreRequest("shutdown", json::object()).is_null());
  ASSERT_EQ(shell.waitLine("event core-disconnected"), "event core-disconnected") << shell.transcript();
  EXPECT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "核心已断开"), "核心已断开");
  ASSERT_TRUE(waitCoreGone());
  ASSERT_TRUE(startCore());
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  EXPECT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "单节点运行中"), "单节点运行中");

  // The quit item stops the core and the shell.
  shell.send("menu 停止 Vodevuva 并退出");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
  EXPECT_TRUE(waitCoreGone());
}

// The window is never lost: a second start brings the running window forward, shown or hidden,
// and opens no other; a window hidden to a tray whose host then goes shows itself again.
TEST_F(ShellGuiTest, ASecondStartShowsTheRunningWindowAndATrayHostThatGoesBringsAHiddenOneBack) {
  ASSERT_TRUE(startCore());
  ShellRun shell(dir, true);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  ASSERT_EQ(shell.waitLine("event tray-host"), "event tray-host") << shell.transcript();
  ASSERT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "未接入"), "未接入") << shell.transcript();

  shell.send("close");
  ASSERT_EQ(shell.waitLine("event window-hidden"), "event window-hidden") << shell.transcript();
  shell.send("start-again");
  EXPECT_EQ(shell.waitLine("event window-presented"), "event window-presented") << shell.transcript();
  EXPECT_EQ(shell.waitLine("second-exit"), "second-exit 0") << shell.transcript();
  shell.send("visible");
  EXPECT_EQ(shell.waitLine("visible"), "visible 1");
  // Shown, it is brought forward again; one window, one page, one connection to the core.
  shell.send("start-again");
  EXPECT_EQ(shell.waitLine("event window-presented"), "event window-presented") << shell.transcript();
  EXPECT_EQ(shell.waitLine("second-exit"), "second-exit 0") << shell.transcript();
  EXPECT_EQ(shell.count("event page-shown"), 1u) << shell.transcript();
  EXPECT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "未接入"), "未接入");

  shell.send("close");
  ASSERT_EQ(shell.waitLine("event window-hidden"), "event window-hidden") << shell.transcript();
  const pid_t host = shell.trayHostProcess();
  ASSERT_GT(host, 0) << "no tray host found";
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  EXPECT_EQ(shell.waitLine("event tray-host-gone"), "event tray-host-gone") << shell.transcript();
  EXPECT_EQ(shell.waitLine("event window-shown-again"), "event window-shown-again") << shell.transcript();
  shell.send("visible");
  EXPECT_EQ(shell.waitLine("visible"), "visible 1");
  EXPECT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "未接入"), "未接入");
  // With no tray left, closing ends the shell; the core runs on.
  shell.send("close");
  EXPECT_EQ(shell.waitLine("event quitting"), "event quitting") << shell.transcript();
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
  EXPECT_TRUE(coreAnswers());
}

TEST_F(ShellGuiTest, WithoutATrayHostClosingTheWindowEndsTheShellAndTheCoreRunsOn) {
  ASSERT_TRUE(startCore());
  ShellRun shell(dir, false);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  EXPECT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "未接入"), "未接入") << shell.transcript();
  shell.send("close");
  EXPECT_EQ(shell.waitLine("event quitting"), "event quitting") << shell.transcript();
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
  EXPECT_TRUE(coreAnswers());
}

TEST_F(ShellGuiTest, AWebProcessThatDiesIsReplacedAndThePageComesBack) {
  ASSERT_TRUE(startCore());
  ShellRun shell(dir, false);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  EXPECT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "未接入"), "未接入") << shell.transcript();
  const pid_t web = shell.webProcess();
  ASSERT_GT(web, 0) << "no web process found";
  ASSERT_EQ(::kill(web, SIGKILL), 0);
  EXPECT_EQ(shell.waitLine("event page-reloading"), "event page-reloading") << shell.transcript();
  // The page is back, talks to the core again and shows its state.
  EXPECT_EQ(shell.evalUntil("document.title", "Quenmark Vodevuva"), "Quenmark Vodevuva") << shell.transcript();
  EXPECT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "未接入"), "未接入") << shell.transcript();
  EXPECT_NE(shell.webProcess(), web);
  shell.send("close");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
}

// Where each control sits against the window, as the page reports it: "in" when it shows and lies
// inside the viewport, else its box.
std::string placeOf(const std::string& id) {
  return "(() => { const e = document.getElementById('" + id + "'); if (!e || e.offsetParent === null) return 'hidden'; "
         "const r = e.getBoundingClientRect(); return r.left >= 0 && r.right <= window.innerWidth && r.top >= 0 && "
         "r.bottom <= window.innerHeight ? 'in' : [r.left, r.right, r.top, r.bottom, window.innerWidth, "
         "window.innerHeight].map(Math.round).join(','); })()";
}

// One unbroken 400-character word and a long one-line code block leave the page as wide as the
// window: words wrap, code scrolls in its own box, and Send and Stop stay in view while a turn
// runs in a long conversation. Enter during the turn says why nothing went. Once idle, nothing
// animates, and a hidden window marks itself at rest.
TEST_F(ShellGuiTest, LongLinesKeepTheLayoutAndTheComposerInViewAndAnIdleWindowRests) {
  ASSERT_TRUE(startCore());
  test::ModelEndpoint endpoint;
  ASSERT_FALSE(coreRequest("model.save", json{{"baseUrl", endpoint.baseUrl()}, {"model", "m"}}).is_null());
  ASSERT_FALSE(coreRequest("settings.save", json{{"connection", "STANDALONE"}}).is_null());
  ShellRun shell(dir, true);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  ASSERT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "单节点运行中"), "单节点运行中")
      << shell.transcript();
  const std::string token(400, 'k');
  const std::string code = "```\n{\"result\":\"" + std::string(600, 'j') + "\"}\n```";
  for (int i = 0; i < 4; ++i) endpoint.then(test::ModelStep::say("see https://example.invalid/" + token + "\n\n" + code));
  for (int i = 0; i < 4; ++i) {
    shell.send("eval qmPage.selectTab('chat'), document.getElementById('chatInput').value = 'q" + std::to_string(i) +
               "', document.getElementById('sendBtn').click(), 'sent'");
    ASSERT_EQ(shell.waitLine("eval"), "eval sent") << shell.transcript();
    ASSERT_EQ(shell.evalUntil("String(document.querySelectorAll('#messages .msg.device').length)", std::to_string(i + 1)),
              std::to_string(i + 1))
        << keepFailureShot(shell, "long-lines") << "\n" << shell.transcript();
    ASSERT_EQ(shell.evalUntil("String(document.getElementById('sendBtn').disabled || document.getElementById('chatStopBtn').offsetParent !== null)", "false"),
              "false") << shell.transcript();
  }
  endpoint.then(test::ModelStep::stall());
  shell.send("eval document.getElementById('chatInput').value = 'wait', document.getElementById('sendBtn').click(), 'sent'");
  ASSERT_EQ(shell.waitLine("eval"), "eval sent") << shell.transcript();
  ASSERT_EQ(shell.evalUntil("String(document.getElementById('chatStopBtn').offsetParent !== null)", "true"), "true")
      << keepFailureShot(shell, "stop-shown") << "\n" << shell.transcript();
  shell.send("snapshot " + (dir / "long-lines.png").string());
  EXPECT_EQ(shell.waitLine("snapshot"), "snapshot 1060x720 ok") << shell.transcript();
  const std::string fits = "String(document.documentElement.scrollWidth <= window.innerWidth && "
                           "document.querySelector('.content').scrollWidth <= document.querySelector('.content').clientWidth)";
  EXPECT_EQ(shell.evalUntil(fits, "true"), "true") << keepFailureShot(shell, "too-wide");
  EXPECT_EQ(shell.evalUntil(placeOf("sendBtn"), "in"), "in") << keepFailureShot(shell, "send-out");
  EXPECT_EQ(shell.evalUntil(placeOf("chatStopBtn"), "in"), "in") << keepFailureShot(shell, "stop-out");
  // The code block scrolls inside its own box.
  shell.send("eval (() => { const p = document.querySelector('#messages pre'); return p.scrollWidth > p.clientWidth && "
             "p.getBoundingClientRect().right <= window.innerWidth ? 'scrolls' : 'no'; })()");
  EXPECT_EQ(shell.waitLine("eval"), "eval scrolls") << shell.transcript();
  shell.send("eval document.getElementById('chatInput').value = 'more', document.getElementById('chatInput')"
             ".dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })), 'pressed'");
  ASSERT_EQ(shell.waitLine("eval"), "eval pressed") << shell.transcript();
  EXPECT_EQ(shell.evalUntil("document.getElementById('toast').textContent", "上一轮还在进行：等它结束，或点「停止」后再发送"),
            "上一轮还在进行：等它结束，或点「停止」后再发送") << shell.transcript();
  EXPECT_EQ(shell.evalUntil("document.getElementById('chatInput').value", "more"), "more") << shell.transcript();
  shell.send("eval document.getElementById('chatStopBtn').click(), 'stopped'");
  ASSERT_EQ(shell.waitLine("eval"), "eval stopped") << shell.transcript();
  EXPECT_EQ(shell.evalUntil("String(document.getElementById('chatStopBtn').offsetParent === null)", "true"), "true")
      << shell.transcript();

  // Idle: every animation has ended, and none was set to run for ever.
  EXPECT_EQ(shell.evalUntil("document.getAnimations().map((a) => a.animationName || 'a').join(',') || 'none'", "none"), "none")
      << keepFailureShot(shell, "still-animating");
  shell.send("close");
  EXPECT_EQ(shell.waitLine("event window-hidden"), "event window-hidden") << shell.transcript();
  EXPECT_EQ(shell.evalUntil("document.hidden + '/' + document.body.classList.contains('resting')", "true/true"), "true/true") << shell.transcript();
  shell.send("menu 显示窗口");
  EXPECT_EQ(shell.evalUntil("document.hidden + '/' + document.body.classList.contains('resting')", "false/false"), "false/false") << shell.transcript();
  shell.send("menu 关闭界面（Vodevuva 继续运行）");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
}

// The image-input tick of the model form is what turns on the attach button.
TEST_F(ShellGuiTest, TheModelFormTurnsImageInputOnAndTheAttachButtonFollows) {
  ASSERT_TRUE(startCore());
  ASSERT_FALSE(coreRequest("model.save", json{{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}}).is_null());
  ASSERT_FALSE(coreRequest("settings.save", json{{"connection", "STANDALONE"}}).is_null());
  ShellRun shell(dir, false);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  ASSERT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "单节点运行中"), "单节点运行中");
  shell.send("eval qmPage.selectTab('connect'), 'connect'");
  ASSERT_EQ(shell.waitLine("eval"), "eval connect");
  ASSERT_EQ(shell.evalUntil("String(document.getElementById('modelImage').offsetParent !== null && "
                            "document.getElementById('modelBaseUrl').value !== '')", "true"), "true")
      << keepFailureShot(shell, "image-field");
  // A renamed model keeps the tick the user gave.
  shell.send("eval document.getElementById('modelImage').checked = true, document.getElementById('modelName').value = 'vl', "
             "document.getElementById('modelSave').click(), 'saved'");
  ASSERT_EQ(shell.waitLine("eval"), "eval saved");
  EXPECT_EQ(shell.evalUntil("document.getElementById('toast').textContent", "模型配置已保存"), "模型配置已保存");
  const json model = coreRequest("model.get", json::object());
  ASSERT_TRUE(model.contains("result")) << model.dump();
  EXPECT_EQ(model["result"].value("imageSupported", false), true) << model.dump();
  EXPECT_EQ(model["result"].value("model", ""), "vl");
  shell.send("eval qmPage.selectTab('chat'), 'chat'");
  ASSERT_EQ(shell.waitLine("eval"), "eval chat");
  EXPECT_EQ(shell.evalUntil("String(document.getElementById('attachBtn').offsetParent !== null)", "true"), "true");
  shell.send("close");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
}

// A single-node device whose settings file cannot be read is no first start: the window keeps its
// views, says what cannot be read and what to do, offers no save the core would refuse, and once
// the file is readable again takes it without a restart.
TEST_F(ShellGuiTest, AConfiguredDeviceWhoseSettingsCannotBeReadKeepsItsViewsAndOffersNoRefusedSave) {
  ASSERT_TRUE(startCore());
  ASSERT_FALSE(coreRequest("model.save", json{{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}}).is_null());
  ASSERT_FALSE(coreRequest("settings.save", json{{"connection", "STANDALONE"}}).is_null());
  coreRequest("shutdown", json::object());
  ASSERT_TRUE(waitCoreGone());
  const std::filesystem::path props = dir / ".platform-vodevuva" / "vodevuva.properties";
  std::filesystem::rename(props, dir / "kept.properties");
  ASSERT_EQ(::mkfifo(props.c_str(), 0600), 0);
  ShellRun shell(dir, false);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  ASSERT_EQ(shell.evalUntil("typeof qmPage", "object"), "object") << shell.transcript();
  shell.send("eval qmPage.selectTab('connect'), 'connect'");
  ASSERT_EQ(shell.waitLine("eval"), "eval connect");
  const std::string blocked =
      "String(document.getElementById('onboarding').classList.contains('hidden') && "
      "document.getElementById('settingsBlocked').offsetParent !== null && "
      "document.getElementById('settingsBlockedText').textContent.includes('无法读取 " + props.string() + "') && "
      "document.getElementById('cnStandalone').disabled && document.getElementById('obStart').disabled)";
  EXPECT_EQ(shell.evalUntil(blocked, "true"), "true") << keepFailureShot(shell, "settings-unreadable");
  keepShot(shell, dir, "settings-unreadable");
  std::filesystem::remove(props);
  std::filesystem::rename(dir / "kept.properties", props);
  EXPECT_EQ(shell.evalUntil("String(document.getElementById('settingsBlocked').offsetParent === null && "
                            "!document.getElementById('cnStandalone').disabled && "
                            "document.getElementById('badgeText').textContent === '单节点运行中')", "true"), "true")
      << keepFailureShot(shell, "settings-mended");
  shell.send("close");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
}

// With the key that sealed the API key gone, the model card says a key is stored that does not
// open now and what to do, not that none is set; the reminder says what the key holds back.
TEST_F(ShellGuiTest, AMissingKeyWithASealedApiKeyIsSaidOnTheModelCard) {
  ASSERT_TRUE(startCore());
  ASSERT_FALSE(coreRequest("model.save", json{{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}, {"apiKey", "sk-1"}})
                   .is_null());
  ASSERT_FALSE(coreRequest("settings.save", json{{"connection", "STANDALONE"}}).is_null());
  coreRequest("shutdown", json::object());
  ASSERT_TRUE(waitCoreGone());
  const std::filesystem::path key = dir / "xdg" / "qm-vodevuva" / "secret.key";
  std::filesystem::rename(key, dir / "key-aside");
  ShellRun shell(dir, false);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  EXPECT_EQ(shell.evalUntil("document.getElementById('nudge').dataset.key", "ownFolders"), "ownFolders")
      << keepFailureShot(shell, "key-reminder");
  shell.send("eval qmPage.selectTab('connect'), 'connect'");
  ASSERT_EQ(shell.waitLine("eval"), "eval connect");
  EXPECT_EQ(shell.evalUntil("String(document.getElementById('apiKeyHint').textContent.includes('现在的密钥文件打不开它'))", "true"),
            "true")
      << keepFailureShot(shell, "sealed-api-key");
  keepShot(shell, dir, "sealed-api-key");
  std::filesystem::rename(dir / "key-aside", key);
  const json model = coreRequest("model.get", json::object());
  EXPECT_TRUE(model["result"].value("apiKeySet", false)) << model.dump();
  shell.send("close");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
}

// A core program that cannot start is named with the reason; a core that went away is named with
// how to start it, and the window's button starts it as at start-up.
TEST_F(ShellGuiTest, AMissingOrLostCoreIsExplainedAndTheWindowStartsItAgain) {
  {
    const std::string missing = (dir / "nowhere" / "qm-vodevuva").string();
    ShellRun shell(dir, false, missing);
    ASSERT_EQ(shell.waitLine("event core-connect-failed"), "event core-connect-failed: 无法启动 Vodevuva 核心进程 " + missing +
                                                              "：No such file or directory。请确认 qm-vodevuva 与 "
                                                              "qm-executor-ui 在同一目录且可以执行。")
        << shell.transcript();
    EXPECT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "核心未运行"), "核心未运行")
        << keepFailureShot(shell, "core-missing");
    shell.send("eval document.getElementById('coreText').textContent + '|' + document.getElementById('coreHow').textContent");
    const std::string said = shell.waitLine("eval");
    EXPECT_NE(said.find("No such file or directory"), std::string::npos) << said;
    EXPECT_NE(said.find(missing + " --serve"), std::string::npos) << said;
    shell.send("close");
    EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
  }
  ASSERT_TRUE(startCore());
  ShellRun shell(dir, false);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  ASSERT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "未接入"), "未接入");
  ASSERT_FALSE(coreRequest("shutdown", json::object()).is_null());
  ASSERT_EQ(shell.waitLine("event core-disconnected"), "event core-disconnected") << shell.transcript();
  ASSERT_TRUE(waitCoreGone());
  EXPECT_EQ(shell.evalUntil("document.getElementById('coreBanner').offsetParent !== null ? "
                            "document.getElementById('coreTitle').textContent : 'hidden'", "Vodevuva 核心已断开"),
            "Vodevuva 核心已断开")
      << keepFailureShot(shell, "core-gone");
  shell.send("eval document.getElementById('coreHow').textContent");
  EXPECT_NE(shell.waitLine("eval").find(std::string(QM_VODEVUVA_PROGRAM) + " --serve"), std::string::npos);
  shell.send("eval document.getElementById('coreStart').click(), 'clicked'");
  ASSERT_EQ(shell.waitLine("eval"), "eval clicked");
  ASSERT_EQ(shell.waitLine("event core-starting"), "event core-starting") << shell.transcript();
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  EXPECT_TRUE(coreAnswers());
  EXPECT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "未接入"), "未接入");
  EXPECT_EQ(shell.evalUntil("String(document.getElementById('coreBanner').offsetParent === null)", "true"), "true");
  shell.send("close");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
}

TEST_F(ShellGuiTest, AfterOnboardingTheConnectionFormShowsTheSavedGatewayAndSavingItAsItStandsKeepsIt) {
  ASSERT_TRUE(startCore());
  ShellRun shell(dir, false);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  ASSERT_EQ(shell.evalUntil("String(document.getElementById('onboarding').offsetParent !== null)", "true"), "true")
      << shell.transcript();
  // Nothing listens there: the core keeps trying, which is all this needs.
  const std::string url = "ws://127.0.0.1:9/ws/vodevuva";
  shell.send("eval document.getElementById('obGatewayUrl').value = '" + url +
             "', document.getElementById('obToken').value = 'tok-onboarding-1', "
             "document.getElementById('obConnect').click(), 'sent'");
  ASSERT_EQ(shell.waitLine("eval"), "eval sent");
  const std::string form = "document.getElementById('workspace').offsetParent !== null && "
                           "document.getElementById('cnGatewayUrl').offsetParent !== null ? "
                           "document.getElementById('cnGatewayUrl').value + ' ' + "
                           "(document.getElementById('cnTokenMasked').textContent !== '未配置') : 'hidden'";
  const std::string shown = shell.evalUntil(form, url + " true");
  ASSERT_EQ(shown, url + " true") << keepFailureShot(shell, "connection-form") << "\n" << shell.transcript();

  shell.send("eval document.getElementById('cnConnect').click(), 'saved'");
  ASSERT_EQ(shell.waitLine("eval"), "eval saved");
  EXPECT_EQ(shell.evalUntil("document.getElementById('toast').textContent", "已切换到自定义网关"), "已切换到自定义网关");
  const json settings = coreRequest("settings.get", json::object());
  ASSERT_TRUE(settings.contains("result")) << settings.dump();
  EXPECT_EQ(settings["result"].value("gatewayUrl", ""), url);
  EXPECT_EQ(shell.evalUntil(form, url + " true"), url + " true");
  shell.send("close");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
}

// What the window showed when a step failed, kept beside the test run after its temp dir goes.
std::string keepFailureShot(ShellRun& shell, const std::string& name) {
  const auto shots = std::filesystem::current_path() / "gui-failures";
  std::error_code ec;
  std::filesystem::create_directories(shots, ec);
  const auto file = shots / (name + ".png");
  shell.send("snapshot " + file.string());
  return "window kept in " + file.string() + ": " + shell.waitLine("snapshot", 20s);
}

// Ends the web process until the shell gives up reloading; the window then says so. The shell
// gives up once more than three endings fall within a minute; a reload that slips past that
// minute on a busy machine is no fault, so the loop asks only what the endings' times prove.
void killWebProcessUntilUnavailable(ShellRun& shell, const std::string& shot) {
  std::vector<std::chrono::steady_clock::time_point> killed;
  for (;;) {
    ASSERT_EQ(shell.evalUntil("document.title", "Quenmark Vodevuva"), "Quenmark Vodevuva") << shell.transcript();
    const pid_t web = shell.webProcess();
    ASSERT_GT(web, 0) << "no web process found";
    killed.push_back(std::chrono::steady_clock::now());
    ASSERT_EQ(::kill(web, SIGKILL), 0);
    const std::string next = shell.waitLine("event page-");
    if (next == "event page-unavailable") break;
    ASSERT_EQ(next, "event page-reloading") << shell.transcript();
    const std::size_t n = killed.size();
    ASSERT_FALSE(n >= 4 && std::chrono::steady_clock::now() - killed[n - 4] <= 60s)
        << "the shell reloaded after four endings within a minute\n" << shell.transcript();
    ASSERT_LT(n, 12u) << "the web process could not be ended four times within a minute\n" << shell.transcript();
  }
  const std::string said = shell.evalUntil("document.querySelector('h2') ? document.querySelector('h2').textContent : ''",
                                           "页面多次意外退出");
  ASSERT_EQ(said, "页面多次意外退出") << (said == "页面多次意外退出" ? "" : keepFailureShot(shell, shot)) << "\n"
                                      << shell.transcript();
}

TEST_F(ShellGuiTest, AfterTheWebProcessDiedTooOftenTheLinkAndShowingTheWindowLoadThePageAgain) {
  ASSERT_TRUE(startCore());
  ShellRun shell(dir, false);
  ASSERT_EQ(shell.waitLine("event page-shown"), "event page-shown") << shell.transcript();
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  const auto pageBack = [&](const std::string& how) {
    const std::string badge = shell.evalUntil("document.getElementById('badgeText') ? "
                                              "document.getElementById('badgeText').textContent : ''", "未接入");
    EXPECT_EQ(badge, "未接入") << how << " " << (badge == "未接入" ? "" : keepFailureShot(shell, how)) << "\n"
                             << shell.transcript();
  };

  ASSERT_NO_FATAL_FAILURE(killWebProcessUntilUnavailable(shell, "unavailable-before-link"));
  shell.send("eval document.querySelector('a').click(), 'clicked'");
  ASSERT_EQ(shell.waitLine("eval"), "eval clicked");
  pageBack("link");

  ASSERT_NO_FATAL_FAILURE(killWebProcessUntilUnavailable(shell, "unavailable-before-show"));
  shell.send("menu 显示窗口");
  pageBack("show-window");

  shell.send("close");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
}

// The core goes away during a turn and is started again from the window: the turn it no longer
// runs is not shown as running, and the next message goes out and is answered.
TEST_F(ShellGuiTest, ACoreRestartedDuringATurnLeavesNoTurnShownRunningAndTheNextSendIsAnswered) {
  ASSERT_TRUE(startCore());
  test::ModelEndpoint endpoint;
  ASSERT_FALSE(coreRequest("model.save", json{{"baseUrl", endpoint.baseUrl()}, {"model", "m"}}).is_null());
  ASSERT_FALSE(coreRequest("settings.save", json{{"connection", "STANDALONE"}}).is_null());
  ShellRun shell(dir, false);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  ASSERT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "单节点运行中"), "单节点运行中");
  endpoint.then(test::ModelStep::stall());
  shell.send("eval qmPage.selectTab('chat'), document.getElementById('chatInput').value = 'slow', "
             "document.getElementById('sendBtn').click(), 'sent'");
  ASSERT_EQ(shell.waitLine("eval"), "eval sent");
  const std::string running = "String(document.getElementById('chatStopBtn').offsetParent !== null) + '/' + "
                              "String(document.getElementById('live').offsetParent !== null)";
  ASSERT_EQ(shell.evalUntil(running, "true/true"), "true/true") << keepFailureShot(shell, "restart-running");
  // The turn is with the model when the core goes.
  ASSERT_TRUE(endpoint.waitForCalls(1, kLong));

  ASSERT_FALSE(coreRequest("shutdown", json::object()).is_null());
  ASSERT_EQ(shell.waitLine("event core-disconnected"), "event core-disconnected") << shell.transcript();
  ASSERT_TRUE(waitCoreGone());
  shell.send("eval document.getElementById('coreStart').click(), 'clicked'");
  ASSERT_EQ(shell.waitLine("eval"), "eval clicked");
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  EXPECT_EQ(shell.evalUntil(running, "false/false"), "false/false") << keepFailureShot(shell, "restart-still-running");
  // The conversation is read again from the core: the message sent before the restart is there.
  EXPECT_EQ(shell.evalUntil("String(document.getElementById('messages').textContent.includes('slow'))", "true"), "true");

  endpoint.then(test::ModelStep::say("重启之后的回答"));
  shell.send("eval document.getElementById('chatInput').value = 'again', document.getElementById('chatInput')"
             ".dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })), 'pressed'");
  ASSERT_EQ(shell.waitLine("eval"), "eval pressed");
  EXPECT_EQ(shell.evalUntil("String(document.getElementById('messages').textContent.includes('重启之后的回答'))", "true"),
            "true") << keepFailureShot(shell, "restart-no-answer") << "\n" << shell.transcript();
  EXPECT_EQ(shell.evalUntil(running, "false/false"), "false/false");

  // A window made as small as it goes still holds the whole composer, and nothing runs wider.
  shell.send("resize 260x200");
  ASSERT_EQ(shell.waitLine("resizing"), "resizing");
  ASSERT_EQ(shell.evalUntil("window.innerWidth + 'x' + window.innerHeight", "760x520"), "760x520");
  for (const char* id : {"chatInput", "sendBtn", "chatNewBtn", "chatHistoryBtn", "navChat"})
    EXPECT_EQ(shell.evalUntil(placeOf(id), "in"), "in") << id << " " << keepFailureShot(shell, std::string("small-") + id);
  EXPECT_EQ(shell.evalUntil("String(document.documentElement.scrollWidth <= window.innerWidth && "
                            "document.querySelector('.content').scrollWidth <= document.querySelector('.content').clientWidth && "
                            "document.getElementById('chatInput').getBoundingClientRect().width >= 200)", "true"),
            "true") << keepFailureShot(shell, "small-window");
  shell.send("close");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
}

// What the element at the middle of `selector`'s box is, checked in the page the moment `armed`
// holds: "self" when it is that element or inside it, else what covers it. Kept in
// window.coverage, so the test reads it whenever its evaluation comes.
std::string watchCoverage(const std::string& selector, const std::string& armed) {
  return "window.coverage = '', new MutationObserver((list, observer) => { const e = document.querySelector('" + selector +
         "'); if (!e || !(" + armed + ")) return; observer.disconnect(); const r = e.getBoundingClientRect(); "
         "const keep = e.style.pointerEvents; e.style.pointerEvents = 'auto'; "
         "const at = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2); e.style.pointerEvents = keep; "
         "window.coverage = at && e.contains(at) ? 'self' : at ? (at.id || at.className || at.tagName) : 'outside'; })"
         ".observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true }), 'watching'";
}

// "新会话" on an empty conversation stays on it. In a conversation long enough to scroll, a toast
// and a freshly attached or pasted image are drawn above the composer.
TEST_F(ShellGuiTest, InALongConversationToastsAndImagesShowAboveTheComposerASendShowsItselfAndAReaderScrolledUpStays) {
  ASSERT_TRUE(startCore());
  test::ModelEndpoint endpoint;
  ASSERT_FALSE(coreRequest("model.save", json{{"baseUrl", endpoint.baseUrl()}, {"model", "vl"},
                                              {"modelCapabilities", {{"input", {{"IMAGE", "SUPPORTED"}}}}}})
                   .is_null());
  ASSERT_FALSE(coreRequest("settings.save", json{{"connection", "STANDALONE"}}).is_null());
  std::string longText;
  for (int i = 0; i < 80; ++i) longText += "第 " + std::to_string(i) + " 段。\n\n";
  endpoint.then(test::ModelStep::say(longText));
  ShellRun shell(dir, false);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  ASSERT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "单节点运行中"), "单节点运行中");
  // "新会话" on the empty conversation the window made stays on it.
  shell.send("eval qmPage.selectTab('chat'), 'chat'");
  ASSERT_EQ(shell.waitLine("eval"), "eval chat");
  ASSERT_EQ(shell.evalUntil("String(!!qmPage.conversationId)", "true"), "true");
  shell.send("eval window.firstId = qmPage.conversationId, document.getElementById('chatNewBtn').click(), 'new'");
  ASSERT_EQ(shell.waitLine("eval"), "eval new");
  // The button is busy while it asks; once it is free again the answer is in.
  ASSERT_EQ(shell.evalUntil("String(!document.getElementById('chatNewBtn').disabled && qmPage.conversationId === window.firstId)", "true"), "true");
  shell.send("eval document.getElementById('chatInput').value = 'long', document.getElementById('sendBtn').click(), 'sent'");
  ASSERT_EQ(shell.waitLine("eval"), "eval sent");
  ASSERT_EQ(shell.evalUntil("String(document.getElementById('messages').textContent.includes('第 79 段。') && "
                            "document.getElementById('chatStopBtn').offsetParent === null)", "true"),
            "true") << keepFailureShot(shell, "long-conversation");
  const std::string scrolls = "(() => { const c = document.querySelector('.content'); return String(c.scrollHeight > c.clientHeight + 200); })()";
  ASSERT_EQ(shell.evalUntil(scrolls, "true"), "true");

  // A send while scrolled up goes to the end and shows the user's own message; the answer that
  // arrives then leaves a reader who scrolled up again where they are, and what was drawn stays
  // drawn: the answer is added below it.
  std::promise<void> answerNow;
  std::shared_future<void> released = answerNow.get_future().share();
  endpoint.then([released](const test::ModelCall&) {
    released.wait_for(kLong);
    return test::ModelStep::say("短答");
  });
  // The first answer's own move to the end is over before the reader scrolls up.
  const std::string atEnd = "(() => { const c = document.querySelector('.content'); "
                            "return String(c.scrollTop + c.clientHeight >= c.scrollHeight - 2); })()";
  ASSERT_EQ(shell.evalUntil(atEnd, "true"), "true");
  const std::string scrollUp = "(() => { const c = document.querySelector('.content'); if (c.scrollTop === 0 && window.upOnce) return 'up'; "
                               "c.scrollTop = 0; window.upOnce = true; return 'again'; })()";
  // Up, and seen still up at the next look.
  ASSERT_EQ(shell.evalUntil(scrollUp, "up"), "up");
  shell.send("eval window.firstMsg = document.querySelector('#messages .msg'), 'marked'");
  ASSERT_EQ(shell.waitLine("eval"), "eval marked");
  shell.send("eval document.getElementById('chatInput').value = 'again', document.getElementById('sendBtn').click(), 'sent'");
  ASSERT_EQ(shell.waitLine("eval"), "eval sent");
  const std::string ownInView = "(() => { const m = Array.from(document.querySelectorAll('#messages .msg.user')).pop(); "
                                "if (!m || !m.textContent.includes('again')) return 'not drawn'; const r = m.getBoundingClientRect(); "
                                "return r.bottom > 0 && r.top < window.innerHeight ? 'in view' : 'out of view at ' + r.top; })()";
  EXPECT_EQ(shell.evalUntil(ownInView, "in view"), "in view") << keepFailureShot(shell, "own-message-out");
  ASSERT_TRUE(endpoint.waitForCalls(2, kLong));
  shell.send("eval window.upOnce = false, 'reset'");
  ASSERT_EQ(shell.waitLine("eval"), "eval reset");
  ASSERT_EQ(shell.evalUntil(scrollUp, "up"), "up");
  answerNow.set_value();
  ASSERT_EQ(shell.evalUntil("String(document.getElementById('messages').textContent.includes('短答') && "
                            "document.getElementById('chatStopBtn').offsetParent === null)", "true"),
            "true") << keepFailureShot(shell, "second-answer");
  EXPECT_EQ(shell.evalUntil("(() => { const c = document.querySelector('.content'); "
                            "return c.scrollTop === 0 && document.querySelector('#messages .msg') === window.firstMsg ? 'kept' : "
                            "'moved to ' + c.scrollTop; })()", "kept"),
            "kept") << keepFailureShot(shell, "reader-moved");

  const json listed = coreRequest("chat.list", json::object());
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  EXPECT_EQ(listed["result"].value("conversations", json::array()).size(), 1u) << listed.dump();
  // Another conversation, deleted from the list while the long one shows.
  const json other = coreRequest("chat.new", json::object());
  ASSERT_TRUE(other.contains("result")) << other.dump();
  const std::string otherId = other["result"].value("conversationId", "");
  shell.send("eval document.getElementById('chatHistoryBtn').click(), 'opened'");
  ASSERT_EQ(shell.waitLine("eval"), "eval opened");
  const std::string del = "#chatHistory [data-del=\"" + otherId + "\"]";
  ASSERT_EQ(shell.evalUntil("String(document.querySelector('" + del + "') !== null)", "true"), "true");
  shell.send("eval " + watchCoverage("#toast", "e.classList.contains('show') && e.textContent === '已删除'"));
  ASSERT_EQ(shell.waitLine("eval"), "eval watching");
  shell.send("eval document.querySelector('" + del + "').click(), 'deleted'");
  ASSERT_EQ(shell.waitLine("eval"), "eval deleted");
  EXPECT_EQ(shell.evalUntil("window.coverage", "self"), "self") << keepFailureShot(shell, "toast-covered");

  // An image attached through the file input shows in the tray, in view and uncovered.
  shell.send("eval " + watchCoverage("#attachTray .chip img", "true"));
  ASSERT_EQ(shell.waitLine("eval"), "eval watching");
  shell.send("eval (() => { const png = atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='); "
             "const bytes = Uint8Array.from(png, (c) => c.charCodeAt(0)); const t = new DataTransfer(); "
             "t.items.add(new File([bytes], 'dot.png', { type: 'image/png' })); const input = document.getElementById('fileInput'); "
             "input.files = t.files; input.dispatchEvent(new Event('change')); "
             "return document.querySelector('#attachTray .chip.pending') && document.getElementById('attachBtn').disabled ? "
             "'attaching' : 'no progress shown'; })()");
  // From the moment it is chosen the image shows as on its way, and ＋图片 waits for it.
  ASSERT_EQ(shell.waitLine("eval"), "eval attaching");
  EXPECT_EQ(shell.evalUntil("window.coverage", "self"), "self") << keepFailureShot(shell, "chip-covered");
  EXPECT_EQ(shell.evalUntil(placeOf("attachTray"), "in"), "in") << keepFailureShot(shell, "chip-out");
  EXPECT_EQ(shell.evalUntil("String(document.querySelector('#attachTray .chip.pending') === null && "
                            "!document.getElementById('attachBtn').disabled)", "true"), "true");

  // A screenshot on the clipboard, pasted into the text area: the web view gives the page no
  // image, so the shell reads it from the clipboard and the page attaches it.
  shell.send("clipboard-image 320x200");
  ASSERT_EQ(shell.waitLine("clipboard-image"), "clipboard-image ok");
  shell.send("eval " + watchCoverage("#attachTray .chip:nth-child(2) img", "true"));
  ASSERT_EQ(shell.waitLine("eval"), "eval watching");
  shell.send("eval document.getElementById('chatInput').focus(), 'focused'");
  ASSERT_EQ(shell.waitLine("eval"), "eval focused");
  shell.send("paste");
  ASSERT_EQ(shell.waitLine("pasted"), "pasted");
  EXPECT_EQ(shell.evalUntil("(() => { const i = document.querySelector('#attachTray .chip:nth-child(2) img'); "
                            "return i && i.complete ? i.alt + ' ' + i.naturalWidth + 'x' + i.naturalHeight : 'none'; })()",
                            "screenshot.png 320x200"),
            "screenshot.png 320x200") << keepFailureShot(shell, "paste") << "\n" << shell.transcript();
  EXPECT_EQ(shell.evalUntil("window.coverage", "self"), "self") << keepFailureShot(shell, "pasted-chip-covered");
  EXPECT_EQ(shell.evalUntil("'[' + document.getElementById('chatInput').value + ']'", "[]"), "[]");

  // The probe's clipboard command, then a paste into the text area, which keeps its caret.
  const auto pasteAfter = [&](const std::string& command) {
    const std::string verb = command.substr(0, command.find(' '));
    shell.send(command);
    ASSERT_EQ(shell.waitLine(verb), verb + " ok");
    shell.send("eval document.getElementById('chatInput').focus(), 'focused'");
    ASSERT_EQ(shell.waitLine("eval"), "eval focused");
    shell.send("paste");
    ASSERT_EQ(shell.waitLine("pasted"), "pasted");
  };
  // Text from a terminal, offered only as UTF8_STRING and STRING, pastes as text where the caret
  // is, and no image is asked for.
  shell.send("eval (() => { const i = document.getElementById('chatInput'); i.value = '看看 ！'; i.focus(); "
             "i.setSelectionRange(3, 3); return 'typed'; })()");
  ASSERT_EQ(shell.waitLine("eval"), "eval typed");
  pasteAfter("clipboard-x-text ls -l ~/项目 | wc -l");
  EXPECT_EQ(shell.evalUntil("'[' + document.getElementById('chatInput').value + ']'", "[看看 ls -l ~/项目 | wc -l！]"),
            "[看看 ls -l ~/项目 | wc -l！]") << keepFailureShot(shell, "x-text-paste") << "\n" << shell.transcript();
  EXPECT_EQ(shell.evalUntil("String(document.querySelectorAll('#attachTray .chip').length)", "2"), "2");

  // A clipboard with nothing on it says so, and the text stays as it was.
  pasteAfter("clipboard-empty");
  EXPECT_EQ(shell.evalUntil("document.getElementById('toast').textContent", "剪贴板里没有可粘贴的文字或图片"),
            "剪贴板里没有可粘贴的文字或图片") << shell.transcript();
  EXPECT_EQ(shell.evalUntil("'[' + document.getElementById('chatInput').value + ']'", "[看看 ls -l ~/项目 | wc -l！]"),
            "[看看 ls -l ~/项目 | wc -l！]");
  shell.send("close");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
}

// A snapshot of the window for a reader: kept in the test's folder, and also in $QM_SHELL_SHOTS
// when that names a folder.
void keepShot(ShellRun& shell, const TempDir& dir, const std::string& name) {
  const auto file = dir / (name + ".png");
  shell.send("snapshot " + file.string());
  EXPECT_EQ(shell.waitLine("snapshot"), "snapshot 1060x720 ok") << name;
  if (const char* keep = std::getenv("QM_SHELL_SHOTS"); keep && *keep) {
    std::error_code ec;
    std::filesystem::copy_file(file, std::filesystem::path(keep) / (name + ".png"),
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
}

// A store of 50 conversations as an earlier version left it: "hello" (64 messages, one failed
// step) first, a 300-message conversation of 4.8 MB last.
void seedFullStore(const std::filesystem::path& dataDir) {
  json conversations = json::array();
  const auto conversation = [](const std::string& id, const std::string& title, std::int64_t at, json transcript) {
    return json{{"id", id}, {"title", title}, {"updatedAtMs", at}, {"messages", json::array()}, {"transcript", std::move(transcript)}};
  };
  json hello = json::array();
  for (int i = 0; i < 64; i += 2) {
    hello.push_back(json{{"role", "user"}, {"content", i == 0 ? "hello" : "问题 " + std::to_string(i)}});
    json answer{{"role", "assistant"}, {"content", "回答 " + std::to_string(i)}};
    if (i == 62) {
      answer["content"] = "没有工作区，无法列出目录。";
      answer["steps"] = json::array({json{{"phase", "tool"}, {"detail", "list_directory"}, {"target", "."}},
                                     json{{"phase", "tool_done"}, {"detail", "list_directory"}, {"target", "."},
                                          {"success", false}, {"errorCode", "EXECUTION_FAILED"}}});
    }
    hello.push_back(answer);
  }
  const std::int64_t base = 1781000000000;
  conversations.push_back(conversation("c-hello", "hello", base, hello));
  for (int i = 1; i < 49; ++i) {
    conversations.push_back(conversation("c-" + std::to_string(i), "对话 " + std::to_string(i), base + i * 1000,
                                         json::array({json{{"role", "user"}, {"content", "问 " + std::to_string(i)}},
                                                      json{{"role", "assistant"}, {"content", "答 " + std::to_string(i)}}})));
  }
  json longOne = json::array();
  std::string para;
  for (int k = 0; k < 20; ++k) para += "这一段是长对话里的一行文字，用来撑起消息的长度。line " + std::to_string(k) + " of filler text.\n\n";
  for (int i = 0; i < 300; ++i) {
    std::string text = "## 第 " + std::to_string(i) + " 条\n\n";
    // Each just under the 16 KB a message draws whole.
    while (text.size() + para.size() < 16300) text += para;
    text += std::string(16300 - text.size(), 'x') + "\n\n";
    longOne.push_back(json{{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", text + "（第 " + std::to_string(i) + " 条完）"}});
  }
  conversations.push_back(conversation("c-long", "长对话", base + 60000, longOne));
  test::writeFile(dataDir / "chats.json", json{{"conversations", conversations}}.dump());
}

// A full store of 50: the window opens a 300-message conversation of 4.8 MB at its end at once
// (the time is printed); a stored failed step shows as failed and opens to its error; 新会话
// names the conversation it would remove and waits for the user; a removal by another client is
// listed where the user sees it later.
TEST_F(ShellGuiTest, AFullStoreOpensItsLongConversationAtTheEndAndAsksBeforeNewRemovesOne) {
  seedFullStore(dir / ".platform-vodevuva");
  ASSERT_TRUE(startCore());
  test::ModelEndpoint endpoint;
  ASSERT_FALSE(coreRequest("model.save", json{{"baseUrl", endpoint.baseUrl()}, {"model", "m"}}).is_null());
  ASSERT_FALSE(coreRequest("settings.save", json{{"connection", "STANDALONE"}}).is_null());
  const auto listed = [&] {
    const json r = coreRequest("chat.list", json::object());
    std::vector<std::string> ids;
    for (const auto& c : r.value("result", json::object()).value("conversations", json::array())) ids.push_back(c.value("id", ""));
    return ids;
  };
  // The store is read after the core answers; until then the list is not whole.
  for (auto until = std::chrono::steady_clock::now() + kLong; listed().size() < 50u && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);  // polling interval between requests
  ASSERT_EQ(listed().size(), 50u) << coreRequest("chat.list", json::object()).dump().substr(0, 400) << "\n"
                                  << coreRequest("logs.tail", json{{"count", 40}}).dump(1);
  ShellRun shell(dir, false);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  ASSERT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "单节点运行中"), "单节点运行中");
  shell.send("eval qmPage.selectTab('chat'), 'chat'");
  ASSERT_EQ(shell.waitLine("eval"), "eval chat");
  ASSERT_EQ(shell.evalUntil("String(qmPage.conversationId)", "c-long"), "c-long");

  // Opening it again, as from the list, timed from the request to the frame after it is drawn.
  const std::string lastInView =
      "(() => { const m = document.querySelectorAll('#messages .msg'); const e = m[m.length - 1]; if (!e) return 'none'; "
      "const r = e.getBoundingClientRect(); return m.length + ':' + String(r.bottom > 0 && r.bottom <= window.innerHeight && "
      "e.textContent.includes('（第 299 条完）')); })()";
  ASSERT_EQ(shell.evalUntil(lastInView, "300:true"), "300:true") << keepFailureShot(shell, "long-first-open");
  shell.send("eval window.drawnIn = '', window.drawT0 = performance.now(), qmPage.loadChat().then(() => requestAnimationFrame(() => "
             "setTimeout(() => { window.drawnIn = String(Math.round(performance.now() - window.drawT0)); }))), 'opening'");
  ASSERT_EQ(shell.waitLine("eval"), "eval opening");
  std::string drawn;
  for (auto until = std::chrono::steady_clock::now() + kLong; std::chrono::steady_clock::now() < until;) {
    shell.send("eval window.drawnIn");
    drawn = shell.waitLine("eval");
    if (drawn.size() > 5) break;
    std::this_thread::sleep_for(50ms);  // polling interval between page reads
  }
  ASSERT_GT(drawn.size(), 5u) << "the conversation was not drawn\n" << shell.transcript();
  std::cout << "[ timing ] 300 messages, 4.8 MB: drawn in " << drawn.substr(5) << " ms" << std::endl;
  // For comparison, the core's own answer to the same request, asked directly: until its line
  // is in, and until it is parsed.
  const auto requested = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point received = requested;
  const json whole = coreRequest("chat.history", json{{"conversationId", "c-long"}}, &received);
  const auto parsed = std::chrono::steady_clock::now();
  const auto ms = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - requested).count();
  };
  std::cout << "[ timing ] the core's answer alone (" << whole.dump().size() << " bytes): in " << ms(received)
            << " ms, parsed " << ms(parsed) << " ms" << std::endl;
  RecordProperty("long_conversation_drawn_ms", drawn.substr(5));
  EXPECT_EQ(shell.evalUntil(lastInView, "300:true"), "300:true") << keepFailureShot(shell, "long-not-at-end");
  keepShot(shell, dir, "long-conversation");

  // Back to the tab after another, nothing changed: the short list is asked, the conversation
  // is not fetched again. The requests the chat view makes are recorded until the list's answer
  // has been taken in.
  shell.send("eval (() => { const h = window.webkit.messageHandlers.qm; const post = h.postMessage.bind(h); window.sent = []; "
             "window.listId = null; window.settled = ''; h.postMessage = (t) => { const m = JSON.parse(t); "
             "if (String(m.method).startsWith('chat.')) window.sent.push(m.method); "
             "if (m.method === 'chat.list' && window.listId === null) window.listId = m.id; post(t); }; "
             "const receive = window.qmShell.receive; window.qmShell.receive = (text) => { receive(text); const m = JSON.parse(text); "
             "if (m.id !== undefined && m.id === window.listId) setTimeout(() => { window.settled = window.sent.join(','); }); }; "
             "qmPage.selectTab('workspaces'); qmPage.selectTab('chat'); return 'back'; })()");
  ASSERT_EQ(shell.waitLine("eval"), "eval back");
  EXPECT_EQ(shell.evalUntil("window.settled", "chat.list"), "chat.list");
  EXPECT_EQ(shell.evalUntil(lastInView, "300:true"), "300:true");

  // The oldest, with its failed step, from the conversation list.
  shell.send("eval document.getElementById('chatHistoryBtn').click(), 'opened'");
  ASSERT_EQ(shell.waitLine("eval"), "eval opened");
  ASSERT_EQ(shell.evalUntil("String(document.querySelector('#chatHistory .hrow[data-id=\"c-hello\"]') !== null)", "true"), "true");
  shell.send("eval document.querySelector('#chatHistory .hrow[data-id=\"c-hello\"] span').click(), 'hello'");
  ASSERT_EQ(shell.waitLine("eval"), "eval hello");
  const std::string failedStep = "(() => { const d = document.querySelector('#messages details.steps.failed'); if (!d) return 'none'; "
                                 "d.open = true; const f = d.querySelector('details.step-failed'); if (!f) return 'unmarked'; f.open = true; "
                                 "d.scrollIntoView({ block: 'center' }); return d.querySelector('summary').textContent + '|' + "
                                 "f.textContent; })()";
  EXPECT_EQ(shell.evalUntil(failedStep, "列出 .（1 项失败）|× 列出 .失败：执行出错（EXECUTION_FAILED）"),
            "列出 .（1 项失败）|× 列出 .失败：执行出错（EXECUTION_FAILED）") << keepFailureShot(shell, "failed-step");
  keepShot(shell, dir, "failed-step");

  // 新会话 in the full store names "hello", the oldest, and removes nothing until told.
  const std::string question = "(() => { const a = document.getElementById('newAsk'); return a.offsetParent !== null ? "
                               "document.getElementById('newAskText').textContent : 'hidden'; })()";
  const std::string asked = "本机最多保留 50 个会话。新建会话会删除最早创建的会话「hello」（64 条消息）及其图片，删除后无法恢复。";
  shell.send("eval document.getElementById('chatNewBtn').click(), 'new'");
  ASSERT_EQ(shell.waitLine("eval"), "eval new");
  ASSERT_EQ(shell.evalUntil(question, asked), asked) << keepFailureShot(shell, "removal-question");
  keepShot(shell, dir, "removal-question");
  shell.send("eval document.getElementById('newAskStop').click(), 'stopped'");
  ASSERT_EQ(shell.waitLine("eval"), "eval stopped");
  EXPECT_EQ(shell.evalUntil(question, "hidden"), "hidden");
  EXPECT_EQ(listed().size(), 50u);
  EXPECT_EQ(listed().back(), "c-hello");

  shell.send("eval document.getElementById('chatNewBtn').click(), 'again'");
  ASSERT_EQ(shell.waitLine("eval"), "eval again");
  ASSERT_EQ(shell.evalUntil(question, asked), asked);
  shell.send("eval document.getElementById('newAskGo').click(), 'go'");
  ASSERT_EQ(shell.waitLine("eval"), "eval go");
  const std::string fresh = "String(!['c-hello', 'c-long'].includes(qmPage.conversationId) && "
                            "document.getElementById('chatNewBtn').disabled === false)";
  ASSERT_EQ(shell.evalUntil(fresh, "true"), "true");
  {
    const auto ids = listed();
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "c-hello"), ids.end());
  }
  // What the user agreed to is not announced again.
  shell.send("eval document.getElementById('removedNote').offsetParent !== null ? 'shown' : 'hidden'");
  EXPECT_EQ(shell.waitLine("eval"), "eval hidden");

  // The new conversation gets a message, so it is no longer the empty one that would go first.
  endpoint.then(test::ModelStep::say("好的。"));
  shell.send("eval document.getElementById('chatInput').value = '开始', document.getElementById('sendBtn').click(), 'sent'");
  ASSERT_EQ(shell.waitLine("eval"), "eval sent");
  ASSERT_EQ(shell.evalUntil("String(document.getElementById('messages').textContent.includes('好的。') && "
                            "document.getElementById('chatStopBtn').offsetParent === null)", "true"), "true");
  // Another client's new conversation removes the next oldest: listed in the chat view and in
  // the conversation list, not only said in a toast.
  ASSERT_TRUE(coreRequest("chat.new", json::object()).contains("result"));
  const std::string notice = "(() => { const n = document.getElementById('removedNote'); return n.offsetParent !== null ? "
                             "document.getElementById('removedList').textContent : 'hidden'; })()";
  EXPECT_EQ(shell.evalUntil("(" + notice + ").replace(/^.* 自动删除了/, '自动删除了')", "自动删除了会话「对话 1」"),
            "自动删除了会话「对话 1」") << keepFailureShot(shell, "removal-notice");
  shell.send("eval document.getElementById('chatHistoryBtn').click(), 'list'");
  ASSERT_EQ(shell.waitLine("eval"), "eval list");
  EXPECT_EQ(shell.evalUntil("String(document.querySelector('#chatHistory .removed-past') !== null && "
                            "document.querySelector('#chatHistory .removed-past').textContent.includes('对话 1'))", "true"),
            "true");
  keepShot(shell, dir, "removal-notice");

  // 删除 in the list asks first about one that holds messages: 取消 keeps it, 删除 removes it.
  const std::string deleteQuestion = "(() => { const a = document.getElementById('delAsk'); return a.offsetParent !== null ? "
                                     "document.getElementById('delAskText').textContent : 'hidden'; })()";
  const std::string askedDelete = "删除会话「对话 5」（2 条消息）及其图片？删除后无法恢复。";
  const std::string clickDelete = "eval document.querySelector('#chatHistory [data-del=\"c-5\"]').click(), 'delete'";
  shell.send(clickDelete);
  ASSERT_EQ(shell.waitLine("eval"), "eval delete");
  ASSERT_EQ(shell.evalUntil(deleteQuestion, askedDelete), askedDelete) << keepFailureShot(shell, "delete-question");
  shell.send("eval document.getElementById('delAskStop').click(), 'kept'");
  ASSERT_EQ(shell.waitLine("eval"), "eval kept");
  EXPECT_EQ(shell.evalUntil(deleteQuestion, "hidden"), "hidden");
  {
    const auto ids = listed();
    EXPECT_NE(std::find(ids.begin(), ids.end(), "c-5"), ids.end()) << "nothing is removed until told";
  }
  shell.send(clickDelete);
  ASSERT_EQ(shell.waitLine("eval"), "eval delete");
  ASSERT_EQ(shell.evalUntil(deleteQuestion, askedDelete), askedDelete);
  shell.send("eval document.getElementById('delAskGo').click(), 'go'");
  ASSERT_EQ(shell.waitLine("eval"), "eval go");
  EXPECT_EQ(shell.evalUntil("String(document.querySelector('#chatHistory [data-del=\"c-5\"]') === null)", "true"), "true");
  {
    const auto ids = listed();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "c-5"), ids.end());
  }

  // Live, a call that failed (there is no workspace) is marked failed at once and opens to its error
  // and what the capability said.
  shell.send("eval document.getElementById('removedOk').click(), document.getElementById('chatHistoryBtn').click(), 'closed'");
  ASSERT_EQ(shell.waitLine("eval"), "eval closed");
  endpoint.then(test::ModelStep::callTool("c1", "list_directory", {{"path", "."}}));
  endpoint.then(test::ModelStep::stall());
  shell.send("eval document.getElementById('chatInput').value = '列出目录', document.getElementById('sendBtn').click(), 'sent'");
  ASSERT_EQ(shell.waitLine("eval"), "eval sent");
  const std::string liveStep = "(() => { const f = document.querySelector('#live details.step-failed'); if (!f) return "
                               "document.getElementById('live').textContent; f.open = true; const said = f.querySelector('.error-text'); "
                               "return f.querySelector('summary').textContent + f.querySelector('.error-line').textContent + '|' + "
                               "(said && said.textContent.trim() ? 'said' : 'silent'); })()";
  EXPECT_EQ(shell.evalUntil(liveStep, "× 列出 .失败：执行出错（EXECUTION_FAILED）|said"), "× 列出 .失败：执行出错（EXECUTION_FAILED）|said")
      << keepFailureShot(shell, "failed-step-live");
  keepShot(shell, dir, "failed-step-live");
  shell.send("eval document.getElementById('chatStopBtn').click(), 'stopping'");
  ASSERT_EQ(shell.waitLine("eval"), "eval stopping");
  EXPECT_EQ(shell.evalUntil("String(document.getElementById('chatStopBtn').offsetParent === null)", "true"), "true");
  shell.send("close");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
}

// A gateway that cannot be reached is explained in the badge and the overview with its address
// and what came back; before any gateway is set up its field holds only an example.
TEST_F(ShellGuiTest, AnUnreachableGatewayIsExplainedWithItsAddressAndTheFieldShowsOnlyAnExample) {
  ASSERT_TRUE(startCore());
  ASSERT_FALSE(coreRequest("settings.save", json{{"connection", "STANDALONE"}}).is_null());
  ShellRun shell(dir, false);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  ASSERT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "单节点运行中"), "单节点运行中");
  shell.send("eval qmPage.selectTab('connect'), document.querySelector('#connTabs [data-mode=MANUAL]').click(), 'manual'");
  ASSERT_EQ(shell.waitLine("eval"), "eval manual");
  const std::string field = "(() => { const f = document.getElementById('cnGatewayUrl'); return f.offsetParent !== null ? "
                            "'[' + f.value + '] ' + f.placeholder : 'hidden'; })()";
  EXPECT_EQ(shell.evalUntil(field, "[] https://gateway.example.com/gateway"), "[] https://gateway.example.com/gateway")
      << keepFailureShot(shell, "gateway-field");

  // Nothing listens on the discard port.
  const std::string url = "http://127.0.0.1:9";
  ASSERT_FALSE(coreRequest("settings.save", json{{"connection", "GATEWAY"}, {"gatewayUrl", url},
                                                 {"vodevuvaToken", "tok-unreachable-1"}}).is_null());
  const std::string said = "连接被拒绝，127.0.0.1:9 上没有服务在监听，无法连接网关 " + url;
  EXPECT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent + '|' + "
                            "document.getElementById('badgeSub').textContent", "已断开|" + said),
            "已断开|" + said) << keepFailureShot(shell, "gateway-down-badge");
  shell.send("eval qmPage.selectTab('overview'), 'overview'");
  ASSERT_EQ(shell.waitLine("eval"), "eval overview");
  EXPECT_EQ(shell.evalUntil("document.getElementById('ovState').textContent", "已断开：" + said), "已断开：" + said);
  // The overview's labels keep to one line beside a long value.
  EXPECT_EQ(shell.evalUntil("String(Array.from(document.querySelectorAll('#overview .kv span')).every((e) => "
                            "e.getClientRects().length === 1))", "true"), "true");
  keepShot(shell, dir, "gateway-down");
  shell.send("close");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
}

// A reply of one unbroken 3.9 MiB word (under the core's 4 MiB message limit): opening its
// conversation draws its beginning with its size said, and the window answers a click meanwhile
// and after; 复制全部 copies the whole of it.
TEST_F(ShellGuiTest, AOneWordMessageOfMegabytesOpensAtOnceAndTheWindowAnswersClicks) {
  std::string word;
  while (word.size() < (std::size_t{39} << 20) / 10) word += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODk";
  const std::int64_t base = 1781000000000;
  const auto conversation = [](const std::string& id, const std::string& title, std::int64_t at, json transcript) {
    return json{{"id", id}, {"title", title}, {"updatedAtMs", at}, {"messages", json::array()}, {"transcript", std::move(transcript)}};
  };
  json conversations = json::array();
  conversations.push_back(conversation("c-big", "一个词", base,
                                       json::array({json{{"role", "user"}, {"content", "给我一段 base64"}},
                                                    json{{"role", "assistant"}, {"content", word}}})));
  std::string code = "脚本如下：\n\n```python\n";
  for (int i = 0; code.size() < 60000; ++i) code += "print('第 " + std::to_string(i) + " 行')\n";
  code += "```\n\n完。";
  conversations.push_back(conversation("c-code", "代码", base + 500,
                                       json::array({json{{"role", "user"}, {"content", "写个脚本"}},
                                                    json{{"role", "assistant"}, {"content", code}}})));
  conversations.push_back(conversation("c-small", "短的", base + 1000,
                                       json::array({json{{"role", "user"}, {"content", "你好"}},
                                                    json{{"role", "assistant"}, {"content", "你好。"}}})));
  test::writeFile(dir / ".platform-vodevuva" / "chats.json", json{{"conversations", conversations}}.dump());
  ASSERT_TRUE(startCore());
  test::ModelEndpoint endpoint;
  ASSERT_FALSE(coreRequest("model.save", json{{"baseUrl", endpoint.baseUrl()}, {"model", "m"}}).is_null());
  ASSERT_FALSE(coreRequest("settings.save", json{{"connection", "STANDALONE"}}).is_null());
  ShellRun shell(dir, false);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  ASSERT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "单节点运行中"), "单节点运行中");
  shell.send("eval qmPage.selectTab('chat'), 'chat'");
  ASSERT_EQ(shell.waitLine("eval"), "eval chat");
  ASSERT_EQ(shell.evalUntil("String(qmPage.conversationId)", "c-small"), "c-small");
  shell.send("eval document.getElementById('chatHistoryBtn').click(), 'opened'");
  ASSERT_EQ(shell.waitLine("eval"), "eval opened");
  ASSERT_EQ(shell.evalUntil("String(document.querySelector('#chatHistory .hrow[data-id=\"c-big\"]') !== null)", "true"), "true");

  // Opened from the list; the next click is taken while it is drawn. The bound is generous: a
  // window held by the layout of the whole word took more than a minute.
  constexpr auto kAnswered = 30s;
  shell.send("eval document.querySelector('#chatHistory .hrow[data-id=\"c-big\"] span').click(), 'big'");
  ASSERT_EQ(shell.waitLine("eval", kAnswered), "eval big");
  shell.send("eval document.getElementById('chatHistoryBtn').click(), 'clicked'");
  EXPECT_EQ(shell.waitLine("eval", kAnswered), "eval clicked") << keepFailureShot(shell, "big-held");
  const std::string drawn = "(() => { const b = document.querySelector('#messages .msg.device .body.cut'); if (!b) return 'not drawn'; "
                            "const n = b.closest('.msg').querySelector('.cut-note'); const c = b.closest('.msg').querySelector('button.copy'); "
                            "return n.textContent + '|' + c.textContent; })()";
  const std::string said = "这条消息很长（共 3.9 MB），这里只显示开头的 16 KB。点「复制全部」可取得完整内容。|复制全部";
  EXPECT_EQ(shell.evalUntil(drawn, said, kLong), said) << keepFailureShot(shell, "big-not-drawn");
  shell.send("eval document.getElementById('chatHistoryBtn').click(), 'clicked again'");
  EXPECT_EQ(shell.waitLine("eval", kAnswered), "eval clicked again") << keepFailureShot(shell, "big-held-after");
  // Nothing runs wider than the window.
  EXPECT_EQ(shell.evalUntil("String(document.querySelector('.content').scrollWidth <= document.querySelector('.content').clientWidth)",
                            "true"), "true") << keepFailureShot(shell, "big-too-wide");

  // The whole text goes to the clipboard, not what is drawn.
  shell.send("eval window.copied = '', navigator.clipboard.writeText = (t) => { window.copied = String(t.length); return Promise.resolve(); }, "
             "document.querySelector('#messages .msg.device button.copy').click(), 'copying'");
  ASSERT_EQ(shell.waitLine("eval", kAnswered), "eval copying");
  EXPECT_EQ(shell.evalUntil("window.copied + '|' + document.querySelector('#messages .msg.device button.copy').textContent",
                            std::to_string(word.size()) + "|已复制"),
            std::to_string(word.size()) + "|已复制");
  keepShot(shell, dir, "one-word-message");

  // A cut inside a code block still draws as code, and the size said is the size drawn.
  shell.send("eval document.getElementById('chatHistoryBtn').click(), 'list'");
  ASSERT_EQ(shell.waitLine("eval", kAnswered), "eval list");
  ASSERT_EQ(shell.evalUntil("String(document.querySelector('#chatHistory .hrow[data-id=\"c-code\"]') !== null)", "true"), "true");
  shell.send("eval document.querySelector('#chatHistory .hrow[data-id=\"c-code\"] span').click(), 'code'");
  ASSERT_EQ(shell.waitLine("eval", kAnswered), "eval code");
  const std::string codeDrawn =
      "(() => { const b = document.querySelector('#messages .msg.device .body.cut'); if (!b || qmPage.conversationId !== 'c-code') return 'not drawn'; "
      "const c = b.querySelector('pre code'); const bytes = new TextEncoder().encode(c ? c.textContent : '').length; "
      "return (c && c.textContent.startsWith(\"print('第 0 行')\") ? 'code' : 'no code') + '|' + b.textContent.includes('```') + '|' + "
      "(bytes > 15000 && bytes < 16384) + '|' + b.closest('.msg').querySelector('.cut-note').textContent; })()";
  const std::string codeSaid = "code|false|true|这条消息很长（共 59 KB），这里只显示开头的 16 KB。点「复制全部」可取得完整内容。";
  EXPECT_EQ(shell.evalUntil(codeDrawn, codeSaid, kLong), codeSaid) << keepFailureShot(shell, "cut-code");
  shell.send("close");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();
}

// Two commands of one reply, the second exiting 1: each step names its command line, and the one
// that exited 1 is marked with its code, live and stored, without counting as a failed call.
TEST_F(ShellGuiTest, ACommandThatExitsNonZeroIsMarkedWithItsCodeAndEachStepNamesItsCommand) {
  std::filesystem::create_directories(dir / "ws");
  ASSERT_TRUE(startCore());
  test::ModelEndpoint endpoint;
  ASSERT_FALSE(coreRequest("model.save", json{{"baseUrl", endpoint.baseUrl()}, {"model", "m"}}).is_null());
  ASSERT_FALSE(coreRequest("settings.save", json{{"connection", "STANDALONE"}}).is_null());
  const json added = coreRequest("workspaces.add", json{{"path", (dir / "ws").string()}, {"permission", "FULL"}});
  ASSERT_TRUE(added.contains("result")) << added.dump();
  const std::string workspace = added["result"].value("id", "");
  endpoint.then(test::ModelStep::callTool("c1", "run_command", {{"workspace", workspace}, {"command", "echo one"}}));
  endpoint.then(test::ModelStep::callTool("c2", "run_command", {{"workspace", workspace}, {"command", "echo two; exit 1"}}));
  endpoint.then(test::ModelStep::callTool("c3", "run_command", {{"workspace", workspace}, {"command", "sleep 30"}, {"timeoutMs", 1000}}));
  endpoint.then(test::ModelStep::callTool("c4", "run_command", {{"workspace", workspace}, {"command", "kill -9 $$"}}));
  endpoint.then(test::ModelStep::say("两个命令都跑完了。"));
  ShellRun shell(dir, false);
  ASSERT_EQ(shell.waitLine("event core-connected"), "event core-connected") << shell.transcript();
  ASSERT_EQ(shell.evalUntil("document.getElementById('badgeText').textContent", "单节点运行中"), "单节点运行中");
  shell.send("eval qmPage.selectTab('chat'), document.getElementById('chatInput').value = '跑两个命令', "
             "document.getElementById('sendBtn').click(), 'sent'");
  ASSERT_EQ(shell.waitLine("eval"), "eval sent");
  ASSERT_EQ(shell.evalUntil("String(document.getElementById('messages').textContent.includes('两个命令都跑完了。') && "
                            "document.getElementById('chatStopBtn').offsetParent === null)", "true"),
            "true") << keepFailureShot(shell, "commands-no-answer");
  const std::string steps = "(() => { const d = Array.from(document.querySelectorAll('#messages details.steps')).pop(); if (!d) return 'none'; "
                            "d.open = true; return d.querySelector('summary').textContent + '|' + "
                            "Array.from(d.querySelectorAll('li')).map((l) => l.textContent).join('|'); })()";
  // A command ended by its time limit and one ended by a signal say so, as they run and as
  // stored: a window opened afresh shows the same.
  const std::string want = "执行 echo one、执行 echo two; exit 1 等 4 项（3 个命令退出码非 0）|✓ 执行 echo one|"
                           "! 执行 echo two; exit 1（退出码 1）|! 执行 sleep 30（超时）|! 执行 kill -9 $$（被信号 9 结束）";
  EXPECT_EQ(shell.evalUntil(steps, want), want) << keepFailureShot(shell, "exit-code");
  keepShot(shell, dir, "exit-code");
  shell.send("close");
  EXPECT_EQ(shell.waitExit(), 0) << shell.transcript();

  ShellRun again(dir, false);
  ASSERT_EQ(again.waitLine("event core-connected"), "event core-connected") << again.transcript();
  ASSERT_EQ(again.evalUntil("document.getElementById('badgeText').textContent", "单节点运行中"), "单节点运行中");
  again.send("eval qmPage.selectTab('chat'), 'chat'");
  ASSERT_EQ(again.waitLine("eval"), "eval chat");
  EXPECT_EQ(again.evalUntil(steps, want), want) << keepFailureShot(again, "exit-code-reopened");
  again.send("close");
  EXPECT_EQ(again.waitExit(), 0) << again.transcript();
}

}  // namespace
}  // namespace qm::ui

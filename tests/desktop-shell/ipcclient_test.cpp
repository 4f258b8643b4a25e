/*
 * Exercises the IPC client against a real Unix socket in a temporary folder, with a small
 * in-process listener playing the core. Bytes the test writes on the listener's side come back as
 * lines through the client's callback, which stores them under a lock until the test thread has
 * waited for enough of them. The listener must exist before the client connects, and the
 * connection must be accepted before either side's bytes are checked. The later tests cover
 * starting a core program, its error texts and cancelling the retries.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop-shell/ipcclient.h"
#include "platform/unix_socket.h"
#include "support/temp_dir.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// What the client hands its callback, for the test thread to wait on.
class Lines {
 public:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  // True once at least n lines have arrived, false when the limit passes first. Extra lines also
  // satisfy it, so tests that need an exact set compare all() afterwards.
  bool waitCount(std::size_t n, std::chrono::milliseconds limit = 120s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
  }
  // Returns a copy, so the caller can compare it without the lock while the callback may still add
  // lines.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A core stand-in: a listener on a private socket that accepts one client.
class FakeCore {
 public:
  // EXPECT is used because a fatal gtest assertion returns from its function and cannot stand in a
  // constructor.
  explicit FakeCore(const std::string& path) {
    std::string error;
    listening_ = listener_.listen(path, &error);
    EXPECT_TRUE(listening_) << error;
  }
  ~FakeCore() {
    pf::closeSocket(fd_);
    listener_.close();
  }
  // The accepted client's descriptor (waits for it).
  int accept() {
    // Nothing signals this event, so it cannot end the wait. Calling accept() after the client's
    // connect on the same thread works because the kernel queues the connection on the listening
    // socket.
    pf::WakeEvent wake;
    if (listener_.wait(wake) != pf::UnixListener::Wait::Connection) return -1;
    fd_ = listener_.accept();
    return fd_;
  }
  // The fatal assertion leaves only this helper; the calling test goes on.
  void send(const std::string& bytes) { ASSERT_TRUE(pf::sendAll(fd_, bytes.data(), bytes.size())); }
  // Reads one byte at a time so nothing after the line feed is consumed. Stops at the line feed,
  // which is not returned, or when no byte comes.
  std::string receiveLine() {
    std::string got;
    char c;
    while (pf::receiveSome(fd_, &c, 1) == 1 && c != '\n') got.push_back(c);
    return got;
  }
  void hangUp() {
    pf::closeSocket(fd_);
    // Keeps the destructor from closing the same descriptor number again, when it might already
    // belong to something else.
    fd_ = -1;
  }

 private:
  pf::UnixListener listener_;
  bool listening_ = false;
  int fd_ = -1;
};

class IpcClientTest : public ::testing::Test {
 protected:
  IpcClientTest() {
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
  }
  std::string socketPath() const { return (dir / "run" / "core.sock").string(); }
  // The defaults allow 40 tries 150 ms apart, about 6 s. Tests of the retries pass their own
  // numbers.
  IpcClientOptions options(int attempts = 40, int intervalMs = 150) const {
    IpcClientOptions o;
    o.socketPath = socketPath();
    o.launchAttempts = attempts;
    o.launchIntervalMs = intervalMs;
    return o;
  }

  TempDir dir;
  // A fixture member, so it outlives the client local to each test and the callback's target stays
  // valid while that client is destroyed.
  Lines lines;
};

TEST_F(IpcClientTest, LinesReachTheCallbackWholeAndInOrder) {
  FakeCore core(socketPath());
  IpcClient client([this](const std::string& l) { lines.add(l); }, options());
  ASSERT_TRUE(client.tryConnect());
  ASSERT_GE(core.accept(), 0);

  // 20008 bytes, sent below as 9000 and then 11008 plus the line feed, so the client has to join
  // the pieces itself.
  const std::string longLine = "{\"x\":\"" + std::string(20000, 'a') + "\"}";
  core.send("{\"a\":1}\n{\"b\":2}\n");           // two lines in one read
  core.send("{\"c\":");                          // one line over several reads
  // Only offers the reader a chance to take the half line on its own; the expected result is the
  // same if it does not.
  std::this_thread::yield();
  core.send("3}\n\n");                           // and an empty line, which is skipped
  core.send(longLine.substr(0, 9000));
  core.send(longLine.substr(9000) + "\n");
  core.send("tail without a line feed");
  ASSERT_TRUE(lines.waitCount(4));
  core.hangUp();
  // The fifth entry is the disconnected line: the unfinished tail is dropped, not delivered as a
  // line.
  ASSERT_TRUE(lines.waitCount(5));
  EXPECT_EQ(lines.all(), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}", longLine, kDisconnectedLine}));
  // No further wait here: the client must already count as disconnected by the time the
  // disconnected line is delivered.
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(client.send("{}"));
}

TEST_F(IpcClientTest, ClosingDuringAReadReturnsPromptlyWithOneDisconnectedLine) {
  FakeCore core(socketPath());
  IpcClient client([this](const std::string& l) { lines.add(l); }, options());
  ASSERT_TRUE(client.tryConnect());
  ASSERT_GE(core.accept(), 0);
  ASSERT_TRUE(client.send(R"({"id":"1","method":"status","v":1})"));
  EXPECT_EQ(core.receiveLine(), R"({"id":"1","method":"status","v":1})");

  const auto started = std::chrono::steady_clock::now();
  client.close();  // the reader is blocked in a read the core never ends
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // Read without waiting, so close() has to deliver the line before it returns. The second close()
  // below must not add another.
  EXPECT_EQ(lines.all(), std::vector<std::string>{kDisconnectedLine});
  EXPECT_FALSE(client.send("{}"));
  client.close();
  EXPECT_EQ(lines.all().size(), 1u);
}

TEST_F(IpcClientTest, ReconnectsToARestartedCore) {
  auto core = std::make_unique<FakeCore>(socketPath());
  IpcClient client([this](const std::string& l) { lines.add(l); }, options());
  ASSERT_TRUE(client.tryConnect());
  ASSERT_GE(core->accept(), 0);
  core.reset();
  ASSERT_TRUE(lines.waitCount(1));
  EXPECT_FALSE(client.tryConnect());

  core = std::make_unique<FakeCore>(socketPath());
  ASSERT_TRUE(client.tryConnect());
  ASSERT_GE(core->accept(), 0);
  core->send("{\"again\":true}\n");
  // Entry 0 is the disconnected line from the first core, so the new core's line is entry 1.
  ASSERT_TRUE(lines.waitCount(2));
  EXPECT_EQ(lines.all()[1], "{\"again\":true}");
}

TEST_F(IpcClientTest, SendBeforeAnyConnectionFails) {
  IpcClient client(nullptr, options());
  EXPECT_FALSE(client.send("{}"));
  EXPECT_FALSE(client.tryConnect());
}

TEST_F(IpcClientTest, ARunningCoreIsUsedWithoutStartingAnother) {
  FakeCore core(socketPath());
  IpcClient client(nullptr, options());
  std::string error;
  // The program path does not exist, so a launch would fail; success shows that the listening core
  // was used.
  EXPECT_TRUE(client.connectOrLaunchCore((dir / "no-such-core").string(), &error)) << error;
  EXPECT_TRUE(client.connected());
}

TEST_F(IpcClientTest, LaunchFailuresAreNamed) {
  IpcClient client(nullptr, options(3, 10));
  std::string error;
  // Each names the program and what to do; a start that failed says why.
  const std::string missing = (dir / "no-such-core").string();
  EXPECT_FALSE(client.connectOrLaunchCore(missing, &error));
  EXPECT_EQ(error, "无法启动 Vodevuva 核心进程 " + missing +
                       "：No such file or directory。请确认 qm-vodevuva 与 qm-executor-ui 在同一目录且可以执行。");
  // A program that starts but never listens: all retries, then the second text.
  error.clear();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.connectOrLaunchCore("/bin/true", &error));
  EXPECT_EQ(error, "Vodevuva 核心（/bin/true）已启动，但没有响应本地连接。它的输出在 ~/.platform-vodevuva/logs/"
                   "qm-vodevuva.log；也可以在终端运行 /bin/true --serve 查看原因。");
  // Three tries with 10 ms each give the lower bound of 30 ms; ending sooner would mean a pause
  // was skipped.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
}

TEST_F(IpcClientTest, CancelEndsTheRetriesEarly) {
  IpcClient client(nullptr, options(1000, 100));
  // The yield does not order the threads: the cancel may land before the connect begins or during
  // it, and the early end is expected either way.
  std::thread canceller([&] {
    std::this_thread::yield();
    client.cancelConnect();
  });
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.connectOrLaunchCore("/bin/true", &error));
  // Uncancelled, 1000 tries 100 ms apart would take about 100 s. This is an EXPECT so that the
  // join below is still reached; destroying a joinable thread ends the program.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  canceller.join();
}

}  // namespace
}  // namespace qm::ui

#include "core/ipc.h"

#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/framing.h"
#include "protocol/socket_path.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "ipc_peer.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Peer = qm::test::IpcPeer;


std::string request(const std::string& id, const std::string& method, const json& params = json::object()) {
  return qm::ipc::requestLine(id, method, params) + "\n";
}

// The handler standing in for the dispatcher: echoes, fails, throws, holds or pads on demand.
class IpcServerTest : public ::testing::Test {
 protected:
  ~IpcServerTest() override {
    release(1 << 30);  // a failed test may leave requests held
    server_.reset();
  }

  std::string path() const { return (tmp_ / "ipc.sock").string(); }

  void startServer(qm::IpcServerOptions options = {}) {
    server_ = std::make_unique<qm::IpcServer>(
        path(),
        qm::IpcNotifyingHandler([this](const std::string& method, const json& params, std::string* error,
                                       const qm::IpcNotify& notify) { return handle(method, params, error, &notify); }),
        options);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }
  // "hold" and "tell" run as jobs, the rest on the reader.
  static qm::IpcServerOptions withJobs(qm::IpcServerOptions options = {}) {
    options.runOf = [](const std::string& method) {
      return method == "hold" || method == "tell" ? qm::IpcRun::Job : qm::IpcRun::Reader;
    };
    return options;
  }

  // "hold" requests wait, each with its number in the order they began, until the test lets
  // that many go.
  bool waitHeld(int n) {
    std::unique_lock lock(holdMutex_);
    return holdChanged_.wait_for(lock, 30s, [&] { return held_ >= n; });
  }
  void release(int n) {
    std::lock_guard lock(holdMutex_);
    released_ = n;
    holdChanged_.notify_all();
  }
  int finishedHolds() {
    std::lock_guard lock(holdMutex_);
    return finished_;
  }
  // The server's stop has begun once it takes no more input from a client: the client's sends
  // then fail.
  static bool waitStopBegun(Peer& peer) {
    const auto deadline = Clock::now() + 30s;
    while (peer.send("\n")) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // A new client gets in once the server has reaped the clients that left.
  bool newClientAdmitted(const std::string& id) {
    const auto deadline = Clock::now() + 30s;
    for (;;) {
      Peer next(path());
      next.send(request(id, "echo"));
      const json m = next.message();
      if (m.is_object() && m.value("ok", false)) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // A forked client that enters the socket's directory, becomes what `become` makes it, then
  // sends one request; `code` is its exit status: 0 closed without a word (refused), 10 `become`
  // or chdir failed, 11 no connect, 12 got an answer. It connects by a name relative to the
  // directory: on some machines the root directory itself is closed to other users.
  void runChildClient(bool (*become)(), int* code) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, "ipc.sock", sizeof addr.sun_path - 1);
    const std::string dir = tmp_.path().string();
    const std::string line = request("x", "echo");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only async-signal-safe calls from here: the parent has threads.
      if (::chdir(dir.c_str()) != 0 || !become()) ::_exit(10);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
      [[maybe_unused]] ssize_t w = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ::_exit(n <= 0 ? 0 : 12);  // closed without a word: refused
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    *code = WEXITSTATUS(status);
  }

  json handle(const std::string& method, const json& params, std::string* error, const qm::IpcNotify* notify = nullptr) {
    calls_.fetch_add(1);
    if (method == "tell" && notify) {
      (*notify)("told", params);
      std::this_thread::sleep_for(std::chrono::milliseconds(params.value("ms", 0)));
      return json{{"told", true}};
    }
    if (method == "fail") {
      *error = "it failed";
      return json{{"dropped", true}};
    }
    if (method == "throw") throw std::runtime_error("handler broke");
    if (method == "hold") {
      std::unique_lock lock(holdMutex_);
      const int number = ++held_;
      holdChanged_.notify_all();
      const bool released = holdChanged_.wait_for(lock, 30s, [&] { return released_ >= number; });
      ++finished_;
      if (!released) *error = "the test never let this request go";
      return json{{"held", true}};
    }
    if (method == "pad") return json{{"n", params.value("n", 0)}, {"pad", std::string(params.value("bytes", 0), 'x')}};
    return json{{"method", method}, {"params", params}};
  }

  qm::test::TempDir tmp_;
  std::unique_ptr<qm::IpcServer> server_;
  std::atomic<int> calls_{0};
  std::mutex holdMutex_;
  std::condition_variable holdChanged_;
  int held_ = 0;
  int released_ = 0;
  int finished_ = 0;
};

TEST_F(IpcServerTest, EnvelopeAndErrorTable) {
  startServer();
  struct Case {
    const char* line;
    const char* response;  // exact line, keys in byte order
    bool handlerCalled;
  };
  const Case cases[] = {
      {R"({"v":1,"id":"a","method":"echo","params":{"k":"v"}})",
       R"({"id":"a","ok":true,"result":{"method":"echo","params":{"k":"v"}},"v":1})", true},
      {R"({"v":1,"id":"b","method":"echo"})", R"({"id":"b","ok":true,"result":{"method":"echo","params":{}},"v":1})", true},
      {R"({"v":1,"method":"echo","params":null})", R"({"id":"","ok":true,"result":{"method":"echo","params":null},"v":1})", true},
      {R"({"v":true,"id":"c"})", R"({"id":"c","ok":true,"result":{"method":"","params":{}},"v":1})", true},
      {R"({"v":1.5,"id":"d","method":"echo"})", R"({"id":"d","ok":true,"result":{"method":"echo","params":{}},"v":1})", true},
      {R"({"id":"e","method":"echo"})", R"({"error":"unsupported ipc protocol version 0, core speaks 1","id":"e","ok":false,"v":1})", false},
      {R"({"v":2,"id":"f","method":"echo"})", R"({"error":"unsupported ipc protocol version 2, core speaks 1","id":"f","ok":false,"v":1})", false},
      {R"({"v":"1","id":"g"})",
       R"({"error":"bad request: [json.exception.type_error.302] type must be number, but is string","id":"g","ok":false,"v":1})", false},
      {R"([1,2])", R"({"error":"bad request: [json.exception.type_error.306] cannot use value() with array","ok":false,"v":1})", false},
      {R"({"v":1,"id":7,"method":"echo"})",
       R"({"error":"bad request: [json.exception.type_error.302] type must be string, but is number","ok":false,"v":1})", false},
      {R"({"v":1,"id":"h","method":5})",
       R"({"error":"bad request: [json.exception.type_error.302] type must be string, but is number","id":"h","ok":false,"v":1})", false},
      {R"({"v":1,"id":"i","method":"fail"})", R"({"error":"it failed","id":"i","ok":false,"v":1})", true},
      {R"({"v":1,"id":"j","method":"throw"})", R"({"error":"bad request: handler broke","id":"j","ok":false,"v":1})", true},
  };
  Peer peer(path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const int before = calls_.load();
    ASSERT_TRUE(peer.send(std::string(c.line) + "\n"));
    EXPECT_EQ(peer.line().value_or("<none>"), c.response);
    EXPECT_EQ(calls_.load() - before, c.handlerCalled ? 1 : 0);
  }
  // Parser faults: no id, the parser's text (which names the byte, never the line).
  // A number beyond double's range is such a fault too, wherever it stands.
  for (const char* line : {R"({"v":1,"id":"k")", R"({"v":1,"id":"k"} {})", "not json",
                           R"({"v":1,"id":"k","method":"echo","params":{"a":1e400}})",
                           R"({"v":1,"id":"k","method":"echo","params":[-1e999]})"}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(peer.send(std::string(line) + "\n"));
    const json reply = peer.message();
    EXPECT_FALSE(reply.contains("id"));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"].get<std::string>().rfind("bad request: invalid JSON at byte", 0), 0u) << reply;
  }
}

TEST_F(IpcServerTest, FramingAcrossAndWithinWrites) {
  startServer();
  Peer peer(path());
  // Two requests in one write, answered in order.
  ASSERT_TRUE(peer.send(request("1", "echo") + request("2", "echo")));
  EXPECT_EQ(peer.message()["id"], "1");
  EXPECT_EQ(peer.message()["id"], "2");

  // One request over several writes: no answer until its line feed arrives.
  const std::string line = request("3", "echo", json{{"text", "split"}});
  ASSERT_TRUE(peer.send(line.substr(0, 5)));
  EXPECT_FALSE(peer.line(100ms).has_value());
  ASSERT_TRUE(peer.send(line.substr(5, 20)));
  EXPECT_FALSE(peer.line(100ms).has_value());
  ASSERT_TRUE(peer.send(line.substr(25)));
  EXPECT_EQ(peer.message()["result"]["params"]["text"], "split");

  // CRLF endings, blank lines and lines of white space: answers only for the requests.
  std::string crlf = request("4", "echo");
  crlf.insert(crlf.size() - 1, "\r");
  ASSERT_TRUE(peer.send("\n  \t \r\n\f\n" + crlf + "\r\n" + request("5", "echo")));
  EXPECT_EQ(peer.message()["id"], "4");
  EXPECT_EQ(peer.message()["id"], "5");
  EXPECT_FALSE(peer.line(100ms).has_value());
  EXPECT_EQ(calls_.load(), 5);
}

TEST_F(IpcServerTest, ResponsesKeepRequestOrderBesideEvents) {
  startServer();
  Peer peer(path());
  constexpr int kRequests = 60;
  constexpr int kEvents = 300;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) batch += request(std::to_string(i), "pad", json{{"n", i}, {"bytes", 20000}});
  ASSERT_TRUE(peer.send(batch));
  // Events reach a client from when the server has taken it in: the first answer shows it has.
  const json first = peer.message();
  ASSERT_EQ(first.value("id", ""), "0") << first;
  std::thread events([&] {
    for (int i = 0; i < kEvents; ++i) server_->broadcast("status", json{{"seq", i}});
  });
  // Let the output back up so the writer threads, not only the direct path, carry lines.
  std::this_thread::sleep_for(200ms);
  int nextId = 1;
  int nextSeq = 0;
  while (nextId < kRequests || nextSeq < kEvents) {
    const json m = peer.message();
    ASSERT_TRUE(m.is_object()) << "after " << nextId << " responses and " << nextSeq << " events";
    if (m.contains("event")) {
      EXPECT_EQ(m["data"]["seq"], nextSeq++);
    } else {
      EXPECT_EQ(m["id"], std::to_string(nextId));
      EXPECT_EQ(m["result"]["n"], nextId++);
    }
  }
  events.join();
}

TEST_F(IpcServerTest, PeerUnderAnotherUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop a child to another uid";
  startServer();
  // Open the way on purpose, so only the peer check stands between the child and the core.
  ::chmod(tmp_.path().c_str(), 0711);
  ::chmod(path().c_str(), 0666);

  int code = -1;
  ASSERT_NO_FATAL_FAILURE(runChildClient(
      [] { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; }, &code));
  EXPECT_EQ(code, 0) << "10: no setuid, 11: no connect, 12: got an answer";
  EXPECT_EQ(calls_.load(), 0);

  ::chmod(tmp_.path().c_str(), 0700);  // our own client insists on a private directory
  Peer ours(path());
  ASSERT_TRUE(ours.send(request("y", "echo")));
  EXPECT_EQ(ours.message()["id"], "y");
}

// Only a peer inside a confined command's world (another PID namespace) is turned away, and
// told why before the close; a client of the user's own under NoNewPrivs (a systemd unit, a
// Flatpak) is served.
TEST_F(IpcServerTest, OnlyAPeerInAConfinedWorldIsRefused) {
  startServer();
  int code = -1;
  ASSERT_NO_FATAL_FAILURE(runChildClient([] { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0; }, &code));
  EXPECT_EQ(code, 12) << "10: no chdir or prctl, 11: no connect, 0: refused";
  EXPECT_EQ(calls_.load(), 1);

  const std::string ipc = qm::test::shellQuoted(QM_IPC_PROGRAM) + " --socket " + path() + " echo";
  const qm::test::ShellResult served = qm::test::runShell("setpriv --no-new-privs " + ipc + " 2>&1");
  EXPECT_EQ(served.code, 0) << served.out;
  EXPECT_EQ(calls_.load(), 2);

  // The same client in a PID namespace of its own, as everything in a command's world runs
  // (there the world's walls would stop it before it reached the socket at all).
  const qm::test::ShellResult refused =
      qm::test::runShell("bwrap --unshare-pid --dev-bind / / --proc /proc -- " + ipc + " 2>&1");
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_NE(refused.out.find("another PID namespace"), std::string::npos) << refused.out;
  EXPECT_EQ(calls_.load(), 2);

  Peer ours(path());
  ASSERT_TRUE(ours.send(request("y", "echo")));
  EXPECT_EQ(ours.message()["id"], "y");
}

TEST_F(IpcServerTest, StalledClientsHoldUpNeitherOthersNorBroadcast) {
  qm::IpcServerOptions options;
  options.maxQueuedBytes = 256 * 1024;
  options.stalledClientMs = 300;
  startServer(options);
  Peer stalled(path());  // takes events, never reads
  Peer hoarder(path());  // asks for big answers, never reads
  Peer live(path());
  for (Peer* p : {&stalled, &hoarder, &live}) {
    ASSERT_TRUE(p->send(request("hello", "echo")));
    ASSERT_EQ(p->message()["id"], "hello");
  }
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += request(std::to_string(i), "pad", json{{"bytes", 65536}});
  std::thread flood([&] { hoarder.send(batch); });

  // The live client answers while the hoarder's reader waits for room.
  ASSERT_TRUE(live.send(request("ping", "echo")));
  EXPECT_EQ(live.message()["id"], "ping");

  constexpr int kEvents = 800;
  const std::string pad(4096, 'e');
  std::atomic<int> received{0};
  std::thread reader([&] {
    for (int i = 0; i < kEvents; ++i) {
      const json m = live.message(qm::test::kHangLimit);
      if (!m.is_object() || m["data"]["seq"] != i) return;
      received.store(i + 1);
    }
  });
  // Paced by the live client only, so it never falls behind; the stalled one does.
  for (int i = 0; i < kEvents; ++i) {
    const auto deadline = Clock::now() + 30s;
    while (i - received.load() > 16 && Clock::now() < deadline) std::this_thread::sleep_for(100us);
    if (i - received.load() > 16) {
      ADD_FAILURE() << "the live client stopped taking events after " << received.load();
      break;
    }
    server_->broadcast("chat", json{{"seq", i}, {"pad", pad}});
  }
  reader.join();
  EXPECT_EQ(received.load(), kEvents);

  std::size_t lines = 0;
  EXPECT_TRUE(stalled.waitHangUp()) << "the stalled client was not dropped";
  EXPECT_TRUE(stalled.waitClosed(&lines));
  EXPECT_LT(lines, static_cast<std::size_t>(kEvents));
  EXPECT_TRUE(hoarder.waitHangUp()) << "the client that reads none of its answers was not dropped";
  ::shutdown(hoarder.fd(), SHUT_RDWR);
  flood.join();

  ASSERT_TRUE(live.send(request("after", "echo")));
  EXPECT_EQ(live.message()["id"], "after");
}

// Events far larger than a queue's room reach a client that keeps reading, slowly or not; one
// that reads nothing is dropped once it has taken nothing for the stall limit, with no further
// event needed to notice.
TEST_F(IpcServerTest, ReadingClientsSurviveLargeEventsAndStoppedOnesAreDropped) {
  qm::IpcServerOptions options;
  options.stalledClientMs = 3000;
  startServer(options);
  Peer follower(path());
  Peer stopped(path());
  for (Peer* p : {&follower, &stopped}) {
    ASSERT_TRUE(p->send(request("in", "echo")));
    ASSERT_EQ(p->message()["id"], "in");
  }
  constexpr int kEvents = 5;
  const std::string arguments(std::size_t{5} << 20, 'a');
  std::atomic<int> received{0};
  std::thread reader([&] {
    for (int i = 0; i < kEvents; ++i) {
      // Read as it comes, not parsed: a follower that reads is what counts.
      const auto line = follower.line(qm::test::kHangLimit);
      if (!line || line->find("\"seq\":" + std::to_string(i) + "}") == std::string::npos) return;
      received.store(i + 1);
    }
  });
  for (int i = 0; i < kEvents; ++i) server_->broadcast("chat", json{{"seq", i}, {"arguments", arguments}});
  reader.join();
  EXPECT_EQ(received.load(), kEvents) << "the reading client was dropped";
  EXPECT_TRUE(stopped.waitHangUp()) << "the client that stopped reading was not dropped";
  ASSERT_TRUE(follower.send(request("after", "echo")));
  EXPECT_EQ(follower.message()["id"], "after");
}

TEST_F(IpcServerTest, OversizeLineClosesThatClientWithAnError) {
  qm::IpcServerOptions options;
  options.maxLineBytes = 65536;
  startServer(options);
  Peer other(path());
  Peer big(path());
  ASSERT_TRUE(big.send(std::string(100000, 'a')));
  EXPECT_EQ(big.line().value_or(""), R"({"error":"bad request: line longer than 65536 bytes","ok":false,"v":1})");
  EXPECT_TRUE(big.waitClosed());
  ASSERT_TRUE(other.send(request("1", "echo")));
  EXPECT_EQ(other.message()["id"], "1");
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(IpcServerTest, StopWithClientsConnectedIsPromptAndFinal) {
  qm::IpcServerOptions options;
  options.maxQueuedBytes = 64 * 1024;
  // Long enough that a second grace could not pass for a slow call on a busy machine.
  options.stopGraceMs = 10000;
  startServer(options);
  Peer idle(path());
  Peer partial(path());
  Peer stalled(path());
  ASSERT_TRUE(idle.send(request("1", "echo")));
  ASSERT_EQ(idle.message()["id"], "1");
  ASSERT_TRUE(partial.send(R"({"v":1,"id":"half")"));
  std::string batch;
  for (int i = 0; i < 40; ++i) batch += request(std::to_string(i), "pad", json{{"bytes", 65536}});
  ASSERT_TRUE(stalled.send(batch));
  std::this_thread::sleep_for(100ms);  // the stalled client's reader is now waiting for room

  const auto started = Clock::now();
  server_->stop();
  // One grace at most: a second one, or the stalled client, would reach this.
  EXPECT_LT(Clock::now() - started, 2 * std::chrono::milliseconds(options.stopGraceMs));
  for (Peer* p : {&idle, &partial, &stalled}) EXPECT_TRUE(p->waitClosed());
  EXPECT_FALSE(std::filesystem::exists(path()));

  const auto again = Clock::now();
  server_->stop();
  EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(options.stopGraceMs / 2));  // no second grace
  server_->broadcast("status", json::object());  // nobody left; must not fail
}

TEST_F(IpcServerTest, DestructionWaitsForARunningHandlerAndDeliversItsAnswer) {
  qm::IpcServerOptions options;
  options.stopGraceMs = 60000;  // the handler is let go only after the stop has begun
  startServer(options);
  Peer peer(path());
  ASSERT_TRUE(peer.send(request("1", "hold")));
  ASSERT_TRUE(waitHeld(1)) << "the handler never began";
  std::thread stopping([&] { server_.reset(); });
  EXPECT_TRUE(waitStopBegun(peer)) << "the server still takes input";
  release(1);
  stopping.join();
  EXPECT_EQ(finishedHolds(), 1);
  // The answer under way when the server stopped still reached its client, then nothing more.
  const json answer = peer.message();
  EXPECT_EQ(answer["id"], "1");
  EXPECT_EQ(answer["result"]["held"], true);
  EXPECT_TRUE(peer.waitClosed());
}

TEST_F(IpcServerTest, SecondServerOnTheSamePathIsRefused) {
  startServer();
  qm::IpcServer second(path(), [](const std::string&, const json&, std::string*) { return json(); });
  std::string error;
  EXPECT_FALSE(second.start(&error));
  EXPECT_EQ(error, "a core is already listening on " + path());
  server_->stop();
  EXPECT_TRUE(second.start(&error)) << error;
}

// Slots held by clients with a request under way are never taken: past them a client is refused.
TEST_F(IpcServerTest, ClientCountIsBoundedAndFreedOnDisconnect) {
  qm::IpcServerOptions options;
  options.maxClients = 2;
  startServer(options);
  auto first = std::make_unique<Peer>(path());
  Peer second(path());
  for (Peer* p : {first.get(), &second}) ASSERT_TRUE(p->send(request("in", "hold")));
  ASSERT_TRUE(waitHeld(2));
  {
    Peer third(path());
    EXPECT_EQ(third.line().value_or(""), R"({"error":"too many ipc clients","ok":false,"v":1})");
    EXPECT_TRUE(third.waitClosed());
  }
  release(2);
  for (Peer* p : {first.get(), &second}) ASSERT_EQ(p->message()["id"], "in");
  first.reset();
  // The departed client is reaped shortly after; then a new one gets in.
  EXPECT_TRUE(newClientAdmitted("again"));
}

// Clients that only hold a slot (a line answered and never read, a bare line feed, nothing at
// all) give it up to a fresh client, however many they are; one with a request under way keeps
// its slot and gets its answer.
TEST_F(IpcServerTest, IdleSlotHoldersGiveWaySoAFreshClientAlwaysGetsIn) {
  struct Row {
    const char* name;
    std::string sent;
  };
  for (const Row& row : {Row{"an answered line", request("s", "echo")}, Row{"a bare line feed", "\n"},
                         Row{"nothing", ""}}) {
    SCOPED_TRACE(row.name);
    qm::IpcServerOptions options;
    options.maxClients = 32;
    startServer(options);
    Peer busy(path());
    ASSERT_TRUE(busy.send(request("busy", "hold")));
    ASSERT_TRUE(waitHeld(1));
    std::vector<std::unique_ptr<Peer>> holders;
    for (int i = 0; i < 64; ++i) {
      holders.push_back(std::make_unique<Peer>(path()));
      if (!row.sent.empty()) {
        ASSERT_TRUE(holders.back()->send(row.sent));
      }
    }
    for (int i = 0; i < 3; ++i) {
      Peer fresh(path());
      ASSERT_TRUE(fresh.send(request("fresh", "echo")));
      const json m = fresh.message();
      EXPECT_EQ(m.value("id", ""), "fresh") << m;
    }
    release(1);
    EXPECT_EQ(busy.message()["id"], "busy");
    holders.clear();
    server_.reset();
    std::lock_guard lock(holdMutex_);
    held_ = released_ = finished_ = 0;
  }
}

// Unfinished lines count against one bound for all clients: past it the client adding to it is
// dropped with a clear error, a client with whole lines is still answered, and what the dropped
// ones held goes back.
TEST_F(IpcServerTest, UnfinishedLinesOfAllClientsHaveOneBound) {
  qm::IpcServerOptions options;
  options.maxClients = 64;
  options.maxUnfinishedBytes = std::size_t{8} << 20;
  startServer(options);
  constexpr int kClients = 10;
  const std::string chunk(std::size_t{2} << 20, 'x');
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kClients; ++i) {
    peers.push_back(std::make_unique<Peer>(path()));
    peers.back()->send("\n" + chunk);  // fails part-way for a client dropped meanwhile
  }
  // 2 MiB each against 8 MiB for all: at most four lines fit, the others are told and dropped.
  std::vector<bool> told(kClients, false);
  int dropped = 0;
  const auto deadline = Clock::now() + 120s;
  while (dropped < kClients - 4 && Clock::now() < deadline) {
    for (int i = 0; i < kClients; ++i) {
      if (told[i]) continue;
      if (const auto line = peers[i]->lineNow()) {
        EXPECT_EQ(*line, R"({"error":"bad request: too much unfinished input from local clients","ok":false,"v":1})");
        told[i] = true;
        ++dropped;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(dropped, kClients - 4);
  EXPECT_TRUE(newClientAdmitted("whole"));
}

// The resident set of this process, in bytes.
std::size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

TEST_F(IpcServerTest, JobsAnswerByIdWhileLaterRequestsAreAnswered) {
  startServer(withJobs());
  Peer peer(path());
  Peer other(path());
  ASSERT_TRUE(other.send(request("in", "echo")));
  ASSERT_EQ(other.message()["id"], "in");

  // A job held under way, then requests on the reader: those are answered meanwhile, in order.
  ASSERT_TRUE(peer.send(request("slow", "hold") + request("a", "echo") + request("b", "echo")));
  EXPECT_EQ(peer.message()["id"], "a");
  EXPECT_EQ(peer.message()["id"], "b");
  release(1);
  const json slow = peer.message();
  EXPECT_EQ(slow["id"], "slow");
  EXPECT_EQ(slow["result"]["held"], true);

  // What a job tells goes to its own client only, before its answer.
  ASSERT_TRUE(peer.send(request("t", "tell", json{{"n", 1}})));
  const json told = peer.message();
  EXPECT_EQ(told["event"], "told");
  EXPECT_EQ(told["data"]["n"], 1);
  EXPECT_EQ(peer.message()["id"], "t");
  ASSERT_TRUE(other.send(request("still", "echo")));
  EXPECT_EQ(other.message()["id"], "still");  // no "told" line came before it

  // A client may have only so many jobs under way; the rest wait their turn, none is refused.
  // Held, the first eight are under way and the last two begin only as those end.
  std::string burst;
  for (int i = 0; i < 10; ++i) burst += request("j" + std::to_string(i), "hold");
  ASSERT_TRUE(peer.send(burst));
  ASSERT_TRUE(waitHeld(1 + 8)) << "not every job began";
  release(1 + 8);
  ASSERT_TRUE(waitHeld(1 + 10)) << "the waiting requests never began";
  release(1 + 10);
  std::set<std::string> answered;
  for (int i = 0; i < 10; ++i) {
    const json m = peer.message();
    EXPECT_EQ(m.value("ok", false), true) << m;
    answered.insert(m.value("id", ""));
  }
  EXPECT_EQ(answered, (std::set<std::string>{"j0", "j1", "j2", "j3", "j4", "j5", "j6", "j7", "j8", "j9"}));
}

// Long jobs (waits on a person) run on threads of their own: however many wait, a job of
// another kind is still answered; and every waiting one is answered when let go.
TEST_F(IpcServerTest, LongJobsDoNotHoldTheThreadsOfOtherJobs) {
  qm::IpcServerOptions options;
  options.maxJobThreads = 2;
  options.maxLongJobThreads = 2;
  options.runOf = [](const std::string& method) {
    return method == "hold" ? qm::IpcRun::LongJob : method == "tell" ? qm::IpcRun::Job : qm::IpcRun::Reader;
  };
  startServer(options);
  Peer a(path());
  Peer b(path());
  for (Peer* p : {&a, &b})
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(p->send(request("w" + std::to_string(i), "hold")));
  ASSERT_TRUE(waitHeld(2));
  Peer third(path());
  ASSERT_TRUE(third.send(request("other", "tell")));
  json m = third.message();
  while (m.is_object() && m.contains("event")) m = third.message();
  EXPECT_EQ(m.value("id", ""), "other") << m;
  release(16);
  for (Peer* p : {&a, &b})
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p->message().value("ok", false), true);
}

TEST_F(IpcServerTest, StopEndsWithJobsUnderWayAndTheirClientsGone) {
  qm::IpcServerOptions options = withJobs();
  options.stopGraceMs = 60000;  // the jobs are let go only after the stop has begun
  startServer(options);
  {
    Peer peer(path());
    ASSERT_TRUE(peer.send(request("gone", "hold")));
    ASSERT_TRUE(waitHeld(1)) << "the first job never began";
  }  // the client leaves before its job answers
  Peer waiting(path());
  ASSERT_TRUE(waiting.send(request("w", "hold")));
  ASSERT_TRUE(waitHeld(2)) << "the second job never began";
  std::thread stopping([&] { server_.reset(); });
  EXPECT_TRUE(waitStopBegun(waiting)) << "the server still takes input";
  release(2);
  stopping.join();
  EXPECT_EQ(finishedHolds(), 2);
  EXPECT_EQ(waiting.message()["id"], "w");
  EXPECT_TRUE(waiting.waitClosed());
}

TEST_F(IpcServerTest, OneLargeEventIsSharedByTheQueuesOfClientsThatDoNotRead) {
  qm::IpcServerOptions options;
  options.maxQueuedBytes = std::size_t{32} << 20;  // the event fits every queue
  startServer(options);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 25; ++i) {
    peers.push_back(std::make_unique<Peer>(path()));
    ASSERT_TRUE(peers.back()->send(request("in", "echo")));
    ASSERT_EQ(peers.back()->message()["id"], "in");
  }
  constexpr std::size_t kEvent = std::size_t{12} << 20;
  const std::size_t before = residentBytes();
  {
    json data{{"content", std::string(kEvent, 'x')}};
    server_->broadcast("chat", data);
  }
  // Every client now holds the line in its queue or its writer, none has read it.
  const std::size_t after = residentBytes();
  ASSERT_GT(before, 0u);
  EXPECT_LT(after > before ? after - before : 0, 8 * kEvent) << "grew by " << (after - before) / 1048576 << " MiB";
  // A client that reads still gets the whole line.
  const auto line = peers.front()->line(qm::test::kHangLimit);
  ASSERT_TRUE(line.has_value());
  EXPECT_GT(line->size(), kEvent);
}

TEST_F(IpcServerTest, ClientsHoldingHalfALineAreDroppedAfterTheLimit) {
  qm::IpcServerOptions options;
  options.maxClients = 32;
  options.unfinishedLineMs = 2000;
  startServer(options);
  Peer idle(path());  // connected with nothing unfinished: stays
  ASSERT_TRUE(idle.send(request("in", "echo")));
  ASSERT_EQ(idle.message()["id"], "in");
  // Every slot taken, by clients admitted before any of them holds half a line, so none can
  // have run out of time yet.
  std::vector<std::unique_ptr<Peer>> halves;
  for (int i = 0; i < 31; ++i) {
    halves.push_back(std::make_unique<Peer>(path()));
    ASSERT_TRUE(halves.back()->send(request("in", "echo")));
    ASSERT_EQ(halves.back()->message()["id"], "in");
  }
  for (auto& half : halves) ASSERT_TRUE(half->send(R"({"v":1,"id":"half","method":"ec)"));
  for (auto& half : halves) {
    EXPECT_EQ(half->line().value_or(""), R"({"error":"bad request: line unfinished after 2000 ms","ok":false,"v":1})");
    EXPECT_TRUE(half->waitClosed());
  }
  EXPECT_TRUE(newClientAdmitted("new"));
  ASSERT_TRUE(idle.send(request("still", "echo")));
  EXPECT_EQ(idle.message()["id"], "still");
  // A line sent in pieces within the limit is answered, however many pieces it takes.
  Peer slow(path());
  const std::string line = request("pieces", "echo");
  for (std::size_t i = 0; i < line.size(); i += 8) {
    ASSERT_TRUE(slow.send(line.substr(i, 8)));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(slow.message()["id"], "pieces");
}

TEST(IpcLimits, TheLineFitsTheLargestImageInBase64) {
  EXPECT_EQ(qm::ipc::kMaxImageBytes, std::size_t{20971520});
  const std::string envelope = qm::ipc::requestLine("1", "chat.attach", json{{"filename", std::string(255, 'f')}, {"dataBase64", ""}});
  EXPECT_GE(qm::ipc::kMaxLineBytes, qm::ipc::kMaxImageBase64Bytes + envelope.size());
}

// The command-line client, run as a person would.
qm::test::ShellResult run(const std::string& args) {
  return qm::test::runShell(qm::test::shellQuoted(QM_IPC_PROGRAM) + " " + args + " 2>/dev/null");
}

TEST_F(IpcServerTest, CommandLineClient) {
  qm::test::ScopedEnv env("XDG_RUNTIME_DIR", tmp_.path().c_str());
  ASSERT_EQ(qm::defaultIpcPipeName(), (tmp_ / "quenmark-executor.sock").string());
  server_ = std::make_unique<qm::IpcServer>(qm::defaultIpcPipeName(), [this](const std::string& m, const json& p, std::string* e) {
    return handle(m, p, e);
  });
  std::string error;
  ASSERT_TRUE(server_->start(&error)) << error;

  auto r = run("status");
  EXPECT_EQ(r.code, 0);
  const json reply = json::parse(r.out);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["result"]["method"], "status");

  r = run("--socket " + (tmp_ / "quenmark-executor.sock").string() + " echo '{\"a\":[1]}'");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(json::parse(r.out)["result"]["params"], json::parse(R"({"a":[1]})"));

  r = run("fail");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(json::parse(r.out)["error"], "it failed");

  EXPECT_EQ(run("echo '{not json'").code, 2);
  EXPECT_EQ(run("").code, 2);
  EXPECT_EQ(run("--socket " + (tmp_ / "absent.sock").string() + " status").code, 2);

  // Events until the core goes away.
  FILE* events = ::popen((qm::test::shellQuoted(QM_IPC_PROGRAM) + " --events").c_str(), "r");
  ASSERT_NE(events, nullptr);
  std::atomic<bool> seen{false};
  // Ticks until the client has one, however long it takes to start; a client that never
  // shows one is ended by stopping the server, so the read below cannot wait for ever.
  std::thread ticker([&] {
    const auto deadline = Clock::now() + 60s;
    for (int i = 0; !seen.load(); ++i) {
      if (Clock::now() > deadline) {
        server_->stop();
        return;
      }
      server_->broadcast("status", json{{"tick", i}});
      std::this_thread::sleep_for(25ms);
    }
  });
  char buf[4096];
  const bool got = std::fgets(buf, sizeof buf, events) != nullptr;
  seen.store(true);
  ticker.join();
  ASSERT_TRUE(got);
  const json event = json::parse(buf);
  EXPECT_EQ(event["event"], "status");
  EXPECT_TRUE(event["data"].contains("tick"));
  server_->stop();
  while (std::fgets(buf, sizeof buf, events)) {
  }
  const int status = ::pclose(events);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

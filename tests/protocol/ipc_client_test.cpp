// qm-ipc against a socket served by the test, standing in for a core that answers badly.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Accepts one connection, reads the request line and writes `reply` with every "{ID}" replaced
// by the request's id, then keeps the connection open until the client goes.
class OneReplySocket {
 public:
  OneReplySocket(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneReplySocket() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void serve() {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char c;
    std::string request;
    while (::read(conn, &c, 1) == 1 && c != '\n') request += c;
    const std::string id = nlohmann::json::parse(request, nullptr, false).value("id", std::string());
    for (std::size_t at; (at = reply_.find("{ID}")) != std::string::npos;) reply_.replace(at, 4, id);
    std::size_t sent = 0;
    while (sent < reply_.size()) {
      const ssize_t n = ::send(conn, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Held open: a client that does not give up waits here for ever.
    while (::read(conn, &c, 1) > 0) {
    }
    ::close(conn);
  }

  int fd_ = -1;
  std::string reply_;
  std::thread thread_;
};

TEST(IpcClient, AReplyTooLargeToReadEndsTheClientWithAnError) {
  struct Case {
    const char* name;
    std::string reply;
    int code;
  };
  std::string many = "[0";  // past the parser's element limit, in 2 MB
  for (int i = 0; i < 1000001; ++i) many += ",0";
  many += "]";
  const std::string deep = std::string(600, '[') + std::string(600, ']');  // past its nesting limit
  const std::string answer = R"({"id":"{ID}","ok":true})" "\n";
  const Case cases[] = {
      {"our reply, too many elements", R"({"id":"{ID}","ok":true,"result":)" + many + "}\n", 2},
      {"our reply, nested too deep", R"({"id":"{ID}","ok":true,"result":)" + deep + "}\n", 2},
      {"a line that names nothing", R"({"ok":true,"result":)" + deep + "}\n", 2},
      {"an unreadable event, then our answer", R"({"data":)" + deep + R"(,"event":"x"})" "\n" + answer, 0},
      {"another request's unreadable reply, then ours", R"({"id":"someone-else","result":)" + deep + "}\n" + answer, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm::test::TempDir dir;
    const std::string path = (dir / "core.sock").string();
    OneReplySocket server(path, c.reply);
    const auto start = Clock::now();
    // `timeout` turns a client that would wait for ever into a failure.
    const auto r = qm::test::runShell("timeout 120 " + qm::test::shellQuoted(QM_IPC_PROGRAM) + " --socket " + path + " status 2>&1");
    EXPECT_EQ(r.code, c.code) << r.out.substr(0, 300);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    if (c.code != 0) {
      EXPECT_NE(r.out.find("qm-ipc: the core's reply cannot be read"), std::string::npos) << r.out;
    }
  }
}

TEST(IpcClient, WithNoCoreListeningItSaysHowToStartOne) {
  qm::test::TempDir dir;
  const std::string hint =
      "qm-ipc: no core is running for this user; start it with `qm-vodevuva --serve` (`make run` in the source tree), "
      "or open the window `qm-executor-ui`, which starts it\n";
  // No socket at all, and a socket left behind by a core that ended.
  const std::string missing = (dir / "none.sock").string();
  const std::string stale = (dir / "stale.sock").string();
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  for (const auto& [path, why] : {std::pair{missing, "No such file or directory"}, std::pair{stale, "Connection refused"}}) {
    const auto r = qm::test::runShell("timeout 60 " + qm::test::shellQuoted(QM_IPC_PROGRAM) + " --socket " + path + " status 2>&1");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "qm-ipc: cannot connect to " + path + ": " + why + "\n" + hint);
  }
}

}  // namespace

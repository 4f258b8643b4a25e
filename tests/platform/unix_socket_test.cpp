#include "platform/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qm::pf::UnixListener;

// A socket bound at `path` by hand: listening (a live peer that takes no lock) or not
// (what a crashed process leaves behind).
int bindAt(const fs::path& path, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

TEST(PrivateDirectory, RefusesLinksForeignOwnersAndOpenModes) {
  qm::test::TempDir tmp;
  std::string error;
  EXPECT_TRUE(qm::pf::checkPrivateDirectory(tmp.path(), false, &error)) << error;

  const fs::path made = tmp / "made";
  EXPECT_FALSE(qm::pf::checkPrivateDirectory(made, false, &error));
  ASSERT_TRUE(qm::pf::checkPrivateDirectory(made, true, &error)) << error;
  EXPECT_EQ(qm::test::fileMode(made) & 0777, 0700u);

  const fs::path open = tmp / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  EXPECT_FALSE(qm::pf::checkPrivateDirectory(open, true, &error));
  EXPECT_EQ(error, open.string() + " is open to other users (mode 0755)");

  const fs::path link = tmp / "link";
  fs::create_directory_symlink(made, link);
  EXPECT_FALSE(qm::pf::checkPrivateDirectory(link, true, &error));
  EXPECT_EQ(error, link.string() + " is not a directory");

  if (::geteuid() == 0) {
    const fs::path foreign = tmp / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(qm::pf::checkPrivateDirectory(foreign, true, &error));
    EXPECT_EQ(error, foreign.string() + " belongs to another user");
  }
}

TEST(UnixListener, ListensPrivatelyAndRemovesItsSocket) {
  qm::test::TempDir tmp;
  const std::string path = (tmp / "run" / "core.sock").string();
  std::string error;
  {
    UnixListener listener;
    ASSERT_TRUE(listener.listen(path, &error)) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(qm::test::fileMode(tmp / "run") & 0777, 0700u);
    EXPECT_FALSE(fs::exists(path + ".new"));

    const int client = qm::pf::connectUnixSocket(path, &error);
    ASSERT_GE(client, 0) << error;
    qm::pf::WakeEvent wake;
    EXPECT_EQ(listener.wait(wake), UnixListener::Wait::Connection);
    const int server = listener.accept();
    ASSERT_GE(server, 0);
    EXPECT_TRUE(qm::pf::peerIsSameUser(server));
    EXPECT_TRUE(qm::pf::sendAll(client, "hi", 2));
    char buf[4] = {};
    EXPECT_EQ(qm::pf::receiveSome(server, buf, sizeof buf), 2);
    qm::pf::closeSocket(client);
    qm::pf::closeSocket(server);

    wake.signal();
    wake.signal();
    EXPECT_EQ(listener.wait(wake), UnixListener::Wait::Woken);
    wake.drain();
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_LT(qm::pf::connectUnixSocket(path, &error), 0);
  EXPECT_NE(error.find("cannot connect to " + path), std::string::npos) << error;
}

TEST(UnixListener, StaleSocketIsReplacedLiveOneRefused) {
  qm::test::TempDir tmp;
  const fs::path path = tmp / "core.sock";
  std::string error;

  const int stale = bindAt(path, false);
  ::close(stale);
  {
    UnixListener listener;
    ASSERT_TRUE(listener.listen(path.string(), &error)) << error;
    const int client = qm::pf::connectUnixSocket(path.string(), &error);
    EXPECT_GE(client, 0) << error;
    qm::pf::closeSocket(client);

    UnixListener second;  // same process, other lock: the lock alone refuses it
    EXPECT_FALSE(second.listen(path.string(), &error));
    EXPECT_EQ(error, "a core is already listening on " + path.string());
  }

  const int live = bindAt(path, true);
  UnixListener listener;
  EXPECT_FALSE(listener.listen(path.string(), &error));
  EXPECT_EQ(error, "a core is already listening on " + path.string());
  EXPECT_TRUE(fs::exists(path));  // someone else's socket is left alone
  ::close(live);

  fs::remove(path);
  qm::test::writeFile(path, "not a socket");
  EXPECT_FALSE(listener.listen(path.string(), &error));
  EXPECT_EQ(error, path.string() + " exists and is not a socket");
  EXPECT_EQ(qm::test::readFile(path), "not a socket");
}

TEST(UnixListener, PathTooLongIsRefused) {
  UnixListener listener;
  std::string error;
  EXPECT_FALSE(listener.listen("/tmp/" + std::string(200, 'x'), &error));
  EXPECT_NE(error.find("socket path too long"), std::string::npos);
}

}  // namespace

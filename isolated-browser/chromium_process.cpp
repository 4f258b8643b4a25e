#include "isolated-browser/chromium_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/json_parse.h"

namespace qm::browserhost {
namespace {

// A screenshot of 12 MiB travels as Base64 inside one message.
constexpr std::size_t kMaxMessage = std::size_t{64} << 20;

}  // namespace

std::string findChromium() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/chromium";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return {};
}

ChromiumProcess::~ChromiumProcess() { kill(); }

bool ChromiumProcess::start(const std::vector<std::string>& argv, int* error) {
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) {
    *error = errno;
    return false;
  }
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    *error = errno;
    ::close(toChild[0]);
    ::close(toChild[1]);
    return false;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *error = errno;
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = errno;
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1], report[0], report[1]}) ::close(fd);
    return false;
  }
  if (pid == 0) {
    // Async-signal-safe calls only: the host has threads.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Move the pipe ends clear of 0..4 before placing them.
    const int in = ::fcntl(toChild[0], F_DUPFD_CLOEXEC, 10);
    const int out = ::fcntl(fromChild[1], F_DUPFD_CLOEXEC, 10);
    const int rep = ::fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    int err = 0;
    if (devnull < 0 || in < 0 || out < 0 || rep < 0 || ::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 ||
        ::dup2(devnull, 2) < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0) {
      err = errno;
    } else {
      ::syscall(SYS_close_range, 5u, ~0u, CLOSE_RANGE_CLOEXEC);
      ::execv(args[0], args.data());
      err = errno;
    }
    [[maybe_unused]] ssize_t n = ::write(rep, &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  pid_ = pid;
  toEngine_ = toChild[1];
  fromEngine_ = fromChild[0];
  // The report pipe closes at exec; a child that failed writes its errno first.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    *error = childErr;
    kill();
    return false;
  }
  return true;
}

bool ChromiumProcess::send(const nlohmann::json& message) {
  if (toEngine_ < 0) return false;
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\0');
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(toEngine_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ChromiumProcess::readAvailable(const std::function<void(nlohmann::json&&)>& onMessage) {
  char buf[65536];
  ssize_t n;
  do {
    n = ::read(fromEngine_, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = buffer_.find('\0', start);
    if (nul == std::string::npos) break;
    nlohmann::json message;
    if (parseJson(std::string_view(buffer_).substr(start, nul - start), message,
                  JsonLimits{kJsonMaxDepth, kMaxMessage, kJsonMaxElements})) {
      onMessage(std::move(message));
    }
    start = nul + 1;
  }
  buffer_.erase(0, start);
  return buffer_.size() <= kMaxMessage;
}

void ChromiumProcess::kill() {
  for (int* fd : {&toEngine_, &fromEngine_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Chromium's helpers are our grandchildren at most; the group kill above reached them.
  }
  pid_ = -1;
}

}  // namespace qm::browserhost

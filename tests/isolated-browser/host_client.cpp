/*
 * Starts a program as a child with pipes on its standard input and output, and exchanges
 * newline-ended JSON frames with it. Requests go out through send(); answers come back through
 * readLine(), which cuts whole lines out of buffer_. take() searches for one kind of frame and
 * parks the others in kept_, where next() and take() look first, so a test may ask for frames out
 * of arrival order. closeInput(), wait(), kill9() and the destructor end the child, and reaped_
 * records that its pid has been collected and must not be signalled again.
 */
#include "host_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "platform/process.h"

extern char** environ;

namespace qm::test {

HostProcess::HostProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& program) {
  // Keyed by name but holding the whole "NAME=value" text, so an entry in `env` replaces the
  // inherited one: "PATH=/x" leaves a single PATH.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& entry : env) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> envStrings;
  for (const auto& [name, entry] : vars) envStrings.push_back(entry);
  // These pointers lead into envStrings, which must neither grow nor go away before execve.
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = {program.empty() ? std::string(QM_BROWSER_HOST_PROGRAM) : program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int toHost[2];
  int fromHost[2];
  // The child's dup2 copies on 0 and 1 lose O_CLOEXEC and survive execve; the originals close. A
  // host still holding toHost[1] would never see its input end.
  if (::pipe2(toHost, O_CLOEXEC) != 0 || ::pipe2(fromHost, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // A host that died must show as its lost answers, not end the test process at the next write.
  pf::ignoreSigpipe();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(toHost[0], 0);
    ::dup2(fromHost[1], 1);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(toHost[0]);
  ::close(fromHost[1]);
  // The parent's copy of fromHost[1] is closed by now; while it was open, out_ could not reach end
  // of output.
  in_ = toHost[1];
  out_ = fromHost[0];
}

HostProcess::~HostProcess() {
  if (!reaped_ && pid_ > 0) {
    // Closed as the core closes it: the host ends the engine and every helper of it, which a
    // killed host would leave writing into the test's folders while they are removed.
    closeInput();
    // wait() gives -1 for a signal death as well as for a timeout; reaped_ tells them apart, so
    // only a child still uncollected is killed.
    if (wait(std::chrono::seconds(60)) < 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void HostProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t off = 0;
  // A pipe may take only part of a long line, so the rest is written from `off`.
  while (off < text.size()) {
    const ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void HostProcess::request(const std::string& id, const std::string& method, const nlohmann::json& params) {
  send(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump());
}

bool HostProcess::readLine(std::chrono::milliseconds limit, std::string* line) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the clock is read, so a line already received is returned even
    // with no time left.
    const std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{out_, POLLIN, 0};
    // A timeout and an interrupted poll both go round again, and the deadline check above decides.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<nlohmann::json> HostProcess::next(std::chrono::milliseconds limit) {
  if (!kept_.empty()) {
    nlohmann::json frame = kept_.front();
    kept_.pop_front();
    return frame;
  }
  std::string line;
  if (!readLine(limit, &line)) return std::nullopt;
  return nlohmann::json::parse(line);
}

nlohmann::json HostProcess::take(const std::function<bool(const nlohmann::json&)>& wanted,
                                 std::chrono::milliseconds limit) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (wanted(*it)) {
      nlohmann::json frame = *it;
      kept_.erase(it);
      return frame;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  // The time left is worked out anew for each line, so unrelated frames cannot stretch the limit.
  while (readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()), &line)) {
    nlohmann::json frame = nlohmann::json::parse(line);
    if (wanted(frame)) return frame;
    kept_.push_back(std::move(frame));
  }
  return nullptr;
}

nlohmann::json HostProcess::reply(const std::string& id, std::chrono::milliseconds limit) {
  return take([&](const nlohmann::json& f) { return f.value("id", "") == id && f.contains("ok"); }, limit);
}

nlohmann::json HostProcess::event(std::chrono::milliseconds limit) {
  return take([](const nlohmann::json& f) { return f.contains("event"); }, limit);
}

nlohmann::json HostProcess::call(const std::string& method, const nlohmann::json& params) {
  const std::string id = "c" + std::to_string(nextId_++);
  request(id, method, params);
  return reply(id);
}

void HostProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  // With -1 here, a second call or the destructor does not close a descriptor number that may
  // since have been reused.
  in_ = -1;
}

// Tries waitpid every 20 ms. The exit code is handed out once: after the child is collected,
// further calls return -1 at once.
int HostProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    ::usleep(20000);
  }
  return -1;
}

void HostProcess::kill9() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

}  // namespace qm::test

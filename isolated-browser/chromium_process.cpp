#include "isolated-browser/chromium_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/json_parse.h"
#include "platform/process.h"

namespace qm::browserhost {
namespace {

// A screenshot of 12 MiB travels as Base64 inside one message.
constexpr std::size_t kMaxMessage = std::size_t{64} << 20;
// Enough of a skipped message to find its "id" or "method": the engine writes members in key
// order, and both come before "params" and "result".
constexpr std::size_t kSkippedHead = 4096;

// The top-level "id" and "method" of a message's first bytes, read until the text runs out.
class MessageHead final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit MessageHead(nlohmann::json& out) : out_(out) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) override { return keep(v); }
  bool number_unsigned(number_unsigned_t v) override { return keep(v); }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& v) override { return keep(v); }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool keep(nlohmann::json value) {
    if (depth_ == 1 && ((key_ == "id" && value.is_number_integer()) || (key_ == "method" && value.is_string()))) {
      out_[key_] = std::move(value);
    }
    return true;
  }
  nlohmann::json& out_;
  int depth_ = 0;
  std::string key_;
};

// What is handed on for a message that could not be taken: a reply still reaches its waiter.
nlohmann::json standIn(std::string_view head, bool tooLarge) {
  head = head.substr(0, kSkippedHead);
  nlohmann::json out = nlohmann::json::object();
  MessageHead sax(out);
  nlohmann::json::sax_parse(head.begin(), head.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  out["unreadable"] = true;
  if (tooLarge) out["tooLarge"] = true;
  return out;
}

}  // namespace

std::string findChromium() { return pf::findProgram("chromium"); }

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
  // The engine is always killed, so it never removes what it made in the temporary folder (its
  // singleton socket's folder, one per start): it gets a folder of ours, removed once it ended.
  std::vector<std::string> env;
  std::string tempError;
  bool ownTemp = temp_.make(&tempError);
  // The engine's singleton socket lies two levels below; a path past a socket address's room
  // would keep the engine from starting, so such a folder is not used.
  if (ownTemp && temp_.path().string().size() + std::strlen("/org.chromium.Chromium.XXXXXX/SingletonSocket") >=
                     sizeof(sockaddr_un::sun_path)) {
    temp_.remove();
    ownTemp = false;
  }
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (!ownTemp || !(entry.starts_with("TMPDIR=") || entry.starts_with("TMP=") || entry.starts_with("TEMP=")))
      env.emplace_back(entry);
  }
  if (ownTemp) env.push_back("TMPDIR=" + temp_.path().string());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = errno;
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1], report[0], report[1]}) ::close(fd);
    temp_.remove();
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
      ::execve(args[0], args.data(), envp.data());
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
  std::string_view chunk(buf, static_cast<std::size_t>(n));
  if (skipping_) {
    const std::size_t nul = chunk.find('\0');
    const std::size_t take = std::min(nul == std::string_view::npos ? chunk.size() : nul,
                                      kSkippedHead - std::min(kSkippedHead, skippedHead_.size()));
    skippedHead_.append(chunk.substr(0, take));
    if (nul == std::string_view::npos) return true;
    skipping_ = false;
    onMessage(standIn(skippedHead_, true));
    skippedHead_.clear();
    chunk.remove_prefix(nul + 1);
  }
  // What the buffer held before holds no message end: only the new bytes are searched, so a
  // large message costs one pass, not one per read.
  std::size_t searchFrom = buffer_.size();
  buffer_.append(chunk);
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = buffer_.find('\0', searchFrom);
    if (nul == std::string::npos) break;
    nlohmann::json message;
    const std::string_view text = std::string_view(buffer_).substr(start, nul - start);
    const JsonParseResult parsed = parseJson(text, message, JsonLimits{kJsonMaxDepth, kMaxMessage, kJsonMaxElements});
    onMessage(parsed ? std::move(message) : standIn(text, parsed.fault == JsonFault::TooLarge));
    start = nul + 1;
    searchFrom = start;
  }
  buffer_.erase(0, start);
  if (buffer_.size() > kMaxMessage) {
    // Too large to hold: the rest is dropped as it comes, and its stand-in goes on at its end.
    skipping_ = true;
    skippedHead_ = buffer_.substr(0, kSkippedHead);
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  return true;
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
    // Helpers outside its group (left to us as subreaper) go too, before their folder does.
    pf::endStrayChildren();
  }
  pid_ = -1;
  temp_.remove();
}

}  // namespace qm::browserhost

#include "isolated-browser/chromium_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/json_parse.h"
#include "platform/fd_io.h"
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

// What the engine gets of our environment: enough to find its files, fonts and language, and
// its own temporary folder; nothing of the host's own settings, proxies or session. Its home and
// configuration folders are the session's, so whatever it writes there goes with the session.
std::vector<std::string> engineEnvironment(const std::string& ownTemp, const std::filesystem::path& home) {
  static constexpr const char* kPassed[] = {"PATH",        "USER",     "LOGNAME",         "LANG",
                                            "LANGUAGE",    "LC_ALL",   "LC_CTYPE",        "LC_MESSAGES",
                                            "TZ",          "FONTCONFIG_FILE", "FONTCONFIG_PATH"};
  std::vector<std::string> env;
  for (const char* name : kPassed) {
    const char* value = std::getenv(name);
    if (value != nullptr) env.push_back(std::string(name) + "=" + value);
  }
  if (!ownTemp.empty()) {
    env.push_back("TMPDIR=" + ownTemp);
  } else if (const char* temp = std::getenv("TMPDIR"); temp != nullptr) {
    env.push_back(std::string("TMPDIR=") + temp);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local" / "share").string());
  return env;
}

// The engine's home inside the session's profile, made private to us.
bool makeHome(const std::filesystem::path& home, int* error) {
  const std::filesystem::path config = home / ".config";
  for (const std::filesystem::path& dir :
       {home, config, config / "chromium", home / ".cache", home / ".local", home / ".local" / "share"}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = errno;
      return false;
    }
  }
  // The engine's crash handler keeps its reports here, and no switch turns it off without
  // breaking the engine's renderers: a file in the folder's place leaves it nowhere to write, so
  // a renderer ended at a deadline leaves no dump of the session's addresses and memory.
  const std::filesystem::path reports = config / "chromium" / "Crash Reports";
  const int fd = ::open(reports.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    *error = errno;
    return false;
  }
  return true;
}

}  // namespace

std::string findChromium() { return pf::findProgram("chromium"); }

ChromiumProcess::~ChromiumProcess() { kill(); }

bool ChromiumProcess::start(const std::vector<std::string>& argv, const std::filesystem::path& home, int* error) {
  kill();
  if (!makeHome(home, error)) return false;
  pf::fdio::UniqueFd toChild[2];
  pf::fdio::UniqueFd fromChild[2];
  for (pf::fdio::UniqueFd* pair : {toChild, fromChild}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      *error = errno;
      return false;
    }
    pair[0].reset(fds[0]);
    pair[1].reset(fds[1]);
  }
  // The engine is always killed, so it never removes what it made in the temporary folder (its
  // singleton socket's folder, one per start): it gets a folder of ours, removed once it ended.
  std::string tempError;
  bool ownTemp = temp_.make(&tempError);
  // The engine's singleton socket lies two levels below; a path past a socket address's room
  // would keep the engine from starting, so such a folder is not used.
  if (ownTemp && temp_.path().string().size() + std::strlen("/org.chromium.Chromium.XXXXXX/SingletonSocket") >=
                     sizeof(sockaddr_un::sun_path)) {
    temp_.remove();
    ownTemp = false;
  }
  pf::SpawnRequest request;
  request.argv = argv;
  request.replaceEnv = true;
  request.env = engineEnvironment(ownTemp ? temp_.path().string() : std::string(), home);
  request.discardStdout = true;
  request.discardStderr = true;
  request.passFds = {toChild[0].get(), fromChild[1].get()};
  joinedGroup_ = false;
  if (groupProcs_ >= 0) {
    // The launcher script runs a while before the engine's first process forks another: moved
    // now, every process of the engine is counted.
    request.onForked = [this](std::int64_t pid) {
      if (pid <= 0) return;
      const std::string text = std::to_string(pid);
      joinedGroup_ = ::write(groupProcs_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
  }
  auto child = std::make_unique<pf::ChildProcess>();
  if (child->start(request, error) != pf::ChildProcess::Start::Started) {
    temp_.remove();
    return false;
  }
  child_ = std::move(child);
  toEngine_ = toChild[1].release();
  fromEngine_ = fromChild[0].release();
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
  if (child_) {
    child_->terminate(0);
    child_->waitExit(-1, [](int, const char*, std::size_t) {});
    child_->reap();
    child_.reset();
    // Helpers outside its group (left to us as subreaper) go too, before their folder does.
    pf::endStrayChildren();
  }
  temp_.remove();
}

}  // namespace qm::browserhost

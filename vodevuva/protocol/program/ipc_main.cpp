// qm-ipc: talks to a running core over its local socket. Sends one request and prints the
// response line (exit 0 when it is a success, 1 when it is an error), or with --events prints
// every event line until the core closes the connection. Usage and connection faults, and a
// reply too large to read, exit 2.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_parse.h"
#include "platform/unix_socket.h"
#include "protocol/envelope.h"
#include "protocol/framing.h"
#include "protocol/names.h"
#include "protocol/socket_path.h"

namespace {

constexpr int kExitUsage = 2;
// What the core writes is trusted more than what it reads, but a reply still has to fit.
constexpr std::size_t kMaxReplyBytes = std::size_t{256} << 20;

int usage() {
  std::fputs(
      "usage: qm-ipc [--socket PATH] <method> [params-json]\n"
      "       qm-ipc [--socket PATH] --events\n",
      stderr);
  return kExitUsage;
}

// --help: the usage and every method the core serves, on standard output.
int help() {
  std::string text =
      "usage: qm-ipc [--socket PATH] <method> [params-json]\n"
      "       qm-ipc [--socket PATH] --events\n"
      "methods:\n";
  for (std::string_view name : qm::ipc::method::kAll) {
    text += "  ";
    text += name;
    text += '\n';
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "qm-ipc: %s\n", text.c_str());
  return kExitUsage;
}

// Hands every received line to `onLine` until it returns a result or the stream ends.
std::optional<int> readLines(int fd, const std::function<std::optional<int>(const std::string&)>& onLine,
                             std::string* error) {
  qm::ipc::LineReader lines(kMaxReplyBytes);
  std::vector<char> buffer(65536);
  std::string line;
  for (;;) {
    const long n = qm::pf::receiveSome(fd, buffer.data(), buffer.size());
    if (n < 0) {
      *error = std::string("read failed: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    lines.append(buffer.data(), static_cast<std::size_t>(n));
    for (;;) {
      const auto next = lines.next(line);
      if (next == qm::ipc::LineReader::Next::More) break;
      if (next == qm::ipc::LineReader::Next::TooLong) {
        *error = "a line from the core is too long";
        return std::nullopt;
      }
      if (auto result = onLine(line)) return result;
    }
  }
}

int followEvents(int fd) {
  std::string error;
  readLines(fd, [](const std::string& line) -> std::optional<int> {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return std::nullopt;
  }, &error);
  if (!error.empty()) return fail(error);
  return 0;
}

int request(int fd, const std::string& method, const nlohmann::json& params) {
  const std::string id = "qm-ipc-" + std::to_string(::getpid());
  const std::string line = qm::ipc::requestLine(id, method, params) + '\n';
  // A core that refused the connection has said why before closing it: read that too.
  const bool sent = qm::pf::sendAll(fd, line.data(), line.size());
  const int sendErrno = errno;
  std::string error;
  const auto code = readLines(fd, [&](const std::string& text) -> std::optional<int> {
    nlohmann::json reply;
    try {
      reply = qm::ipc::parseLine(text);
    } catch (const std::exception& e) {
      // Too large or too deep to read whole: an event may be passed over, but our reply (or
      // a line that names nothing) cannot be, or this would wait for ever.
      // The core writes a reply's id first, so ours is told without reading the line again.
      const std::string ours = "{\"id\":" + nlohmann::json(id).dump() + ",";
      if (text.rfind(ours, 0) != 0) {
        qm::JsonLimits whole;
        whole.maxBytes = text.size();
        whole.maxElements = text.size();
        const nlohmann::json head = qm::topLevelScalars(text, {"id", "event"}, whole);
        const bool other = head.is_object() && (head.contains("event") ||
                                                (head.contains("id") && head["id"] != nlohmann::json(id)));
        if (other) return std::nullopt;
      }
      std::fprintf(stderr, "qm-ipc: the core's reply cannot be read (%zu bytes): %s\n", text.size(), e.what());
      return kExitUsage;
    }
    if (!reply.is_object() || reply.contains("event")) return std::nullopt;
    // An answer without an id is the core refusing the line (or the connection) as a whole.
    const auto replyId = reply.find("id");
    if (replyId != reply.end() && !(replyId->is_string() && replyId->get<std::string>() == id)) return std::nullopt;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    const auto ok = reply.find("ok");
    return ok != reply.end() && ok->is_boolean() && ok->get<bool>() ? 0 : 1;
  }, &error);
  if (code) return *code;
  if (!sent) return fail(std::string("cannot send the request: ") + std::strerror(sendErrno));
  return fail(error.empty() ? "the core closed the connection before answering" : error);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;
  bool events = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--socket") {
      if (i + 1 >= argc) return usage();
      socketPath = argv[++i];
    } else if (arg == "--events") {
      events = true;
    } else if (arg == "--help" || arg == "-h") {
      return help();
    } else {
      rest.push_back(arg);
    }
  }
  if (events ? !rest.empty() : (rest.empty() || rest.size() > 2)) return usage();

  nlohmann::json params = nlohmann::json::object();
  if (!events && rest.size() == 2) {
    try {
      params = qm::ipc::parseLine(rest[1]);
    } catch (const std::exception& e) {
      return fail(std::string("params are not valid JSON: ") + e.what());
    }
  }

  if (socketPath.empty()) socketPath = qm::defaultIpcPipeName();
  std::string error;
  int cause = 0;
  const int fd = qm::pf::connectUnixSocket(socketPath, &error, &cause);
  if (fd < 0) {
    // Nothing listens there: the user most likely has not started the core yet.
    if (cause == ENOENT || cause == ECONNREFUSED)
      error += "\nqm-ipc: no core is running for this user; start it with `qm-vodevuva --serve` (`make run` in the source tree), "
               "or open the window `qm-executor-ui`, which starts it";
    return fail(error);
  }
  const int code = events ? followEvents(fd) : request(fd, rest[0], params);
  qm::pf::closeSocket(fd);
  return code;
}

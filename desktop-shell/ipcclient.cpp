#include "desktop-shell/ipcclient.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/process.h"
#include "platform/unix_socket.h"
#include "protocol/framing.h"
#include "protocol/socket_path.h"

namespace qm::ui {

namespace {
// The core's lines are trusted more than the page's, but a reply (a long history, a log) may be
// far larger than a request; beyond this the stream cannot be followed and the link ends.
constexpr std::size_t kMaxCoreLineBytes = std::size_t{256} << 20;
// As much as the socket holds at once: a long answer (a conversation of megabytes) comes in a few
// reads, not in hundreds that each wait for the core to be scheduled again.
constexpr std::size_t kReadBytes = std::size_t{256} << 10;
}  // namespace

IpcClient::IpcClient(LineCallback onLine, IpcClientOptions options)
    : onLine_(std::move(onLine)), options_(std::move(options)) {
  socketPath_ = options_.socketPath.empty() ? defaultIpcPipeName() : options_.socketPath;
  pf::ignoreSigpipe();
}

IpcClient::~IpcClient() {
  cancelConnect();
  close();
}

bool IpcClient::tryConnect() {
  if (connected_.load()) return true;
  // A reader that ended on its own still has to be joined before a new one starts.
  close();
  std::string error;
  const int fd = pf::connectUnixSocket(socketPath_, &error);
  if (fd < 0) return false;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    fd_.store(fd);
  }
  connected_.store(true);
  running_.store(true);
  reader_ = std::thread([this, fd] { readLoop(fd); });
  return true;
}

bool IpcClient::waitRetry() {
  std::unique_lock<std::mutex> lock(cancelMutex_);
  return !cancelWake_.wait_for(lock, std::chrono::milliseconds(options_.launchIntervalMs), [this] { return cancelled_; });
}

bool IpcClient::connectOrLaunchCore(const std::string& corePath, std::string* error) {
  if (tryConnect()) return true;
  // Detached, the core has no terminal: its output goes to the log file in its data directory.
  const int err = pf::spawnDetached({corePath, "--serve", "--log-file"});
  if (err != 0) {
    if (error)
      *error = "无法启动 Vodevuva 核心进程 " + corePath + "：" + std::strerror(err) +
               "。请确认 qm-vodevuva 与 qm-executor-ui 在同一目录且可以执行。";
    return false;
  }
  for (int i = 0; i < options_.launchAttempts; ++i) {
    if (!waitRetry()) break;
    if (tryConnect()) return true;
  }
  if (error)
    *error = "Vodevuva 核心（" + corePath + "）已启动，但没有响应本地连接。它的输出在 ~/.platform-vodevuva/" +
             "logs/qm-vodevuva.log；也可以在终端运行 " + corePath + " --serve 查看原因。";
  return false;
}

void IpcClient::cancelConnect() {
  {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    cancelled_ = true;
  }
  cancelWake_.notify_all();
}

bool IpcClient::send(const std::string& line) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  const int fd = fd_.load();
  if (!connected_.load() || fd < 0) return false;
  std::string framed;
  framed.reserve(line.size() + 1);
  framed.append(line).push_back('\n');
  return pf::sendAll(fd, framed.data(), framed.size());
}

void IpcClient::readLoop(int fd) {
  ipc::LineReader lines(kMaxCoreLineBytes);
  std::vector<char> buffer(kReadBytes);
  std::string line;
  while (running_.load()) {
    const long n = pf::receiveSome(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    lines.append(buffer.data(), static_cast<std::size_t>(n));
    bool tooLong = false;
    for (;;) {
      const auto next = lines.next(line);
      if (next == ipc::LineReader::Next::More) break;
      if (next == ipc::LineReader::Next::TooLong) {
        tooLong = true;
        break;
      }
      if (onLine_) onLine_(line);
    }
    if (tooLong) break;
  }
  connected_.store(false);
  if (onLine_) onLine_(kDisconnectedLine);
}

void IpcClient::close() {
  running_.store(false);
  connected_.store(false);
  // Shutting the socket down wakes both a blocked read and a blocked write; the descriptor
  // itself is closed only once neither can use it any more.
  pf::shutdownSocket(fd_.load());
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::mutex> lock(writeMutex_);
  pf::closeSocket(fd_.exchange(-1));
}

}  // namespace qm::ui

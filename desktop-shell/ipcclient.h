#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qm::ui {

// The line the client hands its callback once a connection has ended.
inline constexpr const char* kDisconnectedLine = R"({"event":"disconnected","data":{}})";

struct IpcClientOptions {
  std::string socketPath;  // empty: the core's default socket for this user
  int launchAttempts = 40;
  int launchIntervalMs = 150;
};

// The shell's end of the core's local socket. Lines pass through as opaque text: the client
// neither parses nor builds JSON (except the disconnected line it makes itself).
class IpcClient {
 public:
  using LineCallback = std::function<void(const std::string& line)>;

  explicit IpcClient(LineCallback onLine, IpcClientOptions options = {});
  ~IpcClient();
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  // One attempt to connect; starts the reader on success. True also when already connected.
  bool tryConnect();
  // Connects, or starts `corePath --serve --log-file` detached and retries. `error` gets the reason.
  bool connectOrLaunchCore(const std::string& corePath, std::string* error);
  // One line; the client adds the line feed. False when not connected or the write failed.
  bool send(const std::string& line);
  // Ends the connection: a read under way returns, the reader delivers the disconnected line
  // and is joined. The client may connect again afterwards.
  void close();
  // Makes a connectOrLaunchCore under way on another thread give up at its next wait.
  void cancelConnect();

  bool connected() const { return connected_.load(); }
  const std::string& socketPath() const { return socketPath_; }

 private:
  void readLoop(int fd);
  bool waitRetry();

  LineCallback onLine_;
  IpcClientOptions options_;
  std::string socketPath_;
  std::mutex writeMutex_;  // serialises send and guards the descriptor against close
  std::atomic<int> fd_{-1};
  std::thread reader_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> running_{false};
  std::mutex cancelMutex_;
  std::condition_variable cancelWake_;
  bool cancelled_ = false;
};

}  // namespace qm::ui

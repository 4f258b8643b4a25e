#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace qm::pf {

// A directory that may hold a private socket: a real directory (not a link), owned by our
// effective uid, with no access for group or others. With `create`, a missing directory is
// made (one level, 0700) first. False with a reason otherwise.
bool checkPrivateDirectory(const std::filesystem::path& dir, bool create, std::string* error);

// An eventfd that wakes a poll: `signal` may be called from any thread, any number of times.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  bool valid() const { return fd_ >= 0; }
  void signal();
  void drain();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A listening Unix stream socket at a path, mode 0600, in a private directory. A lock file
// beside it (`<path>.lock`) is held while listening, so a second listener on the same path
// fails at once instead of racing for the file.
class UnixListener {
 public:
  UnixListener() = default;
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Checks (and creates) the directory, takes the lock, replaces a stale socket left by a
  // listener that is gone and refuses a live one. False with a reason when it cannot listen.
  bool listen(const std::string& path, std::string* error);

  enum class Wait { Connection, Woken, Failed };
  // Waits until a connection is pending or `wake` is signalled (which wins when both are).
  Wait wait(const WakeEvent& wake);

  // One pending connection as a close-on-exec descriptor, or -1 (errno tells why; EAGAIN
  // when none is pending).
  int accept();

  // Stops listening; removes the socket file when it is still the one we made.
  void close();
  bool listening() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int lockFd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// True when the peer of a connected Unix socket runs under our effective uid. False also
// when the system cannot tell, so a failed check refuses. `peerUid` (may be null) receives the
// peer's uid, or -1 when unknown.
bool peerIsSameUser(int fd, long* peerUid = nullptr);

// True when the peer process of a connected Unix socket runs in another PID namespace than we
// do, as everything inside a confined command's world does; true also when the peer cannot be
// looked at or has gone. `peerPid` (may be null) receives its process id, or -1 when unknown.
bool peerInConfinedWorld(int fd, long* peerPid = nullptr);

// Connects to a listener at `path` after checking its directory is ours and private, and
// checks that the listener runs under our uid. The descriptor, or -1 with a reason.
// `systemError` (may be null) gets the connect call's error number when that call failed, else 0.
int connectUnixSocket(const std::string& path, std::string* error, int* systemError = nullptr);

// Writes without ever raising SIGPIPE. With `wait` false, takes what fits now (0 when
// nothing does); with `wait` true, blocks until some bytes went. -1 when the peer is gone.
long sendSome(int fd, const char* data, std::size_t size, bool wait);
// The whole buffer, waiting as needed; false when the peer is gone.
bool sendAll(int fd, const char* data, std::size_t size);
// Blocking read of up to `size` bytes: the count, 0 at end of stream, -1 on error.
long receiveSome(int fd, char* buffer, std::size_t size);
// Waits up to `timeoutMs` for input (or the end of the stream): 1 ready, 0 timed out, -1 error.
int waitReadable(int fd, int timeoutMs);
// Waits up to `timeoutMs` until output fits (or the peer is gone): 1 ready, 0 timed out, -1 error.
int waitWritable(int fd, int timeoutMs);
// Ends both directions: wakes a reader and a writer blocked on this descriptor.
void shutdownSocket(int fd);
// Ends input only: a blocked reader sees the end of the stream, output still goes out.
void shutdownSocketInput(int fd);
void closeSocket(int fd);

}  // namespace qm::pf

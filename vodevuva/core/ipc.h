#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/unix_socket.h"
#include "protocol/framing.h"

namespace qm {

// Called once per accepted request on the client's reader thread. A non-empty error after the
// call makes the answer an error, whatever was returned.
using IpcHandler = std::function<nlohmann::json(const std::string& method, const nlohmann::json& params, std::string* error)>;

struct IpcServerOptions {
  std::size_t maxLineBytes = ipc::kMaxLineBytes;
  // Output waiting for one client. A response waits for room; an event that does not fit
  // drops that client, so one that stops reading never holds up the others.
  std::size_t maxQueuedBytes = std::size_t{8} << 20;
  std::size_t maxClients = 32;
  // How long `stop` lets answers already under way reach their clients before it cuts them off.
  int stopGraceMs = 500;
};

// The core's end of the local IPC protocol: newline-delimited JSON over a Unix stream socket
// that only our own uid may use. Each client has a reader thread that answers its requests in
// order and a writer thread that drains its output queue; `broadcast` only queues.
class IpcServer {
 public:
  IpcServer(std::string pipeName, IpcHandler handler, IpcServerOptions options = {});
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Listens and starts the accept thread. False with a reason when the socket cannot be made,
  // or a core already listens there.
  bool start(std::string* error);
  // Idempotent. Reads no more requests, lets answers under way go out for a short grace, then
  // disconnects every client and waits for all threads of the server, so no handler call is
  // still running when it returns. Not to be called from the handler.
  void stop();
  // One event line to every connected client, in the same order for all; never waits.
  void broadcast(const std::string& event, const nlohmann::json& data);

  const std::string& name() const { return pipeName; }

 private:
  struct Client;
  void acceptLoop();
  void serveClient(Client& client);
  void writeClient(Client& client);
  void admit(int fd);
  void reapFinished();
  void joinClients();
  std::string answer(const std::string& line);
  void threadEnded(Client& client);

  std::string pipeName;
  IpcHandler handler;
  IpcServerOptions options;
  pf::UnixListener listener;
  pf::WakeEvent wake;  // ends the accept wait; also tells it a client has finished
  std::thread acceptThread;
  std::atomic<bool> active{false};
  std::mutex clientsMutex;
  std::vector<std::unique_ptr<Client>> clients;
  std::mutex endedMutex;
  std::condition_variable ended;  // a client thread has ended
};

}  // namespace qm

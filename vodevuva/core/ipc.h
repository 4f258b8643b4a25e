#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/thread_group.h"
#include "platform/unix_socket.h"
#include "protocol/envelope.h"
#include "protocol/framing.h"

namespace qm {

// Called once per accepted request, on the client's reader thread or on a job (see `runOf`). A
// non-empty error after the call makes the answer an error, whatever was returned.
using IpcHandler = std::function<nlohmann::json(const std::string& method, const nlohmann::json& params, std::string* error)>;
// An event line to the client whose request is being handled, and to no other; never waits.
using IpcNotify = std::function<void(const std::string& event, const nlohmann::json& data)>;
// A handler that may also tell its own client something while it works.
using IpcNotifyingHandler = std::function<nlohmann::json(const std::string& method, const nlohmann::json& params,
                                                         std::string* error, const IpcNotify& notify)>;

// Where a request runs. On the reader, requests of one client are answered one after another
// in the order they came; a job's answer goes out by its id when it ends, and the client's
// later requests are answered meanwhile.
// Long jobs (a wait on a person, such as a sign-in in the browser) have threads of their own,
// so they never hold those the other jobs need.
enum class IpcRun { Reader, Job, LongJob };

struct IpcServerOptions {
  std::size_t maxLineBytes = ipc::kMaxLineBytes;
  // Output waiting for one client before a response waits for room.
  std::size_t maxQueuedBytes = std::size_t{8} << 20;
  // A client that takes no byte of its pending output for this long has stopped reading: it is
  // dropped, so it never holds up the others. One that reads, however slowly, stays.
  int stalledClientMs = 30000;
  // Events waiting for one client beyond which it is dropped all the same (they are shared
  // with the other clients' queues, so this bounds little more than one client's share).
  // A desktop client that reads never comes near it; one that stalled reaches it early.
  std::size_t maxQueuedEventBytes = std::size_t{64} << 20;
  // Past it, a new client takes the slot of one with no request under way: the longest connected
  // of those that sent nothing, else of those with an unfinished line or idle, the one quiet the
  // longest (those that read their output last).
  std::size_t maxClients = 32;
  // How long `stop` lets answers already under way reach their clients before it cuts them off.
  int stopGraceMs = 500;
  // A client whose request line has stayed unfinished this long is dropped, so clients that
  // send half a line cannot hold every slot.
  int unfinishedLineMs = 60000;
  // Unfinished request lines of all clients together; a client whose unfinished line finds the
  // total past it is dropped, so many clients cannot each hold a line's worth.
  std::size_t maxUnfinishedBytes = std::size_t{64} << 20;
  // Which requests run as jobs; unset, every request runs on its client's reader.
  std::function<IpcRun(const std::string& method)> runOf;
  // Threads for jobs, and jobs one client may have under way before it is refused more.
  std::size_t maxJobThreads = 16;
  std::size_t maxLongJobThreads = 8;
  std::size_t maxJobsPerClient = 8;
};

// The core's end of the local IPC protocol: newline-delimited JSON over a Unix stream socket
// that only our own uid may use. Each client has a reader thread that answers its requests in
// order (or hands them to a job) and a writer thread that drains its output queue; `broadcast`
// only queues.
class IpcServer {
 public:
  IpcServer(std::string pipeName, IpcHandler handler, IpcServerOptions options = {});
  IpcServer(std::string pipeName, IpcNotifyingHandler handler, IpcServerOptions options = {});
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
  using Line = std::shared_ptr<const std::string>;
  void acceptLoop();
  void serveClient(Client& client);
  void writeClient(Client& client);
  bool sendPatiently(int fd, const char* data, std::size_t size) const;
  void admit(int fd);
  bool yieldSlot();
  void reapFinished();
  void joinClients();
  // The answer line to a request, or nothing when a job will give it.
  std::optional<std::string> take(Client& client, const std::string& line);
  std::string answer(const ipc::Request& request, Client& client);
  bool startJob(Client& client, ipc::Request request, IpcRun run);
  // Queues an answer, waiting for room; `jobCounted` set: also ends the job that made it.
  bool respond(Client& client, std::string line, bool* jobCounted = nullptr);
  // Queues an event line for one client; false when that client fell behind and was dropped.
  bool queueEvent(Client& client, const Line& line);
  void threadEnded(Client& client);

  std::string pipeName;
  IpcNotifyingHandler handler;
  IpcServerOptions options;
  pf::UnixListener listener;
  pf::WakeEvent wake;  // ends the accept wait; also tells it a client has finished
  std::thread acceptThread;
  std::atomic<bool> active{false};
  std::atomic<bool> cutting{false};  // the stop's grace is over: answers still being made end
  std::mutex clientsMutex;
  std::vector<std::unique_ptr<Client>> clients;
  std::atomic<std::size_t> unfinishedBytes{0};  // pending line bytes of every client
  std::mutex endedMutex;
  std::condition_variable ended;  // a client thread has ended
  // Last: joined first, while the clients their jobs answer still exist.
  ThreadGroup jobs;
  ThreadGroup longJobs;
};

}  // namespace qm

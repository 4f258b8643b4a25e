#include "core/ipc.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>

#include <malloc.h>

#include "foundation/log.h"
#include "protocol/envelope.h"

namespace qm {

using json = nlohmann::json;

namespace {
constexpr std::size_t kReadBufferBytes = 65536;
constexpr const char* kDroppedSlowClient = "local IPC dropped a client that stopped reading";
constexpr std::string_view kAnswerCutText = "Vodevuva 正在退出，应答未写完。";
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;

// An event as one line, shared by every queue it goes to.
std::shared_ptr<const std::string> eventLineShared(const std::string& event, const json& data) {
  std::string text = ipc::eventLine(event, data);
  text.push_back('\n');
  return std::make_shared<const std::string>(std::move(text));
}
}

// One connection. Its descriptor is closed only when the server has joined both threads and
// its jobs have ended, so a shutdown from another thread can never hit a reused descriptor.
struct IpcServer::Client {
  explicit Client(int socket) : fd(socket) {}
  ~Client() { pf::closeSocket(fd); }

  const int fd;
  bool yielded = false;  // under the server's clients lock
  std::thread reader;
  std::thread writer;
  std::atomic<int> running{0};  // threads and jobs started and not yet ended

  std::mutex m;
  std::condition_variable cv;
  // Whole lines with their line feed; an event line is one copy shared by every queue.
  std::deque<Line> queue;
  std::size_t headOffset = 0;     // bytes of the first queued line already written
  std::size_t queuedBytes = 0;
  std::size_t inFlight = 0;       // bytes the writer is writing outside the lock
  bool writing = false;
  std::size_t jobs = 0;     // jobs under way for this client
  bool readerDone = false;  // no more requests will come
  bool finishing = false;   // no more input and no job: write what is queued, then close
  bool closed = false;      // nothing more goes out
  // What it has sent and is doing: one with no request under way only holds a slot, and gives
  // it up when slots run short (see yieldSlot). A blank line is no request.
  bool heard = false;
  bool finishedLine = false;
  bool answering = false;  // its reader has a whole line in hand
  std::chrono::steady_clock::time_point lastHeard{};
  // The most it held at once, in an unfinished line or in output: what its end may give back.
  std::size_t peakHeld = 0;

  std::size_t backlog() const { return queuedBytes + inFlight; }

  void closeLocked() {
    closed = true;
    queue.clear();
    queuedBytes = 0;
    headOffset = 0;
    cv.notify_all();
    pf::shutdownSocket(fd);  // wakes a reader in recv and a writer in send
  }

  void settleLocked() {
    if (readerDone && jobs == 0 && !finishing) {
      finishing = true;
      cv.notify_all();
    }
  }

  // Queues a line; when nothing is queued or being written, first tries to write it at once
  // without waiting, which is the common case and saves a hand-over to the writer.
  bool pushLocked(const Line& line) {
    if (closed) return false;
    std::size_t sent = 0;
    if (queue.empty() && !writing) {
      const long n = pf::sendSome(fd, line->data(), line->size(), false);
      if (n < 0) {
        closeLocked();
        return false;
      }
      sent = static_cast<std::size_t>(n);
      if (sent == line->size()) return true;
      headOffset = sent;
    }
    queue.push_back(line);
    queuedBytes += line->size();
    peakHeld = std::max(peakHeld, backlog());
    cv.notify_all();
    return true;
  }
};

IpcServer::IpcServer(std::string name, IpcHandler onRequest, IpcServerOptions limits)
    : IpcServer(std::move(name),
                IpcNotifyingHandler([onRequest = std::move(onRequest)](const std::string& method, const json& params,
                                                                       std::string* error, const IpcNotify&) {
                  return onRequest(method, params, error);
                }),
                std::move(limits)) {}

IpcServer::IpcServer(std::string name, IpcNotifyingHandler onRequest, IpcServerOptions limits)
    : pipeName(std::move(name)),
      handler(std::move(onRequest)),
      options(std::move(limits)),
      jobs(std::max<std::size_t>(options.maxJobThreads, 1)),
      longJobs(std::max<std::size_t>(options.maxLongJobThreads, 1)) {}

IpcServer::~IpcServer() {
  stop();
  joinClients();
}

bool IpcServer::start(std::string* error) {
  if (active.load()) {
    if (error) *error = "ipc server already started";
    return false;
  }
  if (!wake.valid()) {
    if (error) *error = "cannot create the ipc wake-up event";
    return false;
  }
  if (!listener.listen(pipeName, error)) return false;
  cutting.store(false);
  active.store(true);
  try {
    acceptThread = std::thread([this] { acceptLoop(); });
  } catch (const std::exception& e) {
    active.store(false);
    listener.close();
    if (error) *error = std::string("cannot start the ipc accept thread: ") + e.what();
    return false;
  }
  return true;
}

void IpcServer::stop() {
  if (!active.exchange(false)) return;
  wake.signal();
  if (acceptThread.joinable()) acceptThread.join();
  const auto self = std::this_thread::get_id();
  auto othersRunning = [&] {
    std::lock_guard lock(clientsMutex);
    for (auto& client : clients)
      if (client->running.load() > 0 && client->reader.get_id() != self && client->writer.get_id() != self) return true;
    return false;
  };
  {
    // A reply being made (say, to the request that stopped the core) still goes out.
    std::lock_guard lock(clientsMutex);
    for (auto& client : clients) pf::shutdownSocketInput(client->fd);
  }
  {
    std::unique_lock lock(endedMutex);
    ended.wait_for(lock, std::chrono::milliseconds(options.stopGraceMs), [&] { return !othersRunning(); });
  }
  cutting.store(true);
  {
    std::lock_guard lock(clientsMutex);
    for (auto& client : clients) {
      std::lock_guard clientLock(client->m);
      client->closeLocked();
    }
  }
  jobs.joinAll();
  longJobs.joinAll();
  joinClients();
  listener.close();
}

void IpcServer::joinClients() {
  std::vector<std::unique_ptr<Client>> all;
  {
    std::lock_guard lock(clientsMutex);
    all.swap(clients);
  }
  const auto self = std::this_thread::get_id();
  for (auto it = all.begin(); it != all.end();) {
    Client& client = **it;
    // A handler that stops the server cannot wait for its own thread; that client is kept for
    // the destructor to join.
    if (client.reader.get_id() == self || client.writer.get_id() == self) {
      ++it;
      continue;
    }
    if (client.reader.joinable()) client.reader.join();
    if (client.writer.joinable()) client.writer.join();
    it = all.erase(it);
  }
  if (!all.empty()) {
    std::lock_guard lock(clientsMutex);
    for (auto& client : all) clients.push_back(std::move(client));
  }
}

bool IpcServer::queueEvent(Client& client, const Line& line) {
  std::lock_guard clientLock(client.m);
  if (client.closed || client.finishing) return true;
  if (client.backlog() > 0 && client.backlog() + line->size() > options.maxQueuedEventBytes) {
    client.closeLocked();  // fell too far behind: dropped, the others go on
    return false;
  }
  client.pushLocked(line);
  return true;
}

void IpcServer::broadcast(const std::string& event, const json& data) {
  Line line;
  try {
    line = eventLineShared(event, data);
  } catch (const std::exception&) {
    return;  // only an allocation failure can get here; there is no one to tell
  }
  bool dropped = false;
  {
    std::lock_guard lock(clientsMutex);
    for (auto& client : clients)
      if (!queueEvent(*client, line)) dropped = true;
  }
  if (dropped) logLine(LogLevel::Warn, kDroppedSlowClient);
}

namespace {
const char* const kRefusedConfined =
    "connection refused: the client runs in another PID namespace (a confined command's world); "
    "run it beside the core";
// A peer the core cannot see at all runs outside the core's PID namespace: the core is the one
// in a namespace of its own.
const char* const kRefusedOutside =
    "connection refused: the core runs in a PID namespace of its own and the client outside it, where the core "
    "cannot tell it from a confined command; run the client inside the core's PID namespace";
}  // namespace

void IpcServer::acceptLoop() {
  while (active.load()) {
    const auto waited = listener.wait(wake);
    if (waited == pf::UnixListener::Wait::Failed) return;
    if (waited == pf::UnixListener::Wait::Woken) {
      wake.drain();
      reapFinished();
      continue;
    }
    const int fd = listener.accept();
    if (fd < 0) {
      const int e = errno;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // The connection stays pending; wait a little instead of spinning on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO || e == EPERM || e == EINTR) continue;
      return;
    }
    long uid = -1;
    if (!pf::peerIsSameUser(fd, &uid)) {
      logLine(LogLevel::Warn, "local IPC refused a connection from uid " + std::to_string(uid));
      pf::closeSocket(fd);
      continue;
    }
    // A command run in its confined world must not reach around it through us; the window, and
    // any client of the user's own (under NoNewPrivs or not), runs in our PID namespace.
    long pid = -1;
    if (pf::peerInConfinedWorld(fd, &pid)) {
      logLine(LogLevel::Warn, "local IPC refused a connection from another PID namespace (pid " + std::to_string(pid) + ")");
      // Told why before the close; the client may not read it, which costs us nothing.
      const std::string line = ipc::errorLine(std::nullopt, pid > 0 ? kRefusedConfined : kRefusedOutside) + '\n';
      pf::sendSome(fd, line.data(), line.size(), false);
      pf::closeSocket(fd);
      continue;
    }
    admit(fd);
  }
}

void IpcServer::admit(int fd) {
  auto owned = std::make_unique<Client>(fd);
  Client& client = *owned;
  std::lock_guard lock(clientsMutex);
  if (!active.load()) return;  // stop has begun: the descriptor closes with `owned`
  std::size_t live = 0;
  for (auto& other : clients)
    if (!other->yielded) ++live;
  if (live >= options.maxClients && !yieldSlot()) {
    const std::string line = ipc::errorLine(std::nullopt, "too many ipc clients") + '\n';
    pf::sendSome(fd, line.data(), line.size(), false);
    return;
  }
  try {
    client.running.fetch_add(1);
    client.reader = std::thread([this, &client] { serveClient(client); });
    client.running.fetch_add(1);
    client.writer = std::thread([this, &client] { writeClient(client); });
  } catch (const std::exception&) {
    client.running.fetch_sub(1);
    if (!client.reader.joinable()) return;
    std::lock_guard clientLock(client.m);
    client.closeLocked();  // the reader ends and is reaped like any other
  }
  clients.push_back(std::move(owned));
}

// Connections that only hold a slot must not keep out a client that works. Of those with no
// request under way (no whole line in hand, no job), one is told and closed, and reaped like any
// other once its threads end: the longest connected of those that sent nothing; else the one
// quiet the longest of those with only an unfinished line; else of the idle ones that leave
// their output unread; else of the idle ones. Under the clients lock.
bool IpcServer::yieldSlot() {
  struct Candidate {
    Client* client;
    int rank;
    std::chrono::steady_clock::time_point lastHeard;
  };
  std::vector<Candidate> candidates;
  for (auto& other : clients) {
    if (other->yielded) continue;
    std::lock_guard lock(other->m);
    if (other->closed || other->answering || other->jobs > 0) continue;
    const int rank = !other->heard ? 0 : !other->finishedLine ? 1 : other->backlog() > 0 ? 2 : 3;
    candidates.push_back({other.get(), rank, other->lastHeard});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.rank > 0 && a.lastHeard < b.lastHeard;
  });
  for (const Candidate& c : candidates) {
    std::lock_guard lock(c.client->m);
    // Its reader may have taken more since: a request begun meanwhile keeps the slot.
    if (c.client->closed || c.client->answering || c.client->jobs > 0) continue;
    c.client->yielded = true;
    const char* why = !c.client->heard           ? "ipc slot given to another client: no request came"
                      : !c.client->finishedLine ? "ipc slot given to another client: no complete request came"
                                                : "ipc slot given to another client: no request under way";
    const std::string line = ipc::errorLine(std::nullopt, why) + '\n';
    pf::sendSome(c.client->fd, line.data(), line.size(), false);
    c.client->closeLocked();
    return true;
  }
  return false;
}

void IpcServer::reapFinished() {
  std::vector<std::unique_ptr<Client>> done;
  {
    std::lock_guard lock(clientsMutex);
    for (auto it = clients.begin(); it != clients.end();) {
      if ((*it)->running.load() == 0) {
        done.push_back(std::move(*it));
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  bool heldMuch = false;
  for (auto& client : done) {
    if (client->reader.joinable()) client->reader.join();
    if (client->writer.joinable()) client->writer.join();
    if (client->peakHeld >= kTrimAfterBytes) heldMuch = true;
  }
  done.clear();
  // Large buffers of a client that is gone go back to the system, not only to the allocator.
  if (heldMuch) ::malloc_trim(0);
}

void IpcServer::threadEnded(Client& client) {
  if (client.running.fetch_sub(1) == 1) {
    wake.signal();
    std::lock_guard lock(endedMutex);
    ended.notify_all();
  }
}

std::string IpcServer::answer(const ipc::Request& request, Client& client) {
  const IpcNotify notify = [this, &client](const std::string& event, const json& data) {
    if (!queueEvent(client, eventLineShared(event, data))) logLine(LogLevel::Warn, kDroppedSlowClient);
  };
  try {
    std::string handlerError;
    json result = handler(request.method, request.params, &handlerError, notify);
    if (!handlerError.empty()) return ipc::errorLine(request.id, handlerError);
    // A huge answer still being made when the stop's grace is over ends there: its client goes.
    if (auto line = ipc::successLine(*request.id, result, [this] { return cutting.load(); })) return std::move(*line);
    return ipc::errorLine(request.id, std::string(kAnswerCutText));
  } catch (const std::exception& e) {
    return ipc::errorLine(request.id, ipc::badRequest(e));
  } catch (...) {
    return ipc::errorLine(request.id, "bad request: unknown error");
  }
}

std::optional<std::string> IpcServer::take(Client& client, const std::string& line) {
  ipc::Request request;
  std::string error;
  if (!ipc::readRequest(line, request, error)) return ipc::errorLine(request.id, error);
  IpcRun run = IpcRun::Reader;
  if (options.runOf) {
    try {
      run = options.runOf(request.method);
    } catch (const std::exception&) {
      run = IpcRun::Reader;
    }
  }
  if (run == IpcRun::Reader) return answer(request, client);
  const std::optional<std::string> id = request.id;
  {
    // A client with as many requests under way as it may have is read no further until one
    // ends: the rest wait their turn, as on a connection that answers one at a time.
    std::unique_lock lock(client.m);
    client.cv.wait(lock, [&] { return client.closed || client.jobs < options.maxJobsPerClient; });
    if (client.closed) return std::nullopt;
  }
  if (!startJob(client, std::move(request), run)) return ipc::errorLine(id, "cannot start the request: no thread");
  return std::nullopt;
}

bool IpcServer::startJob(Client& client, ipc::Request request, IpcRun run) {
  {
    std::lock_guard lock(client.m);
    ++client.jobs;
  }
  client.running.fetch_add(1);
  auto undo = [&] {
    {
      std::lock_guard lock(client.m);
      --client.jobs;
      client.cv.notify_all();
    }
    client.running.fetch_sub(1);
  };
  try {
    ThreadGroup& group = run == IpcRun::LongJob ? longJobs : jobs;
    group.start("ipc " + request.method, [this, &client, request = std::move(request)] {
      bool counted = true;
      try {
        respond(client, answer(request, client), &counted);
      } catch (const std::exception&) {
        // Out of memory while answering: this answer is lost, the client and server go on.
      }
      if (counted) {
        std::lock_guard lock(client.m);
        --client.jobs;
        client.cv.notify_all();
        client.settleLocked();
      }
      threadEnded(client);
    });
  } catch (const std::exception&) {
    undo();
    return false;
  }
  return true;
}

// A response waits for room in the queue: a client that does not read its answers slows only
// itself.
bool IpcServer::respond(Client& client, std::string line, bool* jobCounted) {
  line.push_back('\n');  // the answer lines leave room for it: a long one is not copied again
  auto shared = std::make_shared<const std::string>(std::move(line));
  std::unique_lock lock(client.m);
  client.cv.wait(lock, [&] { return client.closed || client.backlog() < options.maxQueuedBytes; });
  const bool pushed = client.pushLocked(std::move(shared));
  if (jobCounted && *jobCounted) {
    // The job is over when its answer is queued, so a client that reads the answer may start
    // another at once; the writer still closes only after this answer went out.
    *jobCounted = false;
    --client.jobs;
    client.cv.notify_all();
    client.settleLocked();
  }
  return pushed;
}

void IpcServer::serveClient(Client& client) {
  using Clock = std::chrono::steady_clock;
  std::size_t counted = 0;  // of unfinishedBytes, this client's
  try {
    ipc::LineReader lines(options.maxLineBytes);
    std::vector<char> buffer(kReadBufferBytes);
    std::string line;
    bool unfinished = false;  // part of a line is pending
    Clock::time_point unfinishedSince{};  // when that line began
    bool going = true;
    while (going && active.load()) {
      if (unfinished) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            unfinishedSince + std::chrono::milliseconds(options.unfinishedLineMs) - Clock::now());
        if (left.count() <= 0 || pf::waitReadable(client.fd, static_cast<int>(left.count())) == 0) {
          respond(client, ipc::errorLine(std::nullopt, "bad request: line unfinished after " +
                                                           std::to_string(options.unfinishedLineMs) + " ms"));
          logLine(LogLevel::Warn, "local IPC dropped a client whose request line stayed unfinished");
          break;
        }
      }
      const long n = pf::receiveSome(client.fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      {
        std::lock_guard lock(client.m);
        if (client.closed) break;  // its slot went to another client
        client.heard = true;
        client.lastHeard = Clock::now();
        // Held until the lines are handled, so its slot is not given away meanwhile.
        if (std::memchr(buffer.data(), '\n', static_cast<std::size_t>(n))) client.answering = true;
      }
      lines.append(buffer.data(), static_cast<std::size_t>(n));
      bool tookLine = false;
      for (;;) {
        const auto next = lines.next(line);
        if (next == ipc::LineReader::Next::More) break;
        if (next == ipc::LineReader::Next::TooLong) {
          respond(client, ipc::errorLine(std::nullopt, "bad request: line longer than " +
                                                           std::to_string(options.maxLineBytes) + " bytes"));
          going = false;
          break;
        }
        if (!tookLine) {
          tookLine = true;
          std::lock_guard lock(client.m);
          client.finishedLine = true;
        }
        std::optional<std::string> reply = take(client, line);
        if (reply && !respond(client, std::move(*reply))) {
          going = false;
          break;
        }
      }
      {
        std::lock_guard lock(client.m);
        client.answering = false;
      }
      const std::size_t pending = lines.pendingBytes();
      if (pending == 0) {
        unfinished = false;
      } else if (tookLine || !unfinished) {
        unfinished = true;
        unfinishedSince = Clock::now();
      }
      // This client's share of the unfinished lines of all.
      const std::size_t total = unfinishedBytes.fetch_add(pending) + pending - counted;
      unfinishedBytes.fetch_sub(counted);
      counted = pending;
      if (pending > 0) {
        std::lock_guard lock(client.m);
        client.peakHeld = std::max(client.peakHeld, pending);
      }
      if (going && pending > 0 && total > options.maxUnfinishedBytes) {
        respond(client, ipc::errorLine(std::nullopt, "bad request: too much unfinished input from local clients"));
        logLine(LogLevel::Warn, "local IPC dropped a client: unfinished lines of all clients past their bound");
        break;
      }
    }
  } catch (const std::exception&) {
    // Out of memory while reading or answering: this client ends, the server goes on.
  }
  unfinishedBytes.fetch_sub(counted);
  {
    std::lock_guard lock(client.m);
    client.answering = false;
    client.readerDone = true;
    client.settleLocked();
  }
  threadEnded(client);
}

// Writes the whole buffer while the client keeps taking bytes; false when the peer is gone or
// took nothing for the stall limit (a client that reads slowly is not one that stopped).
bool IpcServer::sendPatiently(int fd, const char* data, std::size_t size) const {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  while (size > 0) {
    const long n = pf::sendSome(fd, data, std::min(size, kChunk), false);
    if (n < 0) return false;
    if (n == 0) {
      const int ready = pf::waitWritable(fd, options.stalledClientMs);
      if (ready < 0) return false;
      if (ready == 0) {
        logLine(LogLevel::Warn, kDroppedSlowClient);
        return false;
      }
      continue;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void IpcServer::writeClient(Client& client) {
  std::unique_lock lock(client.m);
  for (;;) {
    client.cv.wait(lock, [&] { return client.closed || client.finishing || !client.queue.empty(); });
    if (client.closed || client.queue.empty()) break;
    Line line = std::move(client.queue.front());
    client.queue.pop_front();
    const std::size_t offset = client.headOffset;
    client.headOffset = 0;
    client.queuedBytes -= line->size();
    client.inFlight = line->size();
    client.writing = true;
    lock.unlock();
    const bool ok = sendPatiently(client.fd, line->data() + offset, line->size() - offset);
    line.reset();  // the last holder of a shared event frees it now, not at the next line
    lock.lock();
    client.writing = false;
    client.inFlight = 0;
    client.cv.notify_all();
    if (!ok) break;
  }
  // Either everything after the last request went out, or the connection is gone: close it,
  // which also ends a reader still waiting for input.
  if (!client.closed) client.closeLocked();
  lock.unlock();
  threadEnded(client);
}

}  // namespace qm

/*
 * Acts as a scriptable WebSocket server that builds and parses its frames by hand. The server
 * calls serve() with a connection; it reads the upgrade request, refuses or accepts it, then
 * alternates between writing the outbox and reading frames. The send methods only queue work, so
 * nothing goes out until an accepted connection picks it up. Received frames and connection counts
 * are kept under mutex_, and changed_ wakes the waitFor methods when they change.
 */
#include "peers/ws_peer.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace qm::test {
namespace {

// Applies to each read of the upgrade request, not to the request as a whole; the frame loop uses
// a much shorter wait.
constexpr int kFrameReadLimitMs = 10000;

// The handshake proof from the WebSocket standard: base64 of the SHA-1 of the client's key joined
// to a fixed string. The 20-byte digest encodes to 28 characters plus a terminator, well within
// `out`.
std::string acceptKey(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[64] = {};
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Frames go out unmasked, as the protocol demands of a server. The length takes the shortest form:
// 5 is one byte, 300 becomes 126, 1, 44, and 70000 becomes 127 followed by eight bytes, highest
// first.
std::string makeFrame(int opcode, bool fin, const std::string& payload) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  return f + payload;
}

// Takes one whole frame off the front of `buf`, unmasking the payload.
bool takeFrame(std::string& buf, WsPeer::Frame* out) {
  // Until the whole frame has arrived, each early return leaves `buf` untouched, so the caller can
  // append more bytes and try again.
  if (buf.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(buf[0]);
  const auto b1 = static_cast<unsigned char>(buf[1]);
  std::uint64_t len = b1 & 0x7F;
  std::size_t pos = 2;
  if (len == 126) {
    if (buf.size() < 4) return false;
    // Highest byte first: 1 and 44 give 1 * 256 + 44 = 300.
    len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
    pos = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return false;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
    pos = 10;
  }
  const bool masked = (b1 & 0x80) != 0;
  unsigned char mask[4] = {};
  if (masked) {
    if (buf.size() < pos + 4) return false;
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(buf[pos + i]);
    pos += 4;
  }
  if (buf.size() < pos + len) return false;
  out->fin = (b0 & 0x80) != 0;
  out->opcode = b0 & 0x0F;
  out->masked = masked;
  out->payload = buf.substr(pos, len);
  // The four mask bytes repeat over the payload, and a second XOR restores the original bytes.
  if (masked)
    for (std::size_t i = 0; i < out->payload.size(); ++i) out->payload[i] = static_cast<char>(out->payload[i] ^ mask[i % 4]);
  // Whatever follows belongs to the next frame and stays in the buffer.
  buf.erase(0, pos + len);
  return true;
}

// A close code is sent highest byte first: 1000 becomes 0x03 0xE8.
std::string closePayload(std::uint16_t code) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  return p;
}

}  // namespace

std::string WsPeer::Upgrade::header(const std::string& name) const { return findHeader(headers, name); }

WsPeer::WsPeer() : WsPeer(Options{}) {}

WsPeer::WsPeer(Options o)
    : options_(std::move(o)),
      server(std::make_unique<LoopbackServer>(options_.tls, [this](PeerConnection& c) { serve(c); })) {}

// Stops the server first, since serve() uses the mutex, logs and options that are destroyed
// afterwards.
WsPeer::~WsPeer() { server->stop(); }

std::string WsPeer::url() const {
  return std::string(server->secure() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server->port());
}

std::string WsPeer::localhostUrl() const {
  return std::string(server->secure() ? "wss" : "ws") + "://localhost:" + std::to_string(server->port());
}

std::vector<WsPeer::Upgrade> WsPeer::upgrades() const {
  std::lock_guard lock(mutex_);
  return upgradeLog_;
}

// serve() doesn't lower connectionsOpen_ when a connection ends, so this means "some upgrade has
// been accepted so far", even if that client has already gone.
bool WsPeer::waitForConnection(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return connectionsOpen_ > 0; });
}

// Doesn't notify anyone: the frame loop looks at the outbox on every round. Items queued before a
// client connects wait for the first accepted connection.
void WsPeer::queue(Outgoing out) {
  std::lock_guard lock(mutex_);
  outbox_.push_back(std::move(out));
}

void WsPeer::sendText(const std::string& text) { queue({Outgoing::Frame, makeFrame(1, true, text)}); }

void WsPeer::sendFragmented(const std::string& text, int parts) {
  parts = std::max(parts, 1);
  // Rounds up, so 10 bytes in 4 parts go out as 3, 3, 3 and 1. With 2 bytes in 4 parts the last
  // two are empty, and capping `off` at the size keeps substr() in range. The cut is by bytes and
  // may split a UTF-8 character.
  const std::size_t piece = (text.size() + static_cast<std::size_t>(parts) - 1) / static_cast<std::size_t>(parts);
  std::string bytes;
  for (int i = 0; i < parts; ++i) {
    const std::size_t off = std::min(text.size(), piece * static_cast<std::size_t>(i));
    // Only the first piece carries the text opcode; the others are continuations (0), and the last
    // one sets fin.
    bytes += makeFrame(i == 0 ? 1 : 0, i == parts - 1, text.substr(off, piece));
  }
  // Queued as one item, so no other queued frame can land between the fragments.
  queue({Outgoing::Frame, bytes});
}

void WsPeer::sendBinary(const std::string& data) { queue({Outgoing::Frame, makeFrame(2, true, data)}); }

void WsPeer::sendPing(const std::string& data) { queue({Outgoing::Frame, makeFrame(9, true, data)}); }

void WsPeer::sendClose(std::uint16_t code) {
  // The trailing flag tells serve() that a close has gone out, after which it holds back further
  // queued frames.
  queue({Outgoing::Frame, makeFrame(8, true, closePayload(code)), true});
}

// Goes through the queue as well, so frames queued earlier are written before the reset.
void WsPeer::dropConnection() { queue({Outgoing::Reset, {}}); }

// The bytes are sent as they are, which allows malformed frames. A close frame sent this way isn't
// noted as a sent close.
void WsPeer::sendBytes(const std::string& bytes) { queue({Outgoing::Frame, bytes}); }

void WsPeer::goDeaf() { queue({Outgoing::Deaf, {}}); }

std::vector<WsPeer::Frame> WsPeer::frames() const {
  std::lock_guard lock(mutex_);
  return frameLog_;
}

std::vector<std::string> WsPeer::textMessages() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

int WsPeer::closeFrameCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(frameLog_.begin(), frameLog_.end(), [](const Frame& f) { return f.opcode == 8; }));
}

// Looks at the first close frame logged on any connection. No close frame gives nullopt, while one
// without a code gives 0, so the two can be told apart.
std::optional<std::uint16_t> WsPeer::closeCode() const {
  std::lock_guard lock(mutex_);
  for (const auto& f : frameLog_) {
    if (f.opcode != 8) continue;
    if (f.payload.size() < 2) return 0;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(f.payload[0]) << 8) |
                                      static_cast<unsigned char>(f.payload[1]));
  }
  return std::nullopt;
}

bool WsPeer::waitForTextMessages(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return texts_.size() >= count; });
}

bool WsPeer::waitForFrames(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return frameLog_.size() >= count; });
}

bool WsPeer::waitForClose(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return std::any_of(frameLog_.begin(), frameLog_.end(), [](const Frame& f) { return f.opcode == 8; });
  });
}

bool WsPeer::waitForDisconnect(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Compares totals over all accepted connections, so with two accepted, both must have ended.
  // Refused and stalled upgrades count in neither total.
  return changed_.wait_for(lock, limit, [&] { return connectionsEnded_ > 0 && connectionsEnded_ >= connectionsOpen_; });
}

void WsPeer::serve(PeerConnection& conn) {
  std::string buf;
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Gives up on a request head that passes 65536 bytes without a blank line.
    if (buf.size() > 64 * 1024) return;
    if (conn.read(&buf, kFrameReadLimitMs) != PeerConnection::ReadResult::Data) return;
  }
  Upgrade up;
  up.connectedAt = conn.acceptedAt();
  const std::string head = buf.substr(0, end);
  // Bytes after the blank line are kept as the start of the frame data.
  buf.erase(0, end + 4);
  const std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.rfind(' ');
  // Takes what lies between the first and last space: "GET /a?x=1 HTTP/1.1" gives "/a?x=1". With
  // fewer than two spaces the target stays empty.
  if (sp1 != std::string::npos && sp2 > sp1) up.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  up.headers = parseHeaderLines(head, lineEnd == std::string::npos ? head.size() : lineEnd + 2);

  if (options_.stallUpgrade) {
    {
      std::lock_guard lock(mutex_);
      // Logged without an answer status and not counted as open, so waitForConnection() doesn't
      // react to a stalled upgrade.
      upgradeLog_.push_back(up);
    }
    changed_.notify_all();
    conn.waitUntilClientGone();
    return;
  }

  int status = 101;
  // The first failing check decides: a wrong path gives 404 even when refuseStatus is set. The
  // query string is left out of the comparison.
  if (up.target.substr(0, up.target.find('?')) != options_.path) {
    status = 404;
  } else if (up.header("X-Vodevuva-Token") != options_.token) {
    status = 401;
  } else if (options_.refuseStatus != 0) {
    status = options_.refuseStatus;
  } else if (asciiLower(up.header("Upgrade")) != "websocket" || up.header("Sec-WebSocket-Key").empty()) {
    status = 400;
  }
  up.answered = status;
  int myGeneration = 0;
  {
    std::lock_guard lock(mutex_);
    upgradeLog_.push_back(up);
    if (status == 101) {
      // The latest accepted connection holds the highest generation, which decides below who may
      // take the outbox.
      myGeneration = ++generation;
      ++connectionsOpen_;
    }
  }
  // Sent before the response is written, so a waiting test can wake before the client has seen the
  // 101.
  changed_.notify_all();
  if (status != 101) {
    conn.writeAll("HTTP/1.1 " + std::to_string(status) +
                  " Refused\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrefused");
    return;
  }
  conn.writeAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + acceptKey(up.header("Sec-WebSocket-Key")) + "\r\n\r\n");

  bool sentClose = false;
  bool gotClose = false;
  bool reset = false;
  bool deaf = false;
  std::string message;
  int messageOpcode = 0;
  while (!(sentClose && gotClose) && !reset && !deaf) {
    std::deque<Outgoing> out;
    {
      std::lock_guard lock(mutex_);
      // An older connection leaves the outbox to the newest one. Swapping out the whole queue lets
      // the writes happen without the lock, so tests can keep queueing.
      if (generation == myGeneration) out.swap(outbox_);
    }
    for (auto& o : out) {
      if (o.kind == Outgoing::Reset) {
        conn.reset();
        reset = true;
        break;
      }
      if (o.kind == Outgoing::Deaf) {
        deaf = true;
        break;
      }
      // No frames may follow a close, but a queued reset or deaf request is still honoured because
      // it is checked first.
      if (sentClose) continue;
      if (!conn.writeAll(o.bytes)) break;
      if (o.isClose) sentClose = true;
    }
    if (reset || deaf || (sentClose && gotClose)) break;
    // The short wait bounds how long a newly queued item sits before the loop looks at the outbox
    // again.
    const auto r = conn.read(&buf, 20);
    if (r == PeerConnection::ReadResult::Closed) break;
    Frame f;
    while (takeFrame(buf, &f)) {
      std::string whole;
      bool complete = false;
      {
        std::lock_guard lock(mutex_);
        frameLog_.push_back(f);
        // Opcode 1 or 2 starts a message and 0 continues it. A ping between fragments touches
        // neither variable, so the message resumes where it was.
        if (f.opcode == 1 || f.opcode == 2) {
          messageOpcode = f.opcode;
          message.clear();
        }
        if (f.opcode <= 2) {
          message += f.payload;
          if (f.fin && messageOpcode == 1) {
            complete = true;
            // Copied before the move below empties `message`, and only when a responder will read
            // it.
            if (options_.responder) whole = message;
            texts_.push_back(std::move(message));
          }
        }
      }
      changed_.notify_all();
      // Runs after the lock is released, so the responder may call this object's own methods.
      if (complete && options_.responder && !sentClose)
        for (const auto& answer : options_.responder(whole)) conn.writeAll(makeFrame(1, true, answer));
      if (f.opcode == 9) {
        conn.writeAll(makeFrame(10, true, f.payload));
      } else if (f.opcode == 8) {
        gotClose = true;
        // Leaves the client's close unanswered and holds the connection open, so the client has to
        // end it by itself.
        if (!options_.answerClose) {
          deaf = true;
          break;
        }
        if (!sentClose) {
          // Echoes only the two-byte code, without the reason text; a close without a code is
          // answered with an empty one.
          conn.writeAll(makeFrame(8, true, f.payload.size() >= 2 ? f.payload.substr(0, 2) : std::string()));
          sentClose = true;
        }
        break;
      }
    }
  }
  // Waits for the client to leave without reading anything more it sends.
  if (deaf) conn.waitUntilClientGoneUnread();
  {
    std::lock_guard lock(mutex_);
    // Matches the increment made when the upgrade was accepted; waitForDisconnect() relies on
    // every accepted connection getting here.
    ++connectionsEnded_;
  }
  changed_.notify_all();
}

}  // namespace qm::test

#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "peers/loopback_server.h"

namespace qm::test {

// A fake gateway endpoint: a WebSocket server on 127.0.0.1 that checks the upgrade, records
// every frame the client sends and sends frames on script to the client that connected last.
class WsPeer {
 public:
  struct Options {
    PeerTls tls = PeerTls::None;
    std::string path = "/ws/vodevuva";
    std::string token = "test-token";  // expected in X-Vodevuva-Token
    int refuseStatus = 0;              // answer every upgrade with this status instead of 101
    bool stallUpgrade = false;         // read the upgrade request and never answer it
    // False: a close frame from the client is recorded, then neither answered nor followed by
    // a TCP close; the peer reads and sends nothing more until the connection is reset.
    bool answerClose = true;
    // Called on the connection's thread for each whole text message; the texts it returns are
    // sent at once, ahead of the scripted queue.
    std::function<std::vector<std::string>(const std::string& text)> responder;
  };

  struct Upgrade {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int answered = 0;
    // When the client's connection was taken: what a client's reconnect delay is judged by,
    // however slowly a busy machine then brings the upgrade about.
    std::chrono::steady_clock::time_point connectedAt;
    std::string header(const std::string& name) const;  // case-insensitive
  };

  struct Frame {
    int opcode = 0;  // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
    bool fin = true;
    bool masked = true;
    std::string payload;
  };

  WsPeer();
  explicit WsPeer(Options options);
  ~WsPeer();

  // "ws://127.0.0.1:<port>" (wss for TLS).
  std::string url() const;
  std::string localhostUrl() const;

  std::vector<Upgrade> upgrades() const;
  bool waitForConnection(std::chrono::milliseconds limit = kHangLimit) const;

  // Scripted frames to the client (queued; sent in order by the connection's thread).
  void sendText(const std::string& text);
  void sendFragmented(const std::string& text, int parts);  // text frame + continuations
  void sendBinary(const std::string& data);
  void sendPing(const std::string& data);
  void sendClose(std::uint16_t code);  // then waits for the client's reply and closes
  void dropConnection();               // TCP reset, no close frame
  void sendBytes(const std::string& bytes);  // as they stand, e.g. a forged frame header
  // The current connection stops reading and answering (pings included) but stays open until
  // it is reset: a peer whose host vanished.
  void goDeaf();

  std::vector<Frame> frames() const;            // every frame received, in order
  std::vector<std::string> textMessages() const;  // reassembled text messages
  int closeFrameCount() const;
  std::optional<std::uint16_t> closeCode() const;  // of the first close frame received
  bool waitForTextMessages(std::size_t count, std::chrono::milliseconds limit = kHangLimit) const;
  bool waitForFrames(std::size_t count, std::chrono::milliseconds limit = kHangLimit) const;
  bool waitForClose(std::chrono::milliseconds limit = kHangLimit) const;
  // True once the connection ended (either side).
  bool waitForDisconnect(std::chrono::milliseconds limit = kHangLimit) const;

 private:
  struct Outgoing {
    enum Kind { Frame, Reset, Deaf } kind = Frame;
    std::string bytes;
    bool isClose = false;
  };
  void serve(PeerConnection& conn);
  void queue(Outgoing out);

  const Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Upgrade> upgradeLog_;
  std::vector<Frame> frameLog_;
  std::vector<std::string> texts_;
  int connectionsOpen_ = 0;
  int connectionsEnded_ = 0;
  int generation = 0;  // scripted frames go to the connection of this generation
  std::deque<Outgoing> outbox_;
  std::unique_ptr<LoopbackServer> server;  // last: stopped before the rest goes
};

}  // namespace qm::test

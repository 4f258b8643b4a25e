/*
 * Runs an HTTP proxy on loopback that lets the engine reach a host only after its name has been
 * judged, and connects to the very addresses that were judged (or to loopback alone when so set).
 * start opens the listener, acceptLoop gives a thread to every client it keeps, and serve takes
 * the client through head, password, target, port, slot, verdict and connection before relay
 * (CONNECT) or exchange (plain HTTP) moves bytes. Refusals go into a numbered list that can be
 * queried by mark. Slots, refusals and unauthenticated clients have a mutex apiece, and a byte
 * left in the stop pipe wakes the polls that watch it.
 */
#include "isolated-browser/pinning_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "foundation/credential.h"
#include "foundation/httpclient.h"
#include "foundation/name_judgement.h"
#include "foundation/text.h"
#include "platform/random.h"

namespace qm::browserhost {
namespace {

constexpr std::size_t kMaxHead = 32 * 1024;
// The engine sends its whole head at once; a connection that has not authenticated by then is
// not the engine's.
constexpr int kAuthenticateWithinMs = 3000;
// Counts per address: a host with three silent addresses can take 45 seconds to fail.
constexpr int kConnectTimeoutMs = 15000;
// Counts page and document connections together: with 64 at most for the page, at least 32 remain
// for documents.
constexpr std::size_t kMaxConnections = 96;
// What the page's own connections may hold; the rest is for the main documents the host lets
// through, so that the agent's navigations and the page's own always find a slot.
constexpr std::size_t kPageShare = 64;
// Documents let through and not yet connected, and how long one waits for its connection (the
// engine may use one it holds already).
constexpr std::size_t kMaxExpected = 32;
constexpr std::chrono::seconds kExpectedFor{30};
constexpr std::size_t kMaxUnauthenticated = 16;
constexpr std::size_t kKeptRefusals = 64;

// The ports the engine refuses to connect to for any web page.
constexpr std::uint16_t kUnsafePorts[] = {
    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,   53,
    69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,
    135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,  532,
    540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659,
    4045, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080};

// Whether the other end of a loopback connection belongs to a socket of another user, asked of the
// kernel's socket table; false when it cannot tell.
bool otherUsersPeer(int fd) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) return false;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return false;
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0U;
  // The peer's own socket: its address is our peer's, its remote end is us.
  ask.request.id.idiag_sport = peer.sin_port;
  // Ports and addresses are copied as they are: both sides keep them in network byte order.
  ask.request.id.idiag_dport = local.sin_port;
  ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  // No cookie means that the addresses and ports alone pick the socket.
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool other = false;
  if (::sendto(diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == static_cast<ssize_t>(sizeof ask)) {
    alignas(nlmsghdr) char answer[8192];
    pollfd p{diag, POLLIN, 0};
    // Runs on the accept thread, so the wait for the kernel's answer is held to a second; a
    // timeout leaves `other` false.
    const ssize_t n = ::poll(&p, 1, 1000) > 0 ? ::recv(diag, answer, sizeof answer, 0) : -1;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    // The length is checked before the header's fields are read. A kernel error reply, such as for
    // a socket it does not find, has another type and leaves `other` false.
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) && NLMSG_OK(header, static_cast<unsigned>(n)) &&
        header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      other = message->idiag_uid != ::geteuid();
    }
  }
  ::close(diag);
  return other;
}

// Compares without stopping at the first difference.
bool sameBytes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where a SIGPIPE
    // would by default end the whole process. A short send goes round again with the rest.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Leaves the descriptor open: acceptLoop's connection thread closes it after serve returns.
void refuse(int fd, const char* status) {
  std::string reply = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  sendAll(fd, reply.data(), reply.size());
}

// host:port of a CONNECT target; IPv6 literals in brackets.
bool splitAuthority(const std::string& authority, std::string* host, std::uint16_t* port) {
  // Splits "[::1]:443" at the colon after the bracket into ::1 and 443, and an unbracketed target
  // at its last colon. The host may have been written even when the result is false.
  std::size_t colon;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos || close + 1 >= authority.size() || authority[close + 1] != ':') return false;
    *host = authority.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = authority.rfind(':');
    if (colon == std::string::npos) return false;
    *host = authority.substr(0, colon);
  }
  const std::string digits = authority.substr(colon + 1);
  // Five digits at most keep the value under 100000, so it cannot overflow; 65536 to 99999 are
  // then refused by range.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535 || host->empty()) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// Header lines (each ending in CRLF) without the proxy's and the hop-by-hop ones, with
// "Connection: close" and the blank line added. False when a body's length is not stated
// plainly (a transfer coding, or lengths that disagree).
bool rewriteFields(const std::string& lines, std::string* out, std::uint64_t* bodyLength) {
  std::vector<std::string> named;  // what Connection lists is hop-by-hop too
  // Filtering waits until every line has been read, as a Connection line can come after the field
  // it names.
  std::vector<std::pair<std::string, std::string>> kept;
  bool ok = true;
  bool haveLength = false;
  *bodyLength = 0;
  std::size_t pos = 0;
  while (pos < lines.size()) {
    std::size_t next = lines.find("\r\n", pos);
    if (next == std::string::npos) next = lines.size();
    const std::string line = lines.substr(pos, next - pos);
    pos = next + 2;
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    const std::string name = lowerAscii(trimCopy(line.substr(0, colon)));
    const std::string value = colon == std::string::npos ? std::string() : trimCopy(line.substr(colon + 1));
    if (name == "connection") {
      std::size_t start = 0;
      // "close, X-Foo" adds "close" and "x-foo", lower-cased like the field names they are
      // compared with.
      while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        named.push_back(lowerAscii(trimCopy(value.substr(start, comma - start))));
        start = comma + 1;
      }
      continue;
    }
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "keep-alive" || name == "te" ||
        name == "upgrade") {
      continue;
    }
    // The line itself stays in the output. A request is refused on the false result, while a
    // chunked answer, for which exchange ignores the result, keeps the coding its body needs.
    if (name == "transfer-encoding") ok = false;
    if (name == "content-length") {
      std::uint64_t n = 0;
      // Fifteen digits fit in 64 bits with room to spare; a longer value makes the result false
      // whatever it holds.
      bool digits = !value.empty() && value.size() <= 15;
      for (char c : value) {
        if (c < '0' || c > '9') digits = false;
        else n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // A repeated length passes when it agrees: 5 and 5 are fine, 5 and 6 are not.
      if (!digits || (haveLength && n != *bodyLength)) ok = false;
      haveLength = true;
      *bodyLength = n;
    }
    kept.emplace_back(name, line);
  }
  out->clear();
  for (const auto& [name, line] : kept) {
    bool hop = false;
    for (const std::string& n : named) hop = hop || n == name;
    if (!hop) *out += line + "\r\n";
  }
  *out += "Connection: close\r\n\r\n";
  return ok;
}

}  // namespace

bool PinningProxy::rewriteHead(const std::string& lines, std::string* out, std::uint64_t* bodyLength) {
  return rewriteFields(lines, out, bodyLength);
}

PinningProxy::PinningProxy(std::shared_ptr<pf::HostResolver> resolver, bool loopbackOnly,
                           std::chrono::milliseconds idleLimit)
    : resolver_(std::move(resolver)), loopbackOnly_(loopbackOnly), idleLimit_(idleLimit), user_("vodevuva-" + pf::secureRandomHex(8)), password_(pf::secureRandomHex(32)) {
  const std::string pair = user_ + ":" + password_;
  // The scheme is in lower case because authorised lowers it in what it receives; the base64 part
  // is case-sensitive and compared as sent.
  expectedAuthorization_ = "basic " + base64Encode(std::vector<std::uint8_t>(pair.begin(), pair.end()));
}

bool PinningProxy::enginePort(std::uint16_t port) {
  if (port == 0) return false;
  for (std::uint16_t unsafe : kUnsafePorts) {
    if (port == unsafe) return false;
  }
  return true;
}

// Expects a head that ends in the CRLF of its last line, as serve cuts it: the scan starts after
// the request line, and the final CRLF ends it. One right header among several is enough.
bool PinningProxy::authorised(const std::string& head) const {
  std::size_t pos = head.find("\r\n");
  bool ok = false;
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next - pos - 2);
    pos = next;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || lowerAscii(line.substr(0, colon)) != "proxy-authorization") continue;
    std::string value = trimCopy(line.substr(colon + 1));
    const std::size_t space = value.find(' ');
    // "Basic   abc=" becomes "basic abc=", since the scheme's case and the spaces after it do not
    // matter.
    if (space != std::string::npos) value = lowerAscii(value.substr(0, space)) + " " + trimCopy(value.substr(space + 1));
    ok = sameBytes(value, expectedAuthorization_) || ok;
  }
  return ok;
}

void PinningProxy::noteRefusal(const std::string& host, Refusal kind, std::string detail) {
  const std::string name = lowerAscii(host);
  std::lock_guard lock(refusalsMutex_);
  // A flood towards one host keeps one record, so it never pushes out another host's.
  refusals_.erase(std::remove_if(refusals_.begin(), refusals_.end(),
                                 [&](const RefusalRecord& r) { return r.kind == kind && r.host == name; }),
                  refusals_.end());
  // A repeat moves to the back under a new number, so a query with a mark from before it still
  // finds it, and the list stays in number order with the oldest record at the front.
  refusals_.push_back({++refusalCount_, name, kind, std::move(detail)});
  if (refusals_.size() > kKeptRefusals) refusals_.pop_front();
}

// Taken before an action, the mark splits old refusals from new: with mark 7, record 8 counts and
// record 7 does not.
std::uint64_t PinningProxy::refusalMark() const {
  std::lock_guard lock(refusalsMutex_);
  return refusalCount_;
}

bool PinningProxy::refusedSince(const std::string& host, std::uint64_t mark) const {
  const std::string name = lowerAscii(host);
  std::lock_guard lock(refusalsMutex_);
  for (const RefusalRecord& r : refusals_) {
    if (r.number > mark && r.kind == Refusal::Address && r.host == name) return true;
  }
  return false;
}

PinningProxy::TurnedAway PinningProxy::turnedAwaySince(const std::string& host, std::uint64_t mark) const {
  const std::string name = lowerAscii(host);
  // PageHolds wins over Full whichever came first, so Full is only remembered until the scan ends.
  TurnedAway out = TurnedAway::No;
  std::lock_guard lock(refusalsMutex_);
  for (const RefusalRecord& r : refusals_) {
    if (r.number <= mark || r.host != name) continue;
    if (r.kind == Refusal::PageHolds) return TurnedAway::PageHolds;
    if (r.kind == Refusal::Full) out = TurnedAway::Full;
  }
  return out;
}

std::optional<std::string> PinningProxy::unreachableSince(const std::string& host, std::uint64_t mark) const {
  const std::string name = lowerAscii(host);
  std::lock_guard lock(refusalsMutex_);
  // Newest first. An empty detail would still mean a failure; nullopt means that none is on record
  // since the mark.
  for (auto it = refusals_.rbegin(); it != refusals_.rend(); ++it) {
    if (it->number > mark && it->kind == Refusal::Unreachable && it->host == name) return it->detail;
  }
  return std::nullopt;
}

// Has to run before the engine's connection arrives, or takeSlot counts that connection as the
// page's. Every entry gets the same lifetime, so the front one expires first and trimming from the
// front is enough; at 32 waiting entries the oldest gives way.
void PinningProxy::expectDocument(const std::string& host, std::uint16_t port) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(slotsMutex_);
  while (!expected_.empty() && (expected_.front().until <= now || expected_.size() >= kMaxExpected)) expected_.pop_front();
  expected_.push_back({lowerAscii(host), port, now + kExpectedFor});
}

// Finds a live expectation for the host and port and counts the connection under document or page.
// With 64 page and 10 document connections, a page's is refused as PageHolds while an expected
// document gets in, 74 being under 96. With 40 and 56, both kinds are refused as Full.
bool PinningProxy::takeSlot(const std::string& host, std::uint16_t port, bool* vouched) {
  const std::string name = lowerAscii(host);
  const auto now = std::chrono::steady_clock::now();
  Refusal refusal;
  {
    std::lock_guard lock(slotsMutex_);
    auto it = std::find_if(expected_.begin(), expected_.end(),
                           [&](const Expected& e) { return e.port == port && e.host == name && e.until > now; });
    *vouched = it != expected_.end();
    const bool room = pageConnections_ + documentConnections_ < kMaxConnections;
    if (*vouched && room) {
      // Used up only when a slot is given, so a refused document can still use its expectation on
      // a retry while it lasts.
      expected_.erase(it);
      ++documentConnections_;
      return true;
    }
    if (!*vouched && room && pageConnections_ < kPageShare) {
      ++pageConnections_;
      return true;
    }
    refusal = pageConnections_ >= kPageShare ? Refusal::PageHolds : Refusal::Full;
  }
  // Noted after the slots lock is gone, so the slot and refusal mutexes are not held together.
  noteRefusal(host, refusal);
  return false;
}

// Needs the flag that takeSlot set for this connection, or the two counters drift apart from what
// is open.
void PinningProxy::freeSlot(bool vouched) {
  std::lock_guard lock(slotsMutex_);
  --(vouched ? documentConnections_ : pageConnections_);
}

// O_APPEND and a single write per line keep lines from different connection threads apart; an
// empty path turns logging off, and a failure does not stop the connection.
void PinningProxy::logTarget(const std::string& host, std::uint16_t port) {
  if (targetLog_.empty()) return;
  const std::string line = host + ":" + std::to_string(port) + "\n";
  const int fd = ::open(targetLog_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

PinningProxy::~PinningProxy() { stop(); }

// Returns the port the kernel chose, as the address is bound with port 0, or 0 on failure.
// Descriptors opened before a failure stay for stop to close.
std::uint16_t PinningProxy::start() {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) return 0;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  // One more thread than connections for the accept loop.
  threads_ = std::make_unique<ThreadGroup>(kMaxConnections + kMaxUnauthenticated + 1);
  threads_->start("browser proxy accept", [this] { acceptLoop(); });
  return ntohs(addr.sin_port);
}

void PinningProxy::stop() {
  if (stopping_.exchange(true)) return;
  if (stopPipe_[1] >= 0) {
    // This byte is not read back, so the pipe stays readable and wakes every thread that polls it,
    // now or later.
    const char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(stopPipe_[1], &byte, 1);
  }
  // The threads poll these descriptors, so they are joined before the closing below; closed
  // earlier, a number could be reused under a running poll.
  if (threads_) threads_->joinAll();
  threads_.reset();
  for (int* fd : {&listenFd_, &stopPipe_[0], &stopPipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void PinningProxy::acceptLoop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The engine runs as we do: another user's connection takes no room, not even for a moment.
    if (otherUsersPeer(client)) {
      ::close(client);
      continue;
    }
    if (threads_->running() >= kMaxConnections + kMaxUnauthenticated) {
      noteOverload();
      ::close(client);
      continue;
    }
    {
      // The newest waits, the oldest silent one goes: the engine's head follows its connect at
      // once, a stranger's never comes.
      std::lock_guard lock(unauthenticatedMutex_);
      unauthenticated_.push_back(client);
      // Shut down here but not closed: the thread that serves the client owns the descriptor and
      // closes it once its poll wakes. Closing here could hand the number to a new connection
      // while that thread still uses it.
      if (unauthenticated_.size() > kMaxUnauthenticated) {
        ::shutdown(unauthenticated_.front(), SHUT_RDWR);
        unauthenticated_.pop_front();
        noteOverload();
      }
    }
    try {
      threads_->start("browser proxy connection", [this, client] {
        serve(client);
        // Leaves the list before the close, so acceptLoop cannot shut down a descriptor number
        // that already belongs to another connection.
        leaveUnauthenticated(client);
        ::close(client);
      });
    } catch (...) {
      leaveUnauthenticated(client);
      ::close(client);
    }
  }
}

std::optional<pf::AddressVerdict> PinningProxy::judge(const std::string& host, bool vouched,
                                                      std::vector<pf::IpAddress>* addresses) {
  // Each connection waits for its own lookup, so a lane as wide as its connections never queues
  // one behind another; the documents' lane is apart from the page's.
  LookupLane& lane = vouched ? LookupLane::named("browser proxy document lookups", kMaxConnections)
                             : LookupLane::named("browser proxy page lookups", kPageShare);
  const auto judgement = NameJudgement::start(lane, resolver_, host);
  while (!judgement->ready()) {
    pollfd fds[2] = {{judgement->readFd(), POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // poll skips a negative descriptor, so without one readiness is checked every 100 ms;
    // otherwise the wait has no limit but the answer or a stop.
    const int ready = ::poll(fds, 2, judgement->readFd() < 0 ? 100 : -1);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    // A stop leaves the lookup to end on its own.
    if (ready > 0 && fds[1].revents != 0) return std::nullopt;
  }
  *addresses = judgement->addresses();
  return judgement->verdict();
}

int PinningProxy::connectTo(const std::vector<pf::IpAddress>& addresses, std::uint16_t port) {
  std::vector<pf::IpAddress> targets = addresses;
  // The name is still judged first; only the destination is replaced, with the port kept.
  if (loopbackOnly_) {
    pf::IpAddress loopback;
    pf::IpAddress::parse("127.0.0.1", &loopback);
    targets.assign(1, loopback);
  }
  for (const pf::IpAddress& a : targets) {
    sockaddr_storage ss{};
    socklen_t len;
    if (a.v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(port);
      std::memcpy(&s6->sin6_addr, a.bytes.data(), 16);
      len = sizeof(sockaddr_in6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(port);
      std::memcpy(&s4->sin_addr, a.bytes.data(), 4);
      len = sizeof(sockaddr_in);
    }
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stopPipe_[0], POLLIN, 0}};
      // Starts as a timeout, so a wait that runs out or is cut by a stop counts as failed;
      // otherwise SO_ERROR puts the connect's real result here.
      int err = ETIMEDOUT;
      if (::poll(fds, 2, kConnectTimeoutMs) > 0 && fds[1].revents == 0) {
        socklen_t errLen = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
      }
      rc = err == 0 ? 0 : -1;
    }
    // Back to blocking, since sendAll takes EAGAIN for a failure and would drop a connection whose
    // send buffer is full.
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

void PinningProxy::noteOverload() { ++overloads_; }

// serve calls it once the password is right and the connection thread calls it again at the end,
// so not finding the descriptor is normal.
void PinningProxy::leaveUnauthenticated(int fd) {
  std::lock_guard lock(unauthenticatedMutex_);
  auto it = std::find(unauthenticated_.begin(), unauthenticated_.end(), fd);
  if (it != unauthenticated_.end()) unauthenticated_.erase(it);
}

void PinningProxy::serve(int client) {
  std::string head;
  std::size_t end = std::string::npos;
  char buf[8192];
  // One deadline for the whole head, however it trickles in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAuthenticateWithinMs);
  while (end == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd fds[2] = {{client, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left)) <= 0 || fds[1].revents != 0) return;
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
    end = head.find("\r\n\r\n");
    if (end == std::string::npos && head.size() > kMaxHead) return refuse(client, "431 Request Header Fields Too Large");
  }
  // Bytes that came along after the blank line: the start of a body, or of tunnel data, passed on
  // later so that they are not lost.
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);  // keeps the last header line's CRLF
  // Nothing is read, resolved or connected for a client that is not the engine.
  if (!authorised(head)) {
    static const char challenge[] =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"vodevuva\"\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
    // Read what the client still sends (a request body), so closing does not reset the
    // connection before it has read the challenge.
    if (sendAll(client, challenge, sizeof challenge - 1) && ::shutdown(client, SHUT_WR) == 0) {
      // The draining ends at the head's deadline, after 500 ms of silence or past 1 MiB, so a
      // client that keeps sending cannot hold the thread.
      std::size_t drained = 0;
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd fd{client, POLLIN, 0};
        if (left <= 0 || ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 500))) <= 0) break;
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0 || (drained += static_cast<std::size_t>(n)) > (std::size_t{1} << 20)) break;
      }
    }
    return;
  }
  // From here on a burst of silent connections can no longer push this one out.
  leaveUnauthenticated(client);
  const std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const std::size_t sp1 = requestLine.find(' ');
  const std::size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return refuse(client, "400 Bad Request");
  const std::string method = requestLine.substr(0, sp1);
  const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = requestLine.substr(sp2 + 1);

  std::string host;
  std::uint16_t port = 0;
  std::string forwardHead;
  std::uint64_t bodyLeft = 0;
  if (method == "CONNECT") {
    if (!splitAuthority(target, &host, &port)) return refuse(client, "400 Bad Request");
  } else {
    detail::UrlParts parts;
    // Plain requests are http alone; https comes through CONNECT, where only host and port are
    // seen.
    if (lowerAscii(target.substr(0, 7)) != "http://" || !detail::splitHttpUrl(target, kMaxHead, &parts)) {
      return refuse(client, "400 Bad Request");
    }
    host = parts.host;
    port = parts.port;
    // Origin form towards the server, one request per connection, no proxy or hop-by-hop
    // headers. Only a body of a stated length is relayed, so whatever follows it on the
    // connection is never taken for part of this request.
    std::string fields;
    if (!rewriteHead(head.substr(lineEnd + 2), &fields, &bodyLeft)) return refuse(client, "411 Length Required");
    forwardHead = method + " " + parts.path + " " + version + "\r\n" + fields;
  }

  // Logged before the checks, so refused targets show up too.
  logTarget(host, port);
  if (!enginePort(port)) return refuse(client, "403 Forbidden");
  bool vouched = false;
  if (!takeSlot(host, port, &vouched)) return refuse(client, "503 Service Unavailable");
  // Gives the slot back on every way out below, also when something throws.
  struct Engaged {
    PinningProxy& proxy;
    bool vouched;
    ~Engaged() { proxy.freeSlot(vouched); }
  } engaged{*this, vouched};
  std::vector<pf::IpAddress> addresses;
  const std::optional<pf::AddressVerdict> verdict = judge(host, vouched, &addresses);
  if (!verdict) return;
  if (*verdict != pf::AddressVerdict::Allowed) {
    noteRefusal(host, Refusal::Address);
    return refuse(client, "403 Forbidden");
  }
  const int server = connectTo(addresses, port);
  if (server < 0) {
    std::string tried;
    for (const pf::IpAddress& a : addresses) {
      if (tried.size() > 512) break;
      tried += (tried.empty() ? "" : ", ") + (a.v6 ? "[" + a.text() + "]" : a.text()) + ":" + std::to_string(port);
    }
    noteRefusal(host, Refusal::Unreachable, std::move(tried));
    return refuse(client, "502 Bad Gateway");
  }
  if (method == "CONNECT") {
    static const char established[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
    if (sendAll(client, established, sizeof established - 1)) relay(client, server, rest);
  } else {
    exchange(client, server, forwardHead, rest, bodyLeft);
  }
  ::close(server);
}

void PinningProxy::exchange(int client, int server, const std::string& head, const std::string& rest,
                            std::uint64_t bodyLeft) {
  // Bytes past the body are a further request on the connection: never relayed.
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft, rest.size()));
  if (!sendAll(server, head.data(), head.size()) || !sendAll(server, rest.data(), first)) return;
  // With a stated length of 10 and 4 bytes at hand, 4 go out and 6 are still awaited. With a
  // length of 0 and 3 bytes at hand, the exchange ends here.
  if (rest.size() > first) return;
  bodyLeft -= first;
  std::string answerHead;
  bool inHead = true;  // until the final (not informational) answer head has gone to the client
  char buf[16384];
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // The idle limit starts anew with each wait, so it bounds silence and not the whole exchange.
    const int ready = ::poll(fds, 3, static_cast<int>(idleLimit_.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[2].revents != 0) return;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // The client closing, or sending more than the rest of its body, ends the exchange even if
      // the answer is not complete.
      if (n <= 0 || static_cast<std::uint64_t>(n) > bodyLeft) return;
      if (!sendAll(server, buf, static_cast<std::size_t>(n))) return;
      bodyLeft -= static_cast<std::uint64_t>(n);
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (!inHead) {
        if (!sendAll(client, buf, static_cast<std::size_t>(n))) return;
        continue;
      }
      answerHead.append(buf, static_cast<std::size_t>(n));
      // Every answer head the client sees says the connection closes, so the engine never
      // sends another request on it.
      for (std::size_t end; inHead && (end = answerHead.find("\r\n\r\n")) != std::string::npos;) {
        // For an answer without fields this CRLF is also the start of the blank line, so the cut
        // below has length 0 and the rewritten head holds just "Connection: close".
        const std::size_t lineEnd = answerHead.find("\r\n");
        const std::string statusLine = answerHead.substr(0, lineEnd);
        std::string fields;
        std::uint64_t unused = 0;
        rewriteHead(answerHead.substr(lineEnd + 2, end + 2 - (lineEnd + 2)), &fields, &unused);
        const std::string out = statusLine + "\r\n" + fields;
        if (!sendAll(client, out.data(), out.size())) return;
        answerHead.erase(0, end + 4);
        // 1xx answers other than a protocol switch come before the real one.
        const std::size_t sp = statusLine.find(' ');
        // A 100 keeps inHead true and the loop waits for the next head; a 101 or 200 clears it,
        // and later bytes pass unchanged.
        inHead = sp != std::string::npos && statusLine.compare(sp + 1, 1, "1") == 0 &&
                 statusLine.compare(sp + 1, 3, "101") != 0;
      }
      if (inHead && answerHead.size() > kMaxHead) return;
      if (!inHead && !answerHead.empty()) {
        if (!sendAll(client, answerHead.data(), answerHead.size())) return;
        answerHead.clear();
      }
    }
  }
}

void PinningProxy::relay(int a, int b, const std::string& pendingToB) {
  if (!pendingToB.empty() && !sendAll(b, pendingToB.data(), pendingToB.size())) return;
  bool openB = true;  // the server still sends
  char buf[16384];
  const int idleMs = static_cast<int>(idleLimit_.count());
  for (;;) {
    // After the server's end no events are asked of it, as an ended stream stays readable and
    // would make poll return at once over and over.
    pollfd fds[3] = {{a, POLLIN, 0}, {b, static_cast<short>(openB ? POLLIN : 0), 0}, {stopPipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 3, idleMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[2].revents != 0) return;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(a, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // The engine has closed (a page that went, a renderer that was ended): nobody reads what
      // the server might still send.
      if (n <= 0) return;
      if (!sendAll(b, buf, static_cast<std::size_t>(n))) return;
    }
    if (openB && fds[1].revents != 0) {
      const ssize_t n = ::recv(b, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) {
        // One side's end is not the tunnel's: the client sees the end of the answer and may still
        // send until it closes or the idle limit runs out.
        openB = false;
        ::shutdown(a, SHUT_WR);
        continue;
      }
      if (!sendAll(a, buf, static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace qm::browserhost

/*
 * Accepts a CONNECT request, logs it, then either refuses it or joins the client to a loopback
 * port. Everything for one connection happens in serve: it reads the head, parses it, picks a
 * status and relays until one side ends or the server is stopping. The request log is shared with
 * requests() under mutex_, while the pause flag is atomic and read on each pass of the relay.
 */
#include "peers/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace qm::test {
namespace {

// Repeats partial sends until all the data is out. MSG_NOSIGNAL turns a write to a closed socket
// into a false result; without it SIGPIPE could end the whole test process.
bool sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string reasonFor(int status) {
  switch (status) {
    case 403: return "Forbidden";
    case 407: return "Proxy Authentication Required";
    case 502: return "Bad Gateway";
    default: return "Refused";
  }
}

}  // namespace

std::string ConnectProxy::Request::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

ConnectProxy::ConnectProxy() : ConnectProxy(Options{}) {}

ConnectProxy::ConnectProxy(Options options) : options_(options) {
  server = std::make_unique<LoopbackServer>(PeerTls::None, [this](PeerConnection& c) { serve(c); });
}

ConnectProxy::~ConnectProxy() { server.reset(); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::uint16_t ConnectProxy::port() const { return server->port(); }

std::vector<ConnectProxy::Request> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void ConnectProxy::serve(PeerConnection& conn) {
  std::string in;
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > 65536) return;
    if (conn.read(&in, 10000) != PeerConnection::ReadResult::Data) return;
  }
  // Bytes after the blank line already belong to the tunnel and are sent upstream once it is open.
  // The head keeps its final CRLF, so the header loop finds a line end for the last header too.
  std::string rest = in.substr(end + 4);
  in.resize(end + 2);

  Request req;
  std::size_t lineEnd = in.find("\r\n");
  const std::string requestLine = in.substr(0, lineEnd);
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return;
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  for (std::size_t pos = lineEnd + 2; pos < in.size();) {
    std::size_t next = in.find("\r\n", pos);
    const std::string line = in.substr(pos, next - pos);
    pos = next + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  {
    // Logged before the status is chosen and before any reply, so refused requests are recorded
    // and a client holding its answer can already be found in requests().
    std::lock_guard lock(mutex_);
    log_.push_back(req);
  }

  // The last colon counts, so "[::1]:443" gives 443. A missing or non-numeric port gives 0, which
  // becomes 400 below unless refuseStatus is set, as that takes precedence.
  const auto portSep = req.target.rfind(':');
  const int port = portSep == std::string::npos ? 0 : std::atoi(req.target.c_str() + portSep + 1);
  int status = options_.refuseStatus;
  if (status == 0 && (req.method != "CONNECT" || port <= 0 || port > 65535)) status = 400;
  int upstream = -1;
  if (status == 0) {
    upstream = connectLoopback(static_cast<std::uint16_t>(port));
    if (upstream < 0) status = 502;
  }
  if (status != 0) {
    conn.writeAll("HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (!conn.writeAll("HTTP/1.1 200 Connection established\r\n\r\n") || (!rest.empty() && !sendAll(upstream, rest))) {
    ::close(upstream);
    return;
  }

  for (;;) {
    if (conn.stopping()) break;
    // While paused, client bytes are left unread, and a client's closing is not noticed by this
    // read either.
    if (!paused_) {
      std::string fromClient;
      auto r = conn.read(&fromClient, 0);
      if (r == PeerConnection::ReadResult::Closed) break;
      if (!fromClient.empty() && !sendAll(upstream, fromClient)) break;
    }
    // The short wait keeps the loop from spinning, yet lets it return to the client and the stop
    // check within about 20 ms when upstream is silent.
    pollfd p{upstream, POLLIN, 0};
    int n = ::poll(&p, 1, 20);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      char buf[16384];
      ssize_t got = ::recv(upstream, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (!conn.writeAll(std::string(buf, static_cast<std::size_t>(got)))) break;
    }
  }
  ::close(upstream);
}

}  // namespace qm::test

/*
 * Answers HTTP/1.1 requests from a table of scripted replies and records each one it could read.
 * LoopbackServer runs serve on a thread per connection; serve repeats serveOne, which parses a
 * request, records it, asks route for the reply and then writes, drips, stalls or resets as that
 * reply says. Connection threads and the test share the routes and the records, so both are
 * touched only under mutex_. A malformed length throws out of the parsing, and LoopbackServer then
 * ends that connection.
 */
#include "peers/http_peer.h"

#include <algorithm>

namespace qm::test {
namespace {

// Bounds each wait for input, not a whole request, so an idle kept-alive connection also ends
// after 10 seconds.
constexpr int kReadLimitMs = 10000;

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Reads a chunked body from `buf` (more from the connection as needed).
bool readChunked(PeerConnection& conn, std::string& buf, std::string* body) {
  for (;;) {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos)
      if (conn.read(&buf, kReadLimitMs) != PeerConnection::ReadResult::Data) return false;
    // The size is hexadecimal, and std::stoul stops at the first other character, so "1a;x=1"
    // reads as 26 and chunk extensions are ignored.
    const std::size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
    buf.erase(0, eol + 2);
    if (size == 0) {
      while (buf.find("\r\n") == std::string::npos)
        if (conn.read(&buf, kReadLimitMs) != PeerConnection::ReadResult::Data) return false;
      return true;
    }
    // The 2 covers the CRLF after the data: for size 5, 7 bytes must be there, 5 join the body and
    // 7 leave the buffer, which then starts at the next size line.
    if (!conn.readAtLeast(&buf, size + 2, kReadLimitMs)) return false;
    body->append(buf, 0, size);
    buf.erase(0, size + 2);
  }
}

}  // namespace

bool HttpRequestRecord::hasHeader(const std::string& name) const { return test::hasHeader(headers, name); }

std::string HttpRequestRecord::header(const std::string& name) const { return findHeader(headers, name); }

HttpReply HttpReply::text(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain");
  return r;
}

HttpReply HttpReply::json(int status, std::string body) {
  HttpReply r = text(status, std::move(body));
  // Replaces the text/plain entry that text() added, so only one Content-Type goes out.
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

HttpReply HttpReply::redirect(int status, std::string location) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.body = "moved";
  return r;
}

HttpPeer::HttpPeer(PeerTls tls)
    : secure_(tls != PeerTls::None),
      server(std::make_unique<LoopbackServer>(tls, [this](PeerConnection& c) { serve(c); })) {}

// Joins the connection threads while the routes and records they use still exist.
HttpPeer::~HttpPeer() { server->stop(); }

void HttpPeer::on(const std::string& method, const std::string& path, HttpReply reply) {
  on(method, path, [reply](const HttpRequestRecord&) { return reply; });
}

void HttpPeer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

std::string HttpPeer::url(const std::string& path) const {
  return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

std::string HttpPeer::localhostUrl(const std::string& path) const {
  return std::string(secure_ ? "https" : "http") + "://localhost:" + std::to_string(port()) + path;
}

std::vector<HttpRequestRecord> HttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

bool HttpPeer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return recorded_.size() >= count; });
}

HttpReply HttpPeer::route(const HttpRequestRecord& request) {
  // The handler is copied out and run without the lock, so a slow one does not hold up other
  // connections, and it may itself call on() or requests().
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find({request.method, request.path});
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) return HttpReply::text(404, "no route");
  return handler(request);
}

void HttpPeer::serve(PeerConnection& conn) {
  // Lives as long as the connection, because one read can bring in the start of the next request
  // along with the current one.
  std::string buf;
  while (serveOne(conn, buf)) {
  }
}

bool HttpPeer::serveOne(PeerConnection& conn, std::string& buf) {
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > 256 * 1024) return false;
    if (conn.read(&buf, kReadLimitMs) != PeerConnection::ReadResult::Data) return false;
  }
  HttpRequestRecord req;
  req.secure = secure_;
  const std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // A target in absolute form loses its scheme and host first: the search for the slash starts
  // just past "://", and a target without a path becomes "/". The query goes next, so "/a?x=1" is
  // matched as "/a".
  std::string path = req.target;
  if (auto s = path.find("://"); s != std::string::npos) {
    auto slash = path.find('/', s + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  req.path = path.substr(0, path.find('?'));
  req.headers = parseHeaderLines(head, lineEnd == std::string::npos ? head.size() : lineEnd + 2);
  if (req.hasHeader("Content-Length")) {
    const std::size_t n = std::stoul(req.header("Content-Length"));
    if (!conn.readAtLeast(&buf, n, kReadLimitMs)) return false;
    req.body = buf.substr(0, n);
    buf.erase(0, n);
  } else if (asciiLower(req.header("Transfer-Encoding")) == "chunked") {
    if (!readChunked(conn, buf, &req.body)) return false;
  }

  {
    // Recorded before the reply is chosen, so a test can wait for a request whose answer stalls or
    // never comes.
    std::lock_guard lock(mutex_);
    recorded_.push_back(req);
  }
  changed_.notify_all();

  const HttpReply reply = route(req);
  if (reply.resetInstead) {
    conn.reset();
    return false;
  }
  if (reply.stallInstead) {
    conn.waitUntilClientGone();
    return false;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : reply.headers) {
    out += name + ": " + value + "\r\n";
    const std::string n = asciiLower(name);
    if (n == "content-length" || n == "transfer-encoding") hasLength = true;
  }
  // Counts the whole body even when only part of it will be sent, so the client can tell it was
  // cut short; 1000 bytes repeated 3 times give 3000.
  if (!hasLength && !reply.endlessBody)
    out += "Content-Length: " + std::to_string(reply.body.size() * reply.bodyRepeats) + "\r\n";
  const bool kept = keepAlive_.load();
  out += kept ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

  if (reply.stallAfterHeaders || reply.resetAfterHeaders) {
    out += reply.body.substr(0, reply.partialBytes);
    if (!conn.writeAll(out)) return false;
    if (reply.resetAfterHeaders) {
      conn.sleepFor(std::chrono::milliseconds(50));  // let the partial body arrive first
      conn.reset();
    } else {
      conn.waitUntilClientGone();
    }
    return false;
  }
  if (reply.endlessBody) {
    // With an empty body the loop below would spin without sending anything, as writeAll succeeds
    // at once on empty data.
    if (!conn.writeAll(out) || reply.body.empty()) return false;
    while (conn.writeAll(reply.body)) {
      if (reply.dripIntervalMs > 0 && !conn.sleepFor(std::chrono::milliseconds(reply.dripIntervalMs))) break;
    }
    return false;
  }
  if (reply.dripIntervalMs > 0) {
    if (!conn.writeAll(out)) return false;
    // dripBytes must be above 0, or off never advances. "hello" with dripBytes 2 goes out as "he",
    // "ll" and "o", with two pauses.
    for (std::size_t off = 0; off < reply.body.size(); off += reply.dripBytes) {
      if (off > 0 && !conn.sleepFor(std::chrono::milliseconds(reply.dripIntervalMs))) return false;
      if (!conn.writeAll(reply.body.substr(off, reply.dripBytes))) return false;
    }
    return false;
  }
  if (reply.bodyRepeats > 1) {
    if (!conn.writeAll(out)) return false;
    for (std::size_t i = 0; i < reply.bodyRepeats; ++i)
      if (!conn.writeAll(reply.body)) return false;
    return kept;
  }
  out += reply.body;
  return conn.writeAll(out) && kept;
}

}  // namespace qm::test

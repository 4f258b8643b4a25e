// The host against real Chromium. Pages come from a loopback peer under names that a test-only
// map gives public or private addresses; the host still connects only to 127.0.0.1. Each test
// starts one Chromium, so the checks are grouped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "foundation/subprocess.h"
#include "host_client.h"
#include "isolated-browser/pinning_proxy.h"
#include "peers/http_peer.h"
#include "peers/loopback_server.h"
#include "platform/process_memory.h"
#include "platform/world_cgroup.h"
#include "support/eventually.h"
#include "support/process_scan.h"
#include "support/silent_name_server.h"
#include "support/temp_dir.h"

namespace qm::test {
namespace {

using nlohmann::json;

HttpReply html(std::string body) {
  HttpReply r;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// A page that shows the cookies it was sent as its title.
HttpReply cookieEcho(const HttpRequestRecord& r) {
  return html("<!doctype html><title>" + (r.hasHeader("Cookie") ? r.header("Cookie") : std::string("none")) + "</title>");
}

HttpReply signIn(const std::string& cookie) {
  HttpReply r = html("<!doctype html><title>signed in</title>");
  // No expiry: a session cookie, gone when the engine ends its browsing session.
  r.headers.emplace_back("Set-Cookie", cookie + "; Path=/");
  return r;
}

// The renderer processes of the host's engine.
std::vector<pid_t> renderersOf(pid_t host) {
  auto parentOf = [](pid_t pid) -> pid_t {
    const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) return 0;
    return static_cast<pid_t>(std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1));
  };
  std::vector<pid_t> out;
  for (pid_t pid : processesNaming("--type=renderer")) {
    for (pid_t p = parentOf(pid); p > 1; p = parentOf(p)) {
      if (p == host) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

class ChromiumHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp());
    for (const char* own : kOwnFolders) std::filesystem::create_directories(dir_ / own);
    std::vector<std::string> args{"--profile", profile().string(), "--artifacts", artifacts().string()};
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    args.insert(args.begin(), wrapper_.begin(), wrapper_.end());
    std::vector<std::string> env{"QM_BROWSER_HOST_TEST_HOSTS=public.test=8.8.8.8;other.test=8.8.4.4;private.test=10.9.8.7;"
                                 "rebound.test=8.8.8.8|10.9.8.7",
                                 "QM_BROWSER_HOST_TEST_PROXY_LOG=" + proxyLog().string(),
                                 "HOME=" + (dir_ / "home").string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                 "XDG_CACHE_HOME=" + (dir_ / "cache").string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                 "TMPDIR=" + temp().string()};
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    host_ = std::make_unique<HostProcess>(args, env, wrapperProgram_);
    ready_ = host_->event(std::chrono::seconds(90));
  }

  // The host's own home and configuration folders, which nothing of a session may write to.
  static constexpr const char* kOwnFolders[] = {"home", "config", "cache", "data"};
  std::filesystem::path profile() const { return dir_ / "profile"; }
  // Everything beneath `folder`, folders too.
  static std::vector<std::string> everythingIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().string());
    }
    return names;
  }
  std::filesystem::path artifacts() const { return dir_ / "artifacts"; }
  std::filesystem::path proxyLog() const { return dir_ / "proxy.log"; }
  // The host's TMPDIR.
  std::filesystem::path temp() const { return dir_ / "tmp"; }
  std::vector<std::string> namesIn(const std::filesystem::path& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
    return names;
  }
  // Every host:port the engine asked its proxy for.
  std::vector<std::string> proxyTargets() const {
    std::vector<std::string> lines;
    std::ifstream in(proxyLog());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string url(const std::string& name, const std::string& path) const {
    return "http://" + name + ":" + std::to_string(peer_.port()) + path;
  }
  bool requested(const std::string& path) const { return timesRequested(path) > 0; }
  int timesRequested(const std::string& path) const {
    int n = 0;
    for (const auto& r : peer_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  std::string refLabelled(const json& snapshot, const std::string& label) {
    for (const json& e : snapshot["result"]["elements"]) {
      if (e["label"] == label) return e["ref"];
    }
    ADD_FAILURE() << "no element labelled " << label << " in " << snapshot.dump();
    return "e0";
  }
  // Polls until the peer has seen `path` `count` times.
  bool waitForTimes(const std::string& path, int count) const {
    const auto deadline = std::chrono::steady_clock::now() + test::kHangLimit;
    while (timesRequested(path) < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return timesRequested(path) == count;
  }
  // Polls status until its title is `title`.
  bool waitForTitle(const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + test::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (host_->call("status")["result"]["title"] == title) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The port of the engine's proxy, from the engine's command line.
  std::uint16_t enginesProxyPort() const {
    for (pid_t pid : processesNaming(profile().string())) {
      const std::string cmdline = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
      const std::string flag = "--proxy-server=http://127.0.0.1:";
      const std::size_t at = cmdline.find(flag);
      if (at != std::string::npos) return static_cast<std::uint16_t>(std::stoi(cmdline.substr(at + flag.size())));
    }
    return 0;
  }
  // Polls status until its url ends with `suffix`.
  bool waitForUrl(const std::string& suffix) {
    const auto deadline = std::chrono::steady_clock::now() + test::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const json reply = host_->call("status");
      const std::string u = reply.value("result", json::object()).value("url", "");
      if (u.size() >= suffix.size() && u.compare(u.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::vector<std::string> extraArgs_;
  std::vector<std::string> extraEnv_;  // "NAME=value" for the host
  // A program the host is started through, and its arguments before the host's path.
  std::string wrapperProgram_;
  std::vector<std::string> wrapper_;
  TempDir dir_;
  HttpPeer peer_;
  std::unique_ptr<HostProcess> host_;
  json ready_;
};

TEST_F(ChromiumHost, PageOperations) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  peer_.on("GET", "/form", html(R"HTML(<!doctype html><html><head><title>Form</title></head><body>
<label for="name">Name</label><input id="name" type="text" oninput="document.title = this.value">
<input id="agree" type="checkbox" aria-label="Agree" oninput="document.title = 'agree ' + this.value">
<div role="note" aria-label="Plain">plain</div>
<div contenteditable="true" aria-label="Editor">old</div>
<button onclick="setTimeout(() => { document.title = 'clicked'; }, 0)">Go</button>
<button style="display:none">Hidden</button>
<p>top</p><pre>a




b</pre></body></html>)HTML"));
  std::string links = "<!doctype html><html><body>";
  for (int i = 0; i < 600; ++i) links += "<a href=\"/l" + std::to_string(i) + "\">link " + std::to_string(i) + "</a><br>";
  peer_.on("GET", "/links", html(links + "</body></html>"));

  const json loaded = host_->call("navigate", {{"url", url("public.test", "/form")}});
  ASSERT_EQ(loaded["ok"], true) << loaded.dump();
  EXPECT_EQ(loaded["result"]["loaded"], true);
  EXPECT_EQ(loaded["result"]["title"], "Form");

  const json first = host_->call("snapshot");
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["result"]["untrustedContent"], true);
  EXPECT_EQ(first["result"]["truncated"], false);
  EXPECT_NE(first["result"]["text"].get<std::string>().find("a\n\nb"), std::string::npos);
  EXPECT_EQ(first["result"]["text"].get<std::string>().find("\n\n\n"), std::string::npos);
  for (const json& e : first["result"]["elements"]) EXPECT_NE(e["label"], "Hidden");
  const json second = host_->call("snapshot", {{"maxElements", 3}});
  ASSERT_EQ(second["result"]["elements"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(second["result"]["elements"][i]["ref"], first["result"]["elements"][i]["ref"]);
  EXPECT_EQ(second["result"]["truncated"], true);
  EXPECT_EQ(first["result"]["elements"][0]["ref"], "e1");

  const std::string name = refLabelled(first, "Name");
  const std::string agree = refLabelled(first, "Agree");
  const json typed = host_->call("type", {{"ref", name}, {"text", "你好吗"}});
  ASSERT_EQ(typed["ok"], true) << typed.dump();
  EXPECT_EQ(typed["result"], (json{{"length", 9}, {"ref", name}, {"typed", true}}));
  EXPECT_EQ(host_->call("status")["result"]["title"], "你好吗");
  EXPECT_EQ(host_->call("type", {{"ref", name}, {"text", "abc"}})["result"]["length"], 3);
  // Whatever holds a value takes the text, a checkbox too.
  EXPECT_EQ(host_->call("type", {{"ref", agree}, {"text", "x"}})["result"], (json{{"length", 1}, {"ref", agree}, {"typed", true}}));
  EXPECT_EQ(host_->call("status")["result"]["title"], "agree x");
  EXPECT_EQ(host_->call("type", {{"ref", refLabelled(first, "Go")}, {"text", "x"}})["ok"], true);
  EXPECT_EQ(host_->call("type", {{"ref", refLabelled(first, "Plain")}, {"text", "x"}})["code"], "NOT_EDITABLE");
  EXPECT_EQ(host_->call("type", {{"ref", refLabelled(first, "Editor")}, {"text", "new"}})["ok"], true);
  EXPECT_EQ(host_->call("type", {{"ref", "e999"}, {"text", "x"}})["code"], "ELEMENT_NOT_FOUND");
  const json missing = host_->call("click", {{"ref", "e999"}});
  EXPECT_EQ(missing["code"], "ELEMENT_NOT_FOUND");
  EXPECT_EQ(missing["error"], "网页元素不存在或不支持该操作");
  // Form values never appear in a snapshot.
  const json afterTyping = host_->call("snapshot");
  for (const json& e : afterTyping["result"]["elements"]) {
    EXPECT_NE(e["label"], "你好吗");
    EXPECT_FALSE(e.contains("value"));
  }

  const auto before = std::chrono::steady_clock::now();
  const json clicked = host_->call("click", {{"ref", refLabelled(first, "Go")}});
  EXPECT_EQ(clicked["result"], (json{{"clicked", true}, {"ref", refLabelled(first, "Go")}}));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(700));
  EXPECT_EQ(host_->call("status")["result"]["title"], "clicked");

  const json shot1 = host_->call("screenshot");
  const json shot2 = host_->call("screenshot");
  ASSERT_EQ(shot1["ok"], true) << shot1.dump();
  EXPECT_NE(shot1["result"]["path"], shot2["result"]["path"]);
  for (const json& shot : {shot1, shot2}) {
    const std::filesystem::path file = shot["result"]["path"].get<std::string>();
    EXPECT_EQ(file.parent_path(), artifacts());
    EXPECT_EQ(std::filesystem::file_size(file), shot["result"]["sizeBytes"].get<std::uintmax_t>());
    EXPECT_EQ(readFile(file).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(shot["result"]["mimeType"], "image/png");
    EXPECT_EQ(shot["result"]["width"], 1280);
    EXPECT_EQ(shot["result"]["height"], 900);
  }

  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/links")}})["ok"], true);
  const json many = host_->call("snapshot", {{"maxElements", 500}});
  ASSERT_EQ(many["result"]["elements"].size(), 500u);
  EXPECT_EQ(many["result"]["truncated"], true);
  EXPECT_EQ(many["result"]["elements"][0]["ref"], "e1");  // numbering restarts with the document
  EXPECT_EQ(many["result"]["elements"][0]["href"], url("public.test", "/l0"));

  // A page with a form was read, typed into and left: the engine asked for nothing of its own.
  const std::string ours = ":" + std::to_string(peer_.port());
  for (const std::string& target : proxyTargets()) {
    EXPECT_TRUE(target == "public.test" + ours || target == "private.test" + ours) << target;
  }
  EXPECT_FALSE(proxyTargets().empty());

  host_->request("bye", "close");
  EXPECT_EQ(host_->reply("bye")["result"]["closed"], true);
  EXPECT_EQ(host_->wait(), 0);
  EXPECT_TRUE(processesNaming(profile().string()).empty());
}

TEST_F(ChromiumHost, NavigationPolicy) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  peer_.on("GET", "/image", html("<!doctype html><title>img</title><img src=\"" + url("private.test", "/secret.png") +
                                 "\" onerror=\"document.title = 'blocked'\">"));
  peer_.on("GET", "/redirect", HttpReply::redirect(302, "http://127.0.0.1:" + std::to_string(peer_.port()) + "/inside"));
  peer_.on("GET", "/popups", html("<!doctype html><title>popups</title>"
                                  "<a target=\"_blank\" href=\"" + url("private.test", "/popup-secret") + "\">private</a> "
                                  "<a target=\"_blank\" href=\"" + url("public.test", "/landing") + "\">public</a> "
                                  "<a href=\"/file.bin\">download</a>"));
  peer_.on("GET", "/landing", html("<!doctype html><title>landing</title>"));
  HttpReply file = HttpReply::text(200, "payload");
  file.headers.emplace_back("Content-Disposition", "attachment; filename=\"qm-download.bin\"");
  peer_.on("GET", "/file.bin", file);

  const json image = host_->call("navigate", {{"url", url("public.test", "/image")}});
  ASSERT_EQ(image["ok"], true) << image.dump();
  EXPECT_EQ(image["result"]["title"], "blocked");
  EXPECT_FALSE(requested("/secret.png"));

  const json redirected = host_->call("navigate", {{"url", url("public.test", "/redirect")}});
  EXPECT_EQ(redirected["code"], "NAVIGATION_BLOCKED") << redirected.dump();
  EXPECT_EQ(redirected["error"], "已阻止向本机、局域网或其他非公网地址的导航");
  EXPECT_TRUE(requested("/redirect"));
  EXPECT_FALSE(requested("/inside"));

  const json direct = host_->call("navigate", {{"url", url("private.test", "/x")}});
  EXPECT_EQ(direct["code"], "NAVIGATION_BLOCKED");

  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/popups")}})["ok"], true);
  const json snap = host_->call("snapshot");
  ASSERT_EQ(host_->call("click", {{"ref", refLabelled(snap, "download")}})["ok"], true);
  ASSERT_EQ(host_->call("click", {{"ref", refLabelled(snap, "private")}})["ok"], true);
  ASSERT_EQ(host_->call("click", {{"ref", refLabelled(snap, "public")}})["ok"], true);
  // The public pop-up, clicked last, lands in the same view; the private one never left.
  EXPECT_TRUE(waitForUrl("/landing"));
  EXPECT_FALSE(requested("/popup-secret"));

  // A backslash ends the authority, for the host's checks as for the engine.
  const std::string port = std::to_string(peer_.port());
  peer_.on("GET", "/@private.test:" + port + "/ok", html("<!doctype html><title>backslash</title>"));
  const std::pair<std::string, const char*> backslashes[] = {
      {"http://private.test:" + port + "\\@public.test:" + port + "/x", "NAVIGATION_BLOCKED"},
      {"http://127.0.0.1:" + port + "\\@public.test:" + port + "/x", "NAVIGATION_BLOCKED"},
      {"http://public.test:" + port + "\\@private.test:" + port + "/ok", nullptr},
  };
  for (const auto& [target, code] : backslashes) {
    SCOPED_TRACE(target);
    const json r = host_->call("navigate", {{"url", target}});
    if (code == nullptr) {
      EXPECT_EQ(r["result"]["title"], "backslash") << r.dump();
    } else {
      EXPECT_EQ(r["code"], code) << r.dump();
    }
  }
  EXPECT_FALSE(requested("/@public.test:" + port + "/x"));

  // A name that answers the proxy with a private address is blocked there, and said so.
  const json rebound = host_->call("navigate", {{"url", url("rebound.test", "/rebound")}});
  EXPECT_EQ(rebound["code"], "NAVIGATION_BLOCKED") << rebound.dump();
  EXPECT_EQ(rebound["error"], "已阻止向本机、局域网或其他非公网地址的导航");
  EXPECT_FALSE(requested("/rebound"));

  // A navigation the page starts towards a private address leaves it where it was.
  peer_.on("GET", "/leaver", html("<!doctype html><title>leaver</title><button onclick=\"location.href = '" +
                                  url("private.test", "/away") +
                                  "'; setTimeout(() => { document.title = 'stayed'; }, 300)\">Leave</button>"));
  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/leaver")}})["ok"], true);
  const json leaver = host_->call("snapshot");
  ASSERT_EQ(host_->call("click", {{"ref", refLabelled(leaver, "Leave")}})["ok"], true);
  EXPECT_TRUE(waitForTitle("stayed"));
  EXPECT_EQ(host_->call("status")["result"]["url"], url("public.test", "/leaver"));
  EXPECT_FALSE(requested("/away"));

  // Another local program cannot use the engine's proxy, not even for a public page.
  const std::uint16_t proxyPort = enginesProxyPort();
  ASSERT_NE(proxyPort, 0);
  for (const std::string& request : {"GET " + url("public.test", "/by-someone-else") + " HTTP/1.1\r\nHost: public.test\r\n\r\n",
                                     std::string("CONNECT public.test:22 HTTP/1.1\r\n\r\n")}) {
    SCOPED_TRACE(request);
    const int fd = connectLoopback(proxyPort);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0).substr(0, 12), "HTTP/1.1 407");
  }
  EXPECT_FALSE(requested("/by-someone-else"));

  // Every port the proxy refuses, the engine refuses too: a page never asks the proxy for one.
  const std::size_t asked = proxyTargets().size();
  for (std::uint32_t p = 1; p <= 65535; ++p) {
    if (browserhost::PinningProxy::enginePort(static_cast<std::uint16_t>(p))) continue;
    const json r = host_->call("navigate", {{"url", "http://public.test:" + std::to_string(p) + "/"}});
    EXPECT_EQ(r["error"], "网页导航失败（Chromium 状态 -312）") << p;
  }
  EXPECT_EQ(proxyTargets().size(), asked);

  host_->closeInput();
  EXPECT_EQ(host_->wait(), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("qm-download"), std::string::npos) << entry.path();
  }
}

TEST_F(ChromiumHost, AKeptAliveServerNeverSeesTheProxysHeaders) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  peer_.keepAlive(true);
  std::string page = "<!doctype html><title>many</title><body>";
  for (int i = 0; i < 6; ++i) page += "<img src=\"/img" + std::to_string(i) + "\">";
  peer_.on("GET", "/many", html(page + "<script>fetch('/data').then(() => fetch('/data'))</script></body>"));
  for (int i = 0; i < 6; ++i) peer_.on("GET", "/img" + std::to_string(i), HttpReply::text(200, "img"));
  peer_.on("GET", "/data", HttpReply::text(200, "data"));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/many")}})["ok"], true);
    // The fetches run after the load the navigation waits for; leaving the page earlier would cancel them.
    EXPECT_TRUE(waitForTimes("/data", 2 * round));
  }
  for (const HttpRequestRecord& r : peer_.requests()) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.target.substr(0, 1), "/");
    EXPECT_FALSE(r.hasHeader("Proxy-Authorization"));
    EXPECT_FALSE(r.hasHeader("Proxy-Connection"));
  }
}

TEST_F(ChromiumHost, SilentConnectionsToTheProxyDoNotStopNavigations) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  peer_.on("GET", "/page", html("<!doctype html><title>page</title>"));
  peer_.on("GET", "/stranger", html("<!doctype html><title>stranger</title>"));
  const std::uint16_t proxyPort = enginesProxyPort();
  ASSERT_NE(proxyPort, 0);
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(connectLoopback(proxyPort));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const json loaded = host_->call("navigate", {{"url", url("public.test", "/page?" + std::to_string(round))}});
    EXPECT_EQ(loaded["result"]["title"], "page") << loaded.dump();
  }
  for (int fd : silent) {
    if (fd >= 0) ::close(fd);
  }
  // Another user connecting in a loop, as fast as it can, holding what it gets.
  if (::geteuid() != 0) return;
  const pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    std::vector<int> held;
    for (;;) {
      const int fd = connectLoopback(proxyPort);
      if (fd >= 0) held.push_back(fd);
      if (held.size() > 200) {
        for (int h : held) ::close(h);
        held.clear();
      }
    }
  }
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const json loaded = host_->call("navigate", {{"url", url("public.test", "/stranger?" + std::to_string(round))}});
    EXPECT_EQ(loaded.value("result", json::object()).value("loaded", false), true) << loaded.dump();
  }
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST_F(ChromiumHost, GiantFieldsAreCutSoTheReplyStaysSmall) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  const std::pair<const char*, std::string> cases[] = {
      {"title", "document.title = 'x'.repeat(1024 * 1024);"},
      {"url", "history.replaceState(null, '', '?' + 'q'.repeat(200000));"},
      {"role", "b.setAttribute('role', 'r'.repeat(200000));"},
      {"name", "b.setAttribute('name', 'n'.repeat(200000));"},
      {"type", "b.setAttribute('type', 't'.repeat(200000));"},
      {"href", "a.href = '/' + 'p'.repeat(200000);"},
      {"tag", "const t = document.createElement('x-' + 't'.repeat(200000)); t.setAttribute('role', 'button');"
              "t.textContent = 'T'; t.style.display = 'block'; document.body.appendChild(t);"},
      {"label", "b.setAttribute('aria-label', 'l'.repeat(200000));"},
      {"many", "for (let i = 0; i < 500; ++i) { const e = document.createElement('a'); e.href = '/' + 'h'.repeat(5000);"
               "for (const n of ['role', 'name', 'type', 'aria-label']) e.setAttribute(n, 'v'.repeat(5000));"
               "e.textContent = 'x'; document.body.appendChild(e); }"},
  };
  for (const auto& [field, script] : cases) {
    SCOPED_TRACE(field);
    const std::string path = std::string("/giant-") + field;
    peer_.on("GET", path, html("<!doctype html><title>t</title><body><button id=b>B</button><a id=a href=/x>A</a><script>"
                               "const b = document.getElementById('b'), a = document.getElementById('a');" +
                               script + "</script></body>"));
    const json loaded = host_->call("navigate", {{"url", url("public.test", path)}});
    ASSERT_EQ(loaded["ok"], true) << loaded.dump().substr(0, 300);
    // The engine holds a URL to 2 MiB and a title to a few KiB, well inside the core's 4 MiB.
    EXPECT_LT(loaded.dump().size(), std::size_t{3} << 20);
    const json snap = host_->call("snapshot", {{"maxElements", 500}});
    ASSERT_EQ(snap["ok"], true) << snap.dump().substr(0, 300);
    EXPECT_LT(snap.dump().size(), std::size_t{2} << 20);
    const json& r = snap["result"];
    EXPECT_LE(r["title"].get<std::string>().size(), 1024u);
    EXPECT_LE(r["url"].get<std::string>().size(), 2048u);
    for (const json& e : r["elements"]) {
      for (const char* name : {"tag", "role", "type", "name", "label"}) EXPECT_LE(e[name].get<std::string>().size(), 240u);
      EXPECT_LE(e["href"].get<std::string>().size(), 2048u);
    }
    if (std::string(field) == "many") {
      EXPECT_EQ(r["truncated"], true);
      EXPECT_LT(r["elements"].size(), 500u);
      EXPECT_GT(r["elements"].size(), 100u);
    }
  }
  EXPECT_EQ(host_->call("status")["ok"], true);
}

TEST_F(ChromiumHost, AClickThatOpensAPopUpIsDoneOnceAndNeverReportedMissing) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  // The pop-up's site loads in another process, and takes the view while the click still runs.
  peer_.on("GET", "/opener", html("<!doctype html><title>opener</title><button onclick=\"fetch('/side-effect', "
                                  "{keepalive: true}); window.open('" + url("other.test", "/landing") +
                                  "'); const t = Date.now(); while (Date.now() - t < 1500) {}\">Open</button>"));
  peer_.on("GET", "/landing", html("<!doctype html><title>landing</title>"));
  peer_.on("GET", "/side-effect", HttpReply::text(200, "done"));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/opener")}})["ok"], true);
    const json snap = host_->call("snapshot");
    const json clicked = host_->call("click", {{"ref", refLabelled(snap, "Open")}});
    // The page it was clicked on stays until the click has answered, then the pop-up is the view.
    EXPECT_EQ(clicked["ok"], true) << clicked.dump();
    EXPECT_TRUE(waitForUrl("/landing"));
    EXPECT_TRUE(waitForTimes("/side-effect", round));
  }
}

TEST_F(ChromiumHost, APopUpLoadsOnceAsThePageAskedWithoutStrictCookies) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  HttpReply setCookies = html("<!doctype html><title>signed in</title>");
  setCookies.headers.emplace_back("Set-Cookie", "strict=1; SameSite=Strict; Path=/");
  setCookies.headers.emplace_back("Set-Cookie", "lax=1; SameSite=Lax; Path=/");
  peer_.on("GET", "/sign-in", setCookies);
  peer_.on("GET", "/opener", html("<!doctype html><title>opener</title>"
                                  "<button onclick=\"window.open('" + url("other.test", "/scripted") + "')\">Script</button>"
                                  "<a target=\"_blank\" href=\"" + url("other.test", "/linked") + "\">Link</a>"));
  peer_.on("GET", "/scripted", html("<!doctype html><title>scripted</title>"));
  peer_.on("GET", "/linked", html("<!doctype html><title>linked</title>"));
  ASSERT_EQ(host_->call("navigate", {{"url", url("other.test", "/sign-in")}})["result"]["title"], "signed in");

  for (const char* label : {"Script", "Link"}) {
    SCOPED_TRACE(label);
    const std::string path = std::string(label) == "Script" ? "/scripted" : "/linked";
    ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/opener")}})["ok"], true);
    const json snap = host_->call("snapshot");
    const json clicked = host_->call("click", {{"ref", refLabelled(snap, label)}});
    EXPECT_EQ(clicked["ok"], true) << clicked.dump();
    EXPECT_EQ(clicked.value("result", json::object()).value("popUp", ""), "本次操作打开的新窗口已成为当前网页") << clicked.dump();
    ASSERT_TRUE(waitForUrl(path));
    EXPECT_EQ(timesRequested(path), 1);
    for (const HttpRequestRecord& r : peer_.requests()) {
      if (r.path != path) continue;
      // A link to another site: its Lax cookie and the opener as referrer, never the Strict one.
      EXPECT_NE(r.header("Cookie").find("lax=1"), std::string::npos) << r.header("Cookie");
      EXPECT_EQ(r.header("Cookie").find("strict=1"), std::string::npos) << r.header("Cookie");
      EXPECT_EQ(r.header("Referer").rfind("http://public.test:", 0), 0u) << r.header("Referer");
    }
    // The pop-up is the view now, and works as one.
    const json after = host_->call("snapshot");
    ASSERT_EQ(after["ok"], true) << after.dump();
    EXPECT_EQ(after["result"]["url"], url("other.test", path));
  }
}

TEST_F(ChromiumHost, AClickThatOpensABlankPopUpIsDoneAndKeepsTheView) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  peer_.on("GET", "/blank-opener",
           html("<!doctype html><title>blank opener</title>"
                "<button onclick=\"window.open('about:blank'); document.title = 'opened'\">Alone</button>"
                "<button onclick=\"const w = window.open('about:blank'); w.close(); document.title = 'closed'\">Closed</button>"));
  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/blank-opener")}})["ok"], true);
  for (const char* label : {"Alone", "Closed"}) {
    SCOPED_TRACE(label);
    const json snap = host_->call("snapshot");
    const json clicked = host_->call("click", {{"ref", refLabelled(snap, label)}});
    EXPECT_EQ(clicked["ok"], true) << clicked.dump();
    EXPECT_EQ(clicked.value("result", json::object()).value("clicked", false), true) << clicked.dump();
    const json status = host_->call("status");
    EXPECT_EQ(status["result"]["url"], url("public.test", "/blank-opener")) << status.dump();
    EXPECT_EQ(status["result"]["title"], std::string(label) == "Alone" ? "opened" : "closed");
    // Answered once the blank pop-up's wait for a document is over.
    if (std::string(label) == "Alone") {
      EXPECT_EQ(clicked["result"].value("popUp", ""), "本次操作打开的新窗口没有载入可显示的网页，已关闭，当前网页不变");
    }
  }
}

TEST_F(ChromiumHost, DialogsAreDismissedAsTheyOpen) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  struct Case {
    const char* name;
    std::string script;
    const char* title;
  };
  const Case cases[] = {
      {"alert", "alert('hello'); document.title = 'after alert';", "after alert"},
      {"confirm", "document.title = 'confirm ' + confirm('sure?');", "confirm false"},
      {"prompt", "document.title = 'prompt ' + prompt('name?', 'x');", "prompt null"},
      {"thirty alerts", "for (let i = 0; i < 30; ++i) alert(i); document.title = 'thirty';", "thirty"},
      {"alert from a frame", "const f = document.body.appendChild(document.createElement('iframe'));"
                             "f.contentWindow.alert('framed'); document.title = 'framed';", "framed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/dialog-" + std::to_string(&c - cases);
    peer_.on("GET", path, html("<!doctype html><title>t</title><body><script>" + c.script + "</script></body>"));
    const json loaded = host_->call("navigate", {{"url", url("public.test", path)}});
    ASSERT_EQ(loaded["ok"], true) << loaded.dump().substr(0, 300);
    EXPECT_EQ(loaded["result"]["title"], c.title);
  }

  // A page that keeps asking can still be read and clicked.
  peer_.on("GET", "/nagging", html("<!doctype html><title>nagging</title><button onclick=\"alert('clicked')\">Nag</button>"
                                   "<script>setInterval(() => confirm('again?'), 5);</script>"));
  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/nagging")}})["ok"], true);
  const json nagging = host_->call("snapshot");
  ASSERT_EQ(nagging["ok"], true) << nagging.dump();
  EXPECT_EQ(host_->call("click", {{"ref", refLabelled(nagging, "Nag")}})["ok"], true);

  // A page that asks before it is left is left.
  peer_.on("GET", "/clingy", html("<!doctype html><title>clingy</title><button>Touch</button><script>"
                                  "addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'stay'; });"
                                  "</script>"));
  peer_.on("GET", "/landing", html("<!doctype html><title>landing</title>"));
  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/clingy")}})["ok"], true);
  const json clingy = host_->call("snapshot");
  ASSERT_EQ(host_->call("click", {{"ref", refLabelled(clingy, "Touch")}})["ok"], true);  // the page has had a gesture
  const json left = host_->call("navigate", {{"url", url("public.test", "/landing")}});
  EXPECT_EQ(left["result"]["title"], "landing") << left.dump();
  EXPECT_EQ(host_->call("status")["ok"], true);
}

// Deadlines short enough that a wedged page is taken back within the test, long enough that a
// sound page still loads in them on a busy machine.
class ChromiumHostWithDeadlines : public ChromiumHost {
 protected:
  ChromiumHostWithDeadlines() { extraArgs_ = {"--navigate-deadline-ms", "10000", "--operation-deadline-ms", "10000"}; }
};

TEST_F(ChromiumHostWithDeadlines, AWedgingPageIsTakenBackAndTheSessionGoesOn) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  peer_.on("GET", "/ok", html("<!doctype html><title>ok</title>"));
  struct Case {
    const char* name;
    std::string body;
    bool loads;  // the navigation ends, and a snapshot is what hangs
  };
  const Case cases[] = {
      {"loops while parsing", "<script>for (;;) {}</script>", false},
      {"asks in a frame for ever", "<iframe srcdoc=\"<script>while (!confirm('again?')) {}</script>\"></iframe>", false},
      {"loops once loaded",
       "<script>addEventListener('load', () => setTimeout(() => { fetch('/looping', {keepalive: true}); for (;;) {} }, 200))"
       "</script>",
       true},
  };
  peer_.on("GET", "/cookies", cookieEcho);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/wedge-" + std::to_string(&c - cases);
    const std::string cookie = "session=" + std::to_string(&c - cases);
    peer_.on("GET", "/sign-in" + path, signIn(cookie));
    ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/sign-in" + path)}})["ok"], true);
    peer_.on("GET", path, html("<!doctype html><title>wedge</title>" + c.body));
    const json navigated = host_->call("navigate", {{"url", url("public.test", path)}});
    if (c.loads) {
      ASSERT_EQ(navigated["ok"], true) << navigated.dump();
      ASSERT_TRUE(waitForTimes("/looping", 1));
      const json snap = host_->call("snapshot");
      EXPECT_EQ(snap.value("code", ""), "PAGE_TIMEOUT") << snap.dump();
    } else {
      EXPECT_EQ(navigated.value("code", ""), "PAGE_TIMEOUT") << navigated.dump();
    }
    // The same session goes on with a fresh page.
    const json next = host_->call("navigate", {{"url", url("public.test", "/ok")}});
    EXPECT_EQ(next.value("result", json::object()).value("title", ""), "ok") << next.dump();
    const json snap = host_->call("snapshot");
    EXPECT_EQ(snap.value("result", json::object()).value("title", ""), "ok") << snap.dump();
    // The browsing session outlived its page: the sign-in is still there.
    const json cookies = host_->call("navigate", {{"url", url("public.test", "/cookies")}});
    EXPECT_EQ(cookies.value("result", json::object()).value("title", ""), cookie) << cookies.dump();
  }
  // A click that opens a pop-up and then never returns: the pop-up took the view, the page left
  // behind still runs the click; both are dealt with and the session goes on.
  peer_.on("GET", "/landing", html("<!doctype html><title>landing</title>"));
  peer_.on("GET", "/stuck-opener", html("<!doctype html><title>stuck</title><button onclick=\"window.open('" +
                                        url("other.test", "/landing") + "'); for (;;) {}\">Stick</button>"));
  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/stuck-opener")}})["ok"], true);
  const json stuck = host_->call("snapshot");
  EXPECT_EQ(host_->call("click", {{"ref", refLabelled(stuck, "Stick")}}).value("code", ""), "PAGE_TIMEOUT");
  const json after = host_->call("navigate", {{"url", url("public.test", "/ok")}});
  EXPECT_EQ(after.value("result", json::object()).value("title", ""), "ok") << after.dump();
  const json cookies = host_->call("navigate", {{"url", url("public.test", "/cookies")}});
  EXPECT_EQ(cookies.value("result", json::object()).value("title", ""), "session=2") << cookies.dump();
  // A click whose pop-up never gets its document answers within its own deadline, and says so.
  HttpReply silent;
  silent.stallInstead = true;
  peer_.on("GET", "/silent", silent);
  peer_.on("GET", "/silent-opener", html("<!doctype html><title>silent opener</title><button onclick=\"window.open('" +
                                         url("other.test", "/silent") + "')\">Wait</button>"));
  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/silent-opener")}})["ok"], true);
  const json waiting = host_->call("click", {{"ref", refLabelled(host_->call("snapshot"), "Wait")}});
  EXPECT_EQ(waiting.value("result", json::object()).value("popUp", ""), "本次操作打开的新窗口仍在加载，当前网页暂未改变")
      << waiting.dump();
  EXPECT_EQ(host_->call("status")["result"]["url"], url("public.test", "/silent-opener"));

  host_->request("bye", "close");
  EXPECT_EQ(host_->reply("bye")["result"]["closed"], true);
  EXPECT_EQ(host_->wait(), 0);
}

// A renderer the host ends at a deadline leaves no crash report, nor anything else of the session
// in the host's home or configuration folders: what the engine writes lies in the profile.
TEST_F(ChromiumHostWithDeadlines, ARendererEndedAtADeadlineLeavesNothingOutsideTheProfile) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  peer_.on("GET", "/loop", html("<!doctype html><title>loop</title><script>for (;;) {}</script>"));
  peer_.on("GET", "/ok", html("<!doctype html><title>ok</title>"));
  const json wedged = host_->call("navigate", {{"url", url("public.test", "/loop?secret=1")}});
  EXPECT_EQ(wedged.value("code", ""), "PAGE_TIMEOUT") << wedged.dump();
  const json next = host_->call("navigate", {{"url", url("public.test", "/ok")}});
  EXPECT_EQ(next.value("result", json::object()).value("title", ""), "ok") << next.dump();
  host_->request("bye", "close");
  EXPECT_EQ(host_->reply("bye")["result"]["closed"], true);
  EXPECT_EQ(host_->wait(std::chrono::seconds(60)), 0);
  for (const char* own : kOwnFolders) EXPECT_EQ(everythingIn(dir_ / own), std::vector<std::string>{}) << own;
  EXPECT_EQ(everythingIn(temp()), std::vector<std::string>{});
  for (const std::string& path : everythingIn(dir_.path())) {
    EXPECT_EQ(path.find("Crash Reports/"), std::string::npos) << path;
    EXPECT_FALSE(path.size() > 4 && path.compare(path.size() - 4, 4, ".dmp") == 0) << path;
  }
}

// The document is there and answers, but its load never ends: the navigation answers before its
// deadline with what is there, says so, and the page stays the view.
TEST_F(ChromiumHostWithDeadlines, APageThatNeverFinishesLoadingIsKeptAndReadable) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  HttpReply hang;
  hang.stallInstead = true;
  peer_.on("GET", "/hang", hang);
  peer_.on("GET", "/ok", html("<!doctype html><title>ok</title>"));
  const std::string button = "<button onclick=\"document.title = 'clicked'\">Go</button>";
  peer_.on("GET", "/image", html("<!doctype html><title>image</title>" + button + "<img src=\"/hang\">"));
  peer_.on("GET", "/frame", html("<!doctype html><title>frame</title>" + button + "<iframe src=\"/hang\"></iframe>"));
  // The page's start comes at once, the rest a little at a time, for far longer than the deadline.
  HttpReply trickle = html("<!doctype html><title>trickle</title>" + button + std::string(60000, ' '));
  trickle.dripIntervalMs = 100;
  trickle.dripBytes = 128;
  peer_.on("GET", "/trickle", trickle);
  for (const char* name : {"image", "frame", "trickle"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("/") + name;
    const json navigated = host_->call("navigate", {{"url", url("public.test", path)}});
    ASSERT_EQ(navigated["ok"], true) << navigated.dump();
    EXPECT_EQ(navigated["result"]["loaded"], false);
    EXPECT_EQ(navigated["result"]["title"], name);
    EXPECT_EQ(navigated["result"]["url"], url("public.test", path));
    EXPECT_EQ(navigated["result"].value("unfinished", ""),
              "网页在时限内没有加载完毕，以下是已经载入的内容；可以读取和操作，部分内容可能缺失");
    EXPECT_EQ(host_->call("status")["result"]["url"], url("public.test", path));
    const json snap = host_->call("snapshot");
    ASSERT_EQ(snap["ok"], true) << snap.dump();
    EXPECT_EQ(snap["result"]["title"], name);
    EXPECT_EQ(host_->call("click", {{"ref", refLabelled(snap, "Go")}})["ok"], true);
    EXPECT_TRUE(waitForTitle("clicked"));
    const json next = host_->call("navigate", {{"url", url("public.test", "/ok")}});
    EXPECT_EQ(next.value("result", json::object()).value("loaded", false), true) << next.dump();
  }
}

// A page that never gives its thread back, or loops as it is left, shares its process with its
// own site's next document: that navigation goes to a fresh page and answers within seconds (about
// 2 s on a busy machine, most of it the fresh page's renderer starting; how soon is a measure, not
// this test's).
TEST_F(ChromiumHost, ABusyPageNeverHoldsTheNextNavigationToItsOwnSite) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  peer_.on("GET", "/ok", html("<!doctype html><title>ok</title>"));
  peer_.on("GET", "/sign-in", signIn("session=kept"));
  peer_.on("GET", "/cookies", cookieEcho);
  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/sign-in")}})["ok"], true);
  struct Case {
    const char* name;
    std::string script;
    const char* spinning;  // asked for once the page loops
  };
  const Case cases[] = {
      {"loops once loaded",
       "addEventListener('load', () => setTimeout(() => { fetch('/spinning', {keepalive: true}); for (;;) {} }, 100));",
       "/spinning"},
      {"loops as it is left", "addEventListener('pagehide', () => { for (;;) {} });", nullptr},
      {"loops as it unloads", "addEventListener('unload', () => { for (;;) {} });", nullptr},
  };
  int spun = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/busy-" + std::to_string(&c - cases);
    peer_.on("GET", path, html("<!doctype html><title>busy</title><script>" + c.script + "</script>"));
    ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", path)}})["ok"], true);
    if (c.spinning != nullptr) {
      ASSERT_TRUE(waitForTimes(c.spinning, ++spun));
    }
    // Held, it would answer only at its deadline, and then with PAGE_TIMEOUT.
    const json next = host_->call("navigate", {{"url", url("public.test", "/ok")}});
    EXPECT_EQ(next.value("result", json::object()).value("title", ""), "ok") << next.dump();
    EXPECT_EQ(host_->call("snapshot")["ok"], true);
  }
  const json cookies = host_->call("navigate", {{"url", url("public.test", "/cookies")}});
  EXPECT_EQ(cookies.value("result", json::object()).value("title", ""), "session=kept") << cookies.dump();
}

// Downloads a page starts while it loads are refused as quietly as any, and its navigation loads.
TEST_F(ChromiumHost, ADownloadThePageStartsByItselfLeavesItsNavigationAlone) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  HttpReply file = HttpReply::text(200, "payload");
  file.headers.emplace_back("Content-Disposition", "attachment; filename=\"qm-download.bin\"");
  peer_.on("GET", "/file.bin", file);
  // Holds the page's load for a second, so the download begins while it loads.
  HttpReply slow = HttpReply::text(200, "0123456789");
  slow.dripIntervalMs = 100;
  peer_.on("GET", "/slow", slow);
  const std::pair<const char*, const char*> rows[] = {
      {"/saves-blob", "URL.createObjectURL(new Blob(['x']))"},
      {"/saves-link", "'/file.bin'"},
  };
  for (const auto& [path, href] : rows) {
    SCOPED_TRACE(path);
    peer_.on("GET", path,
             html(std::string("<!doctype html><title>saves</title><body><script>const a = document.createElement('a');"
                              "a.href = ") +
                  href +
                  "; a.download = 'qm-saved.bin'; document.body.appendChild(a); a.click();</script>"
                  "<img src=\"/slow\"></body>"));
    const json r = host_->call("navigate", {{"url", url("public.test", path)}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["result"]["loaded"], true);
    EXPECT_EQ(r["result"]["title"], "saves");
    EXPECT_EQ(host_->call("snapshot")["ok"], true);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("qm-saved"), std::string::npos) << entry.path();
    EXPECT_EQ(entry.path().filename().string().find("qm-download"), std::string::npos) << entry.path();
  }
}

// A bound the test's page reaches soon.
class ChromiumHostWithMemoryBound : public ChromiumHost {
 protected:
  ChromiumHostWithMemoryBound() { extraEnv_ = {"QM_BROWSER_HOST_TEST_ENGINE_MEMORY_MB=1024"}; }
  // A page that allocates some 128 MB at a time, without end.
  static HttpReply growing() {
    return html("<!doctype html><title>grow</title><script>window.kept = [];"
                "function grow() { for (let i = 0; i < 4; ++i) kept.push(new Array(1 << 22).fill(kept.length + 0.5));"
                "document.title = 'grew ' + kept.length; setTimeout(grow, 0); }"
                "addEventListener('load', () => setTimeout(grow, 50));</script>");
  }
};

// The host's own group beneath `base` ("qm-vodevuva-<pid>-<digits>"); empty when it has none.
std::filesystem::path groupOfHost(const std::filesystem::path& base, pid_t host) {
  const std::string prefix = "qm-vodevuva-" + std::to_string(host) + "-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(prefix, 0) == 0) return it->path();
  return {};
}

// The same bound where no control group can be made: the host watches the engine's total.
class ChromiumHostWithWatchedMemory : public ChromiumHostWithMemoryBound {
 protected:
  ChromiumHostWithWatchedMemory() { extraEnv_.push_back("QM_BROWSER_HOST_TEST_NO_MEMORY_GROUP=1"); }
};

TEST_F(ChromiumHostWithWatchedMemory, APageAllocatingWithoutEndIsEndedNearTheBoundAndTheSessionAnswers) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  const std::filesystem::path base = pf::worldMemoryGroupBase();
  if (!base.empty()) {
    EXPECT_TRUE(groupOfHost(base, host_->pid()).empty());
  }
  peer_.on("GET", "/ok", html("<!doctype html><title>ok</title>"));
  peer_.on("GET", "/grow", growing());
  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/grow")}})["ok"], true);
  // The engine's total, as this process sees it below the host, until the page is gone.
  std::uint64_t peak = 0;
  bool ended = false;
  for (const auto deadline = std::chrono::steady_clock::now() + test::kHangLimit;
       !ended && std::chrono::steady_clock::now() < deadline;) {
    std::uint64_t total = 0;
    for (const pf::ProcessBelow& p : pf::processesBelow()) total += p.pid == host_->pid() ? 0 : p.bytes;
    peak = std::max(peak, total);
    ended = host_->call("status").value("result", json::object()).value("url", "") == "about:blank";
  }
  ASSERT_TRUE(ended);
  // Sampled a few times a second: it passes the bound by what the page allocates meanwhile.
  EXPECT_LT(peak, std::uint64_t{1536} << 20) << peak;
  const json snap = host_->call("snapshot");
  EXPECT_EQ(snap.value("code", ""), "PAGE_CRASHED") << snap.dump();
  EXPECT_EQ(snap.value("error", ""), "网页占用的内存超过隔离浏览器的上限 1 GiB，已关闭该网页并打开空白页，请重新导航后再操作");
  const json next = host_->call("navigate", {{"url", url("public.test", "/ok")}});
  EXPECT_EQ(next.value("result", json::object()).value("title", ""), "ok") << next.dump();
  host_->request("bye", "close");
  EXPECT_EQ(host_->reply("bye")["result"]["closed"], true);
  EXPECT_EQ(host_->wait(std::chrono::seconds(60)), 0);
}

// All of the engine's processes share one bound: a page that allocates without end is ended at
// it, says so, and the session goes on; the bound's group goes with the session.
TEST_F(ChromiumHostWithMemoryBound, APageAllocatingWithoutEndMeetsTheBoundAndTheSessionAnswers) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  const std::filesystem::path base = pf::worldMemoryGroupBase();
  const std::filesystem::path group = groupOfHost(base, host_->pid());
  if (base.empty() || !std::filesystem::is_directory(group)) {
    GTEST_SKIP() << "no memory control group can be made here";
  }
  std::vector<pid_t> engine = processesNaming(profile().string());
  const std::vector<pid_t> renderers = renderersOf(host_->pid());
  engine.insert(engine.end(), renderers.begin(), renderers.end());
  ASSERT_FALSE(engine.empty());
  for (pid_t pid : engine) {
    if (pid == host_->pid()) continue;  // named by its --profile, and outside the bound
    EXPECT_NE(readProcFile("/proc/" + std::to_string(pid) + "/cgroup").find(group.filename().string() + "/"),
              std::string::npos)
        << pid;
  }
  peer_.on("GET", "/ok", html("<!doctype html><title>ok</title>"));
  peer_.on("GET", "/grow", growing());
  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/grow")}})["ok"], true);
  ASSERT_TRUE(waitForUrl("about:blank"));
  const json snap = host_->call("snapshot");
  EXPECT_EQ(snap.value("code", ""), "PAGE_CRASHED") << snap.dump();
  EXPECT_EQ(snap.value("error", ""), "网页占用的内存超过隔离浏览器的上限 1 GiB，已关闭该网页并打开空白页，请重新导航后再操作");
  const json next = host_->call("navigate", {{"url", url("public.test", "/ok")}});
  EXPECT_EQ(next.value("result", json::object()).value("title", ""), "ok") << next.dump();
  for (const auto& entry : std::filesystem::directory_iterator(group)) {
    if (!entry.is_directory()) continue;
    const std::string peak = readProcFile((entry.path() / "memory.max_usage_in_bytes").string());
    if (!peak.empty()) {
      EXPECT_LE(std::stoull(peak), std::uint64_t{1} << 30);
    }
  }
  host_->request("bye", "close");
  EXPECT_EQ(host_->reply("bye")["result"]["closed"], true);
  EXPECT_EQ(host_->wait(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(std::filesystem::exists(group));
}

TEST_F(ChromiumHost, APageHoldingConnectionsLeavesTheAgentItsNavigations) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  // A public server that takes every connection and never answers nor closes.
  LoopbackServer silent(PeerTls::None, [](PeerConnection& c) { c.waitUntilClientGoneUnread(); });
  // Its own requests find room once the page before has let go of its connections.
  peer_.on("GET", "/ok", html("<!doctype html><title>ok</title><script>(function ask() { fetch('/pixel').then("
                              "(r) => { if (r.ok) document.title = 'ok+'; else setTimeout(ask, 100); }, () => setTimeout(ask, 100)); })();"
                              "</script>"));
  peer_.on("GET", "/pixel", HttpReply::text(200, "x"));
  peer_.on("GET", "/sockets", html("<!doctype html><title>sockets</title><script>window.held = [];"
                                   "for (let i = 0; i < 200; ++i) { const s = new WebSocket('ws://other.test:" +
                                   std::to_string(silent.port()) + "/s' + i); s.onerror = () => { document.title = 'full'; };"
                                   "held.push(s); }</script>"));
  struct Case {
    const char* name;
    bool killRenderer;
  };
  const Case cases[] = {{"navigate elsewhere", false}, {"after a renderer kill", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/sockets")}})["ok"], true);
    // The page holds as many connections as the proxy lets it: the next are turned away.
    ASSERT_TRUE(waitForTitle("full"));
    if (c.killRenderer) {
      for (pid_t pid : renderersOf(host_->pid())) ::kill(pid, SIGKILL);
      ASSERT_TRUE(waitForUrl("about:blank"));
    }
    const json next = host_->call("navigate", {{"url", url("other.test", "/ok")}});
    EXPECT_EQ(next.value("result", json::object()).value("loaded", false), true) << next.dump();
    EXPECT_TRUE(waitForTitle("ok+"));
  }
}

// A port on loopback nobody listens on.
std::uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(ChromiumHost, NavigationsThatCannotLoadAreAnsweredAtOnceAndSaySo) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  HttpReply file = HttpReply::text(200, "payload");
  file.headers.emplace_back("Content-Disposition", "attachment; filename=\"qm-download.bin\"");
  peer_.on("GET", "/file.bin", file);
  peer_.on("GET", "/to-file", html("<!doctype html><title>to file</title><script>location.href = '/file.bin';</script>"));
  peer_.on("GET", "/ok", html("<!doctype html><title>ok</title>"));
  HttpReply missing = html("<!doctype html><title>missing</title>");
  missing.status = 404;
  peer_.on("GET", "/missing", missing);
  const std::string download = "网页导航失败：该网址是文件下载，隔离浏览器不下载文件";
  const std::uint16_t nobody = closedPort();
  const std::pair<std::string, std::string> rows[] = {
      {url("public.test", "/file.bin"), download},
      {url("public.test", "/to-file"), download},
      {url("public.test", "/missing"), "网页导航失败（Chromium 状态 -379）"},
      {"http://public.test:" + std::to_string(nobody) + "/", "网页导航失败：无法连接到 public.test（8.8.8.8:" + std::to_string(nobody) + "）"},
  };
  for (const auto& [target, told] : rows) {
    SCOPED_TRACE(target);
    const json r = host_->call("navigate", {{"url", target}});
    EXPECT_EQ(r.value("code", ""), "NAVIGATION_FAILED") << r.dump();
    EXPECT_EQ(r.value("error", ""), told) << r.dump();
    // The page was not taken back: the session goes on as it was.
    const json next = host_->call("navigate", {{"url", url("public.test", "/ok")}});
    EXPECT_EQ(next.value("result", json::object()).value("title", ""), "ok") << next.dump();
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("qm-download"), std::string::npos) << entry.path();
  }
}

TEST_F(ChromiumHost, AKilledRendererIsReplacedWithinTheSameSession) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  peer_.on("GET", "/sign-in", signIn("session=kept"));
  peer_.on("GET", "/cookies", cookieEcho);
  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/sign-in")}})["ok"], true);
  // As the kernel's out-of-memory killer would.
  const std::vector<pid_t> renderers = renderersOf(host_->pid());
  ASSERT_FALSE(renderers.empty());
  for (pid_t pid : renderers) ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitForUrl("about:blank"));
  // The call that needed the lost page hears of it once; the session goes on with its cookies.
  const json snap = host_->call("snapshot");
  EXPECT_EQ(snap.value("code", ""), "PAGE_CRASHED") << snap.dump();
  const json cookies = host_->call("navigate", {{"url", url("public.test", "/cookies")}});
  EXPECT_EQ(cookies.value("result", json::object()).value("title", ""), "session=kept") << cookies.dump();
  EXPECT_EQ(host_->call("snapshot")["ok"], true);
}

TEST_F(ChromiumHost, APopUpThatCommitsNoDocumentLeavesTheOpenerTheView) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  peer_.on("GET", "/no-content", HttpReply::text(204, ""));
  peer_.on("GET", "/to-private", HttpReply::redirect(302, url("private.test", "/secret")));
  peer_.on("GET", "/loop", HttpReply::redirect(302, url("public.test", "/loop")));
  HttpReply file = HttpReply::text(200, "payload");
  file.headers.emplace_back("Content-Disposition", "attachment; filename=\"qm-popup.bin\"");
  peer_.on("GET", "/file.bin", file);
  const std::string nothing = "本次操作打开的新窗口没有载入可显示的网页，已关闭，当前网页不变";
  const std::pair<const char*, std::string> rows[] = {
      {"/no-content", nothing},
      {"/to-private", "本次操作打开的新窗口已关闭：已阻止向本机、局域网或其他非公网地址的导航；当前网页不变"},
      {"/loop", nothing},
      {"/file.bin", nothing},
  };
  std::string buttons;
  for (const auto& [path, told] : rows) {
    buttons += "<button onclick=\"window.open('" + url("public.test", path) + "')\">" + std::string(path + 1) + "</button>";
  }
  peer_.on("GET", "/opener", html("<!doctype html><title>opener</title>" + buttons));
  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/opener")}})["ok"], true);
  for (const auto& [path, told] : rows) {
    SCOPED_TRACE(path);
    const json snap = host_->call("snapshot");
    ASSERT_EQ(snap["ok"], true) << snap.dump();
    // The click answers once the pop-up is gone, and says so.
    const json clicked = host_->call("click", {{"ref", refLabelled(snap, path + 1)}});
    EXPECT_EQ(clicked["ok"], true) << clicked.dump();
    EXPECT_EQ(clicked.value("result", json::object()).value("popUp", ""), told) << clicked.dump();
    // The loop is followed until the engine gives up on it.
    if (std::string(path) == "/loop") {
      const auto deadline = std::chrono::steady_clock::now() + test::kHangLimit;
      while (timesRequested(path) < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_GE(timesRequested(path), 10);
    } else {
      ASSERT_TRUE(waitForTimes(path, 1));
    }
    const json status = host_->call("status");
    EXPECT_EQ(status["result"]["url"], url("public.test", "/opener")) << status.dump();
  }
  EXPECT_FALSE(requested("/secret"));
  const json snap = host_->call("snapshot");
  EXPECT_EQ(snap.value("result", json::object()).value("title", ""), "opener") << snap.dump();
}

// The host in a mount namespace of its own whose resolver asks only the silent name server.
class ChromiumHostWithSilentNames : public ChromiumHost {
 protected:
  void SetUp() override {
    if (!names_.bound() || std::system("unshare -m true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no loopback name server or mount namespace to be had";
    }
    const std::filesystem::path conf = dir_ / "resolv.conf";
    // As long as the resolver allows (minutes), so a close that waited for a lookup would show.
    std::ofstream(conf) << "nameserver " << names_.address() << "\noptions timeout:30 attempts:5\n";
    wrapperProgram_ = "/usr/bin/unshare";
    wrapper_ = {"-m", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", conf.string(),
                QM_BROWSER_HOST_PROGRAM};
    ChromiumHost::SetUp();
  }

  SilentNameServer names_;
};

TEST_F(ChromiumHostWithSilentNames, NamesThatNeverAnswerHoldNeitherStatusNorTheNavigation) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  std::string images;
  for (int i = 0; i < 10; ++i) {
    images += "<img src=\"" + url("never-" + std::to_string(i) + ".test", "/i.png") + "\" onerror=\"failed()\">";
  }
  peer_.on("GET", "/images", html("<!doctype html><title>images</title><script>let n = 0;"
                                  "function failed() { if (++n === 10) document.title = 'all failed'; }</script>" + images));
  host_->request("nav", "navigate", {{"url", url("public.test", "/images")}});
  // Every image's name is being looked up at once, and none answers.
  ASSERT_TRUE(names_.waitForNames(10));
  host_->request("status", "status");
  // The navigation waits on the names for a while yet; status does not.
  const std::optional<json> first = host_->next(std::chrono::seconds(60));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value("id", ""), "status") << first->dump();
  const json navigated = host_->reply("nav", std::chrono::seconds(60));
  EXPECT_EQ(navigated.value("result", json::object()).value("title", ""), "all failed") << navigated.dump();
  EXPECT_EQ(host_->call("status")["ok"], true);
}

TEST_F(ChromiumHostWithSilentNames, ThePagesLookupsNeverHoldTheAgents) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  peer_.on("GET", "/many-names", html("<!doctype html><title>many names</title><script>"
                                      "addEventListener('load', () => setTimeout(() => { for (let i = 0; i < 4000; ++i) {"
                                      "const img = new Image(); img.src = 'http://many-' + i + '.test:" +
                                      std::to_string(peer_.port()) + "/i.png'; } }, 0));</script>"));
  peer_.on("GET", "/ok", html("<!doctype html><title>ok</title>"));
  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/many-names")}})["ok"], true);
  // Every lookup the host runs for the page at once waits on the silent name server.
  ASSERT_TRUE(names_.waitForNames(16));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const json next = host_->call("navigate", {{"url", url("other.test", "/ok?" + std::to_string(round))}});
    EXPECT_EQ(next.value("result", json::object()).value("title", ""), "ok") << next.dump();
  }
}

TEST_F(ChromiumHostWithSilentNames, ACloseWaitsForNoName) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  // Names the host's checks look up, and names only the proxy looks up (WebSockets).
  std::string page = "<!doctype html><title>names</title>";
  for (int i = 0; i < 60; ++i) page += "<img src=\"" + url("never-" + std::to_string(i) + ".test", "/i.png") + "\">";
  page += "<script>for (let i = 0; i < 20; ++i) new WebSocket('ws://socket-' + i + '.test:" + std::to_string(peer_.port()) +
          "/');</script>";
  peer_.on("GET", "/names", html(page));
  host_->request("nav", "navigate", {{"url", url("public.test", "/names")}});
  // The host's lookups are as many as it runs at once; the proxy's come beside them.
  ASSERT_TRUE(names_.waitForNames(16));
  ASSERT_TRUE(names_.waitForName("socket-0.test"));
  host_->request("bye", "close");
  EXPECT_EQ(host_->reply("bye")["result"]["closed"], true);
  // Ended by itself, its engine with it, while every lookup still waits for the name server.
  EXPECT_EQ(host_->wait(std::chrono::seconds(60)), 0);
  EXPECT_TRUE(processesNaming(profile().string()).empty());
}

// The engine is killed, never closed, so it removes nothing it made in its temporary folder:
// the folder is the host's own, inside the host's TMPDIR, and goes once the engine has ended.
// Whatever ends below the host during a session (the engine's crash handlers, which come to it
// as orphans, or its own children) is reaped at once: none stays a zombie of the host.
TEST_F(ChromiumHost, NothingThatEndsBelowTheHostStaysAZombie) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  peer_.on("GET", "/cookies", cookieEcho);
  ASSERT_EQ(host_->call("navigate", {{"url", url("public.test", "/cookies")}})["ok"], true);
  const auto zombies = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(host_->pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::istringstream children(readProcFile((task.path() / "children").string()));
      for (std::string pid; children >> pid;) {
        const std::string stat = readProcFile("/proc/" + pid + "/stat");
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') found.push_back(stat);
      }
    }
    return found;
  };
  // A renderer killed as the kernel would ends below the engine; helpers that ended come to us.
  for (pid_t pid : renderersOf(host_->pid())) ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitForUrl("about:blank"));
  EXPECT_TRUE(test::eventually([&] { return zombies().empty(); })) << zombies().size() << " zombies";
}

TEST_F(ChromiumHost, TheEnginesTemporaryFolderGoesWithIt) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  const std::vector<std::string> names = namesIn(temp());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("qm-run-" + std::to_string(host_->pid()) + "-", 0), 0u) << names[0];
  const std::vector<std::string> inside = namesIn(temp() / names[0]);
  EXPECT_TRUE(std::any_of(inside.begin(), inside.end(),
                          [](const std::string& n) { return n.rfind("org.chromium.Chromium.", 0) == 0; }))
      << "the engine did not use it";
  host_->closeInput();
  EXPECT_EQ(host_->wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(namesIn(temp()), std::vector<std::string>{});
}

TEST_F(ChromiumHost, NoChromiumOutlivesAKilledHost) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  ASSERT_FALSE(processesNaming(profile().string()).empty());
  host_->kill9();
  const auto deadline = std::chrono::steady_clock::now() + test::kHangLimit;
  while (!processesNaming(profile().string()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(processesNaming(profile().string()).empty());
  // What the killed host left in its temporary folder is swept as a killed core's is.
  EXPECT_EQ(namesIn(temp()).size(), 1u);
  ScopedEnv tmp("TMPDIR", temp().c_str());
  sweepLeftPrivateTemps();
  EXPECT_EQ(namesIn(temp()), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::test

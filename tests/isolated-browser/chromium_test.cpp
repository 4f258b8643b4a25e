// The host against real Chromium. Pages come from a loopback peer under names that a test-only
// map gives public or private addresses; the host still connects only to 127.0.0.1. Each test
// starts one Chromium, so the checks are grouped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "host_client.h"
#include "peers/http_peer.h"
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

class ChromiumHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<HostProcess>(
        std::vector<std::string>{"--profile", profile().string(), "--artifacts", artifacts().string()},
        std::vector<std::string>{"QM_BROWSER_HOST_TEST_HOSTS=public.test=8.8.8.8;private.test=10.9.8.7",
                                 "HOME=" + (dir_ / "home").string()});
    ready_ = host_->event(std::chrono::seconds(90));
  }

  std::filesystem::path profile() const { return dir_ / "profile"; }
  std::filesystem::path artifacts() const { return dir_ / "artifacts"; }
  std::string url(const std::string& name, const std::string& path) const {
    return "http://" + name + ":" + std::to_string(peer_.port()) + path;
  }
  bool requested(const std::string& path) const {
    for (const auto& r : peer_.requests()) {
      if (r.path == path) return true;
    }
    return false;
  }
  std::string refLabelled(const json& snapshot, const std::string& label) {
    for (const json& e : snapshot["result"]["elements"]) {
      if (e["label"] == label) return e["ref"];
    }
    ADD_FAILURE() << "no element labelled " << label << " in " << snapshot.dump();
    return "e0";
  }
  // Polls status until its url ends with `suffix`.
  bool waitForUrl(const std::string& suffix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string u = host_->call("status")["result"]["url"];
      if (u.size() >= suffix.size() && u.compare(u.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  TempDir dir_;
  HttpPeer peer_;
  std::unique_ptr<HostProcess> host_;
  json ready_;
};

TEST_F(ChromiumHost, PageOperations) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  peer_.on("GET", "/form", html(R"HTML(<!doctype html><html><head><title>Form</title></head><body>
<label for="name">Name</label><input id="name" type="text" oninput="document.title = this.value">
<input id="agree" type="checkbox" aria-label="Agree">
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
  EXPECT_EQ(host_->call("type", {{"ref", agree}, {"text", "x"}})["code"], "NOT_EDITABLE");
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

  host_->request("bye", "close");
  EXPECT_EQ(host_->reply("bye")["result"]["closed"], true);
  EXPECT_EQ(host_->wait(), 0);
  EXPECT_TRUE(processesMentioning(profile().string()).empty());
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

  host_->closeInput();
  EXPECT_EQ(host_->wait(), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("qm-download"), std::string::npos) << entry.path();
  }
}

TEST_F(ChromiumHost, NoChromiumOutlivesAKilledHost) {
  ASSERT_EQ(ready_["event"], "ready") << ready_.dump();
  ASSERT_FALSE(processesMentioning(profile().string()).empty());
  host_->kill9();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!processesMentioning(profile().string()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(processesMentioning(profile().string()).empty());
}

}  // namespace
}  // namespace qm::test

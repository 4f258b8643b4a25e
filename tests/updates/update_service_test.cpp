#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/update.h"
#include "foundation/clock.h"
#include "foundation/httpclient.h"
#include "foundation/sysinfo.h"
#include "peers/http_peer.h"
#include "platform/tls_trust.h"
#include "peers/test_pki.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::HttpPeer;
using test::HttpReply;

class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() { pf::addTrustedCaFile(test::testPki().caFile); }
  // Limits only a hang reaches: a busy machine can hold the peer's answer up for seconds.
  UpdateService service(const std::string& version = "3.0.1-native") {
    return UpdateService(dir.path(), version, peer.url("/gateway/api/updates/check"), test::kHangLimitMs,
                         test::kHangLimitMs);
  }
  void answerWith(int status, const std::string& body) {
    peer.on("GET", "/gateway/api/updates/check", HttpReply::json(status, body));
  }

  test::TempDir dir;
  HttpPeer peer{test::PeerTls::Valid};
};

const std::string kFull = R"({"updateAvailable":true,"mandatory":true,"latestVersion":"3.1.0","notes":"n",)"
                          R"("publishedAt":"2026-12-01","download":{"url":"https://dl.example/r.zip","size":42,)"
                          R"("sha256":"ab"},"checkIntervalMs":3600000})";

TEST_F(UpdateCheck, RequestAndAnswer) {
  answerWith(200, kFull);
  UpdateService s = service("3.0.1 beta-x");
  const std::int64_t before = nowEpochMs();
  const UpdateInfo info = s.check();
  ASSERT_EQ(info.error, "");
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/gateway/api/updates/check?product=vodevuva&version=3.0.1%20beta&platform=linux&arch=" + sys::archName());  // the machine's own: the tests run where they were built
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_TRUE(info.available);
  EXPECT_TRUE(info.mandatory);
  EXPECT_EQ(info.latestVersion, "3.1.0");
  EXPECT_EQ(info.downloadUrl, "https://dl.example/r.zip");
  EXPECT_EQ(info.downloadSize, 42);
  EXPECT_EQ(info.sha256, "ab");
  EXPECT_EQ(info.currentVersion, "3.0.1 beta-x");
  EXPECT_GE(info.lastCheckMs, before);
  EXPECT_EQ(s.intervalMs(), 3600000);

  // The state comes back after a restart, with the running version and no error; the release
  // it announced is what runs now, so it is no longer an update.
  UpdateService again = service("3.1.0-native");
  again.load();
  const UpdateInfo loaded = again.snapshot();
  EXPECT_FALSE(loaded.available);
  EXPECT_EQ(loaded.latestVersion, "3.1.0");
  EXPECT_EQ(loaded.currentVersion, "3.1.0-native");
  EXPECT_EQ(loaded.lastCheckMs, info.lastCheckMs);
  EXPECT_EQ(again.intervalMs(), 3600000);
  const json stored = json::parse(test::readFile(dir / "update.json"));
  EXPECT_EQ(stored.size(), 12u);
  EXPECT_EQ(stored["intervalMs"], 3600000);
}

TEST_F(UpdateCheck, FailuresChangeOnlyTheErrorAndTheTime) {
  answerWith(200, kFull);
  UpdateService s = service();
  s.check();
  struct Case {
    int status;
    std::string body;
    std::string errorStart;
  };
  const std::vector<Case> cases = {
      {503, "", "更新服务返回 503"},
      {200, "", "更新信息解析失败: "},
      {200, "[1]", "更新信息解析失败: "},
      {200, R"({"updateAvailable":false,"latestVersion":5})", "更新信息解析失败: "},
      {200, R"({"updateAvailable":"no"})", "更新信息解析失败: "},
      // Past the 1 MiB an answer may hold, it is cut off as it arrives.
      {200, R"({"notes":")" + std::string(std::size_t{3} << 20, 'n') + R"("})", kHttpResponseTooLarge},
      // An error page as long is still its status.
      {502, std::string(std::size_t{3} << 20, 'e'), "更新服务返回 502"},
  };
  for (const auto& c : cases) {
    answerWith(c.status, c.body);
    const UpdateInfo info = s.check();
    EXPECT_EQ(info.error.rfind(c.errorStart, 0), 0u) << c.body << " -> " << info.error;
    // Nothing of a malformed answer is taken.
    EXPECT_TRUE(info.available) << c.body;
    EXPECT_EQ(info.latestVersion, "3.1.0");
    EXPECT_EQ(info.downloadUrl, "https://dl.example/r.zip");
  }
}

TEST_F(UpdateCheck, DownloadAndIntervalRules) {
  UpdateService s = service();
  answerWith(200, R"({"updateAvailable":true,"latestVersion":"4","download":"x","checkIntervalMs":0})");
  UpdateInfo info = s.check();
  EXPECT_EQ(info.error, "");
  EXPECT_EQ(info.downloadUrl, "");
  EXPECT_EQ(info.downloadSize, 0);
  EXPECT_EQ(s.intervalMs(), kDefaultUpdateIntervalMs);
  answerWith(200, R"({"updateAvailable":false,"checkIntervalMs":-5})");
  s.check();
  EXPECT_EQ(s.intervalMs(), kDefaultUpdateIntervalMs);
  answerWith(200, R"({"checkIntervalMs":1500.9})");
  s.check();
  EXPECT_EQ(s.intervalMs(), 1500);
}

TEST_F(UpdateCheck, DueForCheck) {
  UpdateService fresh = service();
  EXPECT_TRUE(fresh.dueForCheck(nowEpochMs()));
  test::writeFile(dir / "update.json", R"({"lastCheckMs":1000000,"intervalMs":5000})");
  UpdateService s = service();
  s.load();
  struct Case {
    std::int64_t now;
    bool due;
  };
  for (const Case& c : std::vector<Case>{{999999, true}, {1000000, false}, {1004999, false}, {1005000, true}})
    EXPECT_EQ(s.dueForCheck(c.now), c.due) << c.now;
}

// A failed check is shown after a restart too, and the next one is due within the hour.
TEST_F(UpdateCheck, AFailedCheckKeepsItsErrorAndIsRetriedSoon) {
  answerWith(503, "");
  UpdateService s = service();
  const UpdateInfo failed = s.check();
  ASSERT_EQ(failed.error, "更新服务返回 503");
  UpdateService again = service();
  again.load();
  EXPECT_EQ(again.snapshot().error, "更新服务返回 503");
  EXPECT_EQ(again.intervalMs(), kDefaultUpdateIntervalMs);
  const std::int64_t last = failed.lastCheckMs;
  EXPECT_FALSE(again.dueForCheck(last + kFailedCheckRetryMs - 1));
  EXPECT_TRUE(again.dueForCheck(last + kFailedCheckRetryMs));
  EXPECT_EQ(again.msUntilDue(last + kFailedCheckRetryMs - 250), 250);
  EXPECT_EQ(again.msUntilDue(last + kFailedCheckRetryMs + 5), 0);
  EXPECT_LE(kFailedCheckRetryMs, 3600000);

  answerWith(200, R"({"updateAvailable":false})");
  const UpdateInfo ok = again.check();
  EXPECT_EQ(ok.error, "");
  EXPECT_FALSE(again.dueForCheck(ok.lastCheckMs + kFailedCheckRetryMs));
  EXPECT_TRUE(again.dueForCheck(ok.lastCheckMs + kDefaultUpdateIntervalMs));
}

TEST_F(UpdateCheck, DamagedStateIsNotTakenInPart) {
  test::writeFile(dir / "update.json", R"({"available":true,"latestVersion":5,"intervalMs":0})");
  UpdateService s = service();
  s.load();
  EXPECT_FALSE(s.snapshot().available);
  EXPECT_EQ(s.intervalMs(), kDefaultUpdateIntervalMs);
  EXPECT_EQ(UpdateService::releaseVersion("3.0.1-native"), "3.0.1");
  EXPECT_EQ(UpdateService::releaseVersion("2.0.0+build.5"), "2.0.0");
  EXPECT_EQ(UpdateService::releaseVersion("1.2"), "1.2");
  EXPECT_EQ(UpdateService::releaseVersion("-x"), "");
}

TEST_F(UpdateCheck, ConcurrentChecksLeaveOneWholeFile) {
  answerWith(200, kFull);
  UpdateService s = service();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&s] { s.check(); });
  for (auto& t : threads) t.join();
  EXPECT_NO_THROW(json::parse(test::readFile(dir / "update.json")));
}

// An update.json that cannot be read (a FIFO in its place) is left as it is: a check's result is
// not written over it, and is written once it can be read again.
TEST_F(UpdateCheck, AnUnreadableRecordIsNotWrittenOverUntilItCanBeRead) {
  const auto file = dir / "update.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  UpdateService s = service();
  s.load();
  answerWith(200, kFull);
  EXPECT_TRUE(s.check().available);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left where it is";
  std::filesystem::remove(file);
  test::writeFile(file, R"({"lastCheckMs":1})");
  EXPECT_TRUE(s.check().available);
  EXPECT_EQ(json::parse(test::readFile(file)).value("latestVersion", ""), "3.1.0");
}

}  // namespace
}  // namespace qm

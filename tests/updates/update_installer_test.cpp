#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/apply_log.h"
#include "apps/update_hand_over.h"
#include "apps/update_installer.h"
#include "apps/update_processes.h"
#include "apps/zip_builder.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "peers/http_peer.h"
#include "peers/test_pki.h"
#include "platform/dir_lock.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/tls_trust.h"
#include "support/eventually.h"
#include "support/process_scan.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpPeer;
using test::HttpReply;
using test::ZipItem;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<ZipItem> programs(const std::string& prefix, const std::string& version) {
  std::vector<ZipItem> items;
  for (const auto& name : UpdateInstaller::requiredFiles()) items.emplace_back(prefix + name, name + " " + version, test::ItemType::FILE, 0755);
  return items;
}

// Where the running test goes on: here (in a mount namespace of its own, after a run of it
// there), or not at all (no namespace to be had).
enum class MountNamespace { INSIDE, RAN_THERE, UNAVAILABLE };
constexpr const char* kInMountNamespace = "QM_UPDATE_TEST_IN_MOUNT_NAMESPACE";
MountNamespace inOwnMountNamespace() {
  if (std::getenv(kInMountNamespace) != nullptr) return MountNamespace::INSIDE;
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) return MountNamespace::UNAVAILABLE;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string command = std::string("unshare -m --propagation private env ") + kInMountNamespace + "=1 '" +
                              fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter=" +
                              test->test_suite_name() + "." + test->name();
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in the mount namespace failed; its output is above";
  return MountNamespace::RAN_THERE;
}

class UpdateStaging : public ::testing::Test {
 protected:
  UpdateStaging() { pf::addTrustedCaFile(test::testPki().caFile); }
  // Serves the archive of `items` and describes it as release 3.1.0.
  UpdateInfo publish(const std::vector<ZipItem>& items) {
    test::writeArchive(dir / "release.zip", items);
    const std::string bytes = test::readFile(dir / "release.zip");
    HttpReply r = HttpReply::text(200, bytes);
    peer.on("GET", "/r.zip", r);
    UpdateInfo info;
    info.available = true;
    info.latestVersion = "3.1.0";
    info.downloadUrl = peer.url("/r.zip");
    info.downloadSize = static_cast<std::int64_t>(bytes.size());
    info.sha256 = upper(sha256Hex(bytes));  // either case names the digest
    return info;
  }
  std::vector<std::string> stagingEntries() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(installer.stagingRoot(), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    return names;
  }

  test::TempDir dir;
  HttpPeer peer{test::PeerTls::Valid};
  UpdateInstaller installer{dir / "data", dir / "install"};
};

TEST_F(UpdateStaging, TopLevelAndNestedPayloads) {
  UpdateStageResult r = installer.stage(publish(programs("", "v2")));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.stagedDir, installer.stagingRoot() / "unpack-3.1.0");
  EXPECT_EQ(test::readFile(r.stagedDir / "qm-vodevuva"), "qm-vodevuva v2");

  auto nested = programs("release/", "v3");
  nested.insert(nested.begin(), ZipItem("notes.txt", "x"));
  r = installer.stage(publish(nested));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.stagedDir, installer.stagingRoot() / "unpack-3.1.0" / "release");
  EXPECT_FALSE(fs::exists(installer.stagingRoot() / "unpack-3.1.0" / "qm-vodevuva"));  // emptied first
  EXPECT_EQ(stagingEntries(), std::vector<std::string>{"unpack-3.1.0"});
}

TEST_F(UpdateStaging, RefusalsWriteNothing) {
  struct Case {
    std::function<void(UpdateInfo&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](UpdateInfo& i) { i.available = false; }, "没有可用的更新下载地址"},
      {[](UpdateInfo& i) { i.sha256.clear(); }, "发布清单缺少 sha256，拒绝安装"},
      {[](UpdateInfo& i) { i.downloadSize += 1; }, ""},  // length message checked below
      {[](UpdateInfo& i) { i.sha256 = std::string(64, 'a'); }, "校验和不匹配，已丢弃下载内容"},
      {[](UpdateInfo& i) { i.latestVersion = "../../x"; }, "发布清单的版本号无效，拒绝安装"},
      {[](UpdateInfo& i) { i.downloadUrl = "http://127.0.0.1:9/r.zip"; }, "更新下载地址必须使用 https，拒绝安装"},
  };
  for (const auto& c : cases) {
    UpdateInfo info = publish(programs("", "v2"));
    const auto size = info.downloadSize;
    c.spoil(info);
    const UpdateStageResult r = installer.stage(info);
    EXPECT_FALSE(r.ok);
    if (c.error.empty())
      EXPECT_EQ(r.error, "下载长度与清单不符（期望 " + std::to_string(size + 1) + "，实际 " + std::to_string(size) + "）");
    else
      EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(stagingEntries().empty()) << r.error;
    EXPECT_TRUE(r.stagedDir.empty());
  }
}

// A body longer than the release announces is cut off as it arrives, whatever follows.
TEST_F(UpdateStaging, ABodyPastTheAnnouncedSizeIsRefused) {
  UpdateInfo info = publish(programs("", "v2"));
  const std::string bytes = test::readFile(dir / "release.zip");
  peer.on("GET", "/r.zip", HttpReply::text(200, bytes + std::string(std::size_t{8} << 20, 'x')));
  const UpdateStageResult r = installer.stage(info);
  EXPECT_FALSE(r.ok);
  const std::string size = std::to_string(bytes.size());
  EXPECT_EQ(r.error, "下载长度与清单不符（期望 " + size + "，实际超过 " + size + "）");
  EXPECT_TRUE(stagingEntries().empty());
}

// An error page is said by its status, also when it is longer than the release or the release
// gives no size.
TEST_F(UpdateStaging, AnErrorPageIsItsStatusWhateverItsLength) {
  UpdateInfo info = publish(programs("", "v2"));
  const std::string bytes = test::readFile(dir / "release.zip");
  for (const std::int64_t announced : {static_cast<std::int64_t>(bytes.size()), std::int64_t{0}}) {
    info.downloadSize = announced;
    for (const int status : {404, 503}) {
      peer.on("GET", "/r.zip", HttpReply::text(status, std::string(bytes.size() + 4096, 'e')));
      const UpdateStageResult r = installer.stage(info);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, "下载失败：HTTP " + std::to_string(status)) << announced;
      EXPECT_TRUE(stagingEntries().empty());
    }
  }
}

// A download file that cannot be made is said as such. Root writes to any folder: for root the
// staging folder is a read-only mount.
TEST_F(UpdateStaging, ADownloadFileThatCannotBeMadeIsSaid) {
  if (::geteuid() == 0) {
    switch (inOwnMountNamespace()) {
      case MountNamespace::RAN_THERE: return;
      case MountNamespace::UNAVAILABLE: GTEST_SKIP() << "root writes to any folder, and no mount namespace to be had";
      case MountNamespace::INSIDE: break;
    }
  }
  const UpdateInfo info = publish(programs("", "v2"));
  const fs::path updates = installer.stagingRoot();
  fs::create_directories(updates);
  if (::geteuid() == 0) {
    ASSERT_EQ(::mount(updates.c_str(), updates.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, updates.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  } else {
    fs::permissions(updates, fs::perms(0555));
  }
  const UpdateStageResult r = installer.stage(info);
  if (::geteuid() == 0)
    ::umount2(updates.c_str(), MNT_DETACH);
  else
    fs::permissions(updates, fs::perms(0700));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "无法写入下载文件");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(stagingEntries().empty());
}

// A size past the ceiling is refused before anything is fetched.
TEST_F(UpdateStaging, AnAnnouncedSizePastTheCeilingIsRefusedUnfetched) {
  UpdateInfo info = publish(programs("", "v2"));
  info.downloadSize = std::int64_t{3} << 30;
  const UpdateStageResult r = installer.stage(info);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "发布清单声明的大小超过 1073741824 字节，拒绝安装");
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(stagingEntries().empty());
}

// A release that does not announce its size and trickles without end is ended at the bound in
// time such a download has (15 minutes; a shorter one here), with what it sent removed. The
// bound holds from the connection on: on a loaded machine the handshake alone may use it up.
TEST_F(UpdateStaging, AnUnannouncedDownloadEndsAtItsBoundInTime) {
  EXPECT_EQ(kUnannouncedDownloadTimeLimit, 15min);
  UpdateInfo info = publish(programs("", "v2"));
  info.downloadSize = 0;
  HttpReply trickle = HttpReply::text(200, std::string(512, 't'));
  trickle.endlessBody = true;
  trickle.dripIntervalMs = 20;
  peer.on("GET", "/r.zip", trickle);
  installer.limitUnannouncedDownload(3s);
  auto staging = std::async(std::launch::async, [&] { return installer.stage(info); });
  ASSERT_EQ(staging.wait_for(test::kHangLimit), std::future_status::ready);
  const UpdateStageResult r = staging.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "下载失败：no complete answer from 127.0.0.1 within 3 s");
  EXPECT_TRUE(stagingEntries().empty());
}

// The download goes to its staging file as it arrives, not into memory first; a stop ends it
// and removes what was written.
TEST_F(UpdateStaging, ADownloadGoesToItsStagingFileAsItArrives) {
  UpdateInfo info = publish(programs("", "v2"));
  HttpReply stalled = HttpReply::text(200, std::string(std::size_t{4} << 20, 'r'));
  stalled.stallAfterHeaders = true;
  stalled.partialBytes = std::size_t{1} << 20;
  peer.on("GET", "/r.zip", stalled);
  info.downloadSize = static_cast<std::int64_t>(stalled.body.size());
  std::stop_source stop;
  auto staging = std::async(std::launch::async, [&] { return installer.stage(info, stop.get_token()); });
  const fs::path file = installer.stagingRoot() / "download-3.1.0.tmp";
  const auto until = std::chrono::steady_clock::now() + test::kHangLimit;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < until && !(fs::file_size(file, ec) >= stalled.partialBytes && !ec))
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fs::file_size(file, ec), stalled.partialBytes);
  stop.request_stop();
  // Ended by the stop, as its error says, not by a time-out of the stalled download.
  ASSERT_EQ(staging.wait_for(test::kHangLimit), std::future_status::ready);
  const UpdateStageResult r = staging.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "下载失败：request failed: 42 (cancelled)");
  EXPECT_TRUE(stagingEntries().empty());
}

// A large download passes through: the peak resident size of the process doing it grows by a
// small part of the download. Measured in a fresh run of this test whose address sanitizer keeps
// no freed blocks aside (TLS frees a buffer per record, which it would otherwise hold by the
// hundred MiB): what stays resident there is what the download itself holds.
TEST_F(UpdateStaging, ALargeDownloadKeepsMemoryFlat) {
  if (!std::getenv("QM_MEASURED_RUN")) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const char* asan = std::getenv("ASAN_OPTIONS");
    const test::ShellResult run = test::runShell(
        "QM_MEASURED_RUN=1 ASAN_OPTIONS='" + std::string(asan ? asan : "") + ":quarantine_size_mb=0' " +
        fs::read_symlink("/proc/self/exe").string() + " --gtest_filter=" + test->test_suite_name() + "." +
        test->name() + " 2>&1");
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    return;
  }
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  constexpr std::size_t kPieces = 200;
  std::string piece(kPiece, '\0');
  for (std::size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<char>('a' + i % 26);
  Sha256 hasher;
  for (std::size_t i = 0; i < kPieces; ++i) hasher.update(piece);
  HttpReply big = HttpReply::text(200, piece);
  big.bodyRepeats = kPieces;  // made as it is sent
  peer.on("GET", "/big.zip", big);
  UpdateInfo info;
  info.available = true;
  info.latestVersion = "3.1.0";
  info.downloadUrl = peer.url("/big.zip");
  info.downloadSize = static_cast<std::int64_t>(kPiece * kPieces);
  info.sha256 = hasher.finishHex();

  std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
  const std::int64_t before = test::peakResidentBytes();
  const UpdateStageResult r = installer.stage(info);
  const std::int64_t grown = test::peakResidentBytes() - before;
  // Whole and its digest right; only then refused, as it is no archive.
  EXPECT_EQ(r.error.rfind("解压失败：", 0), 0u) << r.error;
  EXPECT_LT(grown, std::int64_t{64} << 20) << grown;
  EXPECT_FALSE(fs::exists(installer.stagingRoot() / "download-3.1.0.tmp"));
}

// Only the latest staging is kept: a failed one of an earlier version goes with the next.
TEST_F(UpdateStaging, EarlierStagingsAreRemoved) {
  auto escaping = programs("", "v1");
  escaping.emplace_back("pkg/../../outside", "x");
  UpdateInfo first = publish(escaping);
  first.latestVersion = "3.0.9";
  EXPECT_FALSE(installer.stage(first).ok);
  test::writeFile(installer.stagingRoot() / "unpack-3.0.8" / "qm-vodevuva", "old");
  test::writeFile(installer.stagingRoot() / "download-3.0.7.tmp", "old");
  test::writeFile(installer.stagingRoot() / "keep.txt", "not ours");
  const UpdateStageResult r = installer.stage(publish(programs("", "v2")));
  ASSERT_TRUE(r.ok) << r.error;
  auto names = stagingEntries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep.txt", "unpack-3.1.0"}));
}

// A link made at "updates", or in it, after the start is removed and never followed: nothing
// where it leads is deleted or written.
TEST_F(UpdateStaging, LinksInTheStagingFolderAreRemovedNotFollowed) {
  const fs::path outside = dir / "outside";
  test::writeFile(outside / "unpack-3.1.0" / "precious.txt", "keep");
  test::writeFile(outside / "download-3.1.0.tmp", "keep");
  test::writeFile(outside / "unpack-3.0.0" / "precious.txt", "keep");
  fs::create_directories(dir / "data");
  fs::create_directory_symlink(outside, installer.stagingRoot());
  UpdateStageResult r = installer.stage(publish(programs("", "v2")));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(installer.stagingRoot())));
  EXPECT_EQ(r.stagedDir, installer.stagingRoot() / "unpack-3.1.0");

  // Links in the folder: each goes, what it named stays.
  fs::remove_all(installer.stagingRoot());
  fs::create_directories(installer.stagingRoot());
  fs::create_directory_symlink(outside / "unpack-3.1.0", installer.stagingRoot() / "unpack-3.1.0");
  fs::create_directory_symlink(outside / "unpack-3.0.0", installer.stagingRoot() / "unpack-3.0.0");
  fs::create_symlink(outside / "download-3.1.0.tmp", installer.stagingRoot() / "download-3.1.0.tmp");
  r = installer.stage(publish(programs("", "v2")));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(r.stagedDir)));
  EXPECT_EQ(stagingEntries(), std::vector<std::string>{"unpack-3.1.0"});
  EXPECT_EQ(test::readFile(outside / "unpack-3.1.0" / "precious.txt"), "keep");
  EXPECT_EQ(test::readFile(outside / "unpack-3.0.0" / "precious.txt"), "keep");
  EXPECT_EQ(test::readFile(outside / "download-3.1.0.tmp"), "keep");
  EXPECT_FALSE(fs::exists(outside / "unpack-3.1.0" / "qm-vodevuva"));
}

// An archive that unpacks to gigabytes (a few MB downloaded): the service's stop ends the
// unpack between two blocks, and what was unpacked goes at once.
TEST_F(UpdateStaging, AStopEndsAnUnpackAndLeavesNothing) {
  const fs::path bomb = dir / "bomb.zip";
  test::writeZerosArchive(bomb, "zeros", 2100);
  const std::string bytes = test::readFile(bomb);
  peer.on("GET", "/bomb.zip", HttpReply::text(200, bytes));
  UpdateInfo info;
  info.available = true;
  info.latestVersion = "3.1.0";
  info.downloadUrl = peer.url("/bomb.zip");
  info.downloadSize = static_cast<std::int64_t>(bytes.size());
  info.sha256 = sha256Hex(bytes);
  std::stop_source stop;
  auto staging = std::async(std::launch::async, [&] { return installer.stage(info, stop.get_token()); });
  const fs::path unpacked = installer.stagingRoot() / "unpack-3.1.0" / "zeros";
  const auto until = std::chrono::steady_clock::now() + 120s;
  std::error_code ec;
  // A stage that ended early (a failed download) says why below rather than at this limit.
  while (std::chrono::steady_clock::now() < until && !(fs::file_size(unpacked, ec) > 0 && !ec) &&
         staging.wait_for(1ms) != std::future_status::ready) {
  }
  stop.request_stop();
  ASSERT_EQ(staging.wait_for(120s), std::future_status::ready);
  const UpdateStageResult r = staging.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "解压失败：stopped");
  EXPECT_TRUE(stagingEntries().empty());
}

TEST_F(UpdateStaging, IncompleteOrUnsafeArchives) {
  // Each program is needed, the supervisor every command and plug-in starts under included.
  for (const auto& name : UpdateInstaller::requiredFiles()) {
    auto lacking = programs("", "v2");
    std::erase_if(lacking, [&](const ZipItem& item) { return item.name == name; });
    const UpdateStageResult r = installer.stage(publish(lacking));
    EXPECT_EQ(r.error, "更新包内容不完整，缺少可执行文件") << name;
    EXPECT_TRUE(stagingEntries().empty()) << name;
  }

  UpdateStageResult r = installer.stage(publish(programs("a/b/", "v2")));  // two levels down
  EXPECT_EQ(r.error, "更新包内容不完整，缺少可执行文件");

  auto escaping = programs("", "v2");
  escaping.emplace_back("../outside", "x");
  r = installer.stage(publish(escaping));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("解压失败：", 0), 0u) << r.error;
  EXPECT_FALSE(fs::exists(installer.stagingRoot() / "outside"));
}

// An install folder with the old programs, and a staged folder with the new ones.
class UpdateApply : public ::testing::Test {
 protected:
  UpdateApply() {
    fs::create_directories(install);
    fs::create_directories(staged / "sub");
    for (const auto& name : UpdateInstaller::requiredFiles()) {
      test::writeFile(install / name, "old " + name);
      fs::permissions(install / name, fs::perms(0750));
      test::writeFile(staged / name, "new " + name);
    }
    test::writeFile(staged / "extra.dat", "added");
    test::writeFile(staged / "sub" / "ignored", "x");
  }
  std::string log() { return test::withoutLineTimes(test::readFile(install / "update-apply.log")); }

  test::TempDir dir;
  fs::path install = dir / "install";
  fs::path staged = dir / "staged";
};

TEST_F(UpdateApply, ReplacesEveryFileAndKeepsThePrevious) {
  EXPECT_EQ(UpdateInstaller::runApply(staged, install, ""), 0);
  for (const auto& name : UpdateInstaller::requiredFiles()) {
    EXPECT_EQ(test::readFile(install / name), "new " + name);
    EXPECT_EQ(test::readFile(install / ".previous" / name), "old " + name);
    EXPECT_EQ(test::fileMode(install / name) & 0777, 0750u) << name;
  }
  // Only the programs are installed: a file no repair knows of would stay for good.
  EXPECT_FALSE(fs::exists(install / "extra.dat"));
  EXPECT_FALSE(fs::exists(install / "sub"));
  EXPECT_EQ(log(), "--- apply start: staged=" + staged.string() + " install=" + install.string() +
                       "\ninstalled qm-browser-host\ninstalled qm-executor-ui\n"
                       "installed qm-plugin-supervisor\ninstalled qm-vodevuva\n--- apply ok\n");
}

TEST_F(UpdateApply, FailureRestoresThePreviousVersion) {
  // A folder where a program should be: it cannot be set aside.
  fs::remove(install / "qm-vodevuva");
  fs::create_directories(install / "qm-vodevuva" / "busy");
  EXPECT_EQ(UpdateInstaller::runApply(staged, install, ""), 1);
  EXPECT_EQ(test::readFile(install / "qm-browser-host"), "old qm-browser-host");
  EXPECT_EQ(test::readFile(install / "qm-executor-ui"), "old qm-executor-ui");
  EXPECT_EQ(test::readFile(install / "qm-plugin-supervisor"), "old qm-plugin-supervisor");
  EXPECT_TRUE(fs::is_directory(install / "qm-vodevuva" / "busy"));
  EXPECT_FALSE(fs::exists(install / "extra.dat"));
  const std::string text = log();
  EXPECT_NE(text.find("installed qm-plugin-supervisor\ncould not move the old qm-vodevuva aside: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nrolling back\n--- apply FAILED (install left on the previous version)\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("apply ok"), std::string::npos);
}

// The release the core unpacked below its updates folder goes once the apply is over, whatever
// its outcome; a folder of another shape is left alone.
TEST_F(UpdateApply, AFinishedApplyRemovesTheStagedRelease) {
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "payload in a folder of the archive" : "payload at the archive's root");
    const fs::path unpack = dir / "data" / "updates" / "unpack-3.2.0";
    const fs::path payload = nested ? unpack / "release" : unpack;
    fs::create_directories(payload);
    for (const auto& name : UpdateInstaller::requiredFiles()) test::writeFile(payload / name, "new " + name);
    EXPECT_EQ(UpdateInstaller::runApply(payload, install, ""), 0);
    EXPECT_FALSE(fs::exists(unpack));
    EXPECT_TRUE(fs::exists(dir / "data" / "updates"));
    EXPECT_NE(log().find("removed the staged release " + unpack.string() + "\n"), std::string::npos) << log();
  }
  // A staged folder missing a program fails, restores, and is still taken away.
  const fs::path unpack = dir / "data" / "updates" / "unpack-3.3.0";
  fs::create_directories(unpack);
  test::writeFile(unpack / "qm-vodevuva", "newer");
  EXPECT_EQ(UpdateInstaller::runApply(unpack, install, ""), 1);
  EXPECT_EQ(test::readFile(install / "qm-vodevuva"), "new qm-vodevuva");
  EXPECT_FALSE(fs::exists(unpack));
  EXPECT_NE(log().find("the staged folder lacks qm-browser-host\n"), std::string::npos) << log();
  EXPECT_EQ(UpdateInstaller::runApply(staged, install, ""), 0);
  EXPECT_TRUE(fs::exists(staged / "qm-vodevuva"));
}

TEST_F(UpdateApply, InterruptedApplyIsRepaired) {
  // As a killed helper leaves it: one program replaced, its backup and the marker beside it.
  fs::create_directories(install / ".previous");
  fs::rename(install / "qm-vodevuva", install / ".previous" / "qm-vodevuva");
  test::writeFile(install / "qm-vodevuva", "new qm-vodevuva");
  test::writeFile(install / ".apply-incomplete", "999999999\nqm-vodevuva\n");
  // While an apply holds the install, its marker is no one else's to act on.
  {
    pf::DirectoryLock applying;
    std::string error;
    ASSERT_TRUE(applying.acquire(install, ".apply.lock", &error)) << error;
    EXPECT_FALSE(UpdateInstaller::repairInterruptedApply(install));
    EXPECT_EQ(test::readFile(install / "qm-vodevuva"), "new qm-vodevuva");
  }
  EXPECT_TRUE(UpdateInstaller::repairInterruptedApply(install));
  EXPECT_EQ(test::readFile(install / "qm-vodevuva"), "old qm-vodevuva");
  EXPECT_FALSE(fs::exists(install / ".apply-incomplete"));
  EXPECT_NE(log().find("--- repair ok (install back on the previous version)\n"), std::string::npos) << log();
  EXPECT_FALSE(UpdateInstaller::repairInterruptedApply(install));
}

// A release proven while its marker could not be removed (a read-only install) stays: the proof
// kept in the data folder tells the next start, which removes the marker and keeps the programs;
// programs other than those proven are put back as ever.
TEST_F(UpdateApply, AProvenReleaseStaysWhenItsMarkerOutlivedItsProof) {
  const fs::path data = dir / "data";
  for (const bool changedSince : {false, true}) {
    SCOPED_TRACE(changedSince ? "a program changed since the proof" : "the proven programs");
    fs::remove_all(install);
    fs::create_directories(install / ".previous");
    std::string marker = "999999999\n";
    for (const auto& name : UpdateInstaller::requiredFiles()) {
      test::writeFile(install / ".previous" / name, "old " + name);
      test::writeFile(install / name, "new " + name);
      marker += name + "\n";
    }
    test::writeFile(install / ".apply-incomplete", marker);
    std::string error;
    ASSERT_TRUE(hand_over::recordProven(data, install, &error)) << error;
    if (changedSince) {
      // Another file in its place; the proven one kept elsewhere, so that its number is not reused.
      fs::remove(dir / "proven");
      fs::create_hard_link(install / "qm-vodevuva", dir / "proven");
      fs::remove(install / "qm-vodevuva");
      test::writeFile(install / "qm-vodevuva", "new qm-vodevuva");
    }
    const std::string said = UpdateInstaller::describeInterruptedApply(install, data);
    EXPECT_EQ(said.find("the next start removes it and the release stays") != std::string::npos, !changedSince) << said;
    EXPECT_TRUE(UpdateInstaller::repairInterruptedApply(install, nullptr, data));
    for (const auto& name : UpdateInstaller::requiredFiles())
      EXPECT_EQ(test::readFile(install / name), (changedSince ? "old " : "new ") + name);
    EXPECT_FALSE(fs::exists(install / ".apply-incomplete"));
    EXPECT_NE(log().find(changedSince ? "--- repair ok (install back on the previous version)\n"
                                      : " was left by an apply whose release was proven: removed, the release stays\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(fs::exists(data / "update-proven"), changedSince);
  }
}

// A marker whose backup is gone is not "repaired": the log says what could not be put back,
// and the marker goes, since no later start would find more.
TEST_F(UpdateApply, RepairWithoutTheBackupSaysItFailed) {
  test::writeFile(install / "qm-vodevuva", "new qm-vodevuva");
  test::writeFile(install / ".apply-incomplete", "999999999\nqm-vodevuva\nqm-executor-ui\n");
  EXPECT_TRUE(UpdateInstaller::repairInterruptedApply(install));
  const std::string text = log();
  EXPECT_NE(text.find("rollback: the backup " + (install / ".previous").string() + " is missing\n--- repair FAILED "
                      "(tried to put back qm-vodevuva, qm-executor-ui from " + (install / ".previous").string() + ")\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("repair ok"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(install / ".apply-incomplete"));
}

// A helper killed while copying leaves a half-made copy beside the program; the next start
// removes it, and leaves alone the copies of an apply still running.
TEST_F(UpdateApply, HalfMadeCopiesAreRemovedAtTheNextStart) {
  test::writeFile(install / ".qm-vodevuva.update-new", std::string(4096, 'n'));
  test::writeFile(install / "notes.update-new", "not a copy");
  EXPECT_FALSE(UpdateInstaller::repairInterruptedApply(install));
  EXPECT_FALSE(fs::exists(install / ".qm-vodevuva.update-new"));
  EXPECT_TRUE(fs::exists(install / "notes.update-new"));
  EXPECT_EQ(test::readFile(install / "qm-vodevuva"), "old qm-vodevuva");

  pf::DirectoryLock applying;
  std::string error;
  ASSERT_TRUE(applying.acquire(install, ".apply.lock", &error)) << error;
  test::writeFile(install / ".apply-incomplete", std::to_string(::getpid()) + "\n");
  test::writeFile(install / ".qm-executor-ui.update-new", "n");
  EXPECT_FALSE(UpdateInstaller::repairInterruptedApply(install));
  EXPECT_TRUE(fs::exists(install / ".qm-executor-ui.update-new"));
}

// Two applies on one install folder: the second replaces nothing and leaves the first's backup.
TEST_F(UpdateApply, OneApplyAtATimePerInstallFolder) {
  fs::create_directories(install / ".previous");
  test::writeFile(install / ".previous" / "qm-vodevuva", "the first apply's backup");
  pf::DirectoryLock first;
  std::string error;
  ASSERT_TRUE(first.acquire(install, ".apply.lock", &error)) << error;
  EXPECT_EQ(UpdateInstaller::runApply(staged, install, (install / "qm-vodevuva").string()), 1);
  for (const auto& name : UpdateInstaller::requiredFiles()) EXPECT_EQ(test::readFile(install / name), "old " + name);
  EXPECT_EQ(test::readFile(install / ".previous" / "qm-vodevuva"), "the first apply's backup");
  EXPECT_NE(log().find("another apply is under way in " + install.string() +
                       ": nothing replaced\n--- apply FAILED (install left on the previous version)\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("relaunched"), std::string::npos) << log();
}

TEST_F(UpdateApply, WaitsForTheOldCoreToExit) {
  // The "old core" runs until the test lets it go.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = fork();
  if (child == 0) {
    ::close(gate[1]);
    char c;
    while (::read(gate[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  ::close(gate[0]);
  bool untouchedWhileWaiting = false;
  std::thread oldCore([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (log().find("waiting for the previous core") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    untouchedWhileWaiting = test::readFile(install / "qm-vodevuva") == "old qm-vodevuva";
    ::close(gate[1]);
    waitpid(child, nullptr, 0);
  });
  EXPECT_EQ(UpdateInstaller::runApply(staged, install, "", child), 0);
  oldCore.join();
  EXPECT_TRUE(untouchedWhileWaiting);
  EXPECT_EQ(test::readFile(install / "qm-vodevuva"), "new qm-vodevuva");
}

// Stands in for the installed version's guard: runs the release's helper as the real one does,
// with the arguments that follow the hand-over deadline.
UpdateRelaunch scriptGuard(const fs::path& dir) {
  test::writeFile(dir / "guard", "#!/bin/sh\n[ \"$1\" = --probe-release ] && exec \"$2\" --probe\nshift 2\nexec \"$1/qm-vodevuva\" --apply-update \"$@\"\n");
  fs::permissions(dir / "guard", fs::perms(0755));
  UpdateRelaunch relaunch;
  relaunch.guardProgram = dir / "guard";
  return relaunch;
}

// The staged programs as scripts: a supervisor that answers its probe, and a helper that
// reports how it was started to `report` and then, as the real one, waits for its starter to end.
void stageScripts(const fs::path& staged, const fs::path& report) {
  test::writeFile(staged / "qm-plugin-supervisor", "#!/bin/sh\n[ \"$1\" = --probe ] && exit 0\nexit 127\n");
  fs::permissions(staged / "qm-plugin-supervisor", fs::perms(0755));
  test::writeFile(staged / "qm-vodevuva",
                  "#!/bin/sh\n{ echo \"$@\"; grep PPid /proc/$$/status; ls /proc/$$/fd; } > " + report.string() + ".tmp\n"
                  "mv " + report.string() + ".tmp " + report.string() + "\n"
                  "while kill -0 \"$5\" 2>/dev/null; do sleep 0.05; done\n");
  fs::permissions(staged / "qm-vodevuva", fs::perms(0755));
}

TEST_F(UpdateApply, HelperIsDetachedAndInheritsNoDescriptors) {
  // The staged core stands in as a script that reports how it was started.
  const fs::path report = dir / "report.txt";
  stageScripts(staged, report);
  // A descriptor the helper must not get.
  const int marker = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(::dup2(marker, 77), 0);
  UpdateInstaller installer(dir / "data", install);
  std::string error;
  EXPECT_FALSE(installer.applyStaged(dir / "missing", &error, scriptGuard(dir.path())));
  EXPECT_EQ(error, "暂存目录不存在");
  ASSERT_TRUE(installer.applyStaged(staged, &error, scriptGuard(dir.path()))) << error;
  ::close(77);
  ::close(marker);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const std::string text = test::readFile(report);
  EXPECT_EQ(text.rfind("--apply-update " + staged.string() + " " + install.string() + " " +
                           (install / "qm-executor-ui").string() + " " + std::to_string(::getpid()) + "\n",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("PPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n77\n"), std::string::npos) << text;
}

// What the old core checks before it lets go: a release whose supervisor or helper cannot run
// here is not handed over, and the core that asked goes on serving.
TEST_F(UpdateApply, AReleaseWhoseProgramsCannotRunIsNotHandedOver) {
  struct Row {
    const char* name;
    const char* supervisor;  // script text; "" keeps the working one
    const char* helper;
    std::string error;
  };
  const std::vector<Row> rows = {
      // The probe runs below a stand-in guard here: a shell says how it failed.
      {"garbage supervisor", "\x7f" "ELF garbage", "", "更新包中的 qm-plugin-supervisor 无法运行（退出码 "},
      {"supervisor that fails", "#!/bin/sh\nexit 2\n", "", "更新包中的 qm-plugin-supervisor 无法运行（退出码 2），未安装"},
      {"helper exits 1", "", "#!/bin/sh\nexit 1\n", "更新程序启动后即退出（退出码 1），未安装"},
      {"garbage helper", "", "\x7f" "ELF garbage", "更新程序启动后即退出（退出码 126），未安装"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stageScripts(staged, dir / "report.txt");
    if (*row.supervisor) test::writeFile(staged / "qm-plugin-supervisor", row.supervisor);
    if (*row.helper) test::writeFile(staged / "qm-vodevuva", row.helper);
    UpdateInstaller installer(dir / "data", install);
    std::string error;
    EXPECT_FALSE(installer.applyStaged(staged, &error, scriptGuard(dir.path())));
    EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
    EXPECT_EQ(test::readFile(install / "qm-vodevuva"), "old qm-vodevuva");
  }
}

// An install folder this user cannot write to is refused by the core that would hand over, in
// its answer, before anything starts. Root writes to any folder: for root the install is a
// read-only mount.
TEST_F(UpdateApply, AReadOnlyInstallIsRefusedWhereTheUserReadsIt) {
  std::string why = "Permission denied";
  if (::geteuid() == 0) {
    switch (inOwnMountNamespace()) {
      case MountNamespace::RAN_THERE: return;
      case MountNamespace::UNAVAILABLE: GTEST_SKIP() << "root writes to any folder, and no mount namespace to be had";
      case MountNamespace::INSIDE: break;
    }
    ASSERT_EQ(::mount(install.c_str(), install.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, install.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    why = "Read-only file system";
  } else {
    fs::permissions(install, fs::perms(0555));
  }
  stageScripts(staged, dir / "report.txt");
  UpdateInstaller installer(dir / "data", install);
  std::string error;
  EXPECT_FALSE(installer.applyStaged(staged, &error, scriptGuard(dir.path())));
  if (::geteuid() == 0)
    ::umount2(install.c_str(), MNT_DETACH);
  else
    fs::permissions(install, fs::perms(0755));
  EXPECT_EQ(error, "安装目录无法写入（" + install.string() + "：" + why + "），未安装");
  EXPECT_FALSE(fs::exists(dir / "report.txt"));
}

// An apply cut short in a read-only install cannot be undone: the start says so instead of
// serving what may be two versions in silence. Root writes to any folder: for root the install
// is a read-only mount.
TEST_F(UpdateApply, ACutShortApplyThatCannotBeUndoneIsSaid) {
  std::string why = "Permission denied";
  if (::geteuid() == 0) {
    switch (inOwnMountNamespace()) {
      case MountNamespace::RAN_THERE: return;
      case MountNamespace::UNAVAILABLE: GTEST_SKIP() << "root writes to any folder, and no mount namespace to be had";
      case MountNamespace::INSIDE: break;
    }
  }
  fs::create_directories(install / ".previous");
  test::writeFile(install / ".previous" / "qm-vodevuva", "old qm-vodevuva");
  test::writeFile(install / "qm-vodevuva", "new qm-vodevuva");
  test::writeFile(install / ".apply-incomplete", "999999999\nqm-vodevuva\n");
  if (::geteuid() == 0) {
    ASSERT_EQ(::mount(install.c_str(), install.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, install.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    why = "Read-only file system";
  } else {
    fs::permissions(install, fs::perms(0555));
  }
  std::string problem;
  EXPECT_FALSE(UpdateInstaller::repairInterruptedApply(install, &problem));
  if (::geteuid() == 0)
    ::umount2(install.c_str(), MNT_DETACH);
  else
    fs::permissions(install, fs::perms(0755));
  EXPECT_EQ(problem.rfind("an update was cut short and is not undone: cannot lock " + (install / ".apply.lock").string(), 0),
            0u)
      << problem;
  EXPECT_NE(problem.find(why), std::string::npos) << problem;
  EXPECT_EQ(test::readFile(install / "qm-vodevuva"), "new qm-vodevuva");
}

// An install on a full disk: the copy that does not fit is said to be for want of space, and the
// previous programs stay whole. In a mount namespace of its own over a small tmpfs.
TEST_F(UpdateApply, AFullInstallDiskSaysNoSpaceAndKeepsThePrevious) {
  switch (inOwnMountNamespace()) {
    case MountNamespace::RAN_THERE: return;
    case MountNamespace::UNAVAILABLE: GTEST_SKIP() << "no mount namespace to be had";
    case MountNamespace::INSIDE: break;
  }
  const fs::path small = dir / "small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << std::strerror(errno);
  for (const auto& name : UpdateInstaller::requiredFiles()) test::writeFile(small / name, "old " + name);
  // The first program copied does not fit.
  test::writeFile(staged / "qm-browser-host", std::string(std::size_t{1} << 20, 'n'));
  EXPECT_EQ(UpdateInstaller::runApply(staged, small, ""), 1);
  const std::string text = test::withoutLineTimes(test::readFile(small / "update-apply.log"));
  for (const auto& name : UpdateInstaller::requiredFiles()) EXPECT_EQ(test::readFile(small / name), "old " + name);
  ::umount2(small.c_str(), MNT_DETACH);
  EXPECT_NE(text.find("copy failed for qm-browser-host: no space left in " + small.string() +
                      " (No space left on device)\nrolling back\n--- apply FAILED (install left on the previous version)\n"),
            std::string::npos)
      << text;
}

// A core that never lets go of the data folder and is not the one that started the helper is
// left alone: nothing is replaced, nothing started.
TEST_F(UpdateApply, AnotherCoreHoldingTheDataFolderLeavesTheInstallAlone) {
  pf::DirectoryLock held;
  std::string error;
  ASSERT_TRUE(held.acquire(dir / "data", kDataFolderLock, &error)) << error;
  EXPECT_EQ(detail::flockHolder(dir / "data" / kDataFolderLock), ::getpid());
  ApplyOptions options;
  options.dataDir = dir / "data";
  options.waitForExit = 200ms;
  options.pollEvery = 10ms;
  EXPECT_EQ(UpdateInstaller::runApply(staged, install, (install / "qm-vodevuva").string(), 0, options), 1);
  EXPECT_EQ(test::readFile(install / "qm-vodevuva"), "old qm-vodevuva");
  EXPECT_NE(log().find("another core (" + std::to_string(::getpid()) + ") holds " + (dir / "data").string() +
                       ": nothing replaced\n--- apply FAILED"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("relaunched"), std::string::npos) << log();
  EXPECT_EQ(detail::flockHolder(dir / "data" / "missing.lock"), 0);
}

// A proven install (the new programs in place, the previous ones in the backup) whose marker is
// damaged, or something else at its name: nothing is put back, nothing blocks, nothing is read
// without end, and the marker and a temporary of its write go.
TEST_F(UpdateApply, ADamagedMarkerNeverTakesAProvenInstallBack) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& marker)> make;
  };
  const std::vector<Row> rows = {
      {"a FIFO", [](const fs::path& marker) { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& marker) { fs::create_symlink("/dev/zero", marker); }},
      {"a link to a marker", [this](const fs::path& marker) {
         test::writeFile(dir / "elsewhere", "999999999\nqm-vodevuva\n");
         fs::create_symlink(dir / "elsewhere", marker);
       }},
      {"garbage", [](const fs::path& marker) { test::writeFile(marker, "\x01\x02 not a marker\nqm-vodevuva\n"); }},
      {"empty", [](const fs::path& marker) { test::writeFile(marker, ""); }},
      {"an unknown name", [](const fs::path& marker) { test::writeFile(marker, "12\nqm-vodevuva\n../notes\n"); }},
      {"too large", [](const fs::path& marker) { test::writeFile(marker, "12\n" + std::string(1 << 20, '\n')); }},
  };
  ASSERT_EQ(UpdateInstaller::runApply(staged, install, ""), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path marker = install / ".apply-incomplete";
    row.make(marker);
    test::writeFile(install / ".apply-incomplete.tmp-0f1e2d3c", "12\nqm-vodevuva\n");
    auto repair = std::async(std::launch::async, [&] { return UpdateInstaller::repairInterruptedApply(install); });
    ASSERT_EQ(repair.wait_for(test::kHangLimit), std::future_status::ready) << "the repair blocked on " << row.name;
    EXPECT_TRUE(repair.get());
    for (const auto& name : UpdateInstaller::requiredFiles()) EXPECT_EQ(test::readFile(install / name), "new " + name);
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
    EXPECT_FALSE(fs::exists(install / ".apply-incomplete.tmp-0f1e2d3c"));
    EXPECT_NE(log().find("--- the apply marker " + marker.string() + " is damaged ("), std::string::npos) << log();
    EXPECT_EQ(log().find("repair ok"), std::string::npos) << log();
  }
  EXPECT_EQ(test::readFile(dir / "elsewhere"), "999999999\nqm-vodevuva\n");
}

// What is put back comes only from the install's own backup folder, and only the programs the
// marker lists: never through a link, never a file the apply did not set aside.
TEST_F(UpdateApply, OnlyTheListedProgramsComeBackAndOnlyFromTheBackupItself) {
  const fs::path outside = dir / "users-folder";
  auto interrupted = [&](const std::string& listed) {
    for (const auto& name : UpdateInstaller::requiredFiles()) test::writeFile(install / name, "new " + name);
    fs::remove_all(install / ".previous");
    fs::remove_all(outside);
    fs::create_directories(outside);
    test::writeFile(install / ".apply-incomplete", "999999999\n" + listed);
  };
  // Set aside as an apply does, with something of the user's beside it.
  interrupted("qm-vodevuva\n");
  fs::create_directories(install / ".previous");
  for (const auto& name : UpdateInstaller::requiredFiles()) test::writeFile(install / ".previous" / name, "old " + name);
  EXPECT_TRUE(UpdateInstaller::repairInterruptedApply(install));
  EXPECT_EQ(test::readFile(install / "qm-vodevuva"), "old qm-vodevuva");
  EXPECT_EQ(test::readFile(install / "qm-executor-ui"), "new qm-executor-ui") << "a program the marker does not list came back";
  EXPECT_EQ(test::readFile(install / ".previous" / "qm-executor-ui"), "old qm-executor-ui");

  // The backup a link to a folder of the user's: nothing of it moves.
  interrupted("qm-vodevuva\nqm-executor-ui\n");
  test::writeFile(outside / "qm-vodevuva", "the user's");
  test::writeFile(outside / "photo.jpg", "the user's");
  fs::create_symlink(outside, install / ".previous");
  EXPECT_TRUE(UpdateInstaller::repairInterruptedApply(install));
  EXPECT_EQ(test::readFile(outside / "qm-vodevuva"), "the user's");
  EXPECT_EQ(test::readFile(outside / "photo.jpg"), "the user's");
  EXPECT_EQ(test::readFile(install / "qm-vodevuva"), "new qm-vodevuva");
  EXPECT_FALSE(fs::exists(install / "photo.jpg"));
  EXPECT_NE(log().find("rollback: the backup " + (install / ".previous").string() + " is not a folder\n--- repair FAILED"),
            std::string::npos)
      << log();

  // A program in the backup that is a link, or a FIFO: neither is put in the install.
  interrupted("qm-vodevuva\nqm-executor-ui\n");
  fs::create_directories(install / ".previous");
  fs::create_symlink(outside / "photo.jpg", install / ".previous" / "qm-vodevuva");
  ASSERT_EQ(::mkfifo((install / ".previous" / "qm-executor-ui").c_str(), 0600), 0);
  EXPECT_TRUE(UpdateInstaller::repairInterruptedApply(install));
  EXPECT_EQ(fs::symlink_status(install / "qm-vodevuva").type(), fs::file_type::regular);
  EXPECT_EQ(fs::symlink_status(install / "qm-executor-ui").type(), fs::file_type::regular);
  EXPECT_NE(log().find("rollback: no backup of qm-vodevuva in "), std::string::npos) << log();

  // An apply over a backup that is a link makes a folder of its own and leaves the user's alone.
  fs::remove_all(install / ".previous");
  test::writeFile(outside / "photo.jpg", "the user's");
  fs::create_symlink(outside, install / ".previous");
  for (const auto& name : UpdateInstaller::requiredFiles()) test::writeFile(install / name, "old " + name);
  EXPECT_EQ(UpdateInstaller::runApply(staged, install, ""), 0);
  EXPECT_EQ(fs::symlink_status(install / ".previous").type(), fs::file_type::directory);
  EXPECT_EQ(test::readFile(install / ".previous" / "qm-vodevuva"), "old qm-vodevuva");
  EXPECT_FALSE(fs::exists(outside / "qm-vodevuva"));
  EXPECT_EQ(test::readFile(outside / "photo.jpg"), "the user's");
}

// Something other than a folder at the backup's name: a repair neither blocks on it nor reads
// or enters it, puts nothing back and says so; the next apply makes a backup folder of its own.
TEST_F(UpdateApply, ABackupThatIsNoFolderIsNeitherEnteredNorRead) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& backup)> make;
  };
  const fs::path outside = dir / "users-folder";
  const std::vector<Row> rows = {
      {"a FIFO", [](const fs::path& backup) { ASSERT_EQ(::mkfifo(backup.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& backup) { fs::create_symlink("/dev/zero", backup); }},
      {"a link to a folder", [&](const fs::path& backup) { fs::create_symlink(outside, backup); }},
      {"garbage", [](const fs::path& backup) { test::writeFile(backup, "\x01\x02 not a folder\nqm-vodevuva\n"); }},
  };
  fs::create_directories(outside);
  test::writeFile(outside / "qm-vodevuva", "the user's");
  const fs::path backup = install / ".previous";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& name : UpdateInstaller::requiredFiles()) test::writeFile(install / name, "new " + name);
    fs::remove_all(backup);
    row.make(backup);
    test::writeFile(install / ".apply-incomplete", "999999999\nqm-vodevuva\n");
    auto repair = std::async(std::launch::async, [&] { return UpdateInstaller::repairInterruptedApply(install); });
    ASSERT_EQ(repair.wait_for(test::kHangLimit), std::future_status::ready) << "the repair blocked on " << row.name;
    EXPECT_TRUE(repair.get());
    for (const auto& name : UpdateInstaller::requiredFiles()) EXPECT_EQ(test::readFile(install / name), "new " + name);
    EXPECT_FALSE(fs::exists(install / ".apply-incomplete"));
    EXPECT_NE(log().find("rollback: the backup " + backup.string() + " is not a folder\n--- repair FAILED"),
              std::string::npos)
        << log();
    fs::remove(install / "update-apply.log");
    auto apply = std::async(std::launch::async, [&] { return UpdateInstaller::runApply(staged, install, ""); });
    ASSERT_EQ(apply.wait_for(test::kHangLimit), std::future_status::ready) << "the apply blocked on " << row.name;
    EXPECT_EQ(apply.get(), 0) << log();
    EXPECT_EQ(fs::symlink_status(backup).type(), fs::file_type::directory);
    EXPECT_EQ(test::readFile(backup / "qm-vodevuva"), "new qm-vodevuva");
  }
  EXPECT_EQ(test::readFile(outside / "qm-vodevuva"), "the user's");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// The guard, with the release's helper and cores as scripts: a core is `flock` on the data
// folder's lock (its child `sleep` inherits the lock), and "status" is answered for whoever
// holds the lock, with the version its program wrote.
class UpdateGuard : public ::testing::Test {
 protected:
  UpdateGuard() {
    // As the guard program is: every orphan below it comes to it.
    pf::becomeChildSubreaper();
    fs::create_directories(install);
    fs::create_directories(staged);
    fs::create_directories(data);
    for (const auto& name : UpdateInstaller::requiredFiles()) test::writeFile(install / name, "old " + name);
    writeProgram(install / "qm-vodevuva", core("old"));
    options.dataDir = data;
    options.pollEvery = 20ms;
    options.helperStartWindow = 100ms;
    options.waitForExit = 1s;
    options.proofWindow = 1s;
    options.serveLimit = test::kHangLimit;
    options.endGrace = 2s;
    options.answersStatus = [this](StatusAnswer* answer, std::string* why) {
      answer->pid = detail::flockHolder(lock);
      answer->version = trimCopy(test::readFile(dir / "version"));
      if (answer->pid > 0) return true;
      *why = "no core";
      return false;
    };
  }
  ~UpdateGuard() override {
    detail::endDescendants(1s, 10ms);
    for (const pid_t pid : detail::openersOf(lock)) ::kill(pid, SIGKILL);
  }
  std::string core(const std::string& version) {
    return "#!/bin/sh\necho " + version + " > " + (dir / "version").string() + "\nexec flock " + lock.string() +
           " sleep 600\n";
  }
  static void writeProgram(const fs::path& file, const std::string& text) {
    test::writeFile(file, text);
    fs::permissions(file, fs::perms(0755));
  }
  std::string log() { return test::withoutLineTimes(test::readFile(install / "update-apply.log")); }
  pid_t helperPid() {
    const std::string text = log();
    const std::string lead = "the apply helper ";
    const auto at = text.find(lead);
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(text.c_str() + at + lead.size()));
  }

  test::TempDir dir;
  fs::path install = dir / "install";
  fs::path staged = dir / "staged";
  fs::path data = dir / "data";
  fs::path lock = data / kDataFolderLock;
  ApplyOptions options;
};

// A new core that passed its proof and dies within the minute after it: the release is refused
// as one that failed its proof, the previous programs come back and their core serves.
TEST_F(UpdateGuard, ACoreThatStopsSoonAfterItsProofIsRefused) {
  writeProgram(dir / "new-core", core("new"));
  // The helper sets the programs aside, installs the new core, starts it and ends once it serves.
  std::string helper = "#!/bin/sh\nI=" + install.string() + "\nmkdir -p $I/.previous\n";
  for (const auto& name : UpdateInstaller::requiredFiles())
    helper += "ln -f $I/" + name + " $I/.previous/" + name + "\nprintf 'new " + name + "' > $I/" + name + ".n && mv $I/" +
              name + ".n $I/" + name + "\n";
  helper += "cp " + (dir / "new-core").string() + " $I/qm-vodevuva.n && mv $I/qm-vodevuva.n $I/qm-vodevuva\n"
            "$I/qm-vodevuva &\n"
            "while flock -n " + lock.string() + " true; do sleep 0.05; done\nexit 0\n";
  writeProgram(staged / "qm-vodevuva", helper);
  auto guard = std::async(std::launch::async, [&] {
    return UpdateInstaller::guardApply(staged, install, (install / "qm-vodevuva").string(), 0, 0, options);
  });
  // The helper has ended with its core serving: the guard watches that core. It dies.
  ASSERT_TRUE(test::eventually([&] { return helperPid() > 0 && !detail::processAlive(helperPid()); })) << log();
  ASSERT_TRUE(test::eventually([&] { return log().find("serves (version new); watching it for 60 s\n") != std::string::npos; }))
      << log();
  EXPECT_EQ(trimCopy(test::readFile(dir / "version")), "new");
  ::kill(static_cast<pid_t>(detail::flockHolder(lock)), SIGKILL);
  ASSERT_EQ(guard.wait_for(test::kHangLimit), std::future_status::ready) << log();
  EXPECT_EQ(guard.get(), 1);
  const std::string text = log();
  std::size_t at = 0;
  for (const std::string line :
       {"the new core stopped serving within 60 s of its proof (", "process(es) the refused release started\n",
        "--- rolled back to the previous version (qm-browser-host, qm-executor-ui, qm-plugin-supervisor, qm-vodevuva)\n",
        "the installed core answers status (version old); watching it for 1 s\n",
        "--- the installed core serves again (version old)\n"}) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
  }
  for (const auto& name : UpdateInstaller::requiredFiles()) {
    if (name == "qm-vodevuva") continue;
    EXPECT_EQ(test::readFile(install / name), "old " + name);
  }
  EXPECT_EQ(test::readFile(install / "qm-vodevuva"), core("old"));
  EXPECT_EQ(trimCopy(test::readFile(dir / "version")), "old");
  EXPECT_FALSE(fs::exists(install / ".apply-incomplete"));
  // Only the previous core holds the folder: the new one's child that inherited the lock went.
  const std::vector<pid_t> holders = detail::openersOf(lock);
  for (const pid_t pid : holders) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "sleep" ||
                  fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "flock",
              true);
  }
  EXPECT_EQ(holders.size(), 2u);
}

// A release whose core starts the previous one proves nothing: the core that answers is not of
// the release's version. It is refused, undone, and remembered by its SHA-256 in the data folder.
TEST_F(UpdateGuard, AReleaseThatRunsThePreviousCoreIsRefusedAndRemembered) {
  std::string helper = "#!/bin/sh\nI=" + install.string() + "\nmkdir -p $I/.previous\n";
  for (const auto& name : UpdateInstaller::requiredFiles())
    helper += "ln -f $I/" + name + " $I/.previous/" + name + "\nprintf 'new " + name + "' > $I/" + name + ".n && mv $I/" +
              name + ".n $I/" + name + "\n";
  helper += "$I/.previous/qm-vodevuva &\n"
            "while flock -n " + lock.string() + " true; do sleep 0.05; done\nexit 0\n";
  writeProgram(staged / "qm-vodevuva", helper);
  options.releaseSha256 = std::string(64, 'a');
  options.releaseVersion = "3.2.0";
  auto guard = std::async(std::launch::async, [&] {
    return UpdateInstaller::guardApply(staged, install, (install / "qm-vodevuva").string(), 0, 0, options);
  });
  ASSERT_EQ(guard.wait_for(test::kHangLimit), std::future_status::ready) << log();
  EXPECT_EQ(guard.get(), 1);
  const std::string text = log();
  std::size_t at = 0;
  for (const std::string line :
       {"the apply helper reported success but the release does not serve (the core that answers is version old, "
        "not the release's 3.2.0): the release is refused\n",
        "release 3.2.0 is remembered as refused\n",
        "--- rolled back to the previous version (qm-browser-host, qm-executor-ui, qm-plugin-supervisor, qm-vodevuva)\n",
        "--- the installed core serves again (version old)\n"}) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(test::readFile(install / "qm-vodevuva"), core("old"));
  RefusedRelease refused;
  ASSERT_TRUE(readRefusedRelease(data, &refused));
  EXPECT_EQ(refused.sha256, std::string(64, 'a'));
  EXPECT_EQ(refused.version, "3.2.0");
  EXPECT_GT(refused.atMs, 0);
  EXPECT_EQ(refused.reason,
            "the apply helper reported success but the release does not serve (the core that answers is version old, "
            "not the release's 3.2.0): the release is refused");
}

// A process standing in for the core that handed over, alive until the test ends it.
struct WaitingCore {
  WaitingCore() : pid(::fork()) {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~WaitingCore() { end(); }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
  pid_t pid;
};

std::int64_t deadlineIn(std::chrono::milliseconds ms) {
  return std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::steady_clock::now() + ms).time_since_epoch())
      .count();
}

// A helper that ends at once while another apply holds the install and has left its marker: the
// guard takes the end it collected and ends, never putting back nor removing what is the other
// apply's. While the core that handed over still waits, that core serves on; once it has gone,
// the installed core serves its data folder again.
TEST_F(UpdateGuard, AHelperThatEndsAtOnceWithAMarkerPresentEndsTheGuard) {
  writeProgram(staged / "qm-vodevuva", "#!/bin/sh\necho ran >> " + (dir / "helper-ran").string() + "\nexit 1\n");
  options.helperLimit = 2s;
  for (const bool coreWaits : {true, false}) {
    SCOPED_TRACE(coreWaits ? "the core that handed over still waits" : "the core that handed over has gone");
    fs::remove(install / "update-apply.log");
    const std::string marker = "999999999\nqm-executor-ui\n";
    test::writeFile(install / ".apply-incomplete", marker);
    pf::DirectoryLock applying;
    std::string error;
    ASSERT_TRUE(applying.acquire(install, ".apply.lock", &error)) << error;
    WaitingCore old;
    if (!coreWaits) old.end();
    auto guard = std::async(std::launch::async, [&] {
      return UpdateInstaller::guardApply(staged, install, (install / "qm-vodevuva").string(), old.pid,
                                         deadlineIn(test::kHangLimit), options);
    });
    ASSERT_EQ(guard.wait_for(test::kHangLimit), std::future_status::ready) << log();
    EXPECT_EQ(guard.get(), 1) << log();
    EXPECT_EQ(test::readFile(dir / "helper-ran"), coreWaits ? "ran\n" : "ran\nran\n");
    const std::string text = log();
    EXPECT_EQ(text.find("ended it"), std::string::npos) << text;
    EXPECT_EQ(test::readFile(install / ".apply-incomplete"), marker);
    for (const auto& name : UpdateInstaller::requiredFiles()) {
      if (name != "qm-vodevuva") {
        EXPECT_EQ(test::readFile(install / name), "old " + name);
      }
    }
    if (coreWaits) {
      EXPECT_EQ(text.find("watching it"), std::string::npos) << text;
      EXPECT_EQ(detail::flockHolder(lock), 0);
    } else {
      for (const std::string& line : std::vector<std::string>{"the apply helper ended with status 1\n",
                                     "another apply holds " + (install / ".apply.lock").string() + ": nothing put back\n",
                                     "--- the installed core serves again (version old)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
      EXPECT_GT(detail::flockHolder(lock), 0);
    }
  }
}

// Two cores sharing one install folder: while one hand-over is under way the other's release is
// not started. Its core serves on while it still waits; once gone, it starts again when the
// other hand-over is over.
TEST_F(UpdateGuard, OneHandOverAtATimePerInstallFolder) {
  writeProgram(staged / "qm-vodevuva", "#!/bin/sh\necho ran > " + (dir / "helper-ran").string() + "\nexit 0\n");
  for (const bool coreWaits : {true, false}) {
    SCOPED_TRACE(coreWaits ? "the core that handed over still waits" : "the core that handed over has gone");
    fs::remove(install / "update-apply.log");
    pf::fdio::UniqueFd other(::open((install / ".hand-over.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(other.valid());
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    WaitingCore old;
    if (!coreWaits) old.end();
    auto guard = std::async(std::launch::async, [&] {
      return UpdateInstaller::guardApply(staged, install, (install / "qm-vodevuva").string(), old.pid,
                                         deadlineIn(test::kHangLimit), options);
    });
    if (coreWaits) {
      ASSERT_EQ(guard.wait_for(test::kHangLimit), std::future_status::ready) << log();
      EXPECT_EQ(guard.get(), 1);
      EXPECT_NE(log().find("this one is not started; the core that handed over serves on\n"), std::string::npos) << log();
      EXPECT_EQ(detail::flockHolder(lock), 0);
      continue;
    }
    ASSERT_TRUE(test::eventually([&] { return log().find("starts again once it is over\n") != std::string::npos; }))
        << log();
    EXPECT_EQ(detail::flockHolder(lock), 0);
    other.reset(-1);
    ASSERT_EQ(guard.wait_for(test::kHangLimit), std::future_status::ready) << log();
    EXPECT_EQ(guard.get(), 1);
    EXPECT_NE(log().find("--- the installed core serves again (version old)\n"), std::string::npos) << log();
    EXPECT_GT(detail::flockHolder(lock), 0);
  }
  EXPECT_FALSE(fs::exists(dir / "helper-ran"));
  for (const auto& name : UpdateInstaller::requiredFiles()) {
    if (name != "qm-vodevuva") {
      EXPECT_EQ(test::readFile(install / name), "old " + name);
    }
  }
}

// Start-up clears what interrupted updates left, keeps the release a running helper applies,
// and takes links away without entering them.
TEST(UpdateLeftovers, StartUpClearsUpdatesWithoutFollowingLinks) {
  test::TempDir dir;
  const fs::path updates = dir / "data" / "updates";
  const fs::path outside = dir / "outside";
  fs::create_directories(updates / "unpack-3.1.0" / "release");
  fs::create_directories(outside);
  test::writeFile(outside / "keep.txt", "not ours");
  test::writeFile(updates / "download-3.2.0.tmp", std::string(4096, 'd'));
  test::writeFile(updates / "unpack-3.1.0" / "release" / "qm-vodevuva", "half unpacked");
  fs::create_symlink(outside, updates / "unpack-3.1.0" / "release" / "link");
  fs::create_symlink(outside, updates / "unpack-9.9.9");
  // A helper running from its release: that release is still being applied.
  const fs::path pending = updates / "unpack-3.3.0";
  fs::create_directories(pending);
  fs::copy_file("/bin/sleep", pending / "qm-vodevuva");
  const pid_t helper = fork();
  if (helper == 0) {
    ::execl((pending / "qm-vodevuva").c_str(), "qm-vodevuva", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(helper, 0);
  // Its program is in place once /proc names it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto exe = [helper] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(helper) + "/exe", ec);
  };
  while (exe() != pending / "qm-vodevuva" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(UpdateInstaller::removeLeftovers(dir / "data"), 3);
  ::kill(helper, SIGKILL);
  waitpid(helper, nullptr, 0);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(updates)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"unpack-3.3.0"});
  EXPECT_EQ(test::readFile(outside / "keep.txt"), "not ours");
  // The folder itself a link: the link goes, what it names stays.
  fs::remove_all(updates);
  fs::create_symlink(outside, updates);
  EXPECT_EQ(UpdateInstaller::removeLeftovers(dir / "data"), 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(updates)));
  EXPECT_EQ(test::readFile(outside / "keep.txt"), "not ours");
  EXPECT_EQ(UpdateInstaller::removeLeftovers(dir / "data"), 0);

  // A stop ends the removal: what is left stays for the next time.
  test::writeFile(updates / "unpack-3.4.0" / "release" / "qm-vodevuva", "half unpacked");
  test::writeFile(updates / "download-3.4.0.tmp", "d");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(UpdateInstaller::removeLeftovers(dir / "data", stop.get_token()), 0);
  EXPECT_TRUE(fs::exists(updates / "unpack-3.4.0" / "release" / "qm-vodevuva"));
  EXPECT_EQ(UpdateInstaller::removeLeftovers(dir / "data"), 2);
}

TEST(UpdateInstallerNames, VersionsAndExecutableDirectory) {
  for (const std::string ok : {"3.1.0", "3.1.0-native", "2.0.0+build.5"})
    EXPECT_TRUE(detail::safeReleaseVersion(ok)) << ok;
  const std::vector<std::string> bad = {"", ".", "..", "../x", "a/b", "3.1 beta", std::string(65, '1')};
  for (const auto& version : bad) EXPECT_FALSE(detail::safeReleaseVersion(version)) << version;
  EXPECT_EQ(UpdateInstaller::executableDirectory(), fs::read_symlink("/proc/self/exe").parent_path());
}


// A process found by its number is signalled only while it is the one judged: one whose start
// differs (its number passed on) or that has ended is not held, and nothing reaches the
// process under the number now.
TEST(JudgedProcess, SignalsOnlyTheProcessJudged) {
  auto sleeper = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t first = sleeper();
  ASSERT_GT(first, 0);
  const detail::SeenProcess seen = detail::seeProcess(first);
  ASSERT_NE(seen.start, 0u);

  // Another process at the number: a start of its own.
  const detail::JudgedProcess other(detail::SeenProcess{first, seen.start + 1});
  EXPECT_FALSE(other.held());
  EXPECT_FALSE(other.signal(SIGKILL));
  EXPECT_TRUE(detail::processAlive(first));

  const detail::JudgedProcess held(seen);
  ASSERT_TRUE(held.held());
  EXPECT_TRUE(held.alive());
  EXPECT_TRUE(held.signal(SIGTERM));
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // Ended and reaped: held no more, and a signal goes nowhere.
  EXPECT_FALSE(held.alive());
  EXPECT_FALSE(held.signal(SIGKILL));
  EXPECT_FALSE(detail::JudgedProcess(seen).held());
}

}  // namespace
}  // namespace qm

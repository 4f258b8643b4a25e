#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "apps/app_installer.h"
#include "support/temp_dir.h"
#include "zip_builder.h"

namespace qm::test {

// An installer over a fresh data directory, and packages built and sent through it.
class InstallerFixture : public ::testing::Test {
 protected:
  void SetUp() override { installer = std::make_unique<AppInstaller>(data.path(), options); }

  void reopen(AppInstallerOptions next) {
    options = std::move(next);
    installer = std::make_unique<AppInstaller>(data.path(), options);
  }

  // Builds the archive, then begin, chunks of `chunk` bytes, commit.
  AppInstallResult send(const std::string& id, const AppInstallMetadata& declared, const std::vector<ZipItem>& items,
                        std::size_t chunk = 1000, bool deflate = false) {
    const std::filesystem::path file = archives.path() / (id + std::to_string(counter++) + ".zip");
    writeArchive(file, items, false, deflate);
    const std::string bytes = readFile(file);
    std::string error;
    if (!installer->begin(id, declared, static_cast<std::int64_t>(bytes.size()), fileSha256(file), &error))
      return AppInstallResult{false, "begin: " + error, {}};
    int sequence = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      const std::string piece = bytes.substr(at, chunk);
      if (!installer->append(id, sequence++, std::vector<std::uint8_t>(piece.begin(), piece.end()), &error))
        return AppInstallResult{false, "append: " + error, {}};
    }
    return installer->commit(id, sequence);
  }

  static AppInstallMetadata declared(const std::string& appId, const std::string& version,
                                     AppPackageKind kind = AppPackageKind::PROCESS_APP, const std::string& serial = "") {
    AppInstallMetadata m;
    m.appId = appId;
    m.version = version;
    m.kind = kind;
    m.serial = serial;
    if (kind == AppPackageKind::GAME_ADAPTER) m.hostId = kGameHostId;
    return m;
  }

  // A process app at the archive's root, with one file that tells the versions apart.
  AppInstallResult installApp(const std::string& appId, const std::string& version, nlohmann::json extra = {}) {
    nlohmann::json manifest = processApp(appId, version);
    if (extra.is_object()) manifest.update(extra);
    return send("t-" + appId, declared(appId, version), {{"plugin.manifest.json", manifest.dump()}, {"VERSION", version}});
  }

  std::filesystem::path apps() const { return data.path() / "apps"; }
  std::vector<std::string> stagingNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(installer->stagingDirectory(), ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir data;
  TempDir archives;
  AppInstallerOptions options;
  std::unique_ptr<AppInstaller> installer;
  std::atomic<int> counter{0};
};

}  // namespace qm::test

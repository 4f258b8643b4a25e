/*
 * Installs an application package from a file on disk through the installer's begin, append and
 * commit steps. Inspection comes first and yields the metadata: path and size tests, then the
 * entry scan, then the manifest. Only then is the file hashed, announced to the installer, and
 * read again in chunks under the caller's transfer id. Once begin has accepted the transfer, a
 * stop, a failed append or a read error cancels it before returning.
 */
#include <fstream>
#include <system_error>

#include "apps/app_installer.h"
#include "apps/archive_inspection.h"
#include "foundation/json_parse.h"
#include "foundation/sha256.h"
#include "platform/zip_archive.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

// As much of a manifest as is read; a longer one is cut and then fails to parse.
constexpr std::size_t kManifestReadCap = 98304;
constexpr std::size_t kLocalChunkBytes = 65536;

}  // namespace

std::optional<AppInstallMetadata> AppInstaller::inspectLocalArchive(const fs::path& archive, std::string* error) const {
  // Must start empty: further down, an empty error is what tells an absent manifest from a lookup
  // that failed.
  error->clear();
  // The system would take the path only up to its NUL: another file than the one named.
  if (archive.native().find('\0') != std::string::npos) {
    *error = "Invalid application package path";
    return std::nullopt;
  }
  std::error_code ec;
  const fs::file_status status = fs::status(archive, ec);
  if (!fs::is_regular_file(status)) {
    // A FIFO, a device or a folder is there, just not a package.
    *error = fs::exists(status) ? "Application package file is not a regular file"
                                : "Application package file does not exist";
    return std::nullopt;
  }
  const std::uintmax_t size = fs::file_size(archive, ec);
  if (ec || size == 0 || size > static_cast<std::uintmax_t>(kMaxAppPackageBytes)) {
    *error = "Invalid application package size";
    return std::nullopt;
  }
  if (!apps::safeArchiveEntries(archive, error)) return std::nullopt;
  // The platform manifest is preferred; the legacy name is tried only when the first lookup finds
  // nothing and reports no error. Two platform manifests therefore fail the package instead of
  // falling back. manifestName keeps the name that was found, which picks the parser below.
  std::string manifestName = kPlatformManifestName;
  std::optional<std::string> entry = apps::manifestEntry(archive, manifestName, error);
  if (!error->empty()) return std::nullopt;
  if (!entry) {
    manifestName = kLegacyManifestName;
    entry = apps::manifestEntry(archive, manifestName, error);
    if (!error->empty()) return std::nullopt;
  }
  if (!entry) {
    *error = "Application manifest is missing";
    return std::nullopt;
  }
  std::string text;
  std::string why;
  if (!pf::readZipEntry(archive, *entry, kManifestReadCap, &text, nullptr, &why)) {
    *error = "Unable to read application manifest";
    return std::nullopt;
  }
  AppInstallMetadata metadata;
  try {
    const nlohmann::json manifest = parseJsonOrThrow(text);
    const bool read = manifestName == kPlatformManifestName ? parsePlatformManifest(manifest, &metadata, error)
                                                            : parseLegacyAdapterManifest(manifest, &metadata);
    if (!read) return std::nullopt;
  } catch (const std::exception&) {
    *error = "Application manifest is invalid";
    return std::nullopt;
  }
  // A manifest that parses can still be refused: the id must pass as a folder name and the version
  // must hold 1 to 64 bytes.
  if (!validAppFolderName(metadata.appId) || metadata.version.empty() || metadata.version.size() > 64) {
    *error = "Invalid application package metadata";
    return std::nullopt;
  }
  return metadata;
}

AppInstallResult AppInstaller::installLocalArchive(const fs::path& archive, const std::string& transferId,
                                                 const BeforeActivate& beforeActivate, std::stop_token stop) {
  std::string error;
  const auto metadata = inspectLocalArchive(archive, &error);
  if (!metadata) return AppInstallResult{false, error, {}};
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(archive, ec);
  bool hashed = false;
  // Size and digest are taken from the whole file up front because begin needs both before the
  // first chunk.
  const std::string digest = ec ? std::string() : sha256HexOfFile(archive, &hashed);
  if (ec || !hashed) return AppInstallResult{false, "Unable to read application package", {}};
  // An install that can be stopped waits for the start's removal of what the last run left
  // staged; one that cannot is refused by begin meanwhile.
  if (stop.stop_possible() && !awaitCleared(stop)) return AppInstallResult{false, kInstallCutShort, {}};
  if (!begin(transferId, *metadata, static_cast<std::int64_t>(size), digest, &error))
    return AppInstallResult{false, error, {}};
  std::ifstream in(archive, std::ios::binary);
  std::vector<char> buffer(kLocalChunkBytes);
  int chunks = 0;
  // A file of 131072 bytes gives two full chunks, and the third read gets 0 bytes and leaves. One
  // of 70000 gives 65536 and 4464 bytes, and the short read itself ends the loop.
  while (in) {
    if (stop.stop_requested()) {
      cancel(transferId);
      return AppInstallResult{false, kInstallCutShort, {}};
    }
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    const std::vector<std::uint8_t> chunk(buffer.data(), buffer.data() + got);
    if (!append(transferId, chunks, chunk, &error)) {
      cancel(transferId);
      return AppInstallResult{false, error, {}};
    }
    ++chunks;
  }
  // End of file is the one good way out of the loop. A file that could not be opened, or a read
  // that broke off, leaves eof unset.
  if (!in.eof()) {
    cancel(transferId);
    return AppInstallResult{false, "Unable to read application package", {}};
  }
  return commit(transferId, chunks, beforeActivate, std::move(stop));
}

}  // namespace qm

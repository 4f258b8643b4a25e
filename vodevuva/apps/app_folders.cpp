/*
 * Lists the folders directly inside the apps folder, all or nothing. The state check comes first
 * and ends the call unless it says Loaded; then one pass over the directory gathers the folders.
 * The first failure drops what was gathered and turns the result Unreadable, so a caller must look
 * at the status before taking an empty list for nothing installed.
 */
#include "apps/app_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "foundation/log.h"
#include "platform/own_folders.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

std::string systemText(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

AppFolders listAppFolders(const fs::path& apps, bool log) {
  AppFolders out;
  const StateFolder folder = inspectStateFolder(apps, log);
  out.status = folder.status;
  out.detail = folder.detail;
  if (folder.status != StateFileStatus::Loaded) return out;
  auto unreadable = [&](std::string detail) {
    out.status = StateFileStatus::Unreadable;
    out.detail = std::move(detail);
    out.folders.clear();
    if (log)
      logLine(LogLevel::Error, "apps folder " + apps.string() + " cannot be read whole (" + out.detail +
                                   "); what is installed there is not taken as gone");
    return out;
  };
  // Listed where inspectStateFolder looked: the data folder the core holds, whatever its name
  // leads to now.
  const pf::Reached at = pf::reach(apps);
  const int fd = ::openat(at.fd(), at.rel(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unreadable(systemText(errno));
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close,
  // with errno saved first as close may change it.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return unreadable(systemText(error));
  }
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, and it is
    // left unchanged at the end.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return unreadable(systemText(error));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Flag 0 follows links, so a link to a folder counts as a folder.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, 0) != 0) {
      const int error = errno;
      // Removed while it was listed: gone, not unreadable.
      struct stat self {};
      // ENOENT has two causes: if the name itself is gone too, the entry is skipped; if the name
      // is still there, it is a dangling link and fails the listing.
      if (error == ENOENT && ::fstatat(::dirfd(dir), name.c_str(), &self, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        continue;
      ::closedir(dir);
      return unreadable((apps / name).string() + ": " +
                        (error == ENOENT ? std::string("it is a link that leads nowhere") : systemText(error)));
    }
    if (S_ISDIR(st.st_mode)) out.folders.push_back(apps / name);
  }
  // readdir promises no order.
  std::sort(out.folders.begin(), out.folders.end());
  return out;
}

std::string appsUnreadableText(const fs::path& apps, const std::string& detail) {
  return "无法读取已安装应用目录 " + apps.string() + "（" + detail + "）";
}

}  // namespace qm

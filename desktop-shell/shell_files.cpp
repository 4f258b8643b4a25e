/*
 * Locates the shell's directories, writes its page to disk and appends debug lines to a log whose
 * path is worked out afresh on each call, so no descriptor stays open between traces.
 */
#include "desktop-shell/shell_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"
#include "protocol/socket_path.h"

namespace qm::ui {

std::filesystem::path executableDirectory() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The error code overload keeps a failed read from throwing.
  if (ec || !self.has_parent_path()) return ".";
  return self.parent_path();
}

std::filesystem::path vodevuvaHome() { return pf::homeDirectory() / ".platform-vodevuva"; }

bool writePage(const std::filesystem::path& file, std::string_view page, std::string* error) {
  std::string content = "\xEF\xBB\xBF";
  content.append(page);
  return pf::writeFileAtomic(file, content, 0600, error);
}

std::filesystem::path traceLogPath() {
  // A bare name without a slash has an empty parent, which ends in no log.
  const std::filesystem::path dir = std::filesystem::path(defaultIpcPipeName()).parent_path();
  if (dir.empty() || !pf::checkPrivateDirectory(dir, true, nullptr)) return {};
  return dir / "qm-ui-debug.log";
}

void traceUi(std::string_view text) {
  const auto flag = pf::environmentValue("QM_UI_DEBUG");
  if (!flag || flag->empty()) return;
  const auto file = traceLogPath();
  if (file.empty()) return;
  // O_NOFOLLOW makes a symlink at this name fail to open; O_APPEND puts each write at the current
  // end.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  // Someone else's file in our directory is not ours to write into.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    // Cuts by bytes, so a 3000-byte text becomes 1025 with its newline.
    std::string line(text.substr(0, 1024));
    line.push_back('\n');
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  }
  ::close(fd);
}

}  // namespace qm::ui

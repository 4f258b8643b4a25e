#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qm::pf {

std::optional<std::string> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::filesystem::path homeDirectory() {
  if (auto home = environmentValue("HOME"); home && !home->empty()) return *home;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && result->pw_dir[0] != '\0')
    return result->pw_dir;
  return ".";
}

bool makePrivateDirectories(const std::filesystem::path& dir) {
  if (dir.empty()) return true;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !makePrivateDirectories(parent)) return false;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return std::filesystem::is_directory(dir, ec);
  return false;
}

}  // namespace qm::pf

/*
 * Reads environment variables, finds the home folder and makes private folders.
 * makePrivateDirectories() calls itself for the missing parent first, so folders are made from the
 * top down.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  // A user without an entry gives 0 with a null result, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && result->pw_dir[0] != '\0')
    return result->pw_dir;
  return ".";
}

namespace {

bool failWith(std::string* error, int err) {
  if (error) *error = std::strerror(err);
  return false;
}

bool isDirectory(const std::filesystem::path& dir, int* err) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  *err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return *err == 0;
}

}  // namespace

bool makePrivateDirectories(const std::filesystem::path& dir, std::string* error) {
  if (dir.empty()) return true;
  int err = 0;
  // A folder already there is accepted as it is; its mode is not changed.
  if (isDirectory(dir, &err)) return true;
  if (err != ENOENT) return failWith(error, err);
  auto parent = dir.parent_path();
  // The root is its own parent, which would otherwise recurse without end.
  if (!parent.empty() && parent != dir && !makePrivateDirectories(parent, error)) return false;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Someone else may have made it since the check above, which is fine if it is a folder.
    if (errno != EEXIST) return failWith(error, errno);
    return isDirectory(dir, &err) || failWith(error, err);
  }
  // A failed flush is not reported: the folder exists either way.
  const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return true;
}

}  // namespace qm::pf

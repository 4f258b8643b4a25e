/*
 * Gives tests their scratch folders, file and environment helpers and child processes. TempDir
 * makes a unique folder, and its destructor empties it through emptyFolder, which works by
 * descriptor so that depth and links do not mislead it. visibleToCommands keeps one such folder,
 * placed by dirOutsideTmp, for the whole process. placeForOtherUser fills a kit through
 * placeReadable, with its environment in the list form spawnWithOutput takes. TempDir's
 * constructors and makeDeepFile throw on failure, while the placing and process helpers report it
 * in what they return.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  // mkdtemp writes the chosen name over the six X's in place, so it needs this writable string;
  // dir_ is set only once the folder exists.
  std::string tmpl = (parent / "qmtest-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}

std::filesystem::path dirOutsideTmp() {
  std::filesystem::path here = std::filesystem::current_path();
  if (here.string().rfind("/tmp", 0) != 0) return here;
  const char* home = std::getenv("HOME");
  return home && *home ? std::filesystem::path(home) : std::filesystem::path("/root");
}

namespace {

// Empties the folder open at `dirFd`, by descriptor and never through a link: a link a test left
// behind is removed as a link, and nothing it points at is changed. Folders a test made
// read-only or unlistable are opened up first, since only they are ours to change. A folder on
// another device (a mount a test made) is left alone rather than emptied.
void emptyFolder(int dirFd, dev_t device) {
  ::fchmod(dirFd, 0700);
  // closedir also closes the descriptor its stream was made from, and dirFd is still needed below
  // for fstatat, openat and unlinkat, so the stream gets a duplicate.
  const int listFd = ::dup(dirFd);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (!dir) {
    if (listFd >= 0) ::close(listFd);
    return;
  }
  // All names are gathered before anything is removed, as deleting while readdir walks may change
  // what it returns. It also lets the stream close before the recursion opens more descriptors.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The entry itself stays too, so removing the folders above it fails quietly and they
      // remain.
      if (st.st_dev != device) continue;
      const int child = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        // An unreadable folder of ours: open it up through a handle that cannot be a link.
        const int handle = ::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (handle < 0) continue;
        ::chmod(("/proc/self/fd/" + std::to_string(handle)).c_str(), 0700);
        ::close(handle);
        // An O_PATH handle cannot be listed, so the folder is opened again by name now that its
        // mode is 0700; O_NOFOLLOW again refuses a link that took the name meanwhile.
        const int again = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (again < 0) continue;
        emptyFolder(again, device);
        ::close(again);
      } else {
        emptyFolder(child, device);
        ::close(child);
      }
      ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
  }
}

}  // namespace

std::string visibleToCommands(const std::string& program) {
  if (program.rfind("/tmp/", 0) != 0) return program;
  // A process that cannot make the copy (the ordinary user a world test becomes, started from a
  // checkout below /tmp) starts no command through it.
  static const std::unique_ptr<TempDir> copies = []() -> std::unique_ptr<TempDir> {
    try {
      // Runs once, on the first call that needs a copy. A failure is kept as null, so later calls
      // return the program's own path without trying again.
      return std::make_unique<TempDir>(dirOutsideTmp());
    } catch (const std::runtime_error&) {
      return nullptr;
    }
  }();
  if (!copies) return program;
  const std::filesystem::path copy = *copies / std::filesystem::path(program).filename();
  std::error_code ec;
  if (!std::filesystem::exists(copy, ec)) std::filesystem::copy_file(program, copy, ec);
  return copy.string();
}

namespace {

// `file` at `to`, readable (and runnable, with `program`) by every user: a second name where
// the file already is and both lie on one file system, else a copy made so.
bool placeReadable(const std::filesystem::path& file, const std::filesystem::path& to, bool program) {
  std::error_code ec;
  // Links are resolved first so that the hard link below names the file itself and not a symbolic
  // link to it.
  const std::filesystem::path real = std::filesystem::canonical(file, ec);
  if (ec) return false;
  struct stat st {};
  // Only the bits for other users count: a program of mode 0750 has none of 0005, so it is copied
  // and the copy gets 0755. A hard link shares its mode with the original, which must not be
  // changed here.
  const mode_t wanted = program ? 0005 : 0004;
  if (::stat(real.c_str(), &st) == 0 && (st.st_mode & wanted) == wanted) {
    std::filesystem::create_hard_link(real, to, ec);
    if (!ec) return true;
  }
  // Also reached when linking failed, as it does across file systems. Without an overwrite option,
  // a file already at `to` makes this false.
  if (!std::filesystem::copy_file(real, to, ec) || ec) return false;
  return ::chmod(to.c_str(), program ? 0755 : 0644) == 0;
}

extern "C" char** environ;

}  // namespace

// On false the kit may be partly filled, so use it only after true.
bool placeForOtherUser(const std::filesystem::path& folder, OtherUserKit& kit, std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("/proc/self/exe: " + ec.message());
  kit.program = (folder / self.filename()).string();
  if (!placeReadable(self, kit.program, true)) return fail("cannot place " + self.string());
  const std::filesystem::path supervisor = self.parent_path() / "qm-plugin-supervisor";
  if (std::filesystem::exists(supervisor, ec) && !placeReadable(supervisor, folder / supervisor.filename(), true))
    return fail("cannot place " + supervisor.string());
  kit.environment.clear();
  int copies = 0;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    const std::size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    // An entry without '=' or with another name passes through unchanged.
    if (eq == std::string::npos || !name.ends_with("SAN_OPTIONS")) {
      kit.environment.push_back(std::move(entry));
      continue;
    }
    // "suppressions=<file>" among the ':'-separated options: the file as that user can read it.
    std::string options = entry.substr(eq + 1), out;
    // For "a=1:suppressions=/s" (19 characters) `at` goes 0, 4, 20: the last option ends at
    // size(), and the step past it ends the loop.
    for (std::size_t at = 0; at <= options.size();) {
      std::size_t end = options.find(':', at);
      if (end == std::string::npos) end = options.size();
      std::string option = options.substr(at, end - at);
      if (option.rfind("suppressions=", 0) == 0) {
        // The count runs across all variables, so two sanitizers never share a copy's name.
        const std::filesystem::path copy = folder / ("suppressions-" + std::to_string(++copies) + ".supp");
        if (!placeReadable(option.substr(13), copy, false)) return fail("cannot place " + option.substr(13));
        option = "suppressions=" + copy.string();
      }
      if (!out.empty()) out += ':';
      out += option;
      at = end + 1;
    }
    kit.environment.push_back(name + "=" + out);
  }
  return true;
}

TempDir::~TempDir() {
  // If the folder is already gone or a link stands in its place, the open fails and nothing is
  // deleted.
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) emptyFolder(fd, st.st_dev);
  ::close(fd);
  ::rmdir(dir_.c_str());
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // Copied before setenv or unsetenv, which may invalidate the pointer getenv returned. had_ tells
  // a variable set to nothing from one not set.
  if (had_) old_ = old;
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::string readFile(const std::filesystem::path& file) {
  // Read in blocks: a byte at a time, a sanitized build takes most of a minute for a program file.
  std::ifstream in(file, std::ios::binary);
  std::string all;
  // The last, short read fails yet still delivers bytes, hence the gcount test: 70000 bytes arrive
  // as 65536, then 4464, then 0. A file that cannot be opened gives an empty string.
  char block[65536];
  while (in.read(block, sizeof block) || in.gcount() > 0) all.append(block, static_cast<std::size_t>(in.gcount()));
  return all;
}

std::uint64_t bytesRead(const std::string& pid) {
  const std::string io = readFile("/proc/" + pid + "/io");
  const auto at = io.find("rchar:");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 6));
}

void writeFile(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

unsigned fileMode(const std::filesystem::path& file) {
  struct stat st {};
  // Links are followed, and a file that cannot be examined looks the same as one of mode 0000.
  if (::stat(file.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace qm::test

namespace qm::test {

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  // A single quote cannot be escaped within single quotes, so the word is closed, a quote added
  // and the word reopened: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

ShellResult runShell(const std::string& command) {
  ShellResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe)) result.out += buf;
  const int status = ::pclose(pipe);
  // A shell ended by a signal gives -1. Standard error is not captured unless the command
  // redirects it.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

int spawnWithOutput(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& out) {
  // These hold pointers into args and env, which must stay unchanged until posix_spawn returns.
  // There is no PATH search, so args[0] must be a path.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in order: descriptor 1 must be open on `out` before 2 duplicates it, and
  // sharing one offset keeps the two outputs from overwriting each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string makeDeepFile(const std::filesystem::path& base, const std::string& name, int depth,
                         const std::string& fileName, const std::string& content) {
  std::string relative;
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < depth; ++level) {
    ::mkdirat(fd, name.c_str(), 0755);
    // This open decides success, so a folder that already existed is simply entered. The parent is
    // closed next, leaving one descriptor held whatever the depth.
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    relative += name + "/";
  }
  if (fd < 0) throw std::runtime_error("cannot make the folders below " + base.string());
  const int file = ::openat(fd, fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(fd);
  if (file < 0) throw std::runtime_error("cannot write " + fileName);
  // A short write counts as failure, as does -1.
  const bool written = ::write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(file);
  if (!written) throw std::runtime_error("cannot write " + fileName);
  return relative + fileName;
}

}  // namespace qm::test

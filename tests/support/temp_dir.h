#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

// A fresh directory under the system temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  // The same beneath `parent` instead of the system temp dir.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

// A place for temp dirs that is not beneath /tmp (which confined commands may still write):
// the working directory, or the home directory when that is beneath /tmp itself.
std::filesystem::path dirOutsideTmp();

// A program confined commands can run: `program` itself, or, where it lies beneath /tmp (which
// is a folder of each command's own), a copy outside /tmp kept for the life of the process.
std::string visibleToCommands(const std::string& program);

// What another user needs to run this test program again, placed in `folder` (which that user
// must be able to reach): a copy of the program, of the supervisor beside it and of each
// sanitizer's suppressions file, all readable there, since the checkout may lie below a folder
// kept to its owner. `environment` is this process's own with the suppressions named by their
// copies. False with `error` when something could not be placed.
struct OtherUserKit {
  std::string program;
  std::vector<std::string> environment;
};
bool placeForOtherUser(const std::filesystem::path& folder, OtherUserKit& kit, std::string* error);

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value null: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

std::string readFile(const std::filesystem::path& file);
// The bytes a process ("self": this one) has read so far, its rchar: what reading a file costs
// it, whatever the machine's speed. 0 where /proc does not say.
std::uint64_t bytesRead(const std::string& pid = "self");

// A shell command's exit code (-1 when it did not exit) and standard output.
struct ShellResult {
  int code = -1;
  std::string out;
};
ShellResult runShell(const std::string& command);
// `text` as one word of a shell command, whatever it holds (a checkout path with spaces, say).
std::string shellQuoted(const std::string& text);
// Starts `args` (the program first) with exactly `env`, standard input from /dev/null and both
// outputs into `out`; the pid, or -1 when it could not be started.
int spawnWithOutput(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& out);
void writeFile(const std::filesystem::path& file, const std::string& content);
unsigned fileMode(const std::filesystem::path& file);
// Folders named `name` nested `depth` deep below `base` (which must exist), made one level at a
// time, as the library gives up on long paths, with `fileName` holding `content` in the
// deepest. Returns the file's path relative to `base`.
std::string makeDeepFile(const std::filesystem::path& base, const std::string& name, int depth,
                         const std::string& fileName, const std::string& content);

}  // namespace qm::test

#pragma once
#include <linux/filter.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qm::pf {

// What the running kernel offers to confine a child: Landlock (its ABI version, 0 when absent)
// for the filesystem and, from ABI 4, TCP; seccomp filters for socket creation. Read without
// side effects.
struct KernelSandbox {
  int landlockAbi = 0;
  bool seccomp = false;
  // Whether a confined world (confined_world.h) can be made; not measured by
  // probeKernelSandbox, which has no side effects. `worldWhy` says why not.
  bool world = false;
  std::string worldWhy;
};
KernelSandbox probeKernelSandbox();

// Exit status of a child whose confinement could not be applied; it never reached exec.
constexpr int kConfinementFailedExit = 122;

// One child's confinement, made ready before the fork so that the child only has to hand it
// to the kernel. Writes are allowed beneath the given paths and on the character devices
// ordinary commands write; reads and execution everywhere, or only beneath the given readable
// paths; no socket of its own at all (socket() is refused, so no Unix socket of another
// program can be reached by path or abstract name), only connected pairs of Unix sockets
// (socketpair), and no TCP connect or bind where Landlock can say so. Inherited by everything
// the child starts, and cannot be lifted from inside.
class Confinement {
 public:
  Confinement() = default;
  ~Confinement();
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;

  // False when the kernel offers nothing or a path cannot be opened; `error` (may be null)
  // then says why. Without `error` it allocates nothing, so a child may prepare for itself.
  bool prepare(const std::vector<std::filesystem::path>& writable, std::string* error);
  // As above; with `readable` not empty, reads and execution only beneath those paths (and the
  // writable ones).
  bool prepare(const std::vector<std::filesystem::path>& writable,
               const std::vector<std::filesystem::path>& readable, std::string* error);

  // Only async-signal-safe calls: no new privileges, then Landlock, then seccomp. Returns 0,
  // or the errno of the step that failed (the caller must then not exec).
  int applyInChild() const noexcept;

  bool prepared() const { return prepared_; }

 private:
  static constexpr int kMaxFilter = 40;

  bool prepared_ = false;
  int ruleset_ = -1;
  bool seccomp_ = false;
  struct sock_filter filter_[kMaxFilter] = {};
  struct sock_fprog program_ = {};
};

}  // namespace qm::pf

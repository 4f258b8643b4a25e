#include "platform/kernel_sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The distribution's headers predate the later Landlock ABIs; the values are the kernel's.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif
#ifndef SYS_io_uring_setup
#define SYS_io_uring_setup 425
#endif

#if defined(__x86_64__)
#define QM_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define QM_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture for this target"
#endif

namespace qm::pf {
namespace {

// The ruleset attribute as of ABI 4; older kernels accept it while the net field is zero.
struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
};

constexpr std::uint64_t kReadExec =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// The rights a rule on a file (not a directory) may carry.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV;

// Every filesystem right the ABI knows: what is not handled is not restricted.
std::uint64_t handledFs(int abi) {
  std::uint64_t mask = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: execute .. make_sym
  if (abi >= 2) mask |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) mask |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) mask |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return mask;
}

// Written by commands that only read elsewhere; absent ones are skipped.
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty", "/dev/random", "/dev/urandom"};

// Allows `access` beneath (or on) `path`. 0, or the errno of the failure.
int addPathRule(int ruleset, const char* path, std::uint64_t access, bool optional) {
  const int fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return optional && (errno == ENOENT || errno == ENXIO) ? 0 : errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  if (!S_ISDIR(st.st_mode)) access &= kFileRights;
  struct landlock_path_beneath_attr rule {};
  rule.allowed_access = access;
  rule.parent_fd = fd;
  const long r = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  const int e = r == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

// Refuses socket() for every family: an AF_UNIX socket could connect to any listener of the
// same user (the executor's own, a session bus), which Landlock does not govern. socketpair()
// stays for AF_UNIX, which runtimes use for their children's pipes. io_uring is refused too, as
// its socket operation would pass beside the socket() check. Other architectures' system call
// tables (i386 through int 0x80, x32) would not be checked at all, so they end the process.
int buildFilter(struct sock_filter* f) {
  int n = 0;
  const std::uint32_t archOff = offsetof(struct seccomp_data, arch);
  const std::uint32_t nrOff = offsetof(struct seccomp_data, nr);
  // The domain is an int: only the low half of the argument counts (little-endian targets).
  const std::uint32_t arg0Off = offsetof(struct seccomp_data, args[0]);
  const std::uint32_t allow = SECCOMP_RET_ALLOW;
  const std::uint32_t kill = SECCOMP_RET_KILL_PROCESS;
  const std::uint32_t denySocket = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  const std::uint32_t denyUring = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

  f[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, archOff);
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, QM_AUDIT_ARCH, 1, 0);
  f[n++] = BPF_STMT(BPF_RET | BPF_K, kill);
  f[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nrOff);
#if defined(__x86_64__)
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);  // x32 system calls
  f[n++] = BPF_STMT(BPF_RET | BPF_K, kill);
#endif
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 1);
  f[n++] = BPF_STMT(BPF_RET | BPF_K, denySocket);
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socketpair, 3, 0);   // -> domain check
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1);
  f[n++] = BPF_STMT(BPF_RET | BPF_K, denyUring);
  f[n++] = BPF_STMT(BPF_RET | BPF_K, allow);
  f[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg0Off);                 // domain check
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1);
  f[n++] = BPF_STMT(BPF_RET | BPF_K, allow);
  f[n++] = BPF_STMT(BPF_RET | BPF_K, denySocket);
  return n;
}

}  // namespace

KernelSandbox probeKernelSandbox() {
  KernelSandbox k;
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  k.landlockAbi = abi > 0 ? static_cast<int>(abi) : 0;
  // Filters are compiled in, and the return action the filter needs is known to the kernel.
  std::uint32_t action = SECCOMP_RET_ERRNO;
  k.seccomp = ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 &&
              ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
  return k;
}

Confinement::~Confinement() {
  if (ruleset_ >= 0) ::close(ruleset_);
}

bool Confinement::prepare(const std::vector<std::filesystem::path>& writable, std::string* error) {
  return prepare(writable, {}, error);
}

bool Confinement::prepare(const std::vector<std::filesystem::path>& writable,
                          const std::vector<std::filesystem::path>& readable, std::string* error) {
  if (prepared_) return true;
  const KernelSandbox kernel = probeKernelSandbox();
  if (kernel.landlockAbi == 0 && !kernel.seccomp) {
    if (error) *error = "内核既不提供 Landlock 也不提供 seccomp";
    return false;
  }
  if (kernel.landlockAbi > 0) {
    RulesetAttr attr {};
    attr.handledAccessFs = handledFs(kernel.landlockAbi);
    if (kernel.landlockAbi >= 4) attr.handledAccessNet = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (fd < 0) {
      if (error) *error = std::string("landlock_create_ruleset: ") + std::strerror(errno);
      return false;
    }
    ruleset_ = static_cast<int>(fd);  // close-on-exec from birth
    auto add = [&](const char* path, std::uint64_t access, bool optional) {
      const int e = addPathRule(ruleset_, path, access, optional);
      if (e != 0 && error) *error = std::string(path) + ": " + std::strerror(e);
      return e == 0;
    };
    const std::uint64_t all = attr.handledAccessFs;
    if (readable.empty()) {
      if (!add("/", kReadExec, false)) return false;
    }
    for (const auto& path : readable) {
      if (!add(path.c_str(), kReadExec, true)) return false;
    }
    for (const char* dev : kDevices) {
      if (!add(dev, all, true)) return false;
    }
    for (const auto& path : writable) {
      if (!add(path.c_str(), all, false)) return false;
    }
  }
  if (kernel.seccomp) {
    seccomp_ = true;
    program_.len = static_cast<unsigned short>(buildFilter(filter_));
    program_.filter = filter_;
  }
  prepared_ = true;
  return true;
}

int Confinement::applyInChild() const noexcept {
  if (!prepared_) return EINVAL;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (ruleset_ >= 0 && ::syscall(SYS_landlock_restrict_self, ruleset_, 0) != 0) return errno;
  if (seccomp_ && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program_) != 0) return errno;
  return 0;
}

}  // namespace qm::pf

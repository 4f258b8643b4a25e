#include "platform/kernel_walls.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <linux/seccomp.h>

#include <cerrno>
#include <cstddef>

namespace qm::pf::walls {


// The rights a rule on a file (not a directory) may carry.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV;

std::uint64_t handledFs(int abi) {
  std::uint64_t mask = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: execute .. make_sym
  if (abi >= 2) mask |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) mask |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) mask |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return mask;
}


int addFdRule(int ruleset, int fd, std::uint64_t access) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) access &= kFileRights;
  struct landlock_path_beneath_attr rule {};
  rule.allowed_access = access;
  rule.parent_fd = fd;
  const long r = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  return r == 0 ? 0 : errno;
}

// Allows `access` beneath (or on) `path`. 0, or the errno of the failure.
int addPathRule(int ruleset, const char* path, std::uint64_t access, bool optional) {
  const int fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return optional && (errno == ENOENT || errno == ENXIO) ? 0 : errno;
  const int e = addFdRule(ruleset, fd, access);
  ::close(fd);
  return e;
}

// Refuses socket() for every family: an AF_UNIX socket could connect to any listener of the
// same user (the executor's own, a session bus), which Landlock does not govern. socketpair()
// stays for connected AF_UNIX stream pairs, which runtimes use for their children's pipes; a
// datagram pair could send to any address, so it is refused. io_uring is refused too, as its
// socket operation would pass beside the socket() check. TIOCSTI and TIOCLINUX would push
// input into a terminal. Other architectures' system call tables (i386 through int 0x80, x32)
// would not be checked at all, so they end the process.
int buildFilter(struct sock_filter* f) {
  int n = 0;
  const std::uint32_t archOff = offsetof(struct seccomp_data, arch);
  const std::uint32_t nrOff = offsetof(struct seccomp_data, nr);
  // Ints: only the low half of an argument counts (little-endian targets).
  const std::uint32_t arg0Off = offsetof(struct seccomp_data, args[0]);
  const std::uint32_t arg1Off = offsetof(struct seccomp_data, args[1]);
  const std::uint32_t allow = SECCOMP_RET_ALLOW;
  const std::uint32_t kill = SECCOMP_RET_KILL_PROCESS;
  const std::uint32_t denySocket = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  const std::uint32_t denyUring = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  const std::uint32_t denyIoctl = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  const std::uint32_t denyKeyring = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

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
  // The session keyring is the starter's: no key is read from it or left in it for the next run.
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_keyctl, 2, 0);
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_add_key, 1, 0);
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_request_key, 0, 1);
  f[n++] = BPF_STMT(BPF_RET | BPF_K, denyKeyring);
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socketpair, 4, 0);   // -> pair check
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 10, 0);       // -> ioctl check
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1);
  f[n++] = BPF_STMT(BPF_RET | BPF_K, denyUring);
  f[n++] = BPF_STMT(BPF_RET | BPF_K, allow);
  f[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg0Off);                 // pair check
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 4);
  f[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg1Off);
  f[n++] = BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf);                    // the type without its flags
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 0, 1);
  f[n++] = BPF_STMT(BPF_RET | BPF_K, allow);
  f[n++] = BPF_STMT(BPF_RET | BPF_K, denySocket);
  f[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg1Off);                 // ioctl check
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 1, 0);
  f[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, 0, 1);
  f[n++] = BPF_STMT(BPF_RET | BPF_K, denyIoctl);
  f[n++] = BPF_STMT(BPF_RET | BPF_K, allow);
  return n;
}

int raiseWalls(const int* writable, int count) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi > 0) {
    RulesetAttr attr {};
    attr.handledAccessFs = handledFs(static_cast<int>(abi));
    if (abi >= 4) attr.handledAccessNet = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (fd < 0) return errno;
    const int ruleset = static_cast<int>(fd);
    int e = addPathRule(ruleset, "/", kReadExec, false);
    for (const char* dev : kDevices)
      if (e == 0) e = addPathRule(ruleset, dev, attr.handledAccessFs, true);
    for (int i = 0; e == 0 && i < count; ++i) e = addFdRule(ruleset, writable[i], attr.handledAccessFs);
    if (e == 0 && ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) e = errno;
    ::close(ruleset);
    if (e != 0) return e;
  }
  struct sock_filter filter[kMaxFilter] = {};
  struct sock_fprog program {};
  program.len = static_cast<unsigned short>(buildFilter(filter));
  program.filter = filter;
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return errno;
  return 0;
}

}  // namespace qm::pf::walls

#pragma once
// The kernel's walls themselves, in plain system calls and no allocation: shared by the core,
// which prepares them for a child, and the supervisor, which raises them inside a world.
#include <linux/filter.h>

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

namespace qm::pf::walls {

// The ruleset attribute as of ABI 4; older kernels accept it while the net field is zero.
struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
};

constexpr std::uint64_t kReadExec =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Written by commands that only read elsewhere; absent ones are skipped.
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty", "/dev/random", "/dev/urandom"};
constexpr int kMaxFilter = 40;

// Every filesystem right the ABI knows: what is not handled is not restricted.
std::uint64_t handledFs(int abi);
// Allows `access` beneath (or on) `path`. 0, or the errno of the failure.
int addPathRule(int ruleset, const char* path, std::uint64_t access, bool optional);
// The seccomp program (at most kMaxFilter instructions); returns its length.
int buildFilter(struct sock_filter* f);
// Allows `access` beneath (or on) the open `fd`. 0, or the errno of the failure.
int addFdRule(int ruleset, int fd, std::uint64_t access);
// Raises both walls on the calling process for good: no new privileges, Landlock (reads and
// execution everywhere, writes beneath the open folders `writable` and the devices) and the
// seccomp program. 0, or the errno of the step that failed. Only system calls.
int raiseWalls(const int* writable, int count);

}  // namespace qm::pf::walls

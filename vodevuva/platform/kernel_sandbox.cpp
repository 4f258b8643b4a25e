#include "platform/kernel_sandbox.h"

#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/kernel_walls.h"

namespace qm::pf {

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
    walls::RulesetAttr attr {};
    attr.handledAccessFs = walls::handledFs(kernel.landlockAbi);
    if (kernel.landlockAbi >= 4) attr.handledAccessNet = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (fd < 0) {
      if (error) *error = std::string("landlock_create_ruleset: ") + std::strerror(errno);
      return false;
    }
    ruleset_ = static_cast<int>(fd);  // close-on-exec from birth
    auto add = [&](const char* path, std::uint64_t access, bool optional) {
      const int e = walls::addPathRule(ruleset_, path, access, optional);
      if (e != 0 && error) *error = std::string(path) + ": " + std::strerror(e);
      return e == 0;
    };
    const std::uint64_t all = attr.handledAccessFs;
    if (readable.empty()) {
      if (!add("/", walls::kReadExec, false)) return false;
    }
    for (const auto& path : readable) {
      if (!add(path.c_str(), walls::kReadExec, true)) return false;
    }
    for (const char* dev : walls::kDevices) {
      if (!add(dev, all, true)) return false;
    }
    for (const auto& path : writable) {
      if (!add(path.c_str(), all, false)) return false;
    }
  }
  if (kernel.seccomp) {
    seccomp_ = true;
    program_.len = static_cast<unsigned short>(walls::buildFilter(filter_));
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

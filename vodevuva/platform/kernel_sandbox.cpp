#include "platform/kernel_sandbox.h"

#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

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

}  // namespace qm::pf

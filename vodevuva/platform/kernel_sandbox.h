#pragma once
#include <string>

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
  // Whether a world's process bound holds (see worldProcessBoundHolds).
  bool processBound = false;
  // Whether the bound on a whole world's memory holds (see worldMemoryBoundHolds).
  bool memoryBound = false;
};
KernelSandbox probeKernelSandbox();

}  // namespace qm::pf

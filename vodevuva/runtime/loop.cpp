#include "runtime/loop.h"

namespace qm::runtime {

std::string ToolHost::invoke(const ToolInvocation& invocation) {
  return invoke(invocation.name, invocation.arguments);
}

}  // namespace qm::runtime

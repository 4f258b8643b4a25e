#include "protocol/socket_path.h"

#include <unistd.h>

#include "platform/paths.h"

namespace qm {

namespace ipc {

std::string socketPathFor(const std::string& runtimeDir, unsigned long uid) {
  static const char* const kName = "quenmark-executor.sock";
  // A relative value is not a runtime directory; it would put the socket wherever we started.
  if (!runtimeDir.empty() && runtimeDir.front() == '/') {
    std::string dir = runtimeDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return (dir == "/" ? std::string() : dir) + "/" + kName;
  }
  return "/tmp/quenmark-executor-" + std::to_string(uid) + "/" + kName;
}

}  // namespace ipc

std::string defaultIpcPipeName() {
  return ipc::socketPathFor(pf::environmentValue("XDG_RUNTIME_DIR").value_or(""), ::geteuid());
}

}  // namespace qm

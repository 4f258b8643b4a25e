#pragma once
#include <string>

namespace qm {

// Where the core listens for the local UI: "$XDG_RUNTIME_DIR/quenmark-executor.sock" when that
// variable names an absolute directory, else "/tmp/quenmark-executor-<uid>/quenmark-executor.sock"
// (the core makes that directory 0700; both ends refuse it when it is not ours and private).
std::string defaultIpcPipeName();

namespace ipc {
// The rule itself, for a given runtime directory value (empty: unset) and uid.
std::string socketPathFor(const std::string& runtimeDir, unsigned long uid);
}  // namespace ipc

}  // namespace qm

// qm_restore_driver: runs one real restore in a process of its own, so that tests can kill it.
//
//   qm_restore_driver DATA_DIR WORKSPACE_DIR WORKSPACE_ID CHECKPOINT_ID [KILL_AT_STEP]
//
// Writes "restoring\n" just before the restore starts, and when it ends the result object and
// "steps N", the number of changes it made. With KILL_AT_STEP, the process sends itself SIGKILL
// just before that change of the restore.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "checkpoint/checkpoint.h"
#include "workspace/workspace.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: qm_restore_driver DATA_DIR WORKSPACE_DIR WORKSPACE_ID CHECKPOINT_ID [KILL_AT_STEP]\n");
    return 2;
  }
  qm::Workspace workspace;
  workspace.id = argv[3];
  workspace.hostPath = argv[2];
  workspace.permission = qm::WorkspacePermission::READ_WRITE;
  qm::identifyRoot(workspace);
  qm::CheckpointService service(argv[1]);
  const int killAt = argc > 5 ? std::atoi(argv[5]) : 0;
  int steps = 0;
  service.setRestoreFault([killAt, &steps](int step) {
    if (step == killAt) ::kill(::getpid(), SIGKILL);
    steps = step;
    return qm::CheckpointService::Fault::NONE;
  });
  std::fputs("restoring\n", stdout);
  std::fflush(stdout);
  const std::string result = service.restore(workspace, argv[4]).dump();
  std::fputs((result + "\nsteps " + std::to_string(steps) + "\n").c_str(), stdout);
  return 0;
}

/*
 * Checks where the IPC socket is placed: an absolute runtime directory is used, while an empty or
 * relative one gives way to a directory under /tmp that carries the user id, so users do not share
 * a path.
 */
#include "protocol/socket_path.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

TEST(IpcSocketPath, RuntimeDirectoryElsePerUserTmpDirectory) {
  EXPECT_EQ(qm::ipc::socketPathFor("/run/user/1000", 1000), "/run/user/1000/quenmark-executor.sock");
  // Trailing slashes are dropped before the file name is joined.
  EXPECT_EQ(qm::ipc::socketPathFor("/run/user/1000//", 1000), "/run/user/1000/quenmark-executor.sock");
  EXPECT_EQ(qm::ipc::socketPathFor("", 1000), "/tmp/quenmark-executor-1000/quenmark-executor.sock");
  EXPECT_EQ(qm::ipc::socketPathFor("relative/dir", 7), "/tmp/quenmark-executor-7/quenmark-executor.sock");
}

TEST(IpcSocketPath, DefaultFollowsTheEnvironment) {
  {
    qm::test::ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/42");
    EXPECT_EQ(qm::defaultIpcPipeName(), "/run/user/42/quenmark-executor.sock");
  }
  qm::test::ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(qm::defaultIpcPipeName(), "/tmp/quenmark-executor-" + std::to_string(::geteuid()) + "/quenmark-executor.sock");
}

}  // namespace

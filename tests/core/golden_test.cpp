#include <gtest/gtest.h>

#include "checkpoint/checkpoint.h"
#include "core/cli.h"
#include "core_fixture.h"
#include "support/golden.h"
#include "workspace/capabilities_device.h"
#include "workspace/capabilities_fs.h"
#include "workspace/capabilities_terminal.h"

namespace qm {
namespace {

using test::CoreFixture;
using test::FakeGateway;

class RegisterFrame : public CoreFixture {
 protected:
  FakeGateway gateway;
};

// The first frame the gateway sees, with the capabilities the program registers. A change to any
// key, feature or schema shows in the held file's diff.
TEST_F(RegisterFrame, MatchesTheHeldFile) {
  registerCoreCapabilities(registry, kVodevuvaVersion);
  registerFilesystemCapabilities(registry, workspaces);
  registerTerminalCapabilities(registry, workspaces, terminals);
  registerCheckpointCapabilities(registry, workspaces, checkpoints);
  Settings s = test::gatewaySettings(gateway.url());
  s.description = "lab machine";
  s.mode = ExecutorMode::HEAVY;
  start(s);
  auto reg = gateway.waitForFrame("register");
  ASSERT_TRUE(reg);
  EXPECT_TRUE(test::matchesGolden(reg->frame, "core/golden/register_frame.json"));
}

}  // namespace
}  // namespace qm

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "support/golden.h"
#include "support/temp_dir.h"
#include "workspace/capabilities_device.h"
#include "workspace/capabilities_fs.h"
#include "workspace/capabilities_terminal.h"
#include "workspace/terminal.h"
#include "workspace/workspace.h"

namespace qm {
namespace {

using nlohmann::json;

// Everything of a definition that a peer or the model sees.
json describeCapability(const CapabilityDef& c) {
  return json{{"name", c.name},
              {"displayName", c.displayName},
              {"description", c.description},
              {"descriptions", c.descriptions},
              {"parameters", c.parameters},
              {"outputSchema", c.outputSchema},
              {"scope", enumText(c.scope)},
              {"source", c.source},
              {"sourceType", c.sourceType},
              {"sourceId", c.sourceId},
              {"sourceName", c.sourceName},
              {"sourceCapabilityName", c.sourceCapabilityName},
              {"definitionVersion", c.definitionVersion},
              {"effect", enumText(c.effect)}};
}

// The built-in capabilities in the order the program registers them. A change here changes what
// the gateway and the model are told: the held file makes it show in review.
TEST(CapabilitySchemas, BuiltInDefinitionsMatchTheHeldFile) {
  test::TempDir dir;
  WorkspaceRegistry workspaces(dir / "data");
  TerminalService terminals;
  CapabilityRegistry registry;
  registerCoreCapabilities(registry, "3.0.1-native");
  registerFilesystemCapabilities(registry, workspaces);
  registerTerminalCapabilities(registry, workspaces, terminals);
  json all = json::array();
  for (const auto& c : *registry.snapshot()) all.push_back(describeCapability(c));
  EXPECT_TRUE(test::matchesGolden(all, "workspace/golden/capability_schemas.json"));
}

}  // namespace
}  // namespace qm

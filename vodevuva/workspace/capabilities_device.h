#pragma once
#include <string>

#include "capability/capability.h"

namespace qm {

// Adds system_info, then device_time. `version` is reported by system_info as it is given.
void registerCoreCapabilities(CapabilityRegistry& capabilities, const std::string& version);

}  // namespace qm

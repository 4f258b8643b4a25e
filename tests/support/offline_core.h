#pragma once
#include <filesystem>

// Every test keeps its traffic on this machine (127.0.0.0/8). The peers bind loopback and the
// code under test is pointed at them; what remains are the real programs a test starts:
// - a serving core makes its weekly update check at start, which would ask the name server for
//   the update host. A data directory seeded here says the check ran a moment ago, so none runs;
// - everything else such a program reaches (gateway, model, account site) is given on its command
//   line or in its settings as a loopback peer;
// - names that must fail to resolve have a label over 63 bytes: the resolver refuses them itself.
// The suites pass with no network at all, in a namespace of their own whose loopback is up:
//   unshare -n sh -c 'ip link set lo up && ctest ...'   (as root; `unshare -rn` otherwise)
namespace qm::test {

// Writes update.json in `dataDir` (created 0700 when missing) with the last check now.
void seedRecentUpdateCheck(const std::filesystem::path& dataDir);

}  // namespace qm::test

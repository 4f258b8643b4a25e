#pragma once
#include <string_view>

#include "foundation/enum_names.h"

namespace qm::runtime {

// How far a task, turn or call may use its admitted workspace. UNKNOWN stands for an outside
// text that names no level: it is carried, not refused, up to the check that refuses it, so
// refusals keep their order. It has no text of its own.
enum class WorkspaceAccess { NONE, READ, WRITE, UNKNOWN };

}  // namespace qm::runtime

namespace qm {

template <>
struct EnumNames<runtime::WorkspaceAccess> {
  using E = runtime::WorkspaceAccess;
  static constexpr std::array<std::pair<E, std::string_view>, 3> table{{
      {E::NONE, "none"}, {E::READ, "read"}, {E::WRITE, "write"}}};
};

}  // namespace qm

namespace qm::runtime {

// UNKNOWN for any text but "none", "read" and "write".
constexpr WorkspaceAccess parseWorkspaceAccess(std::string_view text) {
  return enumFromName(text, WorkspaceAccess::UNKNOWN);
}

// Whether the access reaches into the workspace at all.
constexpr bool usesWorkspace(WorkspaceAccess access) {
  return access == WorkspaceAccess::READ || access == WorkspaceAccess::WRITE;
}

// Whether `held` grants everything `wanted` asks for: WRITE grants READ, every value grants
// NONE, and UNKNOWN grants nothing more and is granted by nothing.
constexpr bool grants(WorkspaceAccess held, WorkspaceAccess wanted) {
  switch (wanted) {
    case WorkspaceAccess::NONE:
      return true;
    case WorkspaceAccess::READ:
      return usesWorkspace(held);
    case WorkspaceAccess::WRITE:
      return held == WorkspaceAccess::WRITE;
    case WorkspaceAccess::UNKNOWN:
      break;
  }
  return false;
}

}  // namespace qm::runtime

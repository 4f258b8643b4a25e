/*
 * Serialises JSON where the library's default error handler would throw instead.
 */
#include "foundation/json_text.h"

namespace qm {

std::string dumpLossy(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qm

#pragma once
#include <string>

namespace qm {

// Chinese search text (description and colloquial keywords) of a built-in capability, used
// only for keyword matching; the empty text for every other name.
const std::string& builtinChineseDescription(const std::string& name);

}  // namespace qm

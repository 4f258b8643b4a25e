#pragma once
#include <string>

namespace qm::pf {

// The kernel's host name as it stands (no cleaning); empty when it cannot be read.
std::string rawHostName();

}  // namespace qm::pf

#pragma once
#include <string>

namespace qm {

// The device's host name, reduced to ASCII letters, digits, '-', '.' and '_' (every other
// byte becomes '-'); "device" when there is none.
std::string hostName();

// The cleaning step of hostName, on a given raw name.
std::string cleanHostName(const std::string& raw);

}  // namespace qm

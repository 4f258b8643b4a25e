#include "foundation/sysinfo.h"

#include "platform/sysinfo.h"

namespace qm {

std::string cleanHostName(const std::string& raw) {
  if (raw.empty()) return "device";
  std::string out = raw;
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    if (!keep) c = '-';
  }
  return out;
}

std::string hostName() { return cleanHostName(pf::rawHostName()); }

}  // namespace qm

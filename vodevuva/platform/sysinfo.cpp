#include "platform/sysinfo.h"

#include <limits.h>
#include <unistd.h>

namespace qm::pf {

std::string rawHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace qm::pf

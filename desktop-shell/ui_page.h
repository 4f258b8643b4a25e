#pragma once
#include <string_view>

namespace qm::ui {
// The UI page (ui/index.html), embedded at build time.
std::string_view embeddedPage();
}  // namespace qm::ui

#pragma once
// The update apply log as its lines say it, without the time each line starts with.
#include <regex>
#include <sstream>
#include <string>

namespace qm::test {

// Each line's leading "YYYY-MM-DD HH:MM:SS +ZZZZ " is taken off; a line without one is marked
// "(no time) ", so a missing time shows in any comparison.
inline std::string withoutLineTimes(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} )");
  std::istringstream lines(text);
  std::string line, out;
  while (std::getline(lines, line)) {
    std::smatch m;
    out += std::regex_search(line, m, stamp) ? m.suffix().str() : "(no time) " + line;
    out += "\n";
  }
  return out;
}

}  // namespace qm::test

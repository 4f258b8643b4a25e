#pragma once
// The update apply log as its lines say it, without the time each line starts with.
#include <regex>
#include <sstream>
#include <string>

namespace qm::test {

// Each line's leading "YYYY-MM-DD HH:MM:SS +ZZZZ [<apply id>] " is taken off; a line without
// one is marked "(no time) ", so a missing time or id shows in any comparison.
inline std::string withoutLineTimes(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} \[[0-9a-f]{1,16}\] )");
  std::istringstream lines(text);
  std::string line, out;
  while (std::getline(lines, line)) {
    std::smatch m;
    out += std::regex_search(line, m, stamp) ? m.suffix().str() : "(no time) " + line;
    out += "\n";
  }
  return out;
}

// The apply id of the first line holding `needle` ("" when there is none).
inline std::string applyIdOf(const std::string& text, const std::string& needle) {
  static const std::regex id(R"(^[^\[]*\[([0-9a-f]{1,16})\] )");
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line.find(needle) != std::string::npos && std::regex_search(line, m, id)) return m[1].str();
  }
  return "";
}

}  // namespace qm::test

/*
 * Cuts an oversized JSON result down to a byte limit by repeated halving. Each step follows the
 * heaviest member down to one string or array, halves it and records its path, and the whole value
 * is measured again. What is still too long then goes out as a raw text excerpt beside the
 * truncation record.
 */
#include "capability/clamping.h"

#include <algorithm>

#include "foundation/json_text.h"

namespace qm {

namespace {

constexpr std::size_t kMaxShrinkSteps = 64;
constexpr std::size_t kMaxReducedLabels = 8;
constexpr std::size_t kShortString = 256;
constexpr const char* kNote =
    "结果过大已被裁剪。下面是部分数据，不要当作完整结果推理；需要完整内容请缩小查询范围或分批获取。";

std::string placeLabel(const std::string& path) { return path.empty() ? "(result)" : path; }

}  // namespace

std::string compactJson(const nlohmann::json& value) { return dumpLossy(value); }

bool shrinkHeaviest(nlohmann::json& node, std::vector<std::string>& reduced, const std::string& path) {
  if (node.is_string()) {
    auto& text = node.get_ref<std::string&>();
    if (text.size() <= kShortString) return false;
    // The cut counts bytes and may split a UTF-8 character, which compactJson later writes as
    // U+FFFD. 1000 bytes become 500 plus the ellipsis, and at 256 or fewer the string is left
    // alone.
    text.resize(text.size() / 2);
    text += "\u2026";
    reduced.push_back(placeLabel(path));
    return true;
  }
  if (node.is_array()) {
    const std::size_t n = node.size();
    if (n == 0) return false;
    // Halving one item would keep none, so the step goes into the item instead.
    if (n == 1) return shrinkHeaviest(node[0], reduced, path + "[0]");
    const std::size_t keep = n / 2;
    auto& items = node.get_ref<nlohmann::json::array_t&>();
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(keep), items.end());
    reduced.push_back(placeLabel(path) + ": 省略 " + std::to_string(n - keep) + " 项");
    return true;
  }
  if (node.is_object()) {
    if (node.empty()) return false;
    auto heaviest = node.end();
    std::size_t heaviestSize = 0;
    for (auto it = node.begin(); it != node.end(); ++it) {
      const std::size_t size = compactJson(it.value()).size();
      // On equal sizes the first key stays chosen, so the same input shrinks the same way.
      if (heaviest == node.end() || size > heaviestSize) {
        heaviest = it;
        heaviestSize = size;
      }
    }
    const std::string key = heaviest.key();
    if (key.empty()) return false;
    return shrinkHeaviest(heaviest.value(), reduced, path.empty() ? key : path + "." + key);
  }
  return false;
}

std::string clampToolResult(const nlohmann::json& result, std::uint64_t limit) {
  std::string text = compactJson(result);
  const std::uint64_t fullLength = text.size();
  if (fullLength <= limit) return text;

  nlohmann::json working = result;
  std::vector<std::string> reduced;
  for (std::size_t step = 0; step < kMaxShrinkSteps && text.size() > limit; ++step) {
    if (!shrinkHeaviest(working, reduced, "")) break;
    text = compactJson(working);
  }

  nlohmann::json record = {{"originalBytes", fullLength}, {"limitBytes", limit}, {"note", kNote}};
  if (!reduced.empty()) {
    nlohmann::json labels = nlohmann::json::array();
    std::vector<std::string> taken;
    for (const auto& label : reduced) {
      // A string cut twice gives the same label twice, while an array of 100 items gives new ones:
      // 50, 25, then 13 omitted.
      if (std::find(taken.begin(), taken.end(), label) != taken.end()) continue;
      taken.push_back(label);
      labels.push_back(label);
      if (taken.size() == kMaxReducedLabels) break;
    }
    record["reduced"] = std::move(labels);
  }

  if (working.is_object()) {
    working["_truncated"] = record;
    // Measured again because the record itself adds bytes and may push a fitting value back over
    // the limit.
    text = compactJson(working);
    if (text.size() <= limit) return text;
  }

  // Leaves room for the record and the envelope: a limit of 49152 keeps 48128 bytes of text, a
  // limit of 1000 keeps 500.
  const std::uint64_t keep = limit <= 1024 ? limit / 2 : limit - 1024;
  if (text.size() > keep) text.resize(static_cast<std::size_t>(keep));
  nlohmann::json envelope = {{"_truncated", std::move(record)}, {"excerpt", std::move(text)}};
  return compactJson(envelope);
}

}  // namespace qm

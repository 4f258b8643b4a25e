/*
 * Turns chat messages whose content is given as typed parts into the OpenAI chat format, checking
 * each part on the way. The encoder copies a message without parts as it is and gives the others a
 * content field: one string when they hold text alone, an array once an image is among them. Two
 * helpers work on the same message arrays: one moves later system messages into user text, the
 * other reports whether non-text parts are present. No state is kept between calls, the inputs are
 * not modified, and bad input to the encoder ends in a std::runtime_error naming the message and
 * part.
 */
#include "model/model_input.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "foundation/text.h"

namespace qm::modelinput {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxParts = 64;
constexpr std::uint64_t kMaxDecodedBytes = 20971520;
// 20971520 / 3 rounds up to 6990507 groups, times 4 is 27962028. A full-length text without
// padding still decodes to 20971521 bytes, one too many, so the decoded size needs its own check.
constexpr std::size_t kMaxBase64Chars = 27962028;  // kMaxDecodedBytes, rounded up to groups of 4

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimAscii(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// A negative `part` leaves out the parts index: (2, 0) gives "messages[2].parts[0]: ...", (2, -1)
// gives "messages[2]: ...".
std::runtime_error invalid(std::uint64_t message, int part, const std::string& text) {
  std::string where = "messages[" + std::to_string(message) + "]";
  if (part >= 0) where += ".parts[" + std::to_string(part) + "]";
  return std::runtime_error(where + ": " + text);
}

// Returns the trimmed copy, not the raw field. Absent, non-string and blank values all end in the
// same error.
std::string requiredString(const json& object, const char* name, std::uint64_t message, int part) {
  auto it = object.find(name);
  if (it != object.end() && it->is_string()) {
    std::string trimmed = trimAscii(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return trimmed;
  }
  throw invalid(message, part, std::string(name) + " must be a non-blank string");
}

// Expects lower case, as the prefix is compared exactly. Refusing ';' and ',' in the subtype
// matters because the type is pasted into a data URL, where both are separators.
bool isImageMediaType(const std::string& type) {
  static const std::string prefix = "image/";
  if (type.size() <= prefix.size() || type.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < type.size(); ++i) {
    char c = type[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Checks the form without decoding and returns the size the text would decode to: "QUI=" has one
// group and one pad, so 1 * 3 - 1 = 2 bytes.
std::uint64_t validateBase64(const std::string& text, std::uint64_t message, int part) {
  const std::size_t n = text.size();
  if (n % 4 != 0 || n > kMaxBase64Chars) throw invalid(message, part, "dataBase64 is not valid base64");
  // Padding counts only in the last two places. "ab=c" gives pad 1, which allows '=' at index 3
  // alone, so the one at index 2 is refused.
  std::size_t pad = 0;
  if (n >= 1 && text[n - 1] == '=') ++pad;
  if (n >= 2 && text[n - 2] == '=') ++pad;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              (c == '=' && i >= n - pad);
    if (!ok) throw invalid(message, part, "dataBase64 is not valid base64");
  }
  std::uint64_t decoded = static_cast<std::uint64_t>(n / 4) * 3 - pad;
  if (decoded > kMaxDecodedBytes)
    throw invalid(message, part, "attachment exceeds " + std::to_string(kMaxDecodedBytes) + " decoded bytes");
  return decoded;
}

}  // namespace

json encodeOpenAiMessages(const json& messages, bool allowImages) {
  if (!messages.is_array()) throw std::runtime_error("messages must be an array");
  json out = json::array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& message = messages[i];
    if (!message.is_object()) throw invalid(i, -1, "message must be an object");
    requiredString(message, "role", i, -1);
    auto partsIt = message.find("parts");
    // A null "parts" counts as absent, so the message keeps whatever content it has.
    if (partsIt == message.end() || partsIt->is_null()) {
      out.push_back(message);
      continue;
    }
    const json& parts = *partsIt;
    if (!parts.is_array() || parts.empty()) throw invalid(i, -1, "parts must be a non-empty array");
    if (parts.size() > kMaxParts) throw invalid(i, -1, "parts exceeds 64 entries");

    json content = json::array();
    std::string joined;
    bool hasImage = false;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      // Fits an int, since the array holds at most 64 parts here.
      const int pk = static_cast<int>(k);
      const json& part = parts[k];
      if (!part.is_object()) throw invalid(i, pk, "part must be an object");
      const std::string type = lowerAscii(requiredString(part, "type", i, pk));
      if (type == "text") {
        auto textIt = part.find("text");
        if (textIt == part.end() || !textIt->is_string()) throw invalid(i, pk, "TEXT.text must be a string");
        const std::string& text = textIt->get_ref<const std::string&>();
        joined += text;
        content.push_back({{"type", "text"}, {"text", text}});
      } else if (type == "attachment") {
        if (!allowImages) throw invalid(i, pk, "the selected model does not support IMAGE input");
        const std::string mime = lowerAscii(requiredString(part, "mimeType", i, pk));
        if (!isImageMediaType(mime)) throw invalid(i, pk, "mimeType must be a valid image/* media type");
        const std::string data = requiredString(part, "dataBase64", i, pk);
        validateBase64(data, i, pk);
        // A missing, non-string or blank detail stays "auto"; other unknown words are refused.
        std::string detail = "auto";
        auto detailIt = part.find("detail");
        if (detailIt != part.end() && detailIt->is_string()) {
          std::string d = trimAscii(detailIt->get_ref<const std::string&>());
          if (!d.empty()) detail = lowerAscii(d);
        }
        if (detail != "auto" && detail != "low" && detail != "high")
          throw invalid(i, pk, "detail must be auto, low, or high");
        std::string url;
        // 5 is the length of "data:" and 8 that of ";base64,".
        url.reserve(5 + mime.size() + 8 + data.size());
        url += "data:";
        url += mime;
        url += ";base64,";
        url += data;
        content.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}, {"detail", detail}}}});
        hasImage = true;
      } else {
        throw invalid(i, pk, "unsupported part type: " + type);
      }
    }
    // Copying first keeps the role and other fields; an existing content is replaced. Text parts
    // are joined without a separator, so "a" and "b" become "ab".
    json copy = message;
    copy.erase("parts");
    if (hasImage)
      copy["content"] = std::move(content);
    else
      copy["content"] = std::move(joined);
    out.push_back(std::move(copy));
  }
  return out;
}

// Folds each run of later system texts into the next user message with string content: system A,
// user u1, system B, system C, user u2 becomes A, u1, user "B\nC\nu2".
json foldStraySystemMessages(const json& messages) {
  if (!messages.is_array()) return messages;
  auto roleOf = [](const json& m) { return m.value("role", std::string()); };
  bool stray = false;
  // Starts at 1 because a system message in first place is allowed to stay.
  for (std::size_t i = 1; i < messages.size() && !stray; ++i)
    stray = messages[i].is_object() && roleOf(messages[i]) == "system";
  if (!stray) return messages;

  json out = json::array();
  std::string pending;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    if (i >= 1 && m.is_object() && roleOf(m) == "system") {
      auto c = m.find("content");
      if (c != m.end() && c->is_string()) {
        if (!pending.empty()) pending += '\n';
        pending += c->get_ref<const std::string&>();
      }
      continue;
    }
    // A user message whose content is not a string, such as an array holding images, passes
    // unchanged and the pending text waits for a later one.
    if (!pending.empty() && m.is_object() && roleOf(m) == "user") {
      auto c = m.find("content");
      if (c != m.end() && c->is_string()) {
        json copy = m;
        copy["content"] = pending + "\n" + c->get_ref<const std::string&>();
        pending.clear();
        out.push_back(std::move(copy));
        continue;
      }
    }
    out.push_back(m);
  }
  return out;
}

// Skips malformed entries instead of throwing. A string type other than "text" counts, even one
// the encoder would refuse.
bool containsAttachment(const json& messages) {
  if (!messages.is_array()) return false;
  for (const json& m : messages) {
    if (!m.is_object()) continue;
    auto parts = m.find("parts");
    if (parts == m.end() || !parts->is_array()) continue;
    for (const json& part : *parts) {
      if (!part.is_object()) continue;
      auto type = part.find("type");
      if (type == part.end() || !type->is_string()) continue;
      if (lowerAscii(type->get<std::string>()) != "text") return true;
    }
  }
  return false;
}

}  // namespace qm::modelinput

#include "protocol/envelope.h"

#include "foundation/json_parse.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace qm::ipc {

using json = nlohmann::json;

namespace {

std::string dumpString(const std::string& text) { return dumpLine(json(text)); }

// A generous guess of a value's compact text, from its strings' lengths and its count of values:
// enough, but for text with many escapes, for a long answer to be written into one buffer rather
// than copied into a larger one each time it outgrows it. Pages reserved and never written cost
// nothing.
std::size_t textSizeGuess(const json& value) {
  const auto quoted = [](std::size_t bytes) { return bytes + bytes / 8 + 2; };
  switch (value.type()) {
    case json::value_t::string:
      return quoted(value.get_ref<const std::string&>().size());
    case json::value_t::array: {
      std::size_t bytes = 2;
      for (const json& element : value) bytes += textSizeGuess(element) + 1;
      return bytes;
    }
    case json::value_t::object: {
      std::size_t bytes = 2;
      for (auto it = value.begin(); it != value.end(); ++it) bytes += quoted(it.key().size()) + 2 + textSizeGuess(*it);
      return bytes;
    }
    default:
      return 24;
  }
}

using Writer = nlohmann::detail::serializer<json>;

// `value` as dumpLine writes it, the containers of its first levels an entry at a time: `cut` is
// asked every 1,024 of them, and false is returned once it says so.
bool writeCut(Writer& writer, std::string& line, const json& value, int depth, const std::function<bool()>& cut,
              std::size_t& entries) {
  if (depth >= 3 || !value.is_structured() || value.empty()) {
    writer.dump(value, false, false, 0);
    return true;
  }
  if ((++entries & 1023) == 0 && cut()) return false;
  line += value.is_array() ? '[' : '{';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) line += ',';
    first = false;
    if (value.is_object()) {
      writer.dump(json(it.key()), false, false, 0);
      line += ':';
    }
    if (!writeCut(writer, line, *it, depth + 1, cut, entries)) return false;
  }
  line += value.is_array() ? ']' : '}';
  return true;
}

// `head`, the value as dumpLine writes it, and `tail`, made once in one buffer with room for the
// line feed that ends it on the wire. Nothing when `cut` said so while it was made.
std::optional<std::string> lineAround(const std::string& head, const json& value, std::string_view tail,
                                      const std::function<bool()>& cut = {}) {
  std::string line;
  line.reserve(head.size() + textSizeGuess(value) + tail.size() + 1);
  line += head;
  Writer writer(nlohmann::detail::output_adapter<char, std::string>(line), ' ', json::error_handler_t::replace);
  if (!cut) {
    writer.dump(value, false, false, 0);
  } else if (std::size_t entries = 0; !writeCut(writer, line, value, 0, cut, entries)) {
    return std::nullopt;
  }
  line += tail;
  return line;
}

// The version as the envelope reads it: absent is 0, a boolean 0 or 1, a fraction truncated.
// Anything but a number or a boolean raises the library's own type error.
bool readVersion(const json& doc, std::string& text) {
  const auto v = doc.find("v");
  if (v == doc.end()) {
    text = "0";
    return false;
  }
  if (v->is_boolean()) {
    text = v->get<bool>() ? "1" : "0";
    return v->get<bool>();
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    text = std::to_string(u);
    return u == static_cast<std::uint64_t>(kProtocolVersion);
  }
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    text = std::to_string(i);
    return i == kProtocolVersion;
  }
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    // Past the integers, the number was rounded when read: printed, it would not be the one sent.
    text = std::fabs(d) < 9e18 ? std::to_string(static_cast<std::int64_t>(d)) : "(too large)";
    return d == kProtocolVersion;
  }
  text = std::to_string(v->get<std::int64_t>());  // throws: type must be number
  return false;
}

}  // namespace

json parseLine(std::string_view line) {
  JsonLimits limits;
  limits.maxDepth = kMaxNesting;
  return parseJsonOrThrow(line, limits);
}

bool readRequest(std::string_view line, Request& request, std::string& error) {
  request = Request{};
  try {
    json doc = parseLine(line);
    request.id = doc.value("id", std::string());
    std::string version;
    if (!readVersion(doc, version)) {
      error = "unsupported ipc protocol version " + version + ", core speaks " + std::to_string(kProtocolVersion);
      return false;
    }
    const auto params = doc.find("params");
    request.params = params != doc.end() ? std::move(*params) : json::object();
    request.method = doc.value("method", std::string());
    return true;
  } catch (const std::exception& e) {
    error = badRequest(e);
    return false;
  }
}

std::string badRequest(const std::exception& e) {
  // A parser's text may quote a long run of the peer's line; keep the answer short.
  std::string text = e.what();
  if (text.size() > kMaxQuotedErrorBytes) {
    std::size_t cut = kMaxQuotedErrorBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return "bad request: " + text;
}

std::string dumpLine(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string requestLine(const std::string& id, const std::string& method, const json& params) {
  return "{\"id\":" + dumpString(id) + ",\"method\":" + dumpString(method) + ",\"params\":" + dumpLine(params) +
         ",\"v\":" + std::to_string(kProtocolVersion) + "}";
}

std::string successLine(const std::string& id, const json& result) { return *successLine(id, result, {}); }

std::optional<std::string> successLine(const std::string& id, const json& result, const std::function<bool()>& cut) {
  return lineAround("{\"id\":" + dumpString(id) + ",\"ok\":true,\"result\":", result,
                    ",\"v\":" + std::to_string(kProtocolVersion) + "}", cut);
}

std::string errorLine(const std::optional<std::string>& id, const std::string& error) {
  std::string line = "{\"error\":" + dumpString(error);
  if (id) line += ",\"id\":" + dumpString(*id);
  return line + ",\"ok\":false,\"v\":" + std::to_string(kProtocolVersion) + "}";
}

std::string eventLine(const std::string& event, const json& data) {
  return *lineAround("{\"data\":", data, ",\"event\":" + dumpString(event) + ",\"v\":" + std::to_string(kProtocolVersion) + "}");
}

}  // namespace qm::ipc

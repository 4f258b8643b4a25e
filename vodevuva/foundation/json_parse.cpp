#include "foundation/json_parse.h"

#include <algorithm>

namespace qm {
namespace {

using nlohmann::json;

// Where the nesting passes `maxDepth`, or the elements `maxElements`; nothing outside the
// limits leaves r.fault at None. Brackets and commas inside strings do not count. Every element
// but the first of a container follows a comma, so commas and openings bound the element count.
// On malformed text the library's parser stops at or before the place where this scan and the
// parser could disagree, so the parser never goes past what this scan allows.
void scanLimits(std::string_view text, const JsonLimits& limits, JsonParseResult& r) {
  std::size_t depth = 0;
  std::size_t elements = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    switch (text[i]) {
      case '"':
        // Skip the string: to its closing quote, stepping over escapes.
        for (++i; i < n; ++i) {
          i = text.find_first_of("\"\\", i);
          if (i == std::string_view::npos) return;
          if (text[i] == '"') break;
          ++i;
        }
        break;
      case '[':
      case '{':
        if (++depth > limits.maxDepth) {
          r.fault = JsonFault::TooDeep;
          r.byte = i;
          r.limit = limits.maxDepth;
          return;
        }
        [[fallthrough]];
      case ',':
        if (++elements > limits.maxElements) {
          r.fault = JsonFault::TooMany;
          r.byte = i;
          r.limit = limits.maxElements;
          return;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
}

JsonParseResult checkLimits(std::string_view text, const JsonLimits& limits) {
  JsonParseResult r;
  if (text.size() > limits.maxBytes) {
    r.fault = JsonFault::TooLarge;
    r.byte = limits.maxBytes;
    r.limit = limits.maxBytes;
    return r;
  }
  scanLimits(text, limits, r);
  return r;
}

// Collects the named scalar members of a top-level object without building anything deeper.
class TopLevelScalars final : public nlohmann::json_sax<json> {
 public:
  TopLevelScalars(json& out, const std::vector<std::string>& names) : out_(out), names_(names) {}

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(v); }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      wanted_ = std::find(names_.begin(), names_.end(), k) != names_.end();
      if (wanted_) key_ = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  bool sawObject() const { return object_; }

 private:
  bool scalar(json value) {
    if (depth_ == 1 && wanted_) out_[key_] = std::move(value);
    return true;
  }
  bool open() {
    if (depth_ == 0) object_ = true;
    if (depth_ == 1 && wanted_) out_.erase(key_);  // a later duplicate key wins, as in the full parse
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  json& out_;
  const std::vector<std::string>& names_;
  bool wanted_ = false;
  std::size_t depth_ = 0;
  bool object_ = false;
  std::string key_;
};

// Where the library's parser gives up on a text, without building anything.
class FaultPosition final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_object() override { return true; }
  bool end_array() override { return true; }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    position_ = position;
    return false;
  }
  std::size_t position() const { return position_; }

 private:
  std::size_t position_ = 0;
};

std::size_t faultPosition(std::string_view text) {
  FaultPosition sax;
  json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  return sax.position();
}

}  // namespace

std::string JsonParseResult::message() const {
  switch (fault) {
    case JsonFault::None: return "";
    case JsonFault::Syntax: return "invalid JSON at byte " + std::to_string(byte);
    case JsonFault::TooDeep:
      return "JSON nested deeper than " + std::to_string(limit) + " levels at byte " + std::to_string(byte);
    case JsonFault::TooLarge: return "JSON text larger than " + std::to_string(limit) + " bytes";
    case JsonFault::TooMany:
      return "JSON text with more than " + std::to_string(limit) + " elements at byte " + std::to_string(byte);
  }
  return "invalid JSON";
}

JsonParseResult parseJson(std::string_view text, json& out, const JsonLimits& limits) {
  JsonParseResult r = checkLimits(text, limits);
  if (!r) return r;
  try {
    out = json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const json::parse_error& e) {
    r.fault = JsonFault::Syntax;
    r.byte = e.byte;
  } catch (const json::exception&) {
    // The library throws other kinds too (a number beyond double's range is out_of_range);
    // each is a fault of the text like any other, found again to name its byte.
    r.fault = JsonFault::Syntax;
    r.byte = faultPosition(text);
  }
  return r;
}

json parseJsonOrThrow(std::string_view text, const JsonLimits& limits) {
  json out;
  const JsonParseResult r = parseJson(text, out, limits);
  if (!r) throw JsonParseError(r);
  return out;
}

json parseJsonOrDiscarded(std::string_view text, const JsonLimits& limits) {
  json out;
  if (!parseJson(text, out, limits)) return json(json::value_t::discarded);
  return out;
}

json topLevelScalars(std::string_view text, const std::vector<std::string>& names, const JsonLimits& limits) {
  if (text.size() > limits.maxBytes) return json(json::value_t::discarded);
  json out = json::object();
  TopLevelScalars sax(out, names);
  if (!json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false) ||
      !sax.sawObject())
    return json(json::value_t::discarded);
  return out;
}

}  // namespace qm

#include "foundation/json_parse.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "foundation/text.h"

namespace qm {
namespace {

using nlohmann::json;

// A string at least this long is decoded here, straight from the text, rather than by the
// library's lexer, which keeps two copies of every string it reads while it reads it.
constexpr std::size_t kLongString = 4096;

struct Span {
  std::size_t begin;  // the first byte of the string's contents
  std::size_t end;    // its closing quote
  bool escaped;
};

// Whether string contents without escapes are what the library would accept: no control
// characters and well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool plainStringText(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    if (p[i] < 0x20) return false;
    const std::size_t len = utf8SequenceLength(p, s.size(), i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool hex4(std::string_view s, std::size_t at, unsigned* value) {
  if (at + 4 > s.size()) return false;
  *value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    *value = *value * 16 + d;
  }
  return true;
}

void appendUtf8(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The value of string contents with escapes, as the library would read it; false for anything it
// would refuse (then the library reads the string and names the fault). Null `out`: only checks.
bool decodeStringText(std::string_view s, std::string* out) {
  if (out) out->reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::size_t slash = std::min(s.find('\\', i), n);
    if (!plainStringText(s.substr(i, slash - i))) return false;
    if (out) out->append(s.data() + i, slash - i);
    if (slash == n) break;
    if (slash + 1 == n) return false;
    i = slash + 2;
    unsigned cp = 0;
    if (const int shortOne = jsonShortEscape(s[slash + 1]); shortOne >= 0) {
      cp = static_cast<unsigned>(shortOne);
    } else if (s[slash + 1] == 'u') {
      if (!hex4(s, i, &cp)) return false;
      i += 4;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate first
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        unsigned low = 0;
        if (i + 6 > n || s[i] != '\\' || s[i + 1] != 'u' || !hex4(s, i + 2, &low) || low < 0xDC00 || low > 0xDFFF)
          return false;
        i += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
    } else {
      return false;
    }
    if (out) appendUtf8(out, cp);
  }
  return true;
}

// Where the nesting passes `maxDepth`, or the elements `maxElements`; nothing outside the
// limits leaves r.fault at None. Brackets and commas inside strings do not count. Every element
// but the first of a container follows a comma, so commas and openings bound the element count.
// On malformed text the library's parser stops at or before the place where this scan and the
// parser could disagree, so the parser never goes past what this scan allows.
void scanLimits(std::string_view text, const JsonLimits& limits, JsonParseResult& r,
                std::vector<Span>* longStrings = nullptr) {
  std::size_t depth = 0;
  std::size_t elements = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    switch (text[i]) {
      case '"': {
        // Skip the string: to its closing quote, stepping over escapes.
        const std::size_t begin = i + 1;
        bool escaped = false;
        for (++i; i < n; ++i) {
          i = text.find_first_of("\"\\", i);
          if (i == std::string_view::npos) return;
          if (text[i] == '"') break;
          escaped = true;
          ++i;
        }
        if (longStrings && i < n && i - begin >= kLongString) {
          const std::string_view contents = text.substr(begin, i - begin);
          if (escaped ? decodeStringText(contents, nullptr) : plainStringText(contents))
            longStrings->push_back({begin, i, escaped});
        }
        break;
      }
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

JsonParseResult checkLimits(std::string_view text, const JsonLimits& limits, std::vector<Span>* longStrings) {
  JsonParseResult r;
  if (text.size() > limits.maxBytes) {
    r.fault = JsonFault::TooLarge;
    r.byte = limits.maxBytes;
    r.limit = limits.maxBytes;
    return r;
  }
  scanLimits(text, limits, r, longStrings);
  return r;
}

// The text as the library reads it: each long string's contents are left out, so the lexer sees
// an empty string there and the builder puts the contents in from the text itself.
class SkippingReader {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  struct Shared {
    std::string_view text;
    std::vector<Span> spans;
    std::size_t next = 0;        // the span not yet passed
    bool justSkipped = false;    // the lexer's current string is spans[next - 1]

    // Where the lexer stands in the text, from how many bytes it has read: the contents of a
    // string count once its closing quote has been read.
    std::size_t textPosition(std::size_t read) const {
      std::size_t skipped = 0;
      for (std::size_t k = 0; k < next && spans[k].begin - skipped < read; ++k) skipped += spans[k].end - spans[k].begin;
      return read + skipped;
    }
  };

  SkippingReader() = default;
  SkippingReader(Shared* shared, std::size_t at) : shared_(shared), at_(at) {}

  const char& operator*() const { return shared_->text[at_]; }
  SkippingReader& operator++() {
    ++at_;
    Shared& s = *shared_;
    if (s.next < s.spans.size() && at_ == s.spans[s.next].begin) {
      at_ = s.spans[s.next].end;
      ++s.next;
      s.justSkipped = true;
    }
    return *this;
  }
  SkippingReader operator++(int) {
    SkippingReader before = *this;
    ++*this;
    return before;
  }
  bool operator==(const SkippingReader& other) const { return at_ == other.at_; }
  bool operator!=(const SkippingReader& other) const { return at_ != other.at_; }

 private:
  Shared* shared_ = nullptr;
  std::size_t at_ = 0;
};

// Builds the value as the library's own parser would, but moves each string into place rather
// than copying it: a long string then costs its size once, not twice.
class DomBuilder final {
 public:
  using string_t = json::string_t;
  DomBuilder(json& root, SkippingReader::Shared& reader, std::stop_token stop)
      : root_(root), reader_(reader), stop_(std::move(stop)) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(take(v)); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    stack_.push_back(place(json(json::value_t::object)));
    return going();
  }
  bool key(string_t& k) {
    member_ = &stack_.back()->get_ref<json::object_t&>()[take(k)];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(place(json(json::value_t::array)));
    return going();
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    position_ = reader_.textPosition(position);
    return false;
  }
  std::size_t position() const { return position_; }
  bool stopped() const { return stopped_; }

 private:
  // Looked at now and then: a huge text is not read to its end once the reader is stopping.
  bool going() {
    if ((++opened_ & 1023) == 0 && stop_.stop_requested()) stopped_ = true;
    return !stopped_;
  }
  string_t take(string_t& v) {
    if (!reader_.justSkipped) return std::move(v);
    reader_.justSkipped = false;
    const Span& span = reader_.spans[reader_.next - 1];
    const std::string_view contents = reader_.text.substr(span.begin, span.end - span.begin);
    if (!span.escaped) return string_t(contents);
    string_t decoded;
    decodeStringText(contents, &decoded);
    return decoded;
  }
  bool put(json value) {
    place(std::move(value));
    return going();
  }
  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      auto& items = top->get_ref<json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  json& root_;
  SkippingReader::Shared& reader_;
  std::vector<json*> stack_;
  json* member_ = nullptr;
  std::size_t position_ = 0;
  std::stop_token stop_;
  std::size_t opened_ = 0;
  bool stopped_ = false;
};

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

}  // namespace

int jsonShortEscape(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

std::string JsonParseResult::message() const {
  switch (fault) {
    case JsonFault::None: return "";
    case JsonFault::Syntax: return "invalid JSON at byte " + std::to_string(byte);
    case JsonFault::TooDeep:
      return "JSON nested deeper than " + std::to_string(limit) + " levels at byte " + std::to_string(byte);
    case JsonFault::TooLarge: return "JSON text larger than " + std::to_string(limit) + " bytes";
    case JsonFault::TooMany:
      return "JSON text with more than " + std::to_string(limit) + " elements at byte " + std::to_string(byte);
    case JsonFault::Stopped: return "the read was stopped";
  }
  return "invalid JSON";
}

JsonParseResult parseJson(std::string_view text, json& out, const JsonLimits& limits) {
  SkippingReader::Shared reader;
  reader.text = text;
  JsonParseResult r = checkLimits(text, limits, &reader.spans);
  if (!r) return r;
  json value;
  DomBuilder builder(value, reader, limits.stop);
  // Every fault of the text, the library's number range included, comes to the builder.
  if (!json::sax_parse(SkippingReader(&reader, 0), SkippingReader(&reader, text.size()), &builder,
                       nlohmann::detail::input_format_t::json, true, false)) {
    r.fault = builder.stopped() ? JsonFault::Stopped : JsonFault::Syntax;
    r.byte = builder.position();
    return r;
  }
  out = std::move(value);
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

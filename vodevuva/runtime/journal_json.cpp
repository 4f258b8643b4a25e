/*
 * Parses a restricted form of JSON in one forward pass, and hashes the compact text of a JSON
 * value without first building that text. SimpleParser moves a pointer through the input, writes
 * straight into the destination and gives up with false at the first thing it does not handle.
 * DumpHasher goes the other way: it walks a value recursively, collects the output bytes in a
 * fixed buffer and empties that into SHA-256. Both objects serve a single call, since the parser's
 * position and the hasher's state are used up by it.
 */
#include "runtime/journal_json.h"

#include <charconv>
#include <cstring>

#include "foundation/json_parse.h"
#include "foundation/sha256.h"
#include "foundation/text.h"

namespace qm::detail {
namespace {

using json = nlohmann::json;

// Bounds the recursion of value, object and array, and with it the stack they use: 256 nested
// containers are accepted, the 257th returns false.
constexpr int kMaxDepth = 256;  // deeper values go to the library's parser

class SimpleParser {
 public:
  // Keeps pointers into the caller's text, which must outlive the parser. The text needs no
  // terminating zero, because reads are checked against end_.
  explicit SimpleParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool parseDocument(json& out) {
    skipSpace();
    if (!value(out, 0)) return false;
    skipSpace();
    // Text left over after the value is a failure: "1 2" reads the 1 and stops before the end.
    return p_ == end_;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(const char* word, std::size_t n) {
    // The length is tested first so that memcmp cannot read past the end. A longer word such as
    // "truex" matches here and fails in the caller, which finds neither a separator nor the end.
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // Chooses by the first character and on success leaves p_ just behind the value. The depth
  // passed in is the number of containers around it.
  bool value(json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        // Makes the value an empty string first, so that get_ref has a string to refer to and the
        // text is decoded in place.
        out = json::string_t();
        return string(out.get_ref<json::string_t&>());
      case 't':
        out = true;
        return literal("true", 4);
      case 'f':
        out = false;
        return literal("false", 5);
      case 'n':
        out = nullptr;
        return literal("null", 4);
      default:
        return number(out);
    }
  }

  bool object(json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      // Stored keys come sorted, so the end is the right place and the insert is cheap.
      std::size_t before = members.size();
      auto it = members.emplace_hint(members.end(), std::move(key), json());
      // emplace_hint returns the existing element when the key is present, so an unchanged size
      // reveals the duplicate.
      if (members.size() == before) return false;  // duplicate keys: leave the rule to the library
      if (!value(it->second, depth)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      // After a comma the loop insists on another key, so a trailing comma as in {"a":1,} is
      // refused.
      ++p_;
    }
  }

  bool array(json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      // The element is added first and filled in place. The reference stays valid because the
      // nested parse appends only to containers inside this element, not to items.
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  bool string(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      // Plain ASCII is copied in runs, not byte by byte; a run ends at a quote, a backslash, a
      // control character or a non-ASCII byte.
      const char* run = p_;
      while (p_ != end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                                  static_cast<std::size_t>(end_ - p_), 0);
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // Backslash: the short escapes only.
      if (end_ - p_ < 2) return false;
      const int decoded = jsonShortEscape(p_[1]);
      if (decoded < 0) return false;
      out.push_back(static_cast<char>(decoded));
      p_ += 2;
    }
  }

  // Integers only, in the form -?(0|[1-9][0-9]*); fractions, exponents and values out of
  // range are left to the library.
  bool number(json& out) {
    const char* start = p_;
    bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits) return false;
    // JSON forbids leading zeros, so 007 is refused while 0 and -0 pass.
    if (*digits == '0' && p_ - digits > 1) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    // The sign decides the stored type, as in the library's parser: 5 becomes unsigned, -5 signed.
    // 9223372036854775808 therefore still fits, while -9223372036854775809 is out of range and
    // returns false.
    if (negative) {
      std::int64_t v = 0;
      auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      out = v;
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      out = v;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

// Streams the compact dump into the hasher through a small buffer.
class DumpHasher {
 public:
  // Good for one value only, since nothing resets the hash. Without the flush, the bytes still in
  // the buffer would be missing from the digest.
  std::string finish(const json& value) {
    write(value);
    flush();
    return hash_.finishHex();
  }

 private:
  void put(char c) {
    if (used_ == sizeof buf_) flush();
    buf_[used_++] = c;
  }
  void put(const char* p, std::size_t n) {
    // Flushing first keeps the bytes in order. With 16380 bytes used, a piece of 10 does not fit
    // in the remaining 4, so the buffer is emptied and then takes it; a piece larger than the
    // whole buffer goes straight to the hash.
    if (n > sizeof buf_ - used_) {
      flush();
      if (n > sizeof buf_) {
        hash_.update(p, n);
        return;
      }
    }
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
  }
  void flush() {
    hash_.update(buf_, used_);
    used_ = 0;
  }

  void string(const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    put('"');
    const char* p = s.data();
    const char* end = p + s.size();
    while (p != end) {
      const char* run = p;
      while (p != end) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '"' || c == '\\') break;
        ++p;
      }
      put(run, static_cast<std::size_t>(p - run));
      if (p == end) break;
      auto c = static_cast<unsigned char>(*p++);
      put('\\');
      switch (c) {
        case '"': put('"'); break;
        case '\\': put('\\'); break;
        case '\b': put('b'); break;
        case '\f': put('f'); break;
        case '\n': put('n'); break;
        case '\r': put('r'); break;
        case '\t': put('t'); break;
        default: {
          char u[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          put(u, 5);
        }
      }
    }
    put('"');
  }

  template <typename T>
  void integer(T v) {
    // 24 characters are enough for 64 bits: the longest texts, such as -9223372036854775808, have
    // 20, so to_chars cannot run out of room.
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, v);
    put(digits, static_cast<std::size_t>(r.ptr - digits));
  }

  void write(const json& v) {
    switch (v.type()) {
      case json::value_t::object: {
        put('{');
        bool first = true;
        // The members come in the object's own iteration order, the one dump() follows; another
        // order would give another digest.
        for (const auto& [key, member] : v.get_ref<const json::object_t&>()) {
          if (!first) put(',');
          first = false;
          string(key);
          put(':');
          write(member);
        }
        put('}');
        return;
      }
      case json::value_t::array: {
        put('[');
        bool first = true;
        for (const auto& item : v.get_ref<const json::array_t&>()) {
          if (!first) put(',');
          first = false;
          write(item);
        }
        put(']');
        return;
      }
      case json::value_t::string:
        string(v.get_ref<const json::string_t&>());
        return;
      case json::value_t::number_integer:
        integer(v.get<json::number_integer_t>());
        return;
      case json::value_t::number_unsigned:
        integer(v.get<json::number_unsigned_t>());
        return;
      case json::value_t::boolean:
        v.get<bool>() ? put("true", 4) : put("false", 5);
        return;
      case json::value_t::null:
        put("null", 4);
        return;
      default: {
        // Floats, binary and discarded values are rare here: the library writes them.
        std::string text = v.dump();
        put(text.data(), text.size());
        return;
      }
    }
  }

  Sha256 hash_;
  char buf_[16384];
  std::size_t used_ = 0;
};

}  // namespace

bool parseSimpleJson(std::string_view text, nlohmann::json& out) {
  return SimpleParser(text).parseDocument(out);
}

std::string sha256OfCompactDump(const nlohmann::json& value) {
  return DumpHasher().finish(value);
}

}  // namespace qm::detail

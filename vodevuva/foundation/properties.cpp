/*
 * Reads and writes key=value files in the Java properties dialect. Reading goes from
 * `readStateText` through `takeLines` to `parseJavaProperties`, which splits physical lines, joins
 * continued ones, cuts key from value and only then decodes escapes. An entry that cannot be read
 * is marked with a reason, which lets `readJavaProperties` report it and `writeJavaProperties`
 * copy the old file aside before replacing it. `removeJavaPropertiesKey` uses the line range of
 * each entry to cut it out without re-escaping the rest.
 */
#include "foundation/properties.h"

#include <algorithm>
#include <cstdio>

#include "foundation/log.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"

namespace qm {
namespace detail {
namespace {

bool isLeadingBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string stripLeading(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && isLeadingBlank(s[i])) ++i;
  return s.substr(i);
}

// Every byte is one Latin-1 character.
std::string latin1ToUtf8(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char b : raw) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      // Bytes from 0x80 up become two: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// Physical lines split at LF, raw bytes, without the LF. A last line without LF counts only when
// it is not empty.
std::vector<std::string> splitPhysical(const std::string& raw) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t lf = raw.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(raw.substr(start));
      break;
    }
    lines.push_back(raw.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

// Takes out each CR, also one inside a line, so CRLF files parse like LF ones.
std::string withoutCr(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// Length of a UTF-8 character by its lead byte. A stray continuation byte counts as 1, so callers
// that step by this length always move on.
std::size_t utf8Len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A Unicode escape whose "\u" starts at pos: sets `unit` and `end` (one past its last
// character) when four characters follow the "u". The four characters convert like strtoul
// in base 16: leading hex digits count, the rest is ignored.
bool readUnicodeEscape(const std::string& s, std::size_t pos, std::uint32_t& unit, std::size_t& end) {
  std::size_t i = pos + 2;
  std::uint32_t v = 0;
  bool digits = true;
  for (int k = 0; k < 4; ++k) {
    if (i >= s.size()) return false;
    int h = hexValue(s[i]);
    if (h < 0) digits = false;
    if (digits) v = v * 16 + static_cast<std::uint32_t>(h);
    i += utf8Len(static_cast<unsigned char>(s[i]));
  }
  unit = v;
  end = std::min(i, s.size());
  return true;
}

// A "\u" not followed by four hex digits: the lenient decoding keeps going, but what the line
// meant is not known.
bool hasBrokenUnicodeEscape(const std::string& line) {
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] != '\\') continue;
    if (line[i + 1] == 'u') {
      if (i + 6 > line.size()) return true;
      for (std::size_t k = i + 2; k < i + 6; ++k)
        if (hexValue(line[k]) < 0) return true;
    }
    ++i;
  }
  return false;
}

}  // namespace

std::string unescapeJava(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) {
      out += '\\';
      break;
    }
    char e = s[i + 1];
    switch (e) {
      case 't': out += '\t'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case 'f': out += '\f'; i += 2; continue;
      case 'u': break;
      default: {
        std::size_t len = utf8Len(static_cast<unsigned char>(e));
        // Any other escape loses its backslash and keeps the character whole: `\:` gives `:`.
        // `append` clips at the end of the string, so a truncated character reads nothing past it.
        out.append(s, i + 1, len);
        i += 1 + len;
        continue;
      }
    }
    std::uint32_t unit = 0;
    std::size_t end = 0;
    if (!readUnicodeEscape(s, i, unit, end)) {
      i += 2;  // too short: drop the backslash and the "u", keep what follows
      continue;
    }
    i = end;
    // Code points above U+FFFF take two escapes, high half first: D83D with DE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600. When no low half follows, `i` still stands before the next escape,
    // which is then decoded by itself.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
      std::uint32_t low = 0;
      std::size_t lowEnd = 0;
      if (readUnicodeEscape(s, i, low, lowEnd) && low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i = lowEnd;
        continue;
      }
    }
    appendUtf8(out, unit);  // an unpaired surrogate comes out as U+FFFD
  }
  return out;
}

void escapeJavaTo(std::string& out, const std::string& text, bool isKey) {
  if (text.empty()) return;
  static const char kHex[] = "0123456789ABCDEF";
  auto unicode = [&](char16_t u) {
    out += "\\u";
    out += kHex[(u >> 12) & 15];
    out += kHex[(u >> 8) & 15];
    out += kHex[(u >> 4) & 15];
    out += kHex[u & 15];
  };
  bool onlySpacesSoFar = true;
  for (char16_t u : widen(text)) {
    if (u == ' ') {
      if (isKey || onlySpacesSoFar) out += "\\ ";
      else out += ' ';
      continue;
    }
    onlySpacesSoFar = false;
    switch (u) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\f': out += "\\f"; continue;
      case '!': case '#': case ':': case '=': case '\\':
        out += '\\';
        out += static_cast<char>(u);
        continue;
      default: break;
    }
    if (u > 0x7E || u < 0x20) unicode(u);
    else out += static_cast<char>(u);
  }
}

std::vector<JavaPropertyLine> parseJavaProperties(const std::string& raw, bool* cutShort) {
  const std::vector<std::string> physical = splitPhysical(raw);
  const bool cut = !raw.empty() && raw.back() != '\n';
  if (cutShort) *cutShort = cut;
  std::vector<JavaPropertyLine> entries;
  for (std::size_t n = 0; n < physical.size(); ++n) {
    const std::size_t first = n;
    std::string line = stripLeading(latin1ToUtf8(withoutCr(physical[n])));
    // Tested before continuation lines are joined, so a comment ending in a backslash does not
    // swallow the line after it.
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;

    while (!line.empty()) {
      std::size_t backslashes = 0;
      while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
      // An odd number of trailing backslashes continues the line, while pairs are escaped
      // backslashes. `a=b\\\` holds one escaped backslash and one continuation mark, and only the
      // mark is popped. On the last physical line nothing can follow, so the backslash stays.
      if (backslashes % 2 == 0 || n + 1 >= physical.size()) break;
      line.pop_back();
      ++n;
      line += stripLeading(latin1ToUtf8(withoutCr(physical[n])));
    }

    std::size_t keyEnd = line.size(), valueStart = line.size();
    for (std::size_t i = 0; i < line.size();) {
      char c = line[i];
      if (c == '\\') {
        // An escaped separator or blank belongs to the key: `a\:b=c` has the key `a:b`.
        i += 2;
        continue;
      }
      if (c == '=' || c == ':') {
        keyEnd = i;
        valueStart = i + 1;
        break;
      }
      if (isLeadingBlank(c)) {
        keyEnd = i;
        std::size_t j = i;
        while (j < line.size() && isLeadingBlank(line[j])) ++j;
        // Takes at most one separator after the blanks: `key = v` gives the value `v`, while `a
        // b=c` gives the key `a` and the value `b=c`.
        if (j < line.size() && (line[j] == '=' || line[j] == ':')) ++j;
        valueStart = j;
        break;
      }
      ++i;
    }
    JavaPropertyLine entry;
    entry.key = unescapeJava(line.substr(0, std::min(keyEnd, line.size())));
    // Blanks are stripped before decoding, so an escaped leading space in the value survives.
    entry.value = unescapeJava(stripLeading(line.substr(std::min(valueStart, line.size()))));
    entry.firstLine = first;
    entry.lastLine = n;
    // The first reason found is kept, in the order NUL byte, broken escape, cut end. Key and value
    // are filled in even for a bad entry, so `removeJavaPropertiesKey` can match it too.
    for (std::size_t k = first; k <= n && entry.bad.empty(); ++k)
      if (physical[k].find('\0') != std::string::npos) entry.bad = "it holds a NUL byte";
    if (entry.bad.empty() && hasBrokenUnicodeEscape(line)) entry.bad = "a \\u escape without four hex digits";
    if (entry.bad.empty() && cut && n + 1 == physical.size())
      entry.bad = "it ends without a line end: the file was cut short there";
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace detail

namespace {

// The good entries into `values`, the rest said in `badLines`.
void takeLines(const std::string& raw, std::map<std::string, std::string>& values, std::vector<std::string>* badLines) {
  // JSON is no lines of key=value, though the dialect would read its lines as such: nothing of it
  // is taken, and a rewrite keeps it beside first.
  if (const auto first = raw.find_first_not_of(" \t\r\n\f"); first != std::string::npos && (raw[first] == '{' || raw[first] == '[')) {
    const std::size_t line = static_cast<std::size_t>(std::count(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(first), '\n')) + 1;
    if (badLines) badLines->push_back("line " + std::to_string(line) + ": the file is JSON, not lines of key=value");
    return;
  }
  bool cut = false;
  const auto entries = detail::parseJavaProperties(raw, &cut);
  bool cutSaid = false;
  for (auto e : entries) {
    if (e.bad.empty()) {
      // A later entry replaces an earlier one with the same key, but a bad later one leaves the
      // earlier value in place.
      values[e.key] = std::move(e.value);
      continue;
    }
    // Recognises the parser's reason by its words, so the text there and the search here have to
    // change together.
    cutSaid = cutSaid || (cut && e.bad.find("cut short") != std::string::npos);
    if (badLines) badLines->push_back("line " + std::to_string(e.firstLine + 1) + ": " + e.bad);
  }
  // A comment cut short holds no entry, but what followed it is gone all the same.
  if (cut && !cutSaid && badLines) {
    const std::size_t lines = static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '\n')) + 1;
    badLines->push_back("line " + std::to_string(lines) + ": it ends without a line end: the file was cut short there");
  }
}

}  // namespace

JavaPropertiesRead readJavaProperties(const std::filesystem::path& file, bool moveDamaged) {
  JavaPropertiesRead result;
  StateText read = readStateText(file, kStateFileMaxBytes, true, moveDamaged);
  result.status = read.status;
  result.damaged = read.damaged;
  result.detail = std::move(read.detail);
  result.asidePath = std::move(read.asidePath);
  // For other statuses `values` stays empty, so callers must look at `status` before taking an
  // empty map for an empty file.
  if (read.status == StateFileStatus::Loaded) {
    takeLines(read.text, result.values, &result.badLines);
    if (!result.badLines.empty()) {
      std::string said;
      for (const auto& line : result.badLines) said += (said.empty() ? "" : "; ") + line;
      logLine(LogLevel::Warn, file.string() + ": " + std::to_string(result.badLines.size()) +
                                  " line(s) cannot be read and are left out (" + said + "); the other lines are kept");
    }
  }
  return result;
}

std::map<std::string, std::string> loadJavaProperties(const std::filesystem::path& file) {
  StateText read = readStateText(file, kStateFileMaxBytes, false, false);
  if (read.status != StateFileStatus::Loaded) return {};
  return javaPropertiesValues(read.text);
}

std::map<std::string, std::string> javaPropertiesValues(const std::string& raw) {
  std::map<std::string, std::string> map;
  takeLines(raw, map, nullptr);
  return map;
}

bool writeJavaProperties(const std::filesystem::path& file, const std::string& comment,
                         const std::vector<std::pair<std::string, std::string>>& entries, std::string* error) {
  // What the rewrite would leave out of lines that could not be read is kept beside first.
  {
    StateText there = readStateText(file, kStateFileMaxBytes, false, false);
    std::map<std::string, std::string> ignored;
    std::vector<std::string> bad;
    // Runs only to learn what is bad. A JSON file counts as one bad line, so it is copied aside as
    // well.
    if (there.status == StateFileStatus::Loaded) takeLines(there.text, ignored, &bad);
    if (!bad.empty()) {
      const std::filesystem::path copy = copyStateFileAside(file);
      if (copy.empty()) {
        if (error) *error = "cannot keep a copy of " + file.string() + " (it holds lines that cannot be read), so it is not rewritten";
        return false;
      }
      logLine(LogLevel::Warn, file.string() + " held " + std::to_string(bad.size()) +
                                  " line(s) that cannot be read; the file as it was is kept as " + copy.string());
    }
  }
  // The comment goes out unescaped and must be one line, since text after a newline in it would be
  // read as an entry.
  std::string text = "# " + comment + "\n";
  for (const auto& [key, value] : entries) {
    detail::escapeJavaTo(text, key, true);
    text += '=';
    detail::escapeJavaTo(text, value, false);
    text += '\n';
  }
  return pf::writeFileAtomic(file, text, 0600, error);
}

bool removeJavaPropertiesKey(const std::filesystem::path& file, const std::string& key, std::string* error) {
  StateText read = readStateText(file, kStateFileMaxBytes, false);
  if (read.status == StateFileStatus::Missing) return true;
  if (read.status != StateFileStatus::Loaded) {
    if (error) *error = file.string() + " cannot be read: " + read.detail;
    return false;
  }
  const std::string& raw = read.text;
  std::vector<bool> drop;
  bool any = false;
  for (const auto& e : detail::parseJavaProperties(raw)) {
    // Compared in decoded form, so `a\:b` is found under `a:b`. The search goes on after a match,
    // because a duplicate left behind would bring another value back.
    if (e.key != key) continue;
    if (drop.size() <= e.lastLine) drop.resize(e.lastLine + 1, false);
    for (std::size_t i = e.firstLine; i <= e.lastLine; ++i) drop[i] = true;
    any = true;
  }
  if (!any) return true;
  std::string kept;
  kept.reserve(raw.size());
  std::size_t start = 0, index = 0;
  while (start < raw.size()) {
    // Walks the lines by the same LF rule as `splitPhysical`, so `index` agrees with the parser's
    // numbers. Copying raw bytes with the LF included keeps CRs, comments and existing escapes.
    std::size_t lf = raw.find('\n', start);
    std::size_t end = lf == std::string::npos ? raw.size() : lf + 1;
    if (index >= drop.size() || !drop[index]) kept.append(raw, start, end - start);
    start = end;
    ++index;
  }
  return pf::writeFileAtomic(file, kept, 0600, error);
}

}  // namespace qm

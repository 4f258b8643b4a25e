/*
 * Converts between UTF-8 and UTF-16, repairs, trims and cuts text, and moves whole files to and
 * from strings. utf8SequenceLength is the one judge of well-formed input: widen and toUtf8Lossy
 * both step through a string with it, and decodeAt relies on its verdict. In the other direction
 * narrow hands code points to appendUtf8. The functions share no state; the file functions work on
 * raw bytes and check no encoding.
 */
#include "foundation/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>

#include "platform/paths.h"

namespace qm {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Does no checking: `len` must come from utf8SequenceLength for this very position. The first byte
// gives its low bits and each later byte six more, so E2 82 AC yields 0x2000 + 0x80 + 0x2C =
// U+20AC.
char32_t decodeAt(const unsigned char* s, std::size_t len) {
  switch (len) {
    case 1: return s[0];
    case 2: return (char32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
    case 3: return (char32_t(s[0] & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    default:
      return (char32_t(s[0] & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) |
             (s[3] & 0x3F);
  }
}

bool isBlank(char c, bool withFormFeed) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || (withFormFeed && c == '\f');
}

// Text that is all blank moves `b` up to `e`; the second loop then does nothing and the result is
// empty.
std::string trimSet(const std::string& text, bool withFormFeed) {
  std::size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b], withFormFeed)) ++b;
  while (e > b && isBlank(text[e - 1], withFormFeed)) --e;
  return text.substr(b, e - b);
}

}  // namespace

namespace detail {

void appendUtf8(std::string& out, std::uint32_t cp) {
  // Replaced before the length is chosen, so U+FFFD takes the three-byte branch and comes out as
  // EF BF BD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp <= 0x7F) {
    out += static_cast<char>(cp);
  } else if (cp <= 0x7FF) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace detail

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when none starts there.
// Follows the Unicode table of well-formed byte sequences, so surrogates, overlongs and values
// above U+10FFFF are rejected.
std::size_t utf8SequenceLength(const unsigned char* s, std::size_t n, std::size_t i) {
  // Reads s[i] unchecked, so the caller must keep i below n.
  unsigned char b = s[i];
  if (b < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // The narrowed second-byte ranges do what the first byte alone cannot: after E0 and F0 they
    // shut out overlong forms, after ED the surrogates, after F4 values above U+10FFFF. ED A0 80,
    // for example, would be U+D800 and gives 0.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, and this keeps the reads below
  // inside the buffer.
  if (i + len > n) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (!isCont(s[i + k])) return 0;
  return len;
}

std::u16string widen(const std::string& utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n;) {
    std::size_t len = utf8SequenceLength(s, n, i);
    char32_t cp = len ? decodeAt(s + i, len) : kReplacement;
    // A bad byte moves on by one only, so a valid sequence right after it is still found and the
    // loop always advances.
    i += len ? len : 1;
    if (cp >= 0x10000) {
      // The 20 bits left after the subtraction split into two halves of ten: U+1F600 leaves
      // 0xF600, giving 0xD83D and 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string narrow(const std::u16string& utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    // The bound on i + 1 comes first, so a high surrogate at the very end is treated as a lone
    // one.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      detail::appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      ++i;
    } else {
      detail::appendUtf8(out, u);  // a lone surrogate comes out as U+FFFD
    }
  }
  return out;
}

std::string trimCopy(const std::string& text) { return trimSet(text, true); }

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string cutWithMarker(std::string text, std::size_t keep) {
  if (text.size() <= keep) return text;
  const std::size_t whole = text.size();
  // text[end] is the first byte dropped. While it is a continuation byte the cut would split a
  // character, so it moves back: "aé" (61 C3 A9) with `keep` 2 is cut to "a". The marker comes on
  // top of `keep`.
  std::size_t end = keep;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text.shrink_to_fit();
  text += "…[cut: " + std::to_string(whole) + " bytes in all]";
  return text;
}

}  // namespace qm

namespace qm::pf {

std::string toUtf8Lossy(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    std::size_t len = utf8SequenceLength(s, n, i);
    if (len) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string readTextFile(const std::filesystem::path& file, bool* ok) {
  std::string out;
  bool read = false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    char piece[65536];
    for (;;) {
      const ssize_t n = ::read(fd, piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      // A directory opens here but cannot be read: that is no file, not an empty one.
      read = n == 0;
      if (n <= 0) break;
      out.append(piece, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  if (ok) *ok = read;
  // Only reaching the end of the file counts as success; after a read error the pieces already
  // gathered are discarded.
  if (!read) return {};
  return out;
}

bool writeTextFile(const std::filesystem::path& file, const std::string& content) {
  // What this writes is the user's state: folders it makes and files it creates are theirs alone.
  if (file.has_parent_path() && !makePrivateDirectories(file.parent_path())) return false;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return false;
  const char* data = content.data();
  std::size_t left = content.size();
  bool written = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the data, which the loop carries on from; a result of 0 ends
    // it as a failure, since retrying could spin forever.
    if (n <= 0) {
      written = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // A full disk may show only here.
  return ::close(fd) == 0 && written;
}

std::string trim(const std::string& text) { return trimSet(text, false); }

}  // namespace qm::pf

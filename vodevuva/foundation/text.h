#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace qm {

// UTF-8 <-> UTF-16 for the places that count or escape UTF-16 units. Never fail: every invalid
// sequence becomes U+FFFD.
std::u16string widen(const std::string& utf8);
std::string narrow(const std::u16string& utf16);

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when none starts there
// (surrogates, overlong forms and values above U+10FFFF are not well-formed).
std::size_t utf8SequenceLength(const unsigned char* s, std::size_t n, std::size_t i);

// Copy without space, tab, CR, LF and form feed at both ends.
std::string trimCopy(const std::string& text);

// Copy with A-Z made a-z; every other byte stays as it is.
std::string lowerAscii(std::string text);

// A text kept past the moment: at most `keep` bytes, cut between whole UTF-8 sequences, and a
// marker that says how much there was ("…[cut: N bytes in all]").
std::string cutWithMarker(std::string text, std::size_t keep);

namespace detail {
// Appends the UTF-8 form of a code point; surrogates and values above U+10FFFF become U+FFFD.
void appendUtf8(std::string& out, std::uint32_t codePoint);
}  // namespace detail

}  // namespace qm

namespace qm::pf {

// Returns valid UTF-8: well-formed sequences are kept, and every byte that does not begin one
// (including encoded surrogates, overlong forms and code points above U+10FFFF) becomes U+FFFD.
// The result equals the input exactly when the input already was valid UTF-8.
std::string toUtf8Lossy(const std::string& bytes);

// The whole file as raw bytes; `ok` (may be null) tells whether the file could be opened.
std::string readTextFile(const std::filesystem::path& file, bool* ok = nullptr);

// Writes the bytes in place, creating missing parent directories (0700) and a missing file
// (0600). True only when every byte reached the file, including what is flushed when it is closed.
bool writeTextFile(const std::filesystem::path& file, const std::string& content);

// Copy without space, tab, CR and LF at both ends (form feed counts as content).
std::string trim(const std::string& text);

// The system cuts a name at its first NUL, so a text holding one would name something else.
inline bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace qm::pf

#pragma once
#include <cstddef>
#include <string>

namespace qm::ipc {

// The largest image a conversation takes (decoded), and its size in Base64.
inline constexpr std::size_t kMaxImageBytes = std::size_t{20} << 20;
inline constexpr std::size_t kMaxImageBase64Bytes = (kMaxImageBytes + 2) / 3 * 4;
// Longest line a peer may send; a longer one ends that connection. The largest legitimate
// request is one such image in Base64 with its envelope and file name.
inline constexpr std::size_t kMaxLineBytes = kMaxImageBase64Bytes + (std::size_t{1} << 20);

// Cuts a byte stream into lines ended by a line feed. Each line is trimmed of space, tab, CR,
// LF and form feed at both ends, and lines that are blank after trimming are skipped, so a
// CRLF peer and a LF peer read the same. Text after the last line feed waits for more input.
class LineReader {
 public:
  explicit LineReader(std::size_t maxLineBytes = kMaxLineBytes) : max_(maxLineBytes) {}

  void append(const char* data, std::size_t size) { buffer_.append(data, size); }

  enum class Next { Line, More, TooLong };
  // Line: `line` holds the next non-blank line. More: no whole line is buffered. TooLong: a
  // line (ended or not) exceeds the limit; the stream cannot go on.
  Next next(std::string& line);

  std::size_t pendingBytes() const { return buffer_.size() - start_; }

 private:
  std::size_t max_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t scan_ = 0;   // bytes before this hold no line feed past start_
};

}  // namespace qm::ipc

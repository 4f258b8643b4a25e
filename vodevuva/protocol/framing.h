#pragma once
#include <cstddef>
#include <string>

namespace qm::ipc {

// Longest line a peer may send; a longer one ends that connection.
inline constexpr std::size_t kMaxLineBytes = std::size_t{4} << 20;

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

#include "protocol/framing.h"

#include "foundation/text.h"

namespace qm::ipc {

namespace {
constexpr std::size_t kKeptCapacity = std::size_t{64} << 10;
}  // namespace

LineReader::Next LineReader::next(std::string& line) {
  for (;;) {
    const std::size_t lf = buffer_.find('\n', scan_);
    if (lf == std::string::npos) {
      // Drop what was handed out so a long line arriving in pieces is scanned only once.
      buffer_.erase(0, start_);
      start_ = 0;
      scan_ = buffer_.size();
      // What a long line took is given back once it is handed out, not when the peer goes.
      if (buffer_.empty() && buffer_.capacity() > kKeptCapacity) std::string().swap(buffer_);
      return buffer_.size() > max_ ? Next::TooLong : Next::More;
    }
    const std::size_t length = lf - start_;
    if (length > max_) return Next::TooLong;
    std::string raw = buffer_.substr(start_, length);
    start_ = scan_ = lf + 1;
    line = trimCopy(raw);
    if (!line.empty()) return Next::Line;
  }
}

}  // namespace qm::ipc

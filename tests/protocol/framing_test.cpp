/*
 * Checks how LineReader turns a byte stream into trimmed lines, however the bytes are split
 * between appends. Complete lines come out through next, an unfinished one waits in the reader for
 * more, and one over the limit is reported as too long.
 */
#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qm::ipc::LineReader;

// Stops at the first result that is not a line, so running out of input and a line that is too
// long look the same here.
std::vector<std::string> drain(LineReader& reader) {
  std::vector<std::string> out;
  std::string line;
  while (reader.next(line) == LineReader::Next::Line) out.push_back(line);
  return out;
}

TEST(IpcFraming, CutsTrimsAndSkipsBlankLines) {
  LineReader reader;
  const std::string input = "{\"a\":1}\n{\"b\":2}\r\n\n   \t\r\n\f {\"c\":3} \f\n{\"d\":";
  reader.append(input.data(), input.size());
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));
  // The unfinished {"d": is five bytes long.
  EXPECT_EQ(reader.pendingBytes(), 5u);
  reader.append("4}\n", 3);
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"{\"d\":4}"}));
  EXPECT_EQ(reader.pendingBytes(), 0u);
}

TEST(IpcFraming, LineArrivingOneByteAtATime) {
  LineReader reader;
  const std::string line = "{\"method\":\"status\",\"v\":1}\r\n";
  std::vector<std::string> got;
  for (char c : line) {
    reader.append(&c, 1);
    for (auto& l : drain(reader)) got.push_back(l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"method\":\"status\",\"v\":1}"}));
}

TEST(IpcFraming, LongLinesAreRefusedEndedOrNot) {
  std::string line;
  {
    LineReader reader(16);
    // The line feed does not count toward the limit of 16.
    const std::string exact = std::string(16, 'x') + "\n";
    reader.append(exact.data(), exact.size());
    EXPECT_EQ(reader.next(line), LineReader::Next::Line);
  }
  {
    LineReader reader(16);
    const std::string over = "ok\n" + std::string(17, 'x') + "\n";
    reader.append(over.data(), over.size());
    EXPECT_EQ(reader.next(line), LineReader::Next::Line);
    EXPECT_EQ(reader.next(line), LineReader::Next::TooLong);
  }
  {
    LineReader reader(16);
    reader.append(std::string(16, 'x').data(), 16);
    EXPECT_EQ(reader.next(line), LineReader::Next::More);
    reader.append("y", 1);
    // Refused at byte 17 without waiting for a line feed, which keeps an endless line from filling
    // memory.
    EXPECT_EQ(reader.next(line), LineReader::Next::TooLong);
  }
}

}  // namespace

#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_status.h"

namespace qm::pf {

// What the OS reports about a file: which file it is and when it last changed. Equal stamps
// mean nothing touched the file in between, to the precision of the file system's clock.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Status of the path (following links); the stamp is filled when the file exists. When the
// status cannot be read for another reason than a missing file, `error` gets the system's message.
FileStatus statFile(const std::filesystem::path& file, FileStamp* stamp, std::string* error);

// The whole of an open file, and its stamp taken before reading. False when it cannot be read
// or is not a regular file.
bool readFdWithStamp(int fd, std::string& content, FileStamp* stamp);

// Exactly `length` bytes from `offset` of the regular file at that name (a link is not
// followed); false when fewer are there.
bool readFileRange(const std::filesystem::path& file, std::uint64_t offset, std::size_t length,
                   std::string& out);

// Cuts the file to `size` bytes and flushes it to disk.
bool truncateDurable(const std::filesystem::path& file, std::uint64_t size, std::string* error);

enum class AppendResult { Ok, OpenFailed, WriteFailed };

// Appends the bytes with one write, creating the file with mode 0600 when missing, and returns
// Ok only once they are on disk (fdatasync; a new file's directory entry is flushed too).
// `after` gets the stamp of the file once written; on failure `error` gets the system's reason.
AppendResult appendDurable(const std::filesystem::path& file, std::string_view bytes,
                           FileStamp* after, std::string* error = nullptr);

}  // namespace qm::pf

#pragma once
#include <cerrno>
#include <cstdint>

namespace qm::pf {

enum class FileKind { NONE, FILE, DIRECTORY, SYMLINK, OTHER };

// What a stat of a path found.
struct FileStatus {
  FileKind kind = FileKind::NONE;  // NONE when the status could not be read
  std::int64_t size = -1;          // regular files only
  int error = 0;                   // errno when kind is NONE

  bool exists() const { return kind != FileKind::NONE; }
  // Nothing is there; any other failure to read the status is an error of its own.
  bool missing() const { return kind == FileKind::NONE && error == ENOENT; }
};

}  // namespace qm::pf

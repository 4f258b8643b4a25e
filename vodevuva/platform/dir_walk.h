#pragma once
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_status.h"

namespace qm::pf {

// A directory a walk could not open, or could not read to its end: what lies below it is
// unknown, and no caller may take it as empty.
struct UnreadDirectory {
  std::string relative;  // from the walk's start, raw bytes; "" for the start itself
  int error = 0;
};

// Valid only during the visit: the views and the status point into the walk's own buffers.
struct DirWalkEntry {
  std::string_view parent;           // the directory's path from the walk's start, '/'-separated
  std::string_view name;             // last component, raw bytes
  FileKind kind = FileKind::NONE;    // of the entry itself, links not followed; NONE when unknown
  const struct stat* stat = nullptr; // when asked for (and for entries the listing did not type)
  bool statFailed = false;
};

enum class WalkStep { DESCEND, SKIP, STOP };

// Depth-first walk below the directory open at `top` (taken over and closed), entries of each
// directory in the order the system lists them. `visit` decides whether a directory is entered.
// Never follows a link on the way down. However deep the tree, it holds a bounded number of
// descriptors: deeper levels are read to their end and closed before their subdirectories are
// entered. A directory that cannot be opened or read is added to `unread` with its errno and
// the walk goes on with the rest (one that vanished meanwhile is simply gone). With
// `statEach`, regular files and directories come with their status. `enter`, when given, sees
// each subdirectory opened (by its descriptor) and may keep the walk out of it. False when
// `visit` stopped the walk.
bool walkDirectories(int top, bool statEach, const std::function<WalkStep(const DirWalkEntry&)>& visit,
                     std::vector<UnreadDirectory>& unread, const std::function<bool(int dir)>& enter = {});

}  // namespace qm::pf

#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/state_file.h"

namespace qm {

// What the folder of installed apps holds: every reader of it (the installer's list, the plug-in
// and pack hosts, the key's judgement) lists it here, so a folder that cannot be read is never
// taken for one with nothing installed. Missing: nothing there yet. Unreadable: the folder, or an
// entry in it whose kind cannot be told (a link that leads nowhere or where it may not look),
// cannot be read; `folders` is then empty and means nothing.
struct AppFolders {
  StateFileStatus status = StateFileStatus::Missing;
  std::string detail;  // while Unreadable: why, with the entry's path when an entry is at fault
  std::vector<std::filesystem::path> folders;  // the folders in it (links followed), sorted by path
};

// `log`: say an unreadable folder on the log (a watcher's poll says it itself, when it changes).
AppFolders listAppFolders(const std::filesystem::path& apps, bool log = true);

// "无法读取已安装应用目录 <apps>（<detail>）", the start of every text that says so.
std::string appsUnreadableText(const std::filesystem::path& apps, const std::string& detail);

}  // namespace qm

#include "platform/own_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/confined_world.h"
#include "platform/paths.h"

namespace qm::pf {

namespace fs = std::filesystem;

std::optional<OwnFolder> OwnFolders::hold(const std::string& label, const fs::path& name, bool make,
                                          std::string* error) {
  if (auto had = held(label)) return had;
  auto fail = [&](std::string why) -> std::optional<OwnFolder> {
    if (error) *error = name.string() + ": " + why;
    return std::nullopt;
  };
  std::string made;
  if (make && !makePrivateDirectories(name, &made)) return fail(made);
  // Links on the way are followed this once: this is where the core's folder lies from now on.
  fdio::UniqueFd dir(::open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(std::strerror(errno));
  OwnFolder folder;
  folder.label = label;
  std::error_code ec;
  folder.name = name.is_absolute() ? name : fs::absolute(name, ec);
  if (ec) folder.name = name;
  folder.real = currentPathOf(dir.get());
  if (folder.real.empty()) return fail("removed while it was opened");
  folder.device = st.st_dev;
  folder.inode = st.st_ino;
  folder.dir = std::make_shared<const fdio::UniqueFd>(std::move(dir));
  std::lock_guard lock(mutex_);
  for (const OwnFolder& had : folders_)
    if (had.label == label) return had;  // another thread held it first
  folders_.push_back(folder);
  return folder;
}

std::optional<OwnFolder> OwnFolders::held(const std::string& label) const {
  std::lock_guard lock(mutex_);
  for (const OwnFolder& folder : folders_)
    if (folder.label == label) return folder;
  return std::nullopt;
}

std::vector<OwnFolder> OwnFolders::all() const {
  std::lock_guard lock(mutex_);
  return folders_;
}

std::vector<MovedName> OwnFolders::moved() const {
  std::vector<OwnFolder> folders = all();
  std::vector<MovedName> out;
  for (OwnFolder& folder : folders) {
    struct stat st {};
    std::string now;
    if (::stat(folder.name.c_str(), &st) != 0) {
      now = errno == ENOENT ? std::string("不存在的位置") : std::string("无法访问的位置（") + std::strerror(errno) + "）";
    } else if (!S_ISDIR(st.st_mode)) {
      now = "一个不是目录的文件";
    } else if (st.st_dev != folder.device || st.st_ino != folder.inode) {
      std::error_code ec;
      const fs::path there = fs::canonical(folder.name, ec);
      now = "另一个目录" + (ec ? std::string() : " " + there.string());
    }
    if (!now.empty()) out.push_back({std::move(folder), std::move(now)});
  }
  return out;
}

OwnFolders& ownFolders() {
  static OwnFolders* folders = new OwnFolders;  // never destroyed: read until the last thread ends
  return *folders;
}

}  // namespace qm::pf

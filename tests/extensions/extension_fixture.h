/*
 * Shared helpers for the extension tests: they capture the log, list or add registry entries, and
 * break an apps folder in reversible ways. A test makes its capture before the host it watches, so
 * lines logged from other threads are gathered until the capture is destroyed. The folder cases
 * are plain closures that a test runs in pairs, spoil then mend, one case at a time.
 */
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "foundation/log.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qm::test {

inline constexpr const char* kSerial = "00000000-0000-4000-8000-000000000001";

// Log lines of the test, captured through the log sink.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  // Leaves an empty sink, not the one set before this capture, so the callback holding `this` is
  // not kept past the object.
  ~LogCapture() { setLogSink({}); }
  std::vector<std::string> matching(const std::string& part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kHangLimit) {
  return eventually(condition, limit);
}

// Names keep snapshot order and repeats, so comparing with an exact list also catches a name
// registered twice.
inline std::vector<std::string> namesOfSource(const CapabilityRegistry& registry, const std::string& source) {
  std::vector<std::string> names;
  const auto snapshot = registry.snapshot();
  for (const auto& c : *snapshot)
    if (c.source == source) names.push_back(c.name);
  return names;
}

inline void addBuiltin(CapabilityRegistry& registry, const std::string& name) {
  CapabilityDef def;
  def.name = name;
  def.handler = [](const nlohmann::json&) { return nlohmann::json::object(); };
  registry.add(def);
}

// The ways an apps folder cannot be read, each undone by `mend` with its files as they were. All
// but the last hold under root too; the folder without modes only for an ordinary user, as root
// reads past modes.
struct SpoiledFolder {
  std::string name;
  // Matched as a substring; for /t/apps the third case expects "/t/apps/zz: it is a link that
  // leads nowhere".
  std::string why;  // what the reason says
  std::function<void()> spoil;
  std::function<void()> mend;
};
inline std::vector<SpoiledFolder> spoiledFolders(const std::filesystem::path& folder,
                                                 const std::filesystem::path& scratch) {
  namespace fs = std::filesystem;
  // Must lie outside `folder` and on the same filesystem, since a rename cannot cross to another.
  const fs::path held = scratch / "held-aside";
  auto putBack = [folder, held] {
    // Removes the link itself, not its target, and must come first: a directory cannot be renamed
    // onto a file or link.
    fs::remove(folder);
    fs::rename(held, folder);
  };
  // The dead link stays first, as one test takes front() and checks that nothing appears at its
  // target.
  std::vector<SpoiledFolder> out = {
      {"a link that leads nowhere", "it is a link that leads nowhere",
       [folder, held, scratch] {
         fs::rename(folder, held);
         fs::create_directory_symlink(scratch / "not-mounted", folder);
       },
       putBack},
      {"a file in its place", "it is not a folder",
       [folder, held] {
         fs::rename(folder, held);
         writeFile(folder, "not a folder");
       },
       putBack},
      {"an entry that leads nowhere", (folder / "zz").string() + ": it is a link that leads nowhere",
       [folder, scratch] { fs::create_directory_symlink(scratch / "gone", folder / "zz"); },
       [folder] { fs::remove(folder / "zz"); }}};
  if (::geteuid() != 0)
    out.push_back({"no modes", "Permission denied",
                   [folder] { fs::permissions(folder, fs::perms::none); },
                   [folder] { fs::permissions(folder, fs::perms::owner_all); }});
  return out;
}

}  // namespace qm::test

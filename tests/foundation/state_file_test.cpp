#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/state_file.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> besides(const fs::path& file) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name != file.filename().string()) names.push_back(name);
  }
  return names;
}

// The one door: only a regular file of a bounded size is read; what is no such file is left
// where it is, and only what is damaged is moved beside, never lost. None of it blocks.
TEST(StateFileDoor, EachOddFileEndsAsOneOfFourAndNoneBlocks) {
  struct Row {
    const char* name;
    void (*make)(const fs::path& file);
    StateFileStatus status;
  };
  const Row rows[] = {
      {"missing", [](const fs::path&) {}, StateFileStatus::Missing},
      {"sound", [](const fs::path& f) { test::writeFile(f, "{\"a\":1}"); }, StateFileStatus::Loaded},
      {"link leading nowhere", [](const fs::path& f) { fs::create_symlink(f.parent_path() / "gone", f); },
       StateFileStatus::Unreadable},
      {"link to a sound file",
       [](const fs::path& f) {
         test::writeFile(f.parent_path() / "real", "{}");
         fs::create_symlink(f.parent_path() / "real", f);
       },
       StateFileStatus::Unreadable},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }, StateFileStatus::Unreadable},
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, StateFileStatus::Unreadable},
      {"0 bytes", [](const fs::path& f) { test::writeFile(f, ""); }, StateFileStatus::SetAside},
      {"truncated", [](const fs::path& f) { test::writeFile(f, "{\"a\":["); }, StateFileStatus::SetAside},
      {"1.5 GiB",
       [](const fs::path& f) {
         test::writeFile(f, "{}");
         fs::resize_file(f, (std::uintmax_t{3} << 30) / 2);
       },
       StateFileStatus::SetAside},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const fs::path file = dir / "state.json";
    row.make(file);
    struct stat before {};
    const bool there = ::lstat(file.c_str(), &before) == 0;
    const StateFileRead read = readStateFile(file);
    EXPECT_EQ(read.status, row.status) << read.detail;
    struct stat after {};
    if (row.status == StateFileStatus::SetAside) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
      ASSERT_EQ(::lstat(read.asidePath.c_str(), &after), 0) << read.asidePath;
      EXPECT_EQ(after.st_ino, before.st_ino) << "kept whole, beside";
      EXPECT_NE(read.detail, "");
    } else if (there) {
      ASSERT_EQ(::lstat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "left where it is";
      EXPECT_EQ(read.asidePath, fs::path());
    }
    if (row.status == StateFileStatus::Unreadable) {
      EXPECT_NE(read.detail, "");
      EXPECT_NE(stateFileRefusal(file, read.detail).find(file.string()), std::string::npos);
    }
    if (row.status == StateFileStatus::Loaded) {
      EXPECT_EQ(read.document["a"], 1);
      EXPECT_EQ(besides(file), std::vector<std::string>{});
    }
  }
}

// A store folder that is a link leading nowhere (a disk not mounted yet) or a file is no empty
// folder; a link to a folder is that folder.
TEST(StateFileDoor, AStoreFolderIsReadOrUnreadableNeverEmpty) {
  test::TempDir dir;
  const fs::path real = dir / "real";
  fs::create_directories(real);
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(real, dir / "linked");
  test::writeFile(dir / "file", "");
  EXPECT_EQ(inspectStateFolder(dir / "absent").status, StateFileStatus::Missing);
  EXPECT_EQ(inspectStateFolder(real).status, StateFileStatus::Loaded);
  EXPECT_EQ(inspectStateFolder(dir / "linked").status, StateFileStatus::Loaded);
  const StateFolder dangling = inspectStateFolder(dir / "dangling");
  EXPECT_EQ(dangling.status, StateFileStatus::Unreadable);
  EXPECT_EQ(dangling.detail, "it is a link that leads nowhere");
  const StateFolder file = inspectStateFolder(dir / "file");
  EXPECT_EQ(file.status, StateFileStatus::Unreadable);
  EXPECT_EQ(file.detail, "it is not a folder");
}

// The rule every holder of a state file keeps while it cannot be read: each change is refused
// with the text naming the file until a read again finds it readable, and then goes through.
TEST(StateFileDoor, AChangeIsRefusedUntilTheFileCanBeReadAgain) {
  test::TempDir dir;
  const fs::path file = dir / "state.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  std::string refusal;
  auto readAgain = [&] {
    const StateText read = readStateText(file);
    refusal = read.status == StateFileStatus::Unreadable ? stateFileRefusal(file, read.detail) : std::string();
    return refusal;
  };
  (void)readAgain();
  ASSERT_NE(refusal, "");
  int reads = 0;
  auto counted = [&] {
    ++reads;
    return readAgain();
  };
  std::string still;
  EXPECT_FALSE(stateFileWritable(file.string(), refusal, counted, &still));
  EXPECT_NE(still.find(file.string()), std::string::npos) << still;
  EXPECT_EQ(reads, 1);
  fs::remove(file);
  test::writeFile(file, "{}");
  still.clear();
  EXPECT_TRUE(stateFileWritable(file.string(), refusal, counted, &still));
  EXPECT_EQ(still, "");
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(stateFileWritable(file.string(), refusal, counted, &still)) << "readable: nothing is read again";
  EXPECT_EQ(reads, 2);
}

// A file read again at every refused change is said on the log once for each thing wrong with it.
TEST(StateFileDoor, AnUnreadableFileIsSaidOncePerStateNotOncePerRead) {
  test::TempDir dir;
  const fs::path file = dir / "state.json";
  std::mutex mutex;
  int said = 0;
  setLogSink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (line.find(file.string() + " cannot be read") != std::string::npos) ++said;
  });
  auto saidNow = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return said;
  };
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readStateText(file).status, StateFileStatus::Unreadable);
  EXPECT_EQ(saidNow(), 1);
  fs::remove(file);
  fs::create_directory(file);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readStateText(file).status, StateFileStatus::Unreadable);
  EXPECT_EQ(saidNow(), 2) << "another thing wrong with it is said";
  fs::remove(file);
  test::writeFile(file, "{}");
  EXPECT_EQ(readStateText(file).status, StateFileStatus::Loaded);
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(readStateText(file).status, StateFileStatus::Unreadable);
  EXPECT_EQ(saidNow(), 3) << "unreadable again after it was read";
  setLogSink({});
}

// A reader that reads its own way gets the open file only for a regular file, never a link.
TEST(StateFileDoor, OpeningForAReaderOfItsOwnTakesOnlyARegularFile) {
  test::TempDir dir;
  test::writeFile(dir / "sound", "abc");
  fs::create_symlink(dir / "sound", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const StateFileOpen sound = openStateFile(dir / "sound");
  EXPECT_EQ(sound.status, StateFileStatus::Loaded);
  EXPECT_TRUE(sound.fd.valid());
  EXPECT_EQ(sound.size, 3u);
  EXPECT_EQ(openStateFile(dir / "absent").status, StateFileStatus::Missing);
  for (const char* odd : {"link", "fifo"}) {
    const StateFileOpen opened = openStateFile(dir / odd);
    EXPECT_EQ(opened.status, StateFileStatus::Unreadable) << odd;
    EXPECT_FALSE(opened.fd.valid()) << odd;
    EXPECT_NE(opened.detail, "") << odd;
  }
}

// A file is read whole up to its bound, byte for byte, and not a byte past it.
TEST(StateFileDoor, TextIsReadWholeUpToItsBound) {
  test::TempDir dir;
  const fs::path file = dir / "state.json";
  std::string text;
  for (int i = 0; text.size() < (std::size_t{3} << 20); ++i) text += "\xE4\xB8\xAD line " + std::to_string(i) + "\n";
  test::writeFile(file, text);
  const StateText whole = readStateText(file, text.size());
  EXPECT_EQ(whole.status, StateFileStatus::Loaded) << whole.detail;
  EXPECT_EQ(whole.text, text);
  EXPECT_FALSE(whole.oversized);
  const StateText past = readStateText(file, text.size() - 1, true, false);
  EXPECT_EQ(past.status, StateFileStatus::Unreadable);
  EXPECT_TRUE(past.oversized);
  EXPECT_EQ(past.text, "");
  EXPECT_EQ(besides(file), std::vector<std::string>{});
}

// A read the stop ends says nothing of the file: it is left as it is, not set aside as damaged.
TEST(StateFileDoor, AReadTheStopEndsLeavesTheFileAsItIs) {
  test::TempDir dir;
  const fs::path file = dir / "state.json";
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 20000; ++i) items.push_back({{"n", i}});
  const std::string text = nlohmann::json{{"items", items}}.dump();
  test::writeFile(file, text);
  std::stop_source stop;
  stop.request_stop();
  JsonLimits limits;
  limits.stop = stop.get_token();
  const StateFileRead stopped = readStateFile(file, limits);
  EXPECT_EQ(stopped.status, StateFileStatus::Unreadable);
  EXPECT_NE(stopped.detail.find("stopped"), std::string::npos) << stopped.detail;
  EXPECT_TRUE(stopped.document.is_null());
  EXPECT_EQ(besides(file), std::vector<std::string>{});
  EXPECT_EQ(test::readFile(file), text);
  const StateFileRead read = readStateFile(file);
  ASSERT_EQ(read.status, StateFileStatus::Loaded) << read.detail;
  EXPECT_EQ(read.document["items"].size(), 20000u);
}

// A flush that failed gives the reason of the write that failed it, even once a later write has
// succeeded: a caller that words its refusal after letting the writer go on still names it.
TEST(StateWriterFlush, AFailedFlushKeepsItsReasonPastALaterGoodWrite) {
  test::TempDir dir;
  int commits = 0;  // the writer thread's alone
  StateWriter writer("t", dir.path() / "state", StateWriter::Commit([&](std::string* error) {
                       if (commits++ > 0) return true;
                       *error = "cannot write state: No space left on device";
                       return false;
                     }));
  writer.request();
  std::string why;
  EXPECT_FALSE(writer.flush(&why));
  writer.request();
  std::string none;
  EXPECT_TRUE(writer.flush(&none));
  EXPECT_EQ(writer.lastError(), "");
  EXPECT_EQ(why, "cannot write state: No space left on device");
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace qm

/*
 * Tests which bytes an attachment store takes as images, and that its list of them outlives
 * crashes, failed writes and damaged files. Tests that touch the disk work in a temporary
 * directory, where attachments.json is the index, attachments.journal takes numbered lines as
 * images are imported, and the attachments folder holds one blob per image. An import writes to
 * the journal; persist, a removal or the next load brings the index up to date. Crash states are
 * made by editing these files between two stores, or by running the test binary again and killing
 * it, and are judged through a store opened afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/attachments.h"

#include "foundation/credential.h"
#include "foundation/log.h"
#include "foundation/removal_record.h"
#include "platform/atomic_file.h"
#include "support/temp_dir.h"

namespace qm::test {
namespace {

using nlohmann::json;

std::string b64(const std::string& bytes) { return base64Encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); }

// The eight signature bytes are the real part; the other thirteen are plain text, so an import
// that succeeds has not decoded the picture. The length of 21 turns up again in the hand-written
// journal records below.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";

// Compared with the store's answers character for character, so a change of wording there has to
// be made here too.
const char* kBase64Message = "附件内容为空或不是合法的 base64";
const char* kFormatMessage = "只支持 PNG / JPEG / GIF / WebP 图片";

// Matches the part anywhere in the file name, not in the directories above it, and does not go
// into subdirectories. The directory must exist: this form of directory_iterator throws otherwise.
std::vector<std::filesystem::path> filesWith(const std::filesystem::path& dir, const std::string& part) {
  std::vector<std::filesystem::path> out;
  // Directory order is unspecified, so callers compare counts or a single expected file.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path());
  return out;
}

// Tells a rewritten index from an untouched one even when the text is the same: an atomic write
// puts a new file in place of the old one, and with it a new inode. A failed stat gives 0, so two
// missing files would compare equal.
std::uint64_t inodeOf(const std::filesystem::path& file) {
  // The word struct is needed because stat is also the name of a function.
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct ImportCase {
  const char* name;
  std::string base64;
  std::string outcome;  // the media type when accepted, else the refusal
  std::int64_t size = 0;
};

TEST(AttachmentImport, SignaturesBase64AndRefusals) {
  std::string lines;  // 76-character lines joined by CR LF
  const std::string whole = b64(kPng + std::string(200, 'x'));
  // 221 bytes make 296 characters, hence three lines of 76 and one of 68, the last one also ending
  // in CR LF.
  for (std::size_t i = 0; i < whole.size(); i += 76) lines += whole.substr(i, 76) + "\r\n";
  // The outcomes follow from the decoded bytes, not from the name, which is a.png throughout. One
  // character carries 6 bits, less than a byte, and so counts as empty; two carry 12, which give
  // the byte FF and get as far as the format check. Strings with a NUL inside are given their
  // length, or they would end at the first one. In the padding case the eight characters left
  // after the skipped sign give six bytes.
  const std::vector<ImportCase> cases = {
      {"png", b64(kPng), "image/png", static_cast<std::int64_t>(kPng.size())},
      {"jpeg of three bytes", b64("\xFF\xD8\xFF"), "image/jpeg", 3},
      {"three other bytes", b64("abc"), kFormatMessage},
      {"gif", b64("GIF89a...."), "image/gif", 10},
      {"webp", b64(std::string("RIFF\x10\0\0\0WEBP", 12)), "image/webp", 12},
      {"wav", b64(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), kFormatMessage},
      {"webp cut after 11 bytes", b64(std::string("RIFF\x10\0\0\0WEB", 11)), kFormatMessage},
      {"pdf", b64("%PDF-1.7\n"), "端侧模型只能读图片；PDF 请在网关会话里使用"},
      {"empty", "", kBase64Message},
      {"only padding", "====", kBase64Message},
      {"one character", "Q", kBase64Message},
      {"two characters make one byte", "/9", kFormatMessage},
      {"tab", b64(kPng).insert(4, "\t"), kBase64Message},
      {"url-safe minus", "-9j/", kBase64Message},
      {"url-safe underscore", "_9j/", kBase64Message},
      {"byte above 0x7f", b64(kPng) + "\xC3\xA9", kBase64Message},
      {"data url head", "data:image/png;base64," + b64(kPng), kBase64Message},
      {"lines with CR LF", lines, "image/png", static_cast<std::int64_t>(kPng.size() + 200)},
      {"spaces", " " + b64(kPng) + " ", "image/png", static_cast<std::int64_t>(kPng.size())},
      // "=" ends nothing: it is skipped and the bits run on.
      {"padding inside", "/9j=/4AAQ", "image/jpeg", 6},
  };
  TempDir dir;
  AttachmentStore store(dir.path());
  store.load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = store.import("a.png", c.base64);
    // An outcome that starts with "image/" means accepted; any other text is the expected refusal,
    // which must be the answer's sole key.
    if (c.outcome.rfind("image/", 0) != 0) {
      EXPECT_EQ(r, json({{"error", c.outcome}}));
      continue;
    }
    // ASSERT leaves the whole test, not just this case, since the fields read below would be
    // missing from a refusal.
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["mimeType"], c.outcome);
    EXPECT_EQ(r["kind"], "IMAGE");
    EXPECT_EQ(r["sizeBytes"], c.size);
    const std::string id = r["id"];
    EXPECT_TRUE(AttachmentStore::validId(id)) << id;
    // Checks the decoded length on disk, so a blob stored as base64 text would fail here.
    EXPECT_EQ(readFile(store.blobPath(id)).size(), static_cast<std::size_t>(c.size));
  }
}

TEST(AttachmentImport, TwentyMebibyteBoundary) {
  TempDir dir;
  AttachmentStore store(dir.path());
  std::string bytes = kPng;
  // Filling up after the signature keeps the bytes a valid PNG to the store, so that size is the
  // one thing that differs between the two imports.
  bytes.resize(AttachmentStore::kMaxBytes, '\0');
  json ok = store.import("big.png", b64(bytes));
  ASSERT_FALSE(ok.contains("error")) << ok.dump();
  EXPECT_EQ(ok["sizeBytes"], AttachmentStore::kMaxBytes);
  bytes.push_back('\0');
  EXPECT_EQ(store.import("big.png", b64(bytes)), json({{"error", "附件超过 20 MB 上限"}}));
  // The refused image must leave no entry behind.
  EXPECT_EQ(store.size(), 1u);
}

TEST(AttachmentImport, StoredFileNames) {
  std::string han;
  // Each of these characters takes three bytes in UTF-8, so the name with its ending is 180 + 5 =
  // 185 bytes long.
  for (int i = 0; i < 60; ++i) han += "图";
  std::string han38;
  // The last 120 of 185 bytes start at offset 65, inside the character that covers 63 to 65. The
  // next one starts at 66, which leaves 114 bytes, or 38 characters, and 119 bytes with the
  // ending.
  for (int i = 0; i < 38; ++i) han38 += "图";
  // Together with ".png" this is 200 bytes; cutting the first 80 leaves 116 letters and the
  // ending, exactly 120.
  const std::string a200(196, 'a');
  // Both kinds of slash separate directories, whatever the platform, and a name with nothing after
  // the last one falls back to "attachment". In the last case the literal is split because the b
  // would otherwise be read as another hex digit; the invalid byte becomes the three bytes of
  // U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\me\\Pictures\\cat.png", "cat.png"},
      {"/home/me/cat.png", "cat.png"},
      {"photos/", "attachment"},
      {"photos\\", "attachment"},
      {"", "attachment"},
      {a200 + ".png", a200.substr(80) + ".png"},
      // The last 120 bytes would begin inside a character: the name starts at the next one.
      {han + "x.png", han38 + "x.png"},
      {"a\xFF" "b.png", "a\xEF\xBF\xBD" "b.png"},
  };
  for (const auto& [given, stored] : cases) {
    SCOPED_TRACE(given);
    const std::string name = AttachmentStore::storedFilename(given);
    EXPECT_EQ(name, stored);
    EXPECT_LE(name.size(), 120u);
  }
  TempDir dir;
  AttachmentStore store(dir.path());
  json r = store.import(han + "x.png", b64(kPng));
  EXPECT_EQ(r["filename"], han38 + "x.png");
  ASSERT_TRUE(store.persist());
  // A name cut inside a character would be invalid UTF-8, which a JSON file cannot hold.
  EXPECT_TRUE(json::accept(readFile(store.indexPath())));
}

TEST(AttachmentStore, ImportSurvivesReloadFieldForFieldWithPrivateFiles) {
  TempDir dir;
  AttachmentStore store(dir.path());
  store.load();
  json r = store.import("cat.png", b64(kPng));
  const std::string id = r["id"];
  // The journal and the blob must be private straight after the import, before any index is
  // written.
  EXPECT_EQ(fileMode(store.journalPath()), 0600u);
  EXPECT_EQ(fileMode(store.blobPath(id)), 0600u);
  ASSERT_TRUE(store.persist());
  EXPECT_EQ(fileMode(store.indexPath()), 0600u);
  // Compares the exact text: keys in alphabetical order, no spaces. The journalSeq is 2 because
  // one import uses two journal numbers, a begin line before the image and an add line with its
  // record.
  EXPECT_EQ(readFile(store.indexPath()),
            "{\"attachments\":[{\"createdAtMs\":" + std::to_string(r["createdAtMs"].get<std::int64_t>()) +
                ",\"filename\":\"cat.png\",\"id\":\"" + id +
                "\",\"kind\":\"IMAGE\",\"mimeType\":\"image/png\",\"sizeBytes\":" + std::to_string(kPng.size()) +
                "}],\"journalSeq\":2}");
  EXPECT_EQ(readFile(store.journalPath()), "") << "taken into the index";
  AttachmentStore again(dir.path());
  again.load();
  ASSERT_TRUE(again.find(id));
  EXPECT_EQ(*again.find(id), *store.find(id));
  EXPECT_EQ(again.readBase64(id), b64(kPng));
}

TEST(AttachmentStore, ConcurrentImportsAreAllPresentAfterReload) {
  TempDir dir;
  constexpr int kThreads = 16;
  // Sized before the threads start: each writes to its own slot, so they need no lock and the
  // vector never moves its elements.
  std::vector<std::string> ids(kThreads);
  {
    // The inner block ends this store before another one opens the same directory.
    AttachmentStore store(dir.path());
    store.load();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] { ids[i] = store.import("p" + std::to_string(i) + ".png", b64(kPng))["id"]; });
    for (auto& t : threads) t.join();
  }
  AttachmentStore reloaded(dir.path());
  reloaded.load();
  EXPECT_EQ(reloaded.size(), static_cast<std::size_t>(kThreads));
  for (const auto& id : ids) EXPECT_EQ(reloaded.readBase64(id), b64(kPng)) << id;
}

TEST(AttachmentStore, RemoveAndReadBack) {
  TempDir dir;
  AttachmentStore store(dir.path());
  const std::string keep = store.import("a.png", b64(kPng))["id"];
  const std::string drop = store.import("b.png", b64(kPng))["id"];
  ASSERT_TRUE(store.persist());
  // Taken after persist, so the index exists and is current; a later change of inode can then come
  // from the removals alone.
  const auto inode = inodeOf(store.indexPath());
  // Well-formed but never handed out, so it gets past a check of the id's shape and tests the
  // lookup itself.
  store.remove("att_000000000000");
  EXPECT_EQ(inodeOf(store.indexPath()), inode) << "an unknown id rewrites nothing";
  store.remove(drop);
  EXPECT_FALSE(std::filesystem::exists(store.blobPath(drop)));
  const json index = json::parse(readFile(store.indexPath()));
  ASSERT_EQ(index["attachments"].size(), 1u);
  EXPECT_EQ(index["attachments"][0]["id"], keep);
  EXPECT_FALSE(store.find(drop));
  // Deletes the file behind the store's back. A missing file and an unknown id read the same, as
  // an empty string.
  std::filesystem::remove(store.blobPath(keep));
  EXPECT_EQ(store.readBase64(keep), "");
  EXPECT_EQ(store.readBase64("unknown"), "");
}

// Elements not understood (perhaps of a newer version) are kept as they are across saves.
TEST(AttachmentStore, IndexElementsThatCannotBeReadAreKeptAsTheyAre) {
  TempDir dir;
  // Eight elements, of which the store understands the first and the last; the slice taken further
  // down depends on those positions. A fractional size is cut to a whole number, 1.9 to 1, and
  // missing fields get defaults, but a size or kind of the wrong type makes the whole element
  // unreadable.
  writeFile(dir / "attachments.json",
            R"({"attachments":[{"id":"att_aaaaaaaaaaaa","sizeBytes":1.9},{"id":"att_bbbbbbbbbbbb","sizeBytes":"2"},)"
            R"({"filename":"no-id.png"},{"id":"../../etc/passwd"},7,{"id":"att_cccccccccccc","kind":true},)"
            R"({"id":"att_dddddddddddd","sizeBytes":false},{"id":"att_eeeeeeeeeeee"}]})");
  for (const char* id : {"att_aaaaaaaaaaaa", "att_cccccccccccc", "att_eeeeeeeeeeee"})
    writeFile(dir / "attachments" / (std::string(id) + ".blob"), kPng);
  AttachmentStore store(dir.path());
  store.load();
  EXPECT_EQ(store.size(), 2u);
  ASSERT_TRUE(store.find("att_aaaaaaaaaaaa"));
  EXPECT_EQ(store.find("att_aaaaaaaaaaaa")->sizeBytes, 1);
  EXPECT_EQ(store.find("att_eeeeeeeeeeee")->filename, "attachment");
  // An id that is not of the expected form gets no path at all, so it cannot lead out of the
  // attachments folder.
  EXPECT_TRUE(store.blobPath("../../etc/passwd").empty());
  EXPECT_TRUE(std::filesystem::exists(dir / "attachments" / "att_cccccccccccc.blob")) << "its element was passed over";
  const json all = json::parse(readFile(store.indexPath()))["attachments"];
  const json before(all.begin() + 1, all.end() - 1);  // all but the two understood
  // The second round shows that the elements outlast a save made from an index which the store
  // itself has written. They are searched for by value, so their order may change.
  for (int save = 0; save < 2; ++save) {
    const std::string id = store.import("x.png", b64(kPng))["id"];
    // The removal makes the store write the index; the import alone would have gone to the
    // journal.
    store.remove(id);
    const json after = json::parse(readFile(store.indexPath()))["attachments"];
    for (const json& element : before)
      EXPECT_NE(std::find(after.begin(), after.end(), element), after.end()) << "save " << save << ": " << element.dump();
    AttachmentStore again(dir.path());
    again.load();
    EXPECT_EQ(again.size(), 2u);
  }
}

// What a crash leaves: temporaries of the index and of image files, a removal the index recorded
// but whose file stayed, an entry whose file is gone and a file with no entry. The next start
// removes the temporaries and the recorded removal only; the other two are kept and said.
TEST(AttachmentStore, StartUpRemovesTemporariesAndRecordedRemovalsOnly) {
  TempDir dir;
  std::string kept, lost, dropped;
  {
    // Nothing calls persist here, yet the steps below read all three images from the index once
    // this block has ended the store.
    AttachmentStore store(dir.path());
    store.load();
    kept = store.import("a.png", b64(kPng))["id"];
    lost = store.import("b.png", b64(kPng))["id"];
    dropped = store.import("c.png", b64(kPng))["id"];
  }
  const auto files = dir / "attachments";
  {
    // The index that records the removal landed; the file's removal did not.
    json index = json::parse(readFile(dir / "attachments.json"));
    // Position 2 is the third import, so this relies on the index keeping the order of import.
    index["attachments"].erase(2);
    // This record is what sets the dropped image apart from the file with no entry below: both
    // lack an entry, but only a recorded removal lets a start delete the file.
    index["removing"] = json::array({dropped});
    writeFile(dir / "attachments.json", index.dump());
  }
  std::filesystem::remove(files / (lost + ".blob"));
  writeFile(files / "att_zzzzzzzzzzzz.blob", kPng);
  // The temporaries that go end in sixteen hex digits. The one ending in "xyz" further down has
  // the marker but not that form, and has to stay.
  writeFile(files / "att_zzzzzzzzzzzz.blob.tmp-0123456789abcdef", "half an ima");
  writeFile(files / (kept + ".blob.tmp-fedcba9876543210"), "half");
  writeFile(dir / "attachments.json.tmp-00112233445566ff", "{\"attachm");
  writeFile(files / "notes.txt", "not ours");
  writeFile(files / "att_zzzzzzzzzzzz.blob.tmp-xyz", "not a temporary of ours");

  // The second start meets a directory that the first has already put in order, and must find
  // nothing more to remove.
  for (int start = 0; start < 2; ++start) {
    AttachmentStore store(dir.path());
    store.load();
    EXPECT_TRUE(filesWith(dir.path(), ".tmp-").empty());
    EXPECT_EQ(filesWith(files, ".tmp-"), std::vector<std::filesystem::path>{files / "att_zzzzzzzzzzzz.blob.tmp-xyz"});
    EXPECT_EQ(store.size(), 2u) << "an entry whose file is gone stays";
    EXPECT_TRUE(store.find(lost));
    EXPECT_EQ(store.readBase64(kept), b64(kPng));
    EXPECT_FALSE(std::filesystem::exists(files / (dropped + ".blob")));
    EXPECT_TRUE(std::filesystem::exists(files / "att_zzzzzzzzzzzz.blob")) << "no entry names it: kept";
    EXPECT_TRUE(std::filesystem::exists(files / "notes.txt"));
    // The number 1 in the note stands for the image without an entry; notes.txt and the odd
    // temporary are not counted with it.
    const std::vector<std::string> notes = keptUnownedNotes();
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
      return n.find("1 个附件文件在") != std::string::npos;
    }));
    const json index = json::parse(readFile(store.indexPath()));
    ASSERT_EQ(index["attachments"].size(), 2u);
    EXPECT_FALSE(index.contains("removing")) << "settled once its file went";
  }
}

// An index that cannot be read whole may name any file: none is taken for an orphan.
TEST(AttachmentStore, FilesStayWhenTheIndexIsDamagedOrPartlyRead) {
  // The first index is not valid JSON. The second parses, but holds an element that is not
  // understood and might be the one naming the file.
  for (const std::string& index : {std::string("{\"attachments\":["), std::string(R"({"attachments":[7]})")}) {
    TempDir dir;
    writeFile(dir / "attachments.json", index);
    writeFile(dir / "attachments" / "att_zzzzzzzzzzzz.blob", kPng);
    AttachmentStore store(dir.path());
    store.load();
    EXPECT_TRUE(std::filesystem::exists(dir / "attachments" / "att_zzzzzzzzzzzz.blob")) << index;
  }
}

// Removal rewrites the index while the file is still there: a crash in between leaves a file
// with no entry (removed at the next start), never an entry with no file.
TEST(AttachmentStore, RemovalWritesTheIndexBeforeTheFileGoes) {
  TempDir dir;
  AttachmentStore store(dir.path());
  store.load();
  const std::string a = store.import("a.png", b64(kPng))["id"];
  const std::string b = store.import("b.png", b64(kPng))["id"];
  std::vector<bool> filesThereAtWrite;
  // Stands in for the index writer to see the state of the disk at the moment of the write, then
  // writes for real so that the removal can go through.
  store.setIndexWriteFunction([&](const std::filesystem::path& file, std::string_view content, std::string* error) {
    filesThereAtWrite.push_back(std::filesystem::exists(store.blobPath(a)) && std::filesystem::exists(store.blobPath(b)));
    return pf::writeFileAtomic(file, content, 0600, error);
  });
  // The unknown id in the list neither stops the removal of the others nor causes a write of its
  // own.
  store.removeAll({a, b, "att_000000000000"});
  EXPECT_EQ(filesThereAtWrite, std::vector<bool>{true}) << "one index write for the lot, before the files go";
  EXPECT_FALSE(std::filesystem::exists(store.blobPath(a)));
  EXPECT_FALSE(std::filesystem::exists(store.blobPath(b)));
  EXPECT_EQ(store.size(), 0u);
}

// A removal is done only once the index without it is on disk: otherwise nothing changes, and
// the refusal names the index.
TEST(AttachmentStore, RemovalNotWrittenIsRefusedAndChangesNothing) {
  TempDir dir;
  AttachmentStore store(dir.path());
  store.load();
  const std::string a = store.import("a.png", b64(kPng))["id"];
  // Brings the entry into the index first, so that the comparison with the earlier text shows that
  // the refused removal left it there.
  ASSERT_TRUE(store.persist());
  const std::string before = readFile(store.indexPath());
  // Fails without touching the disk, as a full one would, and gives its reason through the error
  // pointer.
  store.setIndexWriteFunction([](const std::filesystem::path&, std::string_view, std::string* error) {
    *error = "No space left on device";
    return false;
  });
  std::string error;
  EXPECT_FALSE(store.remove(a, &error));
  EXPECT_NE(error.find(store.indexPath().string()), std::string::npos) << error;
  EXPECT_TRUE(store.find(a));
  EXPECT_TRUE(std::filesystem::exists(store.blobPath(a)));
  EXPECT_EQ(readFile(store.indexPath()), before);
  // The same store gets a working writer again: the refusal must leave it in a state where a
  // second try succeeds.
  store.setIndexWriteFunction([](const std::filesystem::path& file, std::string_view content, std::string* why) {
    return pf::writeFileAtomic(file, content, 0600, why);
  });
  EXPECT_TRUE(store.remove(a, &error));
  EXPECT_FALSE(std::filesystem::exists(store.blobPath(a)));
  AttachmentStore again(dir.path());
  again.load();
  EXPECT_EQ(again.size(), 0u);
}

TEST(AttachmentStore, DamagedIndexIsKeptAsideNotOverwritten) {
  TempDir dir;
  writeFile(dir / "attachments.json", "{\"attachments\":[");
  AttachmentStore store(dir.path());
  store.load();
  EXPECT_EQ(store.size(), 0u);
  const auto aside = filesWith(dir.path(), "attachments.json.damaged-");
  ASSERT_EQ(aside.size(), 1u);
  // The damaged text is kept byte for byte, for whoever wants to recover entries from it.
  EXPECT_EQ(readFile(aside[0]), "{\"attachments\":[");
  // The store stays usable after the damage and starts a fresh index, which lists this image
  // alone.
  const std::string id = store.import("a.png", b64(kPng))["id"];
  ASSERT_TRUE(store.persist());
  EXPECT_EQ(json::parse(readFile(store.indexPath()))["attachments"].size(), 1u);
  EXPECT_EQ(json::parse(readFile(store.indexPath()))["attachments"][0]["id"], id);
}

TEST(AttachmentStore, FailedJournalWriteKeepsTheOldFiles) {
  TempDir dir;
  AttachmentStore store(dir.path());
  store.import("a.png", b64(kPng));
  ASSERT_TRUE(store.persist());
  const std::string before = readFile(store.indexPath());
  std::filesystem::remove(store.journalPath());
  // Opening a directory for writing fails with EISDIR even for root, whom a read-only file would
  // not stop. The system's text for it ends the expected message.
  std::filesystem::create_directory(store.journalPath());  // no line can be written there
  json r = store.import("b.png", b64(kPng));
  EXPECT_EQ(r.value("error", ""), "附件写入失败：无法保存附件列表 " + store.journalPath().string() + "：Is a directory");
  EXPECT_EQ(readFile(store.indexPath()), before);
  EXPECT_EQ(store.size(), 1u) << "an image the index does not list is not kept";
  // No blob of the refused import may stay behind, as nothing would ever name it.
  EXPECT_EQ(filesWith(dir.path() / "attachments", ".blob").size(), 1u);
}

// An import appends a line and leaves the index alone; a kill before any fold loses none of
// them, and the next start takes them into the index.
TEST(AttachmentJournal, KillNineBetweenTheAppendAndTheFoldLosesNothing) {
  constexpr const char* kRole = "QM_TEST_ATTACHMENT_IMPORTER";
  // The test plays two parts. Run normally, the variable is unset and the parent's part below
  // applies; the parent then starts this binary again with the variable set to its directory, and
  // that process imports and dies here.
  if (const char* at = std::getenv(kRole)) {
    // Braces, because with round brackets the line would declare a function taking a path called
    // at.
    AttachmentStore store{std::filesystem::path(at)};
    store.load();
    std::string ids;
    for (int i = 0; i < 3; ++i) ids += store.import("k" + std::to_string(i) + ".png", b64(kPng))["id"].get<std::string>() + "\n";
    // The ids must be on disk before the kill: SIGKILL runs no destructors, so this process has no
    // later chance to pass them on or to fold the journal.
    writeFile(std::filesystem::path(at) / "ids", ids);
    ::raise(SIGKILL);
  }
  TempDir dir;
  std::string earlier;
  {
    AttachmentStore store(dir.path());
    store.load();
    earlier = store.import("earlier.png", b64(kPng))["id"];
  }
  const std::string index = readFile(dir / "attachments.json");
  // Read before the importer starts. The same text with another inode would mean that the index
  // was rewritten with equal content.
  const auto inode = inodeOf(dir / "attachments.json");
  // Resolved here because inside the shell command the link would point to another program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter has to match this test's own name. After a rename the child would run no import,
  // and the count of ids below would fail.
  const std::string command = std::string("env ") + kRole + "='" + dir.path().string() + "' '" + self +
                              "' --gtest_filter=AttachmentJournal.KillNineBetweenTheAppendAndTheFoldLosesNothing >/dev/null 2>&1";
  (void)std::system(command.c_str());
  std::vector<std::string> ids;
  std::string all = readFile(dir / "ids");
  // Takes the ids line by line; text after the last newline would be left out.
  for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) ids.push_back(all.substr(at, end - at));
  ASSERT_EQ(ids.size(), 3u) << "the importer did not get through its imports";
  EXPECT_EQ(readFile(dir / "attachments.json"), index) << "no import rewrote the index";
  EXPECT_EQ(inodeOf(dir / "attachments.json"), inode);
  EXPECT_FALSE(readFile(dir / "attachments.journal").empty());

  AttachmentStore store(dir.path());
  store.load();
  // The three imports of the killed process and the earlier one.
  EXPECT_EQ(store.size(), 4u);
  for (const auto& id : ids) {
    ASSERT_TRUE(store.find(id)) << id;
    EXPECT_EQ(store.readBase64(id), b64(kPng));
  }
  EXPECT_TRUE(store.find(earlier));
  EXPECT_EQ(readFile(dir / "attachments.journal"), "") << "taken into the index at start";
  EXPECT_EQ(json::parse(readFile(dir / "attachments.json"))["attachments"].size(), 4u);
  EXPECT_TRUE(filesWith(dir.path(), ".damaged-").empty());
}

// A line that cannot be read is kept beside the journal and said; the lines around it are taken.
// A file whose record may be in a damaged whole line is kept; one whose record a crash cut short
// goes by the record written ahead of it.
TEST(AttachmentJournal, LinesThatCannotBeReadAreKeptAsideAndSaid) {
  const std::string a = "att_aaaaaaaaaaaa", b = "att_bbbbbbbbbbbb", c = "att_cccccccccccc";
  // The record that completes an import. The size of 21 is the length of kPng, which the blobs
  // below hold.
  auto add = [](const std::string& id, int seq) {
    return json{{"add", {{"id", id}, {"filename", id + ".png"}, {"mimeType", "image/png"}, {"kind", "IMAGE"},
                         {"sizeBytes", 21}, {"createdAtMs", 5}}},
                {"seq", seq}}
               .dump();
  };
  // The line written ahead of an image. Without a later add for the same id, the import did not
  // finish.
  auto begin = [](const std::string& id, int seq) { return json{{"begin", id}, {"seq", seq}}.dump(); };
  struct Case {
    const char* name;
    std::string bad;
    // True for a last line with no newline, as a crash in the middle of a write leaves it; false
    // for a whole line with others after it.
    bool torn;
  };
  const std::vector<Case> cases = {
      {"cut short", R"({"add":{"id":"att_cccc)", true},
      {"not JSON", "\x01\x02 not a line of ours", false},
      {"too long", "{\"pad\":\"" + std::string(AttachmentStore::kMaxJournalLineBytes, 'x') + "\",\"seq\":9}", false},
      {"no number", R"({"begin":"att_cccccccccccc"})", false},
      {"another change", R"({"rename":"att_cccccccccccc","seq":9})", false},
      {"record of another shape", R"({"add":{"id":"att_cccccccccccc","sizeBytes":"21"},"seq":9})", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    for (const auto& id : {a, b, c}) writeFile(dir / "attachments" / (id + ".blob"), kPng);
    writeFile(dir / "attachments.json", R"({"attachments":[]})");
    // Image a is complete before the bad line and b begins after it, so both must be taken. For c
    // there is only a begin line, and the bad line stands where its add would be, or at the very
    // end when torn.
    std::string journal = begin(a, 1) + "\n" + add(a, 2) + "\n" + begin(c, 3) + "\n";
    if (!test.torn) journal += test.bad + "\n";
    journal += begin(b, 4) + "\n" + add(b, 5) + "\n";
    if (test.torn) journal += test.bad;
    writeFile(dir / "attachments.journal", journal);
    std::vector<std::string> said;
    // The sink holds a reference to said, so it is taken out again after the load, before said
    // goes out of scope.
    setLogSink([&](const std::string& line) { said.push_back(line); });
    AttachmentStore store(dir.path());
    store.load();
    setLogSink({});
    EXPECT_TRUE(store.find(a));
    EXPECT_TRUE(store.find(b));
    EXPECT_EQ(store.size(), 2u);
    const auto aside = filesWith(dir.path(), "attachments.journal.damaged-");
    ASSERT_EQ(aside.size(), 1u);
    // The copy holds the bad line alone, with its newline if it had one, and none of the good
    // lines around it.
    EXPECT_EQ(readFile(aside[0]), test.torn ? test.bad : test.bad + "\n");
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& l) { return l.find(aside[0].string()) != std::string::npos; }));
    const std::vector<std::string> notes = keptUnownedNotes();
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.find(aside[0].string()) != std::string::npos; }));
    // The blob of c tells the two kinds apart: a whole damaged line may have been its record, so
    // the file stays; after a torn one the begin line marks the import as unfinished and the file
    // goes.
    EXPECT_EQ(std::filesystem::exists(dir / "attachments" / (c + ".blob")), !test.torn);
    EXPECT_EQ(readFile(dir / "attachments.journal"), "");
    EXPECT_EQ(json::parse(readFile(dir / "attachments.json"))["attachments"].size(), 2u);
  }
}

// Lines the index already holds are passed over, so a journal that could not be emptied after a
// fold applies nothing twice.
TEST(AttachmentJournal, LinesTheIndexHoldsArePassedOver) {
  TempDir dir;
  writeFile(dir / "attachments" / "att_aaaaaaaaaaaa.blob", kPng);
  // The index says it has taken lines up to number 2, which covers both lines of the journal
  // below.
  writeFile(dir / "attachments.json", R"({"attachments":[],"journalSeq":2})");
  writeFile(dir / "attachments.journal",
            json{{"begin", "att_aaaaaaaaaaaa"}, {"seq", 1}}.dump() + "\n" +
                json{{"add", {{"id", "att_aaaaaaaaaaaa"}}}, {"seq", 2}}.dump() + "\n");
  AttachmentStore store(dir.path());
  store.load();
  EXPECT_EQ(store.size(), 0u) << "removed since, by the index";
  // The begin line is passed over as well, so it does not count as an unfinished import that would
  // take the file with it.
  EXPECT_TRUE(std::filesystem::exists(dir / "attachments" / "att_aaaaaaaaaaaa.blob")) << "no record says it goes";
  const std::string id = store.import("n.png", b64(kPng))["id"];
  ASSERT_TRUE(store.persist());
  // The import used numbers 3 and 4. Had counting started again at 1, its lines would have looked
  // already taken and been lost at the next load.
  EXPECT_EQ(json::parse(readFile(dir / "attachments.json"))["journalSeq"], 4) << "numbers go on from the index's";
  AttachmentStore again(dir.path());
  again.load();
  EXPECT_EQ(again.size(), 1u);
  EXPECT_TRUE(again.find(id));
}

}  // namespace
}  // namespace qm::test

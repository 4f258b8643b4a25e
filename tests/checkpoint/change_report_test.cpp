/*
 * Pins how the difference between a snapshot and the live workspace is worked out and told. The
 * first tests feed strings straight to the line splitter and the text diff; the later ones write
 * files through the fixture, take a snapshot, alter the tree and compare the JSON report of the
 * service. They fix the order of the entries, the fields each kind of change carries, the choice
 * of snapshot when none is named, and what happens when a size, line, list or file limit is
 * reached.
 */
#include "checkpoint_fixture.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::CheckpointFixture;
namespace fs = std::filesystem;

// Both ends are included, and each line ends in a newline: lines(1, 3, "m") gives "m1\nm2\nm3\n".
std::string lines(int from, int to, const std::string& prefix = "") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(SplitLines, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A newline ends a line and does not start another, so "a" and "a\n" split alike while "a\n\n"
  // has a second, empty line. A carriage return stays part of its line.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::splitLines(c.text), c.lines) << c.text;
}

TEST(FileDiffText, Golden) {
  std::string twenty = lines(1, 20), twentyEdited = twenty;
  twentyEdited.replace(twentyEdited.find("\n10\n") + 1, 2, "ten");
  std::string wide, wideOther;  // a middle of 513 lines on one side
  for (int i = 0; i < 514; ++i) wide += "w" + std::to_string(i) + "\n";
  wideOther = "w0\nother\n";
  // The shared first line w0 is context, which leaves w1 to w513 to remove and one line to add.
  // The header counts context too: 1 + 513 = 514 lines before, 1 + 1 = 2 after.
  std::string wideExpected = "--- a/f\n+++ b/f\n@@ -1,514 +1,2 @@\n w0\n";
  for (int i = 1; i < 514; ++i) wideExpected += "-w" + std::to_string(i) + "\n";
  wideExpected += "+other\n";
  struct Case {
    std::string name, before, after, expected;
  };
  const Case cases[] = {
      {"notes", "one\ntwo\nthree\nfour\n", "one\n2\nthree\nfour\nfive\n",
       "--- a/f\n+++ b/f\n@@ -1,4 +1,5 @@\n one\n-two\n+2\n three\n four\n+five\n"},
      {"to empty", "x\n", "", "--- a/f\n+++ b/f\n@@ -1,1 +0,0 @@\n-x\n"},
      {"from empty", "", "y", "--- a/f\n+++ b/f\n@@ -0,0 +1,1 @@\n+y\n"},
      {"line 10 of 20", twenty, twentyEdited,
       "--- a/f\n+++ b/f\n@@ -7,7 +7,7 @@\n 7\n 8\n 9\n-10\n+ten\n 11\n 12\n 13\n"},
      {"ties remove first", "x1\nx2\n", "y1\ny2\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-x1\n-x2\n+y1\n+y2\n"},
      {"final newline only", "a\nb\n", "a\nb", ""},
      // Past 512 lines the middle is all removals, then all additions, even where lines match.
      {"wide middle", wide, wideOther, wideExpected},
      {"wide equal lines", "s\n" + lines(1, 600, "m") + "e\n", "s\nm300\ne\n", ""},
      {"nul", "a\n", std::string("a\0b\n", 4), ""},
      {"too large", "a\n", std::string(262145, 'x'), ""},
      {"too many lines", lines(1, 4001), "x\n", ""},
  };
  for (const auto& c : cases) {
    // This row is checked by what its text must contain, not against its expected column, as the
    // full text would list 600 removals.
    if (c.name == "wide equal lines") {
      // 600 snapshot lines in the middle against 1: linear fallback, the common line not kept.
      const std::string text = detail::fileDiffText("f", c.before, c.after);
      // The newlines around the pattern make it match a whole diff line. Had m300 been recognised
      // as common, it would stand there once with a leading space instead of as a removal and an
      // addition.
      EXPECT_NE(text.find("\n-m300\n"), std::string::npos);
      EXPECT_NE(text.find("\n+m300\n"), std::string::npos);
      EXPECT_LT(text.find("-m600\n"), text.find("+m300\n"));
      continue;
    }
    EXPECT_EQ(detail::fileDiffText("f", c.before, c.after), c.expected) << c.name;
  }
}

TEST(FileDiffText, LongTextEndsWithTheCrossingLineAndAMarker) {
  std::string after;
  // Each line takes 62 bytes in the diff, with its "+" and newline, so 400 of them come to 24800,
  // well past the limit. After 34 bytes of header, 263 lines reach 16340 bytes and the 264th
  // crosses over to 16402.
  for (int i = 0; i < 400; ++i) after += std::string(60, 'a' + i % 26) + "\n";
  const std::string text = detail::fileDiffText("f", "", after);
  const std::string marker = "[diff truncated]\n";
  // An ASSERT, because the substr calls below subtract the marker's length from the size and need
  // a text at least that long.
  ASSERT_GT(text.size(), 16383u);
  EXPECT_EQ(text.substr(text.size() - marker.size()), marker);
  const std::string body = text.substr(0, text.size() - marker.size());
  // The body itself ends in a newline, so the search starts one character before it to find the
  // end of the previous line; one past that is where the last line begins.
  const std::size_t lastLine = body.rfind('\n', body.size() - 2) + 1;
  EXPECT_LE(lastLine, 16383u);  // the line that crossed the limit was appended, no further one
  EXPECT_GT(body.size(), 16383u);
}

class ChangeReport : public CheckpointFixture {};

TEST_F(ChangeReport, ListsChangesInOrderWithTexts) {
  put("b.txt", "same\n");
  put("c.txt", "one\ntwo\n");
  put("d.txt", "deleted\n");
  put("e.bin", std::string("x\0y", 3));
  put("f.txt", "unchanged, touched\n");
  const std::string id = take();
  put("a.txt", "added\n");
  put("c.txt", "one\nTWO\n");
  fs::remove(wsDir / "d.txt");
  // Same size, other bytes: the change must be found by content. The NUL byte keeps the file out
  // of the text diff, so its entry has sizes but no "diff".
  put("e.bin", std::string("x\0z", 3));
  // Only the time stamp moves. The file must stay out of the report, which therefore cannot rest
  // on times alone.
  fs::last_write_time(wsDir / "f.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
  const json report = service->diff(workspace, "");
  EXPECT_EQ(report["checkpoint"], id);
  EXPECT_EQ(report["complete"], true);
  EXPECT_EQ(report["changeCount"], 4);
  EXPECT_EQ(report["listTruncated"], false);
  EXPECT_EQ(report["diffTruncated"], false);
  EXPECT_FALSE(report.contains("liveClipped"));
  // Files that still exist come first, by path, and the deleted d.txt follows although it sorts
  // before e.bin. Comparing whole entries also proves that an added file has no size before and a
  // deleted one none after.
  EXPECT_EQ(report["changes"],
            (json{{{"afterSizeBytes", 6}, {"path", "a.txt"}, {"status", "added"}},
                  {{"afterSizeBytes", 8},
                   {"beforeSizeBytes", 8},
                   {"diff", "--- a/c.txt\n+++ b/c.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n"},
                   {"path", "c.txt"},
                   {"status", "modified"}},
                  {{"afterSizeBytes", 3}, {"beforeSizeBytes", 3}, {"path", "e.bin"}, {"status", "modified"}},
                  {{"beforeSizeBytes", 8}, {"path", "d.txt"}, {"status", "deleted"}}}));
}

// A restore puts modes back, so a change of mode alone is reported, for files and folders.
TEST_F(ChangeReport, ModeChangesAreChanges) {
  put("run.sh", "#!/bin/sh\n");
  put("dir/x.txt", "x");
  // The modes are set before the snapshot so that the expected values do not depend on the umask
  // of the test run.
  fs::permissions(wsDir / "run.sh", fs::perms(0755));
  fs::permissions(wsDir / "dir", fs::perms(0755));
  const std::string id = take();
  fs::permissions(wsDir / "run.sh", fs::perms(0644));
  fs::permissions(wsDir / "dir", fs::perms(0700));
  const json report = service->diff(workspace, id);
  // The file precedes the folder even though "dir" sorts before "run.sh". With equal content the
  // file entry has both sizes and both modes, but no "diff".
  EXPECT_EQ(report["changes"],
            (json{{{"afterSizeBytes", 10},
                   {"beforeSizeBytes", 10},
                   {"modeAfter", 0644},
                   {"modeBefore", 0755},
                   {"path", "run.sh"},
                   {"status", "modified"}},
                  {{"folder", true}, {"modeAfter", 0700}, {"modeBefore", 0755}, {"path", "dir"}, {"status", "modified"}}}))
      << report.dump();
}

// What a restore would put back or take away beyond file contents: folders gone (empty ones
// too), and links added, gone or pointed elsewhere.
TEST_F(ChangeReport, RemovedFoldersAndLinksAreChanges) {
  put("a.txt", "a");
  fs::create_directories(wsDir / "empty");
  fs::create_directories(wsDir / "gone/inner");
  fs::create_symlink("a.txt", wsDir / "moved");
  fs::create_symlink("a.txt", wsDir / "removed");
  // Left untouched to the end, so it must not appear among the expected changes.
  fs::create_symlink("a.txt", wsDir / "kept");
  const std::string id = take();
  fs::remove(wsDir / "empty");
  fs::remove_all(wsDir / "gone");
  fs::remove(wsDir / "moved");
  // The new target does not exist: a link is judged by the path it holds, not by what that path
  // leads to.
  fs::create_symlink("elsewhere", wsDir / "moved");
  fs::remove(wsDir / "removed");
  fs::create_symlink("a.txt", wsDir / "new-link");
  const json report = service->diff(workspace, id);
  // Folders are listed before links, each group by path. A folder inside a removed one gets its
  // own entry, so "gone" and "gone/inner" both appear.
  EXPECT_EQ(report["changes"], (json{{{"folder", true}, {"path", "empty"}, {"status", "deleted"}},
                                     {{"folder", true}, {"path", "gone"}, {"status", "deleted"}},
                                     {{"folder", true}, {"path", "gone/inner"}, {"status", "deleted"}},
                                     {{"link", true}, {"path", "moved"}, {"status", "modified"}},
                                     {{"link", true}, {"path", "new-link"}, {"status", "added"}},
                                     {{"link", true}, {"path", "removed"}, {"status", "deleted"}}}))
      << report.dump();
}

TEST_F(ChangeReport, Refusals) {
  EXPECT_EQ(service->diff(workspace, ""), (json{{"error", "该工作区还没有 checkpoint，请先调用 create_checkpoint。"}}));
  Workspace other = workspace;
  // The copy keeps the same folder and differs only in its id, so the refusal below shows that a
  // checkpoint belongs to a workspace id, not to a path.
  other.id = "ws_other001";
  const std::string foreign = service->create(other, "", CheckpointKind::USER)["checkpoint"];
  EXPECT_EQ(service->diff(workspace, foreign), (json{{"error", "checkpoint 不属于该 workspace"}}));
  EXPECT_EQ(service->diff(workspace, "bad"), (json{{"error", "无效的 checkpoint id"}}));
}

// Without an id the report is against the newest checkpoint that still loads; one damaged after
// it was first read is passed over, whichever way it is damaged.
TEST_F(ChangeReport, NewestIsTheNewestThatLoads) {
  put("a.txt", "one\n");
  const std::string older = take();
  put("a.txt", "two\n");
  const std::string newer = take();
  put("a.txt", "three\n");
  // This call makes the service read the newer manifest while it is still intact, so the loop
  // damages one that has already been loaded.
  ASSERT_EQ(service->diff(workspace, "")["checkpoint"], newer);
  const fs::path manifest = dataDir / "checkpoints" / newer / "manifest.json";
  // Three kinds of damage: text that does not parse, valid JSON that is not an object, and an
  // object without the other fields a manifest needs.
  for (const std::string damage : {"{", "[]", "{\"workspaceId\":\"ws\"}"}) {
    SCOPED_TRACE(damage);
    test::writeFile(manifest, damage);
    const json report = service->diff(workspace, "");
    EXPECT_EQ(report["checkpoint"], older) << report.dump();
    EXPECT_EQ(report["changes"][0]["diff"], "--- a/a.txt\n+++ b/a.txt\n@@ -1,1 +1,1 @@\n-one\n+three\n");
  }
  test::writeFile(dataDir / "checkpoints" / older / "manifest.json", "{");
  // With no loadable checkpoint left, the answer is the same as for a workspace that never had
  // one. Naming a damaged checkpoint, as in the next check, reports the damage instead.
  EXPECT_EQ(service->diff(workspace, ""), (json{{"error", "该工作区还没有 checkpoint，请先调用 create_checkpoint。"}}));
  EXPECT_EQ(service->diff(workspace, newer), (json{{"error", "checkpoint 清单损坏：" + newer}}));
}

TEST_F(ChangeReport, ListAndTextBudgets) {
  // Each file is 19092 bytes and every line of it changes below, so its diff would hold 300
  // removals and 300 additions and has to be cut.
  for (int i = 0; i < 6; ++i) put("m" + std::to_string(100 + i), lines(1, 300, std::string(60, 'l')));
  const std::string id = take();
  for (int i = 0; i < 6; ++i) put("m" + std::to_string(100 + i), lines(1, 300, std::string(60, 'L')));
  // With the six edits this makes 526 changes, of which 500 are listed; changeCount gives the
  // listed number, not 526. The "z/" prefix sorts these files after the edited ones, which keeps
  // the edits inside the list.
  for (int i = 0; i < 520; ++i) put("z/" + std::to_string(1000 + i), "new");
  const json report = service->diff(workspace, id);
  EXPECT_EQ(report["changeCount"], 500);
  EXPECT_EQ(report["changes"].size(), 500u);
  EXPECT_EQ(report["listTruncated"], true);
  EXPECT_EQ(report["diffTruncated"], true);
  std::size_t used = 0, withText = 0;
  for (const auto& change : report["changes"]) {
    if (change.contains("diff")) {
      used += change["diff"].get<std::string>().size();
      ++withText;
      // 17 is the length of the marker with its newline. A text that was cut has to say so.
      EXPECT_EQ(change["diff"].get<std::string>().substr(change["diff"].get<std::string>().size() - 17),
                "[diff truncated]\n");
    }
  }
  // Six cut texts of more than 16383 bytes each would come to over 98000, about twice what the
  // whole report may spend, so some modified files are listed without one.
  EXPECT_LE(used, 49152u);
  EXPECT_GT(withText, 0u);
  EXPECT_LT(withText, 6u);
}

class ClippedReport : public CheckpointFixture {
 protected:
  // The first limit, three files, is the one this test depends on: a, b and c just fit into the
  // snapshot.
  ClippedReport() : CheckpointFixture(CheckpointService::Limits{3, 4194304, 268435456, 8}) {}
};

// A walk cut short by the file limit must not call the files it never reached deleted.
TEST_F(ClippedReport, UnseenFilesAreNotDeleted) {
  put("a", "1");
  put("b", "2");
  put("c", "3");
  const std::string id = take();
  put("c", "changed");
  put("d", "4");
  put("e", "5");
  // This leaves b, c, d and e, one more than the limit, so the walk of the live tree is clipped.
  fs::remove(wsDir / "a");
  const json report = service->diff(workspace, id);
  EXPECT_EQ(report["liveClipped"], true);
  // Collected by path because the test leaves open which of the added files d and e get listed.
  std::map<std::string, std::string> status;
  for (const auto& change : report["changes"]) status[change["path"]] = change["status"];
  EXPECT_EQ(status["a"], "deleted");
  EXPECT_EQ(status["c"], "modified");
  // The file b is unchanged, so it must be absent whether or not the walk got to it.
  EXPECT_EQ(status.count("b"), 0u);
}

}  // namespace
}  // namespace qm

/*
 * Checks the text handling between the page and the core, plus the files the shell writes. A page
 * request is first sorted into a kind; depending on it the text is dropped, rewritten as a line
 * for the core, or answered by the shell itself under the request's id. Replies are compared as
 * exact text, with object keys in alphabetical order, so a changed key or order fails here. The
 * remaining tests cover the restart event, the bounded queue for early requests, the debug trace
 * and the page file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "desktop-shell/relay.h"
#include "desktop-shell/shell_files.h"
#include "support/temp_dir.h"

namespace qm::ui {
namespace {

using json = nlohmann::json;

TEST(PageRequestTest, MalformedRequestsAreDropped) {
  for (const char* text : {"", "not json", "[1,2]", "\"text\"", R"({"method":7,"id":"1"})", R"({"method":"status","id":3})",
                           R"({"method":"status","id":"1"} trailing)"}) {
    EXPECT_EQ(readPageRequest(text).kind, PageRequest::Kind::Drop) << text;
  }
  EXPECT_EQ(readPageRequest(std::string(kMaxPageRequestBytes + 1, ' ')).kind, PageRequest::Kind::Drop);
}

TEST(PageRequestTest, RequestsGoToTheCoreWithTheProtocolVersion) {
  const auto request = readPageRequest(R"({"id":"7","method":"chat.send","params":{"message":"你好"},"v":9})");
  ASSERT_EQ(request.kind, PageRequest::Kind::Forward);
  EXPECT_EQ(request.id, "7");
  // The page's own "v":9 is overwritten with 1, so the page cannot choose the protocol version.
  EXPECT_EQ(coreLine(request.message), R"({"id":"7","method":"chat.send","params":{"message":"你好"},"v":1})");

  // A missing id is accepted and read as empty, while an id of the wrong type, as in the test
  // above, drops the request.
  const auto noId = readPageRequest(R"({"method":"status"})");
  ASSERT_EQ(noId.kind, PageRequest::Kind::Forward);
  EXPECT_EQ(noId.id, "");
}

TEST(PageRequestTest, OfflinePickBecomesAnInstallUnderTheSameId) {
  const auto request = readPageRequest(R"({"id":"12","method":"market.selectOffline","params":{"x":1}})");
  ASSERT_EQ(request.kind, PageRequest::Kind::SelectOffline);
  // Only the id survives from the page's request: its params are replaced by the path picked in
  // the shell. Cancelling is answered as a success with a canceled mark, not as an error.
  EXPECT_EQ(offlineInstallLine(request.message, "/home/me/应用.zip"),
            R"({"id":"12","method":"market.installOffline","params":{"path":"/home/me/应用.zip"},"v":1})");
  EXPECT_EQ(canceledReply(request.id), R"({"id":"12","ok":true,"result":{"canceled":true}})");
}

TEST(PageRequestTest, TheClipboardIsAnsweredByTheShellAsPngInBase64OrAsText) {
  EXPECT_EQ(readPageRequest(R"({"id":"5","method":"shell.clipboard","params":{}})").kind, PageRequest::Kind::Clipboard);
  EXPECT_EQ(clipboardImageReply("5", ""), R"({"id":"5","ok":true,"result":{"image":false}})");
  // The lengths cover each base64 padding: 4 bytes end in "==", 3 need none, 2 end in "=". For
  // "ab" the bits split into 24, 22 and 8, giving "YWI=". The last entry states its length because
  // it begins with a zero byte, which would otherwise end the string at once.
  const std::pair<std::string, std::string> encodings[] = {
      {"\x89PNG", "iVBORw=="}, {"\x89PN", "iVBO"}, {"ab", "YWI="}, {std::string("\0\xff\x10\x01", 4), "AP8QAQ=="}};
  for (const auto& [bytes, text] : encodings) {
    EXPECT_EQ(clipboardImageReply("5", bytes),
              R"({"id":"5","ok":true,"result":{"dataBase64":")" + text + R"(","filename":"screenshot.png","image":true}})");
  }
  // An image larger than a conversation takes is refused here, not read by the page first.
  EXPECT_EQ(clipboardImageReply("6", std::string(kMaxClipboardImageBytes + 1, 'x')),
            R"({"error":"附件超过 20 MB 上限","id":"6","ok":false})");
  // Exactly the limit still passes; one byte more is refused above.
  EXPECT_NE(clipboardImageReply("6", std::string(kMaxClipboardImageBytes, 'x')).find(R"("image":true)"), std::string::npos);

  EXPECT_EQ(clipboardTextReply("7", "ls -l ~\n中文"), R"({"id":"7","ok":true,"result":{"image":false,"text":"ls -l ~\n中文"}})");
  // Empty text leaves the "text" key out altogether, giving the same reply as an empty image.
  EXPECT_EQ(clipboardTextReply("7", ""), R"({"id":"7","ok":true,"result":{"image":false}})");
  // The byte 0xff is not valid UTF-8, and the JSON library's default dump throws on such text. It
  // has to become the replacement character for a reply to be made.
  EXPECT_EQ(clipboardTextReply("7", "a\xff"), R"({"id":"7","ok":true,"result":{"image":false,"text":"a�"}})");
  EXPECT_EQ(clipboardTextReply("8", std::string(kMaxClipboardTextBytes + 1, 'x')),
            R"({"error":"剪贴板中的文字超过 20 MB，无法粘贴","id":"8","ok":false})");
}

TEST(PageRequestTest, ShellReplyWhenTheCoreIsGone) {
  EXPECT_EQ(failureReply("3"), R"({"error":"与 Vodevuva 核心的连接已断开","id":"3","ok":false})");
  // A request without an id still gets a reply, with the id empty.
  EXPECT_EQ(failureReply(""), R"({"error":"与 Vodevuva 核心的连接已断开","id":"","ok":false})");
}

TEST(RestartTest, OnlyARealUpdateEventWithTheRestartStageEndsTheShell) {
  struct Case {
    const char* line;
    bool restart;
  };
  // The second entry has another key order and a space after the colon, so the event must be
  // recognised by its parsed fields, not by matching fixed text.
  const Case cases[] = {
      {R"({"data":{"installStage":"restarting"},"event":"update","v":1})", true},
      {R"({"v":1,"event":"update","data":{"installStage": "restarting","version":"3.0.2"}})", true},
      {R"({"data":{"installStage":"downloading"},"event":"update","v":1})", false},
      // The text inside something else: a chat message, a response, another event.
      {R"({"data":{"text":"\"installStage\":\"restarting\""},"event":"chat","v":1})", false},
      {R"({"id":"4","ok":true,"result":{"installStage":"restarting"},"v":1})", false},
      {R"({"data":{"installStage":"restarting"},"event":"market","v":1})", false},
      {R"({"data":"installStage restarting","event":"update","v":1})", false},
      {R"(not json "installStage":"restarting")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(announcesRestart(c.line), c.restart) << c.line;
}

TEST(StartupQueueTest, KeepsOrderAndRefusesBeyondItsBounds) {
  // At most 3 entries and 20 bytes of text.
  StartupQueue queue(3, 20);
  EXPECT_TRUE(queue.push({"1", "aaaa"}));
  EXPECT_TRUE(queue.push({"2", "bbbb"}));
  // 4 + 4 + 13 is 21 bytes, one too many. The refusal leaves the queue as it was, so the next 4
  // bytes fit and make 12.
  EXPECT_FALSE(queue.push({"3", std::string(13, 'c')}));  // over the byte bound
  EXPECT_TRUE(queue.push({"4", "dddd"}));
  // Only 13 bytes in total, but it would be the fourth entry.
  EXPECT_FALSE(queue.push({"5", "e"}));  // over the count bound
  const auto taken = queue.take();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].id, "1");
  EXPECT_EQ(taken[2].id, "4");
  EXPECT_TRUE(queue.empty());
  // Exactly 20 bytes fit, so the bound is inclusive, the id is not counted, and take() has reset
  // the byte total.
  EXPECT_TRUE(queue.push({"6", std::string(20, 'f')}));
}

class TraceTest : public ::testing::Test {
 protected:
  TraceTest() : runtime("XDG_RUNTIME_DIR", (dir / "run").c_str()) {
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
  }
  // Declared before the environment setting because members are initialised in this order and that
  // setting needs the folder's path.
  test::TempDir dir;
  test::ScopedEnv runtime;
};

TEST_F(TraceTest, WritesOnlyWhenAskedIntoAPrivateFile) {
  const auto log = dir / "run" / "qm-ui-debug.log";
  EXPECT_EQ(traceLogPath(), log);
  {
    // Set but empty counts as off, and then the file is not even created.
    test::ScopedEnv off("QM_UI_DEBUG", "");
    traceUi("main: quiet");
  }
  EXPECT_FALSE(std::filesystem::exists(log));
  test::ScopedEnv on("QM_UI_DEBUG", "1");
  traceUi("main: core-connected");
  traceUi("main: entering-message-loop");
  EXPECT_EQ(test::readFile(log), "main: core-connected\nmain: entering-message-loop\n");
  // The mask leaves only the permission bits: the owner may read and write, others nothing.
  EXPECT_EQ(test::fileMode(log) & 0777, 0600u);
}

TEST_F(TraceTest, DoesNotFollowALinkInItsPlace) {
  const auto log = dir / "run" / "qm-ui-debug.log";
  test::writeFile(dir / "victim.txt", "keep");
  // The link stands where the log belongs, so an ordinary open for appending would write through
  // it into the other file.
  std::filesystem::create_symlink(dir / "victim.txt", log);
  test::ScopedEnv on("QM_UI_DEBUG", "1");
  traceUi("main: core-connected");
  EXPECT_EQ(test::readFile(dir / "victim.txt"), "keep");
}

TEST(ShellFilesTest, PageIsRewrittenWithAByteOrderMark) {
  test::TempDir dir;
  const auto page = pageFile(dir / ".platform-vodevuva");
  test::writeFile(dir / "old.html", "x");
  std::string error;
  ASSERT_TRUE(writePage(page, "<html>一</html>", &error)) << error;
  // The second write must replace the first page, not add to it.
  ASSERT_TRUE(writePage(page, "<html>二</html>", &error)) << error;
  // The three leading bytes are the UTF-8 byte order mark, which makes a browser read the Chinese
  // text as UTF-8. It appears once even after two writes.
  EXPECT_EQ(test::readFile(page), "\xEF\xBB\xBF<html>二</html>");
  EXPECT_EQ(test::fileMode(page) & 0777, 0600u);
}

}  // namespace
}  // namespace qm::ui

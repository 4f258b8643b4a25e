#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "turn_fixture.h"

namespace qm::test {
namespace {

constexpr const char* kInMountNamespace = "QM_TEST_IN_MOUNT_NAMESPACE";

// Fills the file system under `dir` until a write is refused.
void fillUp(const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(4096, 'f');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
}

using FullDisk = TurnTest;

// A data folder on a full file system: changes that cannot be written are refused (a deletion
// too: the conversation stays whole), a run whose end cannot be journaled still ends, and the
// conversation can be cancelled and used again once there is room. Runs in a mount namespace of its own over a small tmpfs.
TEST_F(FullDisk, ChangesAreRefusedAndRunsStillEnd) {
  if (std::getenv(kInMountNamespace) == nullptr) {
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace to be had";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = std::string("unshare -m --propagation private env ") + kInMountNamespace + "=1 '" +
                                self + "' --gtest_filter=FullDisk.ChangesAreRefusedAndRunsStillEnd";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run in the mount namespace failed; its output is above";
    return;
  }

  const auto data = dir_.path() / "small";
  std::filesystem::create_directories(data);
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0) << std::strerror(errno);
  {
    auto journal = std::make_unique<JsonlAgentEventStore>(data);
    auto attachments = std::make_unique<AttachmentStore>(data);
    attachments->load();
    EventLog events;
    auto open = [&] {
      auto chat = std::make_unique<ChatService>(*scheduler_, models_, registry_, policy_, *attachments, *journal, data,
                                                [&](const json& e) { events.add(e); });
      chat->load();
      return chat;
    };
    auto chat = open();
    const std::string a = chat->createConversation();
    const std::string b = chat->createConversation();
    ASSERT_NE(a, "");
    ASSERT_NE(b, "");
    endpoint_.then(ModelStep::stall());
    ASSERT_TRUE(chat->send(a, "hello", {}).ok);
    ASSERT_TRUE(endpoint_.waitForCalls(1));

    fillUp(data / "filler");
    EXPECT_EQ(chat->createConversation(), "");
    const auto refused = chat->send(b, "hi", {});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(saysDiskFull(refused.error));
    EXPECT_EQ(chat->listConversations().size(), 2u);
    EXPECT_EQ(chat->history(b)["messages"], json::array()) << "a message not written is not kept";

    // The cancel and the run's end cannot be journaled: the run ends all the same.
    ASSERT_TRUE(chat->cancel(a));
    ASSERT_TRUE(events.waitFor("error"));
    EXPECT_EQ(events.last("error")["content"], "（已取消）");
    ASSERT_TRUE(eventually([&] { return chat->runningTurns() == 0; }));
    EXPECT_EQ(chat->history(a)["runState"], "CANCELLED");
    EXPECT_FALSE(chat->cancel(a));
    EXPECT_TRUE(saysDiskFull(chat->send(a, "again", {}).error));
    std::string error;
    EXPECT_FALSE(chat->remove(b, &error));
    EXPECT_TRUE(saysDiskFull(error));

    // With room again the held-back end reaches the journal ahead of the next run.
    std::filesystem::remove(data / "filler");
    endpoint_.then(ModelStep::say("fresh"));
    ASSERT_TRUE(chat->send(a, "next", {}).ok);
    ASSERT_TRUE(events.waitFor("done"));
    ASSERT_TRUE(eventually([&] { return chat->runningTurns() == 0; }));
    std::vector<std::string> types;
    const json page = chat->events(a, 0, 128);
    for (const auto& e : page["events"]) types.push_back(e["type"]);
    const auto cancelled = std::find(types.begin(), types.end(), "run_cancelled");
    const auto second = std::find(std::next(std::find(types.begin(), types.end(), "run_started")), types.end(),
                                  "run_started");
    EXPECT_LT(cancelled - types.begin(), second - types.begin());
    EXPECT_NE(second, types.end());

    chat.reset();
    chat = open();
    const json list = chat->listConversations();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], b);
    EXPECT_EQ(list[1]["id"], a);
    EXPECT_EQ(list[1]["runState"], "COMPLETED");
  }
  EXPECT_EQ(::umount(data.c_str()), 0);
}

}  // namespace
}  // namespace qm::test

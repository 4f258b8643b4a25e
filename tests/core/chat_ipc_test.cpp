#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "core/cli.h"
#include "core/gateway_protocol.h"
#include "core/services.h"
#include "foundation/credential.h"
#include "core_fixture.h"
#include "ipc_peer.h"
#include "peers/model_endpoint.h"
#include "protocol/envelope.h"
#include "protocol/socket_path.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "workspace/capabilities_terminal.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::ModelCall;
using test::readFile;
using test::writeFile;
using test::ModelStep;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One UI client on the core's socket: requests answered in order, events kept as they come.
class UiClient {
 public:
  explicit UiClient(const std::string& path) : peer_(path) {}

  // The response to one request: its result, or its error text in "error".
  json call(const std::string& method, const json& params = json::object(), std::chrono::milliseconds limit = test::kHangLimit) {
    const std::string id = "r" + std::to_string(++next_);
    const std::string line = ipc::requestLine(id, method, params) + "\n";
    if (!peer_.send(line)) return json{{"error", "send failed"}};
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto message = read(deadline);
      if (!message) return json{{"error", "no answer"}};
      if (message->value("id", "") != id) continue;
      if (message->value("ok", false)) return (*message)["result"];
      return json{{"error", (*message)["error"]}};
    }
  }

  // Waits for a "chat" event of this type and run; null after the deadline.
  json chatEvent(const std::string& type, const std::string& runId, std::chrono::milliseconds limit = test::kHangLimit) {
    const auto deadline = Clock::now() + limit;
    for (std::size_t seen = 0;;) {
      for (; seen < events_.size(); ++seen) {
        const json& e = events_[seen];
        if (e.value("event", "") == "chat" && e["data"].value("type", "") == type &&
            e["data"].value("runId", "") == runId)
          return e["data"];
      }
      if (!read(deadline)) return json();
    }
  }

 private:
  // The next message; events are also kept.
  std::optional<json> read(Clock::time_point deadline) {
    const auto text = peer_.line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!text) return std::nullopt;
    json message = json::parse(*text);
    if (message.contains("event")) events_.push_back(message);
    return message;
  }

  test::IpcPeer peer_;
  int next_ = 0;
  std::vector<json> events_;
};

using test::eventually;

// A core serving the UI socket, with conversations, the file, terminal and checkpoint
// capabilities, and its model at the scripted endpoint.
class ChatIpc : public test::CoreFixture {
 protected:
  void SetUp() override {
    registerFilesystemCapabilities(registry, workspaces);
    registerTerminalCapabilities(registry, workspaces, terminals);
    registerCheckpointCapabilities(registry, workspaces, checkpoints);
    services->models.applyConfig({{"baseUrl", endpoint.baseUrl()}, {"model", "m"}});
    services->buildConversations();
    CoreOptions o = test::fastOptions();
    o.ipcPipeName = socketPath();
    makeCore(test::gatewaySettings("http://127.0.0.1:9"), o);
    std::string error;
    ASSERT_TRUE(core->startIpc(&error)) << error;
  }
  void TearDown() override {
    gate.open();
    EXPECT_EQ(endpoint.problems(), std::vector<std::string>{});
    CoreFixture::TearDown();
  }
  std::string socketPath() const { return (dir / "run" / "ui.sock").string(); }

  test::Gate gate;  // outlives the endpoint, whose threads may wait on it
  test::ModelEndpoint endpoint;
};

// Two clients: one sends, both see the run's events; the history holds the answer.
TEST_F(ChatIpc, SendStreamsToEveryClientAndRefusesASecondSend) {
  endpoint.then([this](const ModelCall&) {
    gate.wait();
    return ModelStep::say("你好，我在。");
  });
  UiClient a(socketPath());
  UiClient b(socketPath());
  const std::string id = a.call("chat.new")["conversationId"];
  ASSERT_FALSE(id.empty());
  const json sent = a.call("chat.send", {{"conversationId", id}, {"message", "hello"}, {"attachmentIds", {"", 1, json::object()}}});
  ASSERT_TRUE(sent.contains("runId")) << sent.dump();
  const std::string runId = sent["runId"];
  EXPECT_FALSE(a.chatEvent("started", runId).is_null());
  EXPECT_EQ(b.call("chat.send", {{"conversationId", id}, {"message", "again"}}), (json{{"error", "本会话仍在回复中"}}));
  EXPECT_EQ(b.call("chat.delete", {{"conversationId", id}}), (json{{"error", "会话不存在或正在回复"}}));
  gate.open();
  for (UiClient* client : {&a, &b}) {
    const json done = client->chatEvent("done", runId);
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done["conversationId"], id);
    EXPECT_EQ(done["content"], "你好，我在。");
  }
  ASSERT_TRUE(eventually([&] { return services->chats->runningTurns() == 0; }));
  const json history = b.call("chat.history", {{"conversationId", id}});
  EXPECT_EQ(history["runId"], runId);
  EXPECT_EQ(history["running"], false);
  ASSERT_EQ(history["messages"].size(), 2u);
  EXPECT_EQ(history["messages"][0]["content"], "hello");
  EXPECT_EQ(history["messages"][1]["content"], "你好，我在。");
  const json list = a.call("chat.list")["conversations"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "hello");
  EXPECT_FALSE(a.call("chat.events", {{"conversationId", id}})["events"].empty());
  EXPECT_EQ(a.call("chat.cancel", {{"conversationId", id}}), (json{{"error", "该会话没有进行中的回复"}}));
  EXPECT_EQ(a.call("chat.delete", {{"conversationId", id}}), (json{{"ok", true}}));
}

// Cancelling a run ends the command it left running in the background.
// Images up to the store's limit go over the socket in one request; one byte more gets the
// store's own answer by id, and the connection stays.
// A PNG of `size` bytes in base64.
std::string base64Png(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0x5a);
  const std::string magic = "\x89PNG\r\n\x1a\n";
  std::copy(magic.begin(), magic.end(), bytes.begin());
  return base64Encode(bytes);
}

// Large lines take a while through a sanitized build on a busy machine: one such line a test,
// each with a generous wait.
TEST_F(ChatIpc, ImagesUpToTheStoreLimitAttachOverTheSocket) {
  UiClient ui(socketPath());
  const json attached =
      ui.call("chat.attach", {{"filename", "big.png"}, {"dataBase64", base64Png(std::size_t{10} << 20)}}, 180s);
  ASSERT_TRUE(attached.contains("id")) << attached.dump().substr(0, 300);
  EXPECT_EQ(attached["mimeType"], "image/png");
  const auto record = services->attachments->find(attached["id"].get<std::string>());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->sizeBytes, std::int64_t{10} << 20);
  EXPECT_EQ(ui.call("status").value("version", ""), kVodevuvaVersion);
}

TEST_F(ChatIpc, AnImageOverTheStoreLimitIsRefusedOverTheSocket) {
  UiClient ui(socketPath());
  const json over =
      ui.call("chat.attach", {{"filename", "over.png"}, {"dataBase64", base64Png((std::size_t{20} << 20) + 1)}}, 180s);
  EXPECT_EQ(over, (json{{"error", "附件超过 20 MB 上限"}}));
  EXPECT_EQ(ui.call("status").value("version", ""), kVodevuvaVersion);
}

TEST_F(ChatIpc, CancelKillsTheRunsTerminalCommand) {
  const std::string ws = addWorkspace("work", "work", WorkspacePermission::FULL);
  endpoint.then(ModelStep::callTool("c1", "run_command", {{"workspace", ws}, {"command", "sleep 30"}, {"background", true}}));
  endpoint.then(ModelStep::stall());
  UiClient a(socketPath());
  const std::string id = a.call("chat.new")["conversationId"];
  const json sent = a.call("chat.send", {{"conversationId", id}, {"message", "run it"}});
  const std::string runId = sent.value("runId", "");
  ASSERT_FALSE(runId.empty()) << sent.dump();
  auto commandState = [&]() -> std::string {
    for (const auto& c : terminals.list())
      if (c.value("ownerTaskId", "") == runId || c.value("taskId", "") == runId) return c.value("state", "");
    return "";
  };
  ASSERT_TRUE(endpoint.waitForCalls(2));
  ASSERT_EQ(commandState(), "RUNNING") << terminals.list().dump();
  EXPECT_EQ(a.call("chat.cancel", {{"conversationId", id}}), (json{{"ok", true}}));
  const json ended = a.chatEvent("error", runId);
  EXPECT_EQ(ended.value("content", ""), "（已取消）");
  EXPECT_TRUE(eventually([&] { return commandState() == "KILLED"; })) << terminals.list().dump();
}

// The model writes a file; the turn's checkpoint was taken before the write, and the change
// report and restore of that checkpoint work from a later turn.
TEST_F(ChatIpc, TurnCheckpointBeforeAWriteCanBeShownAndRestored) {
  const std::string ws = addWorkspace("proj", "proj", WorkspacePermission::READ_WRITE);
  writeFile(dir / "proj" / "notes.txt", "old text\n");
  endpoint.then(ModelStep::callTool("w1", "write_file", {{"workspace", ws}, {"path", "notes.txt"}, {"content", "new text\n"}}));
  endpoint.then(ModelStep::say("written"));
  UiClient a(socketPath());
  const std::string id = a.call("chat.new")["conversationId"];
  const std::string run1 = a.call("chat.send", {{"conversationId", id}, {"message", "edit the notes"}})["runId"];
  ASSERT_FALSE(a.chatEvent("done", run1).is_null());
  EXPECT_EQ(readFile(dir / "proj" / "notes.txt"), "new text\n");

  const auto checkpoint = checkpoints.latestId(ws);
  ASSERT_TRUE(checkpoint.has_value());
  const json manifest = checkpoints.loadManifest(*checkpoint);
  EXPECT_EQ(manifest.value("label", ""), "turn 1 · run " + run1.substr(0, 8)) << manifest.dump();

  std::string changes;
  std::string restored;
  endpoint.then(ModelStep::callTool("s1", "show_changes", {{"workspace", ws}, {"checkpoint", *checkpoint}}));
  endpoint.then([&](const ModelCall& call) {
    changes = call.toolResult("s1").get<std::string>();
    return ModelStep::callTool("r1", "restore_checkpoint", {{"workspace", ws}, {"checkpoint", *checkpoint}});
  });
  endpoint.then([&](const ModelCall& call) {
    restored = call.toolResult("r1").get<std::string>();
    return ModelStep::say("restored");
  });
  ASSERT_TRUE(eventually([&] { return services->chats->runningTurns() == 0; }));
  const std::string run2 = a.call("chat.send", {{"conversationId", id}, {"message", "undo it"}})["runId"];
  ASSERT_FALSE(a.chatEvent("done", run2).is_null());
  EXPECT_NE(changes.find("notes.txt"), std::string::npos) << changes;
  EXPECT_EQ(json::parse(restored).contains("error"), false) << restored;
  EXPECT_EQ(readFile(dir / "proj" / "notes.txt"), "old text\n");
}

// Remote agent sessions over the gateway socket: a run with no model fails at once, commands
// are refused outside the namespace, and the journal page reads back.
class AgentGateway : public test::CoreFixture {
 protected:
  void SetUp() override {
    services->buildConversations();
    start(test::gatewaySettings(gateway.url()));
    ASSERT_TRUE(gateway.waitForFrame("register"));
  }
  json ask(const json& frame, const std::string& replyType) {
    gateway.send(frame);
    auto r = gateway.waitForFrame(replyType, frame.value("requestId", ""));
    return r ? r->frame : json();
  }
  test::FakeGateway gateway;
};

TEST_F(AgentGateway, CommandsAndEventsOverTheSocket) {
  const json started = ask({{"type", "agentCommand"},
                            {"requestId", "a1"},
                            {"command", {{"v", 1}, {"commandId", "k1"}, {"sessionId", "gateway:s1"}, {"type", "start_run"},
                                         {"payload", {{"objective", "tidy up"}}}}}},
                           "agentCommandResult")["data"];
  EXPECT_EQ(started["accepted"], true) << started.dump();
  EXPECT_EQ(started["snapshot"]["state"], "FAILED");
  const json again = ask({{"type", "agentCommand"},
                          {"requestId", "a2"},
                          {"command", {{"v", 1}, {"commandId", "k1"}, {"sessionId", "gateway:s1"}, {"type", "start_run"},
                                       {"payload", {{"objective", "tidy up"}}}}}},
                         "agentCommandResult")["data"];
  EXPECT_EQ(again["duplicate"], true);
  const json page = ask({{"type", "agentEvents"}, {"requestId", "e1"}, {"sessionId", "gateway:s1"}}, "agentEventsResult")["data"];
  EXPECT_EQ(page["conversationId"], "gateway:s1");
  ASSERT_FALSE(page["events"].empty());
  EXPECT_EQ(page["events"][0]["type"], "run_started");
  EXPECT_EQ(page["snapshot"]["state"], "FAILED");
  const json history = services->chats->history("gateway:s1");
  EXPECT_EQ(history["messages"].back()["content"], "设备尚未配置模型。");
  const json local = ask({{"type", "agentCommand"},
                          {"requestId", "a3"},
                          {"command", {{"v", 1}, {"commandId", "k2"}, {"sessionId", "local"}, {"type", "cancel_run"}}}},
                         "agentCommandResult")["data"];
  EXPECT_EQ(local, (json{{"accepted", false}, {"error", "remote agent sessions must use the gateway: namespace"}}));
}

// The socket answers while a large conversation store is still being read; chat.list answers
// at once, the other conversation methods wait for the store and then answer from it.
TEST(ConversationStoreStart, TheSocketAnswersBeforeTheStoreIsRead) {
  test::TempDir dir;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").c_str());
  std::filesystem::create_directories(dir / "data");
  {
    // Many small values: slow to read, however fast the disk.
    std::string text = R"({"conversations":[],"pad":[)";
    for (int i = 0; i < 100000; ++i) text += (i ? ",{\"k\":" : "{\"k\":") + std::to_string(i) + R"(,"v":"padding"})";
    text += "]}";
    writeFile(dir / "data" / "chats.json", text);
  }
  CoreOptions o = test::fastOptions();
  o.ipcPipeName = (dir / "run" / "ui.sock").string();
  Settings settings = test::gatewaySettings("http://127.0.0.1:9");
  auto services = buildServices(settings, dir / "data", o);
  std::string error;
  ASSERT_TRUE(services->core->startIpc(&error)) << error;
  UiClient ui(o.ipcPipeName);
  const json status = ui.call("status");
  bool stillReading = false;
  {
    std::lock_guard lock(services->conversationsMutex);
    stillReading = !services->conversationsReady;
  }
  EXPECT_EQ(status.value("version", ""), kVodevuvaVersion);
  EXPECT_TRUE(stillReading) << "the store was read before the socket answered";
  // The list does not wait: while the store is read it says the list is not whole yet.
  const json early = ui.call("chat.list");
  {
    std::lock_guard lock(services->conversationsMutex);
    stillReading = !services->conversationsReady;
  }
  EXPECT_EQ(early["conversations"], json::array());
  if (stillReading) {
    EXPECT_EQ(early, (json{{"conversations", json::array()}, {"loading", true}}));
  }
  // A change waits for the read, and the list is whole after it.
  const std::string id = ui.call("chat.new").value("conversationId", "");
  ASSERT_FALSE(id.empty());
  const json list = ui.call("chat.list");
  EXPECT_FALSE(list.contains("loading")) << list;
  ASSERT_EQ(list["conversations"].size(), 1u);
  EXPECT_EQ(list["conversations"][0]["id"], id);
  services->core->stop();
}

// A conversation whose file was set aside at start is listed with where that file now is, in
// the list's text as in its entry; once it is deleted, the uploads held for it are judged.
TEST(ConversationStoreStart, AHeldConversationIsListedWithItsCopySetAsideAndItsDeletionPrunesUploads) {
  test::TempDir dir;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").c_str());
  std::filesystem::create_directories(dir / "data" / "conversations");
  writeFile(dir / "data" / "conversations" / ChatService::conversationFileName("c-1"), "{\"id\":\"c-1\",\"messages\":[");
  writeFile(dir / "data" / "conversations.json", R"({"conversations":["c-1"]})");
  CoreOptions o = test::fastOptions();
  o.ipcPipeName = (dir / "run" / "ui.sock").string();
  auto services = buildServices(test::gatewaySettings("http://127.0.0.1:9"), dir / "data", o);
  services->waitConversations();
  std::string error;
  ASSERT_TRUE(services->core->startIpc(&error)) << error;
  UiClient ui(o.ipcPipeName);
  const json list = ui.call("chat.list");
  ASSERT_EQ(list["held"].size(), 1u) << list;
  const std::string aside = list["held"][0].value("aside", "");
  ASSERT_NE(aside.find("c-1.json.damaged-"), std::string::npos) << list;
  EXPECT_TRUE(std::filesystem::exists(aside));
  const std::string text = list.value("unreadable", "");
  EXPECT_EQ(text.rfind("1 个会话未能读取：c-1（其文件已另存为 " + aside + "；修复后将其改名为 ", 0), 0u) << text;
  EXPECT_EQ(text.find("已原样保留在磁盘上"), std::string::npos) << text;

  // While it is held no upload is taken for unused; its deletion lets them be judged at once.
  std::vector<std::string> uploads;
  for (std::size_t i = 0; i < ChatService::kMaxUnsentUploads + 2; ++i)
    uploads.push_back(ui.call("chat.attach", {{"filename", "p.png"}, {"dataBase64", base64Png(64)}}).value("id", ""));
  EXPECT_EQ(services->attachments->size(), uploads.size());
  const json deleted = ui.call("chat.delete", {{"conversationId", "c-1"}});
  EXPECT_EQ(deleted.value("keptCopy", ""), aside) << deleted;
  EXPECT_EQ(services->attachments->size(), ChatService::kMaxUnsentUploads);
  EXPECT_FALSE(services->attachments->find(uploads[0]));
  EXPECT_FALSE(services->attachments->find(uploads[1]));
  EXPECT_TRUE(services->attachments->find(uploads[2]));
  services->core->stop();
}

}  // namespace
}  // namespace qm

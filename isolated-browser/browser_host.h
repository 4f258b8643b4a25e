#pragma once
#include <chrono>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "isolated-browser/chromium_process.h"
#include "isolated-browser/frame.h"
#include "isolated-browser/lookups.h"
#include "isolated-browser/memory_watch.h"
#include "platform/public_address.h"
#include "platform/world_cgroup.h"

namespace qm::browserhost {

class PinningProxy;

struct HostOptions {
  std::filesystem::path profileDir;
  std::filesystem::path artifactsDir;
  std::string chromiumPath;
  std::uint16_t proxyPort = 0;
  // The engine's proxy: its credentials are answered to the engine, and its refusals tell a
  // blocked navigation from a failed one.
  PinningProxy* proxy = nullptr;
  std::chrono::milliseconds startTimeout{60000};
  std::chrono::milliseconds clickReplyDelay{750};
  // Past these a request is answered with an error and the page is taken back, so that the
  // session answers before the core gives up on it.
  std::chrono::milliseconds navigateDeadline{45000};
  std::chrono::milliseconds operationDeadline{20000};
  // What all of the engine's processes may hold together (an idle session holds some 400 MB):
  // in a control group where the host can make one, else watched by the host.
  std::uint64_t engineMemoryBytes = std::uint64_t{2} << 30;
  bool engineMemoryGroup = true;  // false: watched even where a group could be made
};

// The host's one loop: request lines from standard input, DevTools messages from Chromium and
// the delayed click replies, all on one thread, so host state needs no lock.
class BrowserHost {
 public:
  BrowserHost(HostOptions options, std::shared_ptr<pf::HostResolver> resolver);
  ~BrowserHost();
  // Starts Chromium. False (after writing the error event) when it cannot be started.
  bool startEngine();
  // Serves until "close", the end of input or the loss of the engine; returns the exit code.
  int run();

 private:
  using Clock = std::chrono::steady_clock;
  using Reply = std::function<void(const nlohmann::json& message)>;

  void write(const nlohmann::json& frame);
  void replyError(const std::string& id, const std::string& code, const std::string& message);
  void command(const std::string& method, nlohmann::json params, Reply reply, bool onPage = true);
  // On a page session of the engine; "" is the browser's own.
  void commandOn(const std::string& session, const std::string& method, nlohmann::json params, Reply reply);
  void onEngineMessage(nlohmann::json&& message);
  void onEvent(const std::string& method, const nlohmann::json& params, const std::string& sessionId);
  void failStart();

  void setUp();
  void onAttached(const nlohmann::json& params);
  void configurePage();
  // A pop-up or new tab of the page, held before it starts and given the view's rules. It takes
  // the view once a document the policy allows commits in it; one that commits none goes.
  void preparePopUp(const std::string& session);
  void onPopUpEvent(const std::string& method, const nlohmann::json& params, const std::string& session);
  void promote(const std::string& targetId, const std::string& loaderId);
  void closePopUp(std::string targetId, const std::string& refusal = {});
  // What became of a pop-up, told to the click or typing that opened it: the one that took the
  // view outranks a refusal, which outranks one that showed nothing.
  void notePopUp(const std::string& call, int rank, std::string text);
  // Answers the clicks and typings whose scripts ran once their pop-ups have an outcome, within
  // each call's own deadline.
  void answerInteractions();
  // The view's old page goes once nothing of ours waits on it (a click still running there).
  void retire(const std::string& targetId, const std::string& session);
  void closeRetired();

  void handleLine(std::string_view line);
  // A request ran out of time: every open one is answered, the page's renderer is ended and a
  // fresh page with the same profile becomes the view.
  void takeBack();
  // The view's renderer ended by itself (a crash, an out-of-memory kill): replaced the same way.
  void replaceCrashedView();
  // Answers the open requests, status ones too unless `spareStatus`; false when none was answered.
  // `spare` is left open too (a navigation that goes on in a fresh page).
  bool answerOpen(const std::string& code, const std::string& text, bool spareStatus = false,
                  const std::string& spare = {});
  void replaceView(bool endRenderer);
  void openFreshPage();
  // `unfinished`: a navigation's document that is there but did not finish loading.
  void status(const std::string& id, bool loaded, bool unfinished = false);
  void navigate(const std::string& id, const std::string& url);
  // Whether the view still answers while the agent's navigation is pending: a view that no
  // longer does is ended and the navigation goes on in a fresh page; a document that is there
  // when the deadline nears, and answers, is the navigation's answer, loaded or not.
  void watchNavigation(Clock::time_point now);
  void askView(bool settle);
  void moveToFreshPage();
  void finishNavigation(bool success, const std::string& errorText);
  enum class Script { Snapshot, Click, Type };
  void evaluate(const std::string& id, const std::string& script, Script kind, bool retried = false);
  void onScriptResult(const std::string& id, Script kind, const nlohmann::json& message);
  void screenshot(const std::string& id);
  void onRequestPaused(const nlohmann::json& params, const std::string& session);
  // A request of a page, or a navigate call, that waits for the policy's verdict on its URL.
  struct Check {
    std::string session;  // a paused request of this page session
    std::string requestId;
    bool document = false;
    std::uint64_t navigationSeq = 0;  // the view's navigation it belongs to
    std::string id;                   // or the navigate call
    std::string url;
    Clock::time_point deadline{};
    bool agent = false;  // looked up in the agent's lane
  };
  void checkUrl(Check check);
  void decide(const Check& check, const std::optional<std::string>& refusal);
  void decideRequest(const Check& check, const std::optional<std::string>& refusal);
  void startNavigation(const std::string& id, const std::string& url, bool onFreshPage = false);
  std::chrono::milliseconds lookupWait() const;
  void onAuthRequired(const nlohmann::json& params, const std::string& session);
  void onDialog(const nlohmann::json& params, const std::string& session);

  HostOptions options_;
  // All of the engine's processes together, where the host can make a control group: it goes
  // once the engine has ended.
  std::unique_ptr<pf::WorldGroup> memoryGroup_;
  std::unique_ptr<EngineMemoryWatch> memoryWatch_;  // where there is no group
  std::uint64_t memoryKillsSeen_ = 0;
  std::uint64_t memoryKills() const;
  ChromiumProcess engine_;
  int nextCommand_ = 1;
  struct Waiting {
    std::string session;
    Reply reply;
  };
  std::map<int, Waiting> waiting_;

  bool ready_ = false;
  bool quit_ = false;
  int exitCode_ = 0;
  Clock::time_point startDeadline_;
  int setUpLeft_ = 0;
  std::string targetId_;
  std::string sessionId_;
  std::string mainFrameId_;
  int worldContext_ = 0;
  struct PopUp {
    std::string targetId;
    std::string session;
    Clock::time_point deadline;
    bool asked = false;  // its document request was let through
    std::string call;    // the click or typing that opened it
  };
  std::vector<PopUp> popUps_;
  std::map<std::string, std::string> retiring_;  // session: target

  struct PendingNavigation {
    std::string id;
    std::uint64_t seq = 0;
    std::string loaderId;
    std::uint64_t proxyMark = 0;      // the proxy's refusals before it started
    std::uint64_t overloadMark = 0;   // and the connections it had no room for
    std::vector<std::string> hosts;  // of the documents it asked for, its redirects included
    std::vector<std::string> documents;  // the view's documents asked for meanwhile
    bool download = false;           // its document turned into a download, which was refused
    std::string abortedText;         // the engine aborted it; answered at abortedAnswerAt
    Clock::time_point abortedAnswerAt{};
    std::string url;                 // as the agent asked
    bool committed = false;          // a document of it is the view's
    std::string answeredLoader;      // the last of its documents that came with a status
    int answeredStatus = 0;          // ... and that HTTP status
    bool onFreshPage = false;        // moved to a fresh page once already
    Clock::time_point checkAt{};     // the view is next asked whether it answers
    Clock::time_point settleAt{};    // a document there by now answers, loaded or not
    bool asking = false;             // the view was asked and has not answered
    bool settling = false;           // ... at settleAt
    std::string askedSession;
    Clock::time_point askGiveUpAt{};
  };
  PendingNavigation navigation_;  // seq 0: none
  std::uint64_t navigationSeq_ = 0;
  std::string lastLoadedLoader_;

  struct Interaction {
    std::string id;
    Clock::time_point deadline;           // the call's own
    std::optional<nlohmann::json> result;  // its script's, once it has run
    Clock::time_point answerAt{};
    int popUpRank = 0;
    std::string popUp;
  };
  std::vector<Interaction> interactions_;  // clicks and typings not yet answered, oldest first
  std::map<std::string, Clock::time_point> open_;  // requests not yet answered, by deadline
  std::deque<std::string> late_;                   // answered at their deadline: later replies go
  std::set<std::string> openStatus_;               // those of open_ that ask for status
  bool replacing_ = false;                         // the view is being replaced
  std::string replacedTarget_;
  Clock::time_point replaceAt_{};
  Clock::time_point replaceGiveUpAt_{};
  std::deque<std::string> held_;                   // requests that came meanwhile
  struct Redo {
    std::string id;
    std::string url;
  };
  Redo redo_;  // the navigation that goes on in the fresh page
  bool crashUntold_ = false;                       // the view crashed and no call has heard of it
  std::string crashText_;

  std::unique_ptr<Lookups> lookups_;
  std::map<std::uint64_t, Check> checks_;
  std::size_t pageChecks_ = 0;
  std::size_t agentChecks_ = 0;
  std::uint64_t nextCheck_ = 0;
  std::string input_;
  bool discardingLine_ = false;
};

}  // namespace qm::browserhost

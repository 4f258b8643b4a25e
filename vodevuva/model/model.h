#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "foundation/enum_names.h"
#include "foundation/httpclient.h"
#include "foundation/repeated_warning.h"
#include "foundation/state_file.h"
#include "runtime/loop.h"

namespace qm {

enum class ModelSource { REMOTE_API = 0, LOCAL_GGUF = 1, GATEWAY_SHARED = 2, GATEWAY_ACCOUNT = 3 };

template <>
struct EnumNames<ModelSource> {
  static constexpr std::array<std::pair<ModelSource, std::string_view>, 4> table{{
      {ModelSource::REMOTE_API, "REMOTE_API"},
      {ModelSource::LOCAL_GGUF, "LOCAL_GGUF"},
      {ModelSource::GATEWAY_SHARED, "GATEWAY_SHARED"},
      {ModelSource::GATEWAY_ACCOUNT, "GATEWAY_ACCOUNT"}}};
};

std::string toString(ModelSource source);
// Case-insensitive, untrimmed; anything unknown (the empty text too) is REMOTE_API.
ModelSource parseModelSource(const std::string& text);

// Relays chat completions over the gateway session: the caller's thread sends a
// "gatewayModelRequest" frame and sleeps until the matching "gatewayModelResult" arrives, the
// session detaches, the caller's stop token is stopped, or the time-out passes.
class SharedModelTransport {
 public:
  using SendFn = std::function<bool(const std::string& frame)>;

  explicit SharedModelTransport(std::chrono::milliseconds timeout = std::chrono::seconds(300));
  SharedModelTransport(const SharedModelTransport&) = delete;
  SharedModelTransport& operator=(const SharedModelTransport&) = delete;

  void attach(SendFn send);
  bool connected() const;
  // Fails every waiting request with "Gateway WebSocket disconnected".
  void detach();
  // Hands a result to the waiter of `requestId`; an unknown id is ignored.
  void complete(const std::string& requestId, const nlohmann::json& result, const std::string& error);
  // Throws std::runtime_error on every failure. Waits no longer than the time-out, nor past
  // `deadline`.
  nlohmann::json chat(const std::string& source, const std::string& modelId, const nlohmann::json& request,
                      std::stop_token stop = {},
                      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  // Requests sent and not yet collected by their waiter.
  std::size_t pendingCount() const;

 private:
  struct Pending {
    nlohmann::json result;
    std::string error;
    bool done = false;
  };

  const std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  SendFn send_;
  bool connected_ = false;
};

// The model settings (stored in model-config.properties with the API key sealed) and the chat
// completion calls that use them.
class ModelService {
 public:
  static constexpr int kHttpTimeoutMs = 300000;
  // A reply body is cut off at the size its parser would refuse anyway.
  static constexpr std::int64_t kMaxReplyBytes = std::int64_t{32} << 20;

  ModelService(std::filesystem::path dataDir, SharedModelTransport& transport);

  void load();
  // The settings file is read again when it changed (identity, size, times) since it was last
  // read or written here, and what it says now is taken; unchanged, it is not read. Gone since,
  // what was read stays; unreadable or damaged since, load()'s rules hold. `look` (a status):
  // only a file read whole with nothing to tidy is taken; anything else waits for the next call
  // that may set it aside or seal, as a look writes nothing.
  void lookAgain(bool look = false);
  // Throws std::runtime_error for a refused configuration and when it cannot be saved. True when
  // the stored API key was dropped because the endpoint moved to another host.
  bool applyConfig(const nlohmann::json& config);
  // False (with `error` filled) when the file could not be written or the key not sealed, or
  // while the file cannot be read (nothing is written over it then).
  bool persist(std::string* error = nullptr) const;
  // Held by every rewrite of a model settings file, this service's and the one that keeps a
  // sealed key aside when a secret is given again, so that neither lands over the other.
  static std::mutex& fileMutex();
  // Empty, or that an API key is stored sealed and the key file there now does not open it, and
  // what to do. Looked at as things are now: one that opens under a key put back is taken.
  std::string apiKeyProblem();
  // Empty, or why the settings file cannot be read and changes are refused.
  std::string unreadable() const;
  // The same, with a file mended since read again first.
  std::string unreadableNow();

  bool configured() const;
  ModelSource source() const;
  std::string model() const;
  std::string baseUrl() const;
  bool hasApiKey() const;
  std::string localModelId() const;
  nlohmann::json capabilities() const;
  bool imageSupported() const;
  nlohmann::json localStatus() const;

  // A stop of `stop` fails the call at once, whether it waits on the endpoint or on the relay.
  // The whole call, however steadily an endpoint trickles, ends within kHttpTimeoutMs and by
  // `deadline` (a caller's own budget, counted from when it was asked). Every failure that is
  // not a stop is written to the log, one line.
  nlohmann::json chat(const nlohmann::json& messages, const nlohmann::json& tools, std::stop_token stop = {},
                      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // Ends direct endpoint calls in flight (they fail) and every later one: for shutdown, so a
  // stop does not wait out a slow model's time-out.
  void cancelRequests() { cancel_.request_stop(); }
  nlohmann::json postDirect(const std::string& url, const std::string& apiKey, const nlohmann::json& body,
                            std::stop_token stop = {},
                            std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) const;
  std::string endpointUrl() const;

  const std::filesystem::path& configPath() const { return configPath_; }

  std::atomic<std::int32_t> maxTaskRounds{0};

 private:
  nlohmann::json chatUnlogged(const nlohmann::json& messages, const nlohmann::json& tools, std::stop_token stop,
                              std::chrono::steady_clock::time_point deadline);
  bool configuredLocked() const;
  // `written` (may be null): the file was replaced, whatever else failed.
  bool save(std::string* error, bool keepFileWhenUnsealed, bool* written = nullptr) const;
  void take(const std::map<std::string, std::string>& values);
  // True unless the file could not be read at load and still cannot (then `refusal` says so).
  bool readableNow(std::string* refusal);
  bool applyToMemory(const nlohmann::json& config);
  // What model.save changes, taken whole so a save that fails can put all of it back.
  struct Settings {
    ModelSource source = ModelSource::REMOTE_API;
    std::string baseUrl;
    std::string apiKey;
    // The sealed key as the file holds it, when it cannot be opened now (under a key file that did
    // not seal it): written back as it is until another key is given, so it is there again once
    // the right key file is.
    std::string unopenedKey;
    // The sealed key as the file holds it, when it opens to `apiKey`: written back as it is, not
    // sealed again (a key that is not trusted now seals nothing, not even what it already holds).
    std::string storedSealed;
    std::string model;
    std::string localModelId;
    std::string visionProjectorPath;
    std::string loadConfig;
    nlohmann::json capabilities = nlohmann::json::object();
  };
  struct Kept {
    Settings settings;
    std::int32_t maxTaskRounds = 0;
  };
  Kept keep() const;             // caller holds mutex_
  void restore(const Kept& kept);  // caller holds mutex_

  std::filesystem::path dataDir_;
  std::filesystem::path configPath_;
  SharedModelTransport& transport_;
  std::stop_source cancel_;
  // Said once a minute, not at every call of a conversation.
  mutable RepeatedWarning clearKeyWarning_;
  mutable std::mutex mutex_;
  Settings s_;  // guarded by mutex_
  std::string unreadable_;  // the refusal while the file cannot be read
  mutable FileSeen seen_;   // guarded by mutex_: the file as it was last read or written
  // Guarded by mutex_: the last look at an API key that did not open, and what it said.
  struct KeyLooked {
    std::string sealed;
    std::pair<FileSeen, FileSeen> files;
    std::string said;
  } keyLooked_;
};

// The agent runtime's model client over the service: encodes with the model's image support.
class ServiceModelClient : public runtime::ModelClient {
 public:
  explicit ServiceModelClient(ModelService& service) : service_(service) {}
  nlohmann::json chat(const nlohmann::json& messages, const nlohmann::json& tools, std::stop_token stop) override;

 private:
  ModelService& service_;
};

namespace detail {
// "scheme://host:port" in lower case with the scheme's default port filled in; empty when the
// URL has no scheme or host.
std::string urlOrigin(const std::string& url);
// Whether a request to `url` would carry a secret in clear over the network: plain http to a
// host that is not loopback.
bool isClearTextToRemote(const std::string& url);
}  // namespace detail

}  // namespace qm

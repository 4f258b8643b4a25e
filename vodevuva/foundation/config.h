#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "foundation/credential.h"
#include "foundation/enum_names.h"

namespace qm {

enum class ExecutorMode { LIGHT, HEAVY };
enum class ConnectionKind { GATEWAY, STANDALONE };
enum class AuthMode { MANUAL, ACCOUNT };

template <>
struct EnumNames<ExecutorMode> {
  static constexpr std::array<std::pair<ExecutorMode, std::string_view>, 2> table{{
      {ExecutorMode::LIGHT, "LIGHT"}, {ExecutorMode::HEAVY, "HEAVY"}}};
};
template <>
struct EnumNames<ConnectionKind> {
  static constexpr std::array<std::pair<ConnectionKind, std::string_view>, 2> table{{
      {ConnectionKind::GATEWAY, "GATEWAY"}, {ConnectionKind::STANDALONE, "STANDALONE"}}};
};
template <>
struct EnumNames<AuthMode> {
  static constexpr std::array<std::pair<AuthMode, std::string_view>, 2> table{{
      {AuthMode::MANUAL, "MANUAL"}, {AuthMode::ACCOUNT, "ACCOUNT"}}};
};

// The executor's local configuration, carried through the program by value.
struct Settings {
  std::string gatewayUrl = "http://127.0.0.1:9090";
  ExecutorMode mode = ExecutorMode::LIGHT;
  std::string name;
  std::string description = "Quenmark native executor";
  std::string nodeId;
  std::string vodevuvaToken;
  bool autoUpdate = true;
  ConnectionKind connection = ConnectionKind::GATEWAY;
  AuthMode authMode = AuthMode::MANUAL;
  std::string accountEmail;

  bool heavy() const;
  bool standalone() const;
  bool accountLinked() const;
};

// The one example of a gateway address every text shows.
inline constexpr const char* kGatewayUrlExample = "wss://gateway.example.com";
// A gateway address as it is saved: trimmed, without trailing slashes, its scheme in lower case.
// Empty with `problem` (Chinese, naming the example) set when it is no ws://, wss://, http:// or
// https:// address with a host.
std::string normalizeGatewayUrl(const std::string& url, std::string* problem);

// $PLATFORM_VODEVUVA_DATA_DIR when it is 1 to 259 UTF-16 units long, else ~/.platform-vodevuva.
std::filesystem::path defaultDataDir();

// Loads and saves the settings in the data directory: `vodevuva.properties`, the sealed token
// in `vodevuva-credential` and the node id in `instance-id`. Caches nothing.
class ConfigStore {
 public:
  explicit ConfigStore(std::filesystem::path dir);

  // Never fails: what is missing keeps its default. A damaged settings file is reported and set
  // aside; one that cannot be read (or a credential that cannot) is left, and every save is
  // refused (`refusal()` says why) until a load reads it. Settings not read whole (unreadable,
  // set aside, lines left out, gone while a token or a set-aside copy is there) keep no built-in
  // gateway address, and no gateway link is opened on them (`linkRefusal()`) until a save.
  Settings load();
  // What load() would find, read as a report: nothing is written, set aside or made. What a
  // start will do with what it found (a damaged file set aside, a new node id) is said by
  // linkRefusal() and identityNote(); a node id not there yet is empty.
  Settings look();
  // Saves in one piece: saves running at the same time in this process go one after another,
  // so the files end with the last one to return. Refused while the last load could not read,
  // or while the settings file or the credential cannot be read now. With `tokenGiven` the token
  // is the user's own, given for this save (CredentialStore::save); without, a credential on disk
  // is left as it is, and one that is gone is sealed anew only under a key judged at that moment
  // (secret::protect): a token kept in memory is never sealed under whatever key is there now.
  bool save(const Settings& settings, std::string* error, bool tokenGiven = true);
  // The settings file edited since it was last read or written here (identity, size, times):
  // read again now, and what it says differently from then comes back as a change to make to the
  // running settings. Empty when there is nothing to take: unchanged (not read), gone since (the
  // running settings stay, and the next save writes them back), or not read whole since
  // (refused, set aside or said, as load() does; never taken as defaults). `look` (a status):
  // only a file read whole with nothing to tidy is taken; anything else waits for the next call
  // that may set it aside, as a look writes nothing.
  std::function<void(Settings&)> editsSinceRead(bool look = false);
  // Empty, or why saves are refused now.
  std::string refusal() const;
  // Empty, or why no gateway link may be opened: the settings were not read whole and no save
  // has replaced them since, or the settings file or the credential cannot be read now. Says
  // how to mend it.
  std::string linkRefusal() const;
  // The user named the gateway for this run by hand (the command line): the link may be opened
  // on that address whatever the file could not say.
  void gatewayGiven();
  // Empty, or why the stored executor token cannot be opened (it is kept, not taken as none).
  std::string tokenProblem() const;
  // The stored token, when it did not open at the last load and opens now (its key put back): the
  // problem is said no more.
  std::optional<std::string> tokenOpenedSince();
  // True when saves are not refused, or when what the last load could not read can be read now:
  // the caller then loads again before it builds what it saves. False with the refusal.
  bool readable(std::string* refusal);
  // The node id; made and stored on first use. One that cannot be read is not written over:
  // the run goes by an id of its own and no gateway link is opened (linkRefusal) while the
  // device would register anew. One made in place of a damaged or missing one beside the
  // settings or a token is said (identityNote).
  std::string installId();
  // Empty, or that this device goes by a new node id and why.
  std::string identityNote() const;

  // At start: removes the temporaries our writers left in the data directory when the process
  // was killed, and takes group and world access from the directory and our state files,
  // logging what it changed.
  void tidy();

  const std::filesystem::path& directory() const { return dataDir_; }

 private:
  // `withId`: the node id too; `whole` (may be null): every line of the settings file was read.
  Settings readSettings(bool look, bool withId, bool* whole);
  std::string nodeId(bool look);
  std::filesystem::path propertiesPath() const;
  // Empty, or why the settings file or the credential (`file`) cannot be read now.
  std::string unreadableNow(std::filesystem::path* file) const;

  std::filesystem::path dataDir_;
  CredentialStore credentialStore_;
};

}  // namespace qm

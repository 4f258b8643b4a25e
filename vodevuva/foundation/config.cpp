#include "foundation/config.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/httpclient.h"
#include "foundation/ids.h"
#include "foundation/log.h"
#include "foundation/properties.h"
#include "foundation/state_file.h"
#include "foundation/sysinfo.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/secret.h"

namespace qm {
namespace {

const char kPropertiesFile[] = "vodevuva.properties";
const char kLegacyTokenKey[] = "vodevuvaToken";

// Every file of ours in the data directory, whoever writes it.
// The conversation and attachment stores clear their own files' temporaries when they load.
const std::vector<std::string> kStateFiles = {kPropertiesFile,   "vodevuva-credential",     "instance-id",
                                              "workspaces.json", "model-config.properties", "vodevuva.lock",
                                              "worktrees.json",  "update.json"};
// The folders the programs keep in the data directory; some were made readable by others before.
const std::vector<std::string> kStateFolders = {"apps",        "capabilities", "conversations", "attachments", "agent-events",
                                                "checkpoints", "worktrees",    "browser",       "logs",        "webview",
                                                "ui",          "market"};

// Orders the writers of the settings files: the credential and the properties of one save
// must not interleave with those of another, and two first uses must agree on one node id.
std::mutex& settingsWriteMutex() {
  static std::mutex mutex;
  return mutex;
}

// Per data folder, what the last load could not read: saves are refused until a load reads it.
// Kept apart from the store, which the program copies and rebuilds freely.
std::map<std::string, std::string>& refusals() {
  static std::map<std::string, std::string> map;
  return map;
}

// Per data folder, why no gateway link may be opened, and why the token cannot be opened.
std::map<std::string, std::string>& linkRefusals() {
  static std::map<std::string, std::string> map;
  return map;
}
std::map<std::string, std::string>& tokenProblems() {
  static std::map<std::string, std::string> map;
  return map;
}

// Per data folder, the settings file as it was last read or written, and what it said then: a
// file unchanged since is not read again, and of one edited since only what it says differently
// is taken.
struct SettingsFileSeen {
  FileSeen seen;
  std::optional<Settings> said;
};
std::map<std::string, SettingsFileSeen>& settingsFilesSeen() {
  static std::map<std::string, SettingsFileSeen> map;
  return map;
}

// `saveMends`: a save is taken now and makes the settings whole; else saves wait for the file too.
std::string linkRefusalText(const std::string& what, bool saveMends) {
  if (!saveMends)
    return "未连接网关：" + what +
           "。在能读取之前不连接任何网关，令牌不发往任何地址，也不保存任何更改，以免覆盖其中的内容。请恢复该文件的读取权限"
           "（不要删除或改写它）；能读取后无需重启，核心会重新读取设置并连接。";
  return "未连接网关：" + what +
         "。在设置读全之前不连接任何网关，令牌不发往任何地址。请在「接入」页核对网关地址与运行方式后保存，"
         "或修好该文件后重启核心。";
}

// A copy an earlier start set aside, while no settings were saved since.
std::filesystem::path setAsideEarlier(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path found;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(std::string(kPropertiesFile) + ".damaged-", 0) == 0 &&
        (found.empty() || it->path().filename() > found.filename()))
      found = it->path();
  return found;
}

// An id as uuid4 makes them, or a one-line name of letters, digits, "-", "_" and "." given by
// hand. Hex digits and dashes alone are one of ours, and only whole: a cut id, "[1,2,3]" or several
// lines are not an id.
bool isNodeId(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  bool hexAndDashes = true;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
    hexAndDashes = hexAndDashes && (std::isxdigit(c) || c == '-');
  }
  if (!hexAndDashes) return true;
  return id.size() == 36 && id[8] == '-' && id[13] == '-' && id[18] == '-' && id[23] == '-' &&
         std::count(id.begin(), id.end(), '-') == 4;
}

// The node id a run goes by while instance-id cannot be read (by data folder): the same on every
// load, and the file is not written over.
std::map<std::string, std::string>& runNodeIds() {
  static std::map<std::string, std::string> map;
  return map;
}
// Per data folder, why no link goes out under the run's id, and the note of an id made anew on a
// device that had one.
std::map<std::string, std::string>& idRefusals() {
  static std::map<std::string, std::string> map;
  return map;
}
std::map<std::string, std::string>& idNotes() {
  static std::map<std::string, std::string> map;
  return map;
}

bool equalsIgnoreCase(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

std::string lookup(const std::map<std::string, std::string>& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : trimCopy(it->second);
}

// The fields the settings file holds, as `map` says them. `builtInGateway`: a first start's
// built-in address stands where the file names none.
void takeFileFields(const std::map<std::string, std::string>& map, bool builtInGateway, Settings& s) {
  if (auto v = lookup(map, "gatewayUrl"); !v.empty())
    s.gatewayUrl = v;
  else if (!builtInGateway)
    s.gatewayUrl.clear();
  while (!s.gatewayUrl.empty() && s.gatewayUrl.back() == '/') s.gatewayUrl.pop_back();
  if (auto v = lookup(map, "mode"); !v.empty())
    s.mode = enumFromNameIgnoringCase<ExecutorMode>(v).value_or(ExecutorMode::LIGHT);
  if (auto v = lookup(map, "name"); !v.empty()) s.name = v;
  if (auto v = lookup(map, "description"); !v.empty()) s.description = v;
  if (auto v = lookup(map, "connection"); !v.empty())
    s.connection = enumFromNameIgnoringCase<ConnectionKind>(v).value_or(ConnectionKind::GATEWAY);
  if (auto v = lookup(map, "authMode"); !v.empty())
    s.authMode = enumFromNameIgnoringCase<AuthMode>(v).value_or(AuthMode::MANUAL);
  s.accountEmail = lookup(map, "accountEmail");
  if (auto v = lookup(map, "autoUpdate"); !v.empty()) s.autoUpdate = !equalsIgnoreCase(v, "false");
  if (s.name.empty()) s.name = hostName();
}

// Into `running`, each field the file says differently now than it did (`before`; every field
// when it said nothing we know of). The token and the node id are not the settings file's.
void takeEdited(const std::optional<Settings>& before, const Settings& now, Settings& running) {
  const auto take = [&](auto Settings::*field) {
    if (!before || (*before).*field != now.*field) running.*field = now.*field;
  };
  take(&Settings::gatewayUrl);
  take(&Settings::mode);
  take(&Settings::name);
  take(&Settings::description);
  take(&Settings::connection);
  take(&Settings::authMode);
  take(&Settings::accountEmail);
  take(&Settings::autoUpdate);
}

}  // namespace

bool Settings::heavy() const { return mode == ExecutorMode::HEAVY; }
bool Settings::standalone() const { return connection == ConnectionKind::STANDALONE; }
std::string normalizeGatewayUrl(const std::string& given, std::string* problem) {
  std::string url = trimCopy(given);
  while (!url.empty() && url.back() == '/') url.pop_back();
  const auto colon = url.find("://");
  const std::string scheme = colon == std::string::npos ? std::string() : lowerAscii(url.substr(0, colon));
  detail::UrlParts parts;
  const bool known = scheme == "ws" || scheme == "wss" || scheme == "http" || scheme == "https";
  if (known) url = scheme + url.substr(colon);
  const std::string asHttp = scheme == "ws" ? "http" + url.substr(2) : scheme == "wss" ? "https" + url.substr(3) : url;
  if (!known || !detail::splitHttpUrl(asHttp, 2048, &parts) || parts.host.empty()) {
    if (problem) {
      *problem = std::string("网关地址要以 wss://（或 ws://、https://、http://）开头并带有主机名，例如 ") +
                 kGatewayUrlExample + "。收到：" + (url.empty() ? std::string("空") : url.substr(0, 200));
    }
    return {};
  }
  return url;
}

bool Settings::accountLinked() const {
  return !standalone() && authMode == AuthMode::ACCOUNT && !vodevuvaToken.empty();
}

std::filesystem::path defaultDataDir() {
  if (auto v = pf::environmentValue("PLATFORM_VODEVUVA_DATA_DIR")) {
    const std::size_t units = widen(*v).size();
    if (units >= 1 && units <= 259) return *v;
  }
  return pf::homeDirectory() / ".platform-vodevuva";
}

ConfigStore::ConfigStore(std::filesystem::path dir) : dataDir_(std::move(dir)), credentialStore_(dataDir_) {}

std::filesystem::path ConfigStore::propertiesPath() const { return dataDir_ / kPropertiesFile; }

Settings ConfigStore::load() { return readSettings(false, true, nullptr); }

Settings ConfigStore::look() { return readSettings(true, true, nullptr); }

std::function<void(Settings&)> ConfigStore::editsSinceRead(bool look) {
  const FileSeen now = lookAtFile(propertiesPath());
  std::optional<Settings> before;
  {
    std::lock_guard<std::mutex> lock(settingsWriteMutex());
    SettingsFileSeen& at = settingsFilesSeen()[dataDir_.string()];
    if (at.seen == now) return {};
    // Gone since: what was read stays (absence says nothing), and the next save writes it back.
    if (!now.there) {
      if (!look) at.seen = now;
      return {};
    }
    before = at.said;
  }
  if (look) {
    JavaPropertiesRead read = readJavaProperties(propertiesPath(), /*moveDamaged=*/false);
    if (read.status != StateFileStatus::Loaded || !read.badLines.empty() || read.values.count(kLegacyTokenKey))
      return {};
    Settings fresh;
    takeFileFields(read.values, false, fresh);
    std::lock_guard<std::mutex> lock(settingsWriteMutex());
    settingsFilesSeen()[dataDir_.string()] = {now, fresh};
    return [before = std::move(before), fresh = std::move(fresh)](Settings& running) { takeEdited(before, fresh, running); };
  }
  bool whole = false;
  Settings fresh = readSettings(false, false, &whole);
  // Unreadable, set aside or with lines that cannot be read since: refused or said by the read,
  // and what it could not say is never taken as defaults.
  if (!whole) return {};
  return [before = std::move(before), fresh = std::move(fresh)](Settings& running) { takeEdited(before, fresh, running); };
}

Settings ConfigStore::readSettings(bool look, bool withId, bool* whole) {
  Settings s;
  const auto path = propertiesPath();
  // Looked at before the read: an edit made while it is read is read at the next look.
  const FileSeen seen = look ? FileSeen{} : lookAtFile(path);
  JavaPropertiesRead read = readJavaProperties(path, !look);
  const bool readWhole = read.status == StateFileStatus::Loaded && read.badLines.empty();
  if (whole) *whole = readWhole;
  std::string refusal;
  std::string notWhole;  // what keeps the gateway link shut
  if (look && read.damaged) {
    notWhole = path.string() + " 已损坏（" + read.detail + "），下次启动时原样另存";
  } else if (read.status == StateFileStatus::Unreadable) {
    refusal = stateFileRefusal(path, read.detail);
    notWhole = "无法读取 " + path.string() + "（" + read.detail + "）";
  }
  if (read.status == StateFileStatus::SetAside) {
    logLine(LogLevel::Warn, "using default settings; the damaged settings are kept as " + read.asidePath.string());
    notWhole = path.string() + " 已损坏（" + read.detail + "），原样另存为 " + read.asidePath.string();
  }
  const CredentialRead credential = credentialStore_.read();
  if (read.status == StateFileStatus::Missing) {
    // Gone is not "never saved" while what it went with is still there.
    if (const auto earlier = setAsideEarlier(dataDir_); !earlier.empty())
      notWhole = path.string() + " 不存在，旁边留有先前另存的损坏设置 " + earlier.string();
    else if (credential.state != CredentialRead::State::None)
      notWhole = path.string() + " 不存在，而 " + credentialStore_.path().string() + " 中存有令牌";
  }
  if (!read.badLines.empty()) {
    std::string lines;
    for (const auto& line : read.badLines) lines += (lines.empty() ? "" : "；") + line;
    notWhole = path.string() + " 有 " + std::to_string(read.badLines.size()) + " 行无法读取（" + lines +
               "），其余各行已读取；保存时原文件另存一份";
  }
  const auto& map = read.values;

  // The built-in address is a first start's only: never one in place of an address that was not
  // read, or that a file there does not hold.
  takeFileFields(map, read.status == StateFileStatus::Missing && notWhole.empty(), s);

  // An older version kept the token in clear text in the settings file. Once the sealed
  // credential holds a token, the clear-text copy is removed at once.
  const std::string legacy = lookup(map, kLegacyTokenKey);
  bool sealed = false;
  std::string credentialUnreadable;
  std::string tokenProblem;
  if (credential.state == CredentialRead::State::Opened) {
    s.vodevuvaToken = credential.token;
    sealed = true;
  } else if (credential.state == CredentialRead::State::Unreadable) {
    credentialUnreadable = credential.why;
  } else {
    if (credential.state == CredentialRead::State::Unopened && credential.damaged) {
      tokenProblem = credentialStore_.path().string() + " 已损坏（" + credential.why +
                     "），其中没有可用的令牌。该文件原样保留；请重新填写令牌，保存时它会先另存一份。";
      logLine(LogLevel::Warn, "the executor token file " + credentialStore_.path().string() + " is damaged (" +
                                  credential.why + "); it is kept");
    } else if (credential.state == CredentialRead::State::Unopened) {
      tokenProblem = "无法打开 " + credentialStore_.path().string() + " 中保存的令牌（" + credential.why +
                     "）。该文件原样保留：放回原来的密钥文件即可再用，无需重启；重新填写令牌时它会先另存一份。";
      logLine(LogLevel::Warn, "the executor token in " + credentialStore_.path().string() + " cannot be opened (" +
                                  credential.why + "); it is kept");
    }
    if (!legacy.empty()) {
      s.vodevuvaToken = legacy;
      sealed = !look && credentialStore_.save(legacy, nullptr);
      if (sealed) tokenProblem.clear();
    }
  }
  if (refusal.empty() && !credentialUnreadable.empty())
    refusal = stateFileRefusal(credentialStore_.path(), credentialUnreadable);
  {
    std::lock_guard<std::mutex> lock(settingsWriteMutex());
    refusals()[dataDir_.string()] = refusal;
    linkRefusals()[dataDir_.string()] = notWhole.empty() ? std::string() : linkRefusalText(notWhole, refusal.empty());
    tokenProblems()[dataDir_.string()] = tokenProblem;
    if (!look) {
      SettingsFileSeen& at = settingsFilesSeen()[dataDir_.string()];
      at.seen = seen;
      // What a file not read whole said is not known: the last picture read whole stays.
      if (readWhole || read.status == StateFileStatus::Missing) at.said = s;
    }
  }
  if (!notWhole.empty()) logLine(LogLevel::Warn, "no gateway link on settings not read whole: " + notWhole);
  if (sealed && map.count(kLegacyTokenKey)) {
    std::string error;
    if (!removeJavaPropertiesKey(path, kLegacyTokenKey, &error))
      logLine(LogLevel::Warn, "cannot remove the clear-text token from " + path.string() + ": " + error);
  }

  if (withId) s.nodeId = nodeId(look);
  return s;
}

std::string ConfigStore::unreadableNow(std::filesystem::path* file) const {
  for (const std::filesystem::path& each : {propertiesPath(), credentialStore_.path()}) {
    StateFileOpen now = openStateFile(each, false);
    if (now.status != StateFileStatus::Unreadable) continue;
    *file = each;
    return std::move(now.detail);
  }
  return {};
}

std::string ConfigStore::linkRefusal() const {
  {
    std::lock_guard<std::mutex> lock(settingsWriteMutex());
    auto it = linkRefusals().find(dataDir_.string());
    if (it != linkRefusals().end() && !it->second.empty()) return it->second;
    it = idRefusals().find(dataDir_.string());
    if (it != idRefusals().end() && !it->second.empty()) return it->second;
  }
  // What was read whole at start may have become unreadable since: the link waits for it.
  std::filesystem::path file;
  if (std::string why = unreadableNow(&file); !why.empty())
    return "未连接网关：无法读取 " + file.string() + "（" + why + "）。在能读取之前不连接任何网关；恢复该文件的读取权限后无需重启，核心会自动重新连接。";
  return {};
}

void ConfigStore::gatewayGiven() {
  std::lock_guard<std::mutex> lock(settingsWriteMutex());
  linkRefusals()[dataDir_.string()].clear();
}

std::string ConfigStore::identityNote() const {
  std::lock_guard<std::mutex> lock(settingsWriteMutex());
  auto it = idNotes().find(dataDir_.string());
  return it == idNotes().end() ? std::string() : it->second;
}

std::string ConfigStore::tokenProblem() const {
  std::lock_guard<std::mutex> lock(settingsWriteMutex());
  auto it = tokenProblems().find(dataDir_.string());
  return it == tokenProblems().end() ? std::string() : it->second;
}

std::optional<std::string> ConfigStore::tokenOpenedSince() {
  // Opened again only once the credential or the key changed since the last look, not at every call.
  static std::map<std::string, std::pair<FileSeen, FileSeen>> looked;
  const std::pair<FileSeen, FileSeen> now{lookAtFile(credentialStore_.path()), lookAtFile(secret::keyFilePath())};
  {
    std::lock_guard<std::mutex> lock(settingsWriteMutex());
    const auto it = tokenProblems().find(dataDir_.string());
    if (it == tokenProblems().end() || it->second.empty()) return std::nullopt;
    auto [at, fresh] = looked.try_emplace(dataDir_.string(), now);
    if (!fresh && at->second == now) return std::nullopt;
    at->second = now;
  }
  CredentialRead opened = credentialStore_.read();
  if (opened.state != CredentialRead::State::Opened) return std::nullopt;
  std::lock_guard<std::mutex> lock(settingsWriteMutex());
  tokenProblems()[dataDir_.string()].clear();
  return std::move(opened.token);
}

std::string ConfigStore::refusal() const {
  std::lock_guard<std::mutex> lock(settingsWriteMutex());
  auto it = refusals().find(dataDir_.string());
  return it == refusals().end() ? std::string() : it->second;
}

bool ConfigStore::readable(std::string* refusal) {
  return stateFileWritable(propertiesPath().string(), this->refusal(), [this] {
    // Looked at again and again while running: one still unreadable is not logged each time.
    std::filesystem::path file;
    std::string text;
    if (std::string why = unreadableNow(&file); !why.empty()) {
      text = stateFileRefusal(file, why);
    } else {
      JavaPropertiesRead read = readJavaProperties(propertiesPath());
      std::string credentialUnreadable;
      if (read.status != StateFileStatus::Unreadable) (void)credentialStore_.load(&credentialUnreadable);
      if (read.status == StateFileStatus::Unreadable)
        text = stateFileRefusal(propertiesPath(), read.detail);
      else if (!credentialUnreadable.empty())
        text = stateFileRefusal(dataDir_ / "vodevuva-credential", credentialUnreadable);
    }
    // Once both can be read, the caller loads again, and the load sets what is refused.
    if (!text.empty()) {
      std::lock_guard<std::mutex> lock(settingsWriteMutex());
      refusals()[dataDir_.string()] = text;
    }
    return text;
  }, refusal);
}

bool ConfigStore::save(const Settings& s, std::string* error, bool tokenGiven) {
  std::lock_guard<std::mutex> lock(settingsWriteMutex());
  // Settings built while the file could not be read hold defaults in place of what it says.
  if (auto it = refusals().find(dataDir_.string()); it != refusals().end() && !it->second.empty()) {
    if (error) *error = it->second;
    return false;
  }
  // Read whole at the last load is not readable now: made unreadable since, it is not written over.
  std::filesystem::path unreadable;
  if (std::string why = unreadableNow(&unreadable); !why.empty()) {
    std::string now = stateFileRefusal(unreadable, why);
    refusals()[dataDir_.string()] = now;
    if (error) *error = std::move(now);
    return false;
  }
  const CredentialRead previous = credentialStore_.read();
  // A token kept in memory is stored again only where none is: one there that does not open
  // waits for its key, and sealing it anew is judged like any seal not given.
  const bool writeToken = tokenGiven || previous.state == CredentialRead::State::None;
  if (writeToken && !credentialStore_.save(s.vodevuvaToken, error, tokenGiven)) return false;
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"gatewayUrl", s.gatewayUrl},
      {"mode", enumText(s.mode)},
      {"name", s.name},
      {"description", s.description},
      {"connection", enumText(s.connection)},
      {"authMode", enumText(s.accountLinked() ? AuthMode::ACCOUNT : AuthMode::MANUAL)},
      {"accountEmail", s.accountEmail},
      {"autoUpdate", s.autoUpdate ? "true" : "false"},
  };
  std::string detail;
  if (!writeJavaProperties(propertiesPath(), "quenmark Vodevuva local settings (credential stored separately)",
                           entries, &detail)) {
    logLine(LogLevel::Error, detail);
    if (error) *error = "unable to write " + propertiesPath().string() + ": " + detail;
    // The old token goes back with the old gateway URL: a new token must not be sent there. One
    // that did not open was set aside by the save and stays there.
    std::string ignored;
    const std::string back = previous.state == CredentialRead::State::Opened ? previous.token : std::string();
    if (writeToken && previous.state != CredentialRead::State::Unopened && !credentialStore_.save(back, &ignored, true))
      logLine(LogLevel::Error, "cannot restore the previous executor token: " + ignored);
    return false;
  }
  // What the user saved is the whole of the settings now, as a read of the file gives them back.
  std::map<std::string, std::string> saved(entries.begin(), entries.end());
  Settings said;
  takeFileFields(saved, false, said);
  settingsFilesSeen()[dataDir_.string()] = {lookAtFile(propertiesPath()), std::move(said)};
  linkRefusals()[dataDir_.string()].clear();
  if (credentialStore_.read().state != CredentialRead::State::Unopened) tokenProblems()[dataDir_.string()].clear();
  return true;
}

std::string ConfigStore::installId() { return nodeId(false); }

std::string ConfigStore::nodeId(bool look) {
  std::lock_guard<std::mutex> lock(settingsWriteMutex());
  const auto path = dataDir_ / "instance-id";
  // An id is a few dozen bytes; anything much longer is not one of ours.
  StateText read = readStateText(path, 4096, true, !look);
  std::string id = read.status == StateFileStatus::Loaded ? trimCopy(read.text) : std::string();
  std::string gone;  // what became of the id this device had
  if (read.status == StateFileStatus::SetAside) gone = "已损坏（" + read.detail + "），原样另存为 " + read.asidePath.string();
  // A look leaves a damaged id where it is: the next start sets it aside.
  const bool damagedLeft = look && read.damaged;
  if (damagedLeft) gone = "已损坏（" + read.detail + "），下次启动时原样另存";
  if (read.status == StateFileStatus::Loaded && !id.empty() && !isNodeId(id)) {
    if (look) {
      gone = "不是设备标识，下次启动时原样另存";
    } else {
      // Kept beside for whoever knows what it was; this node goes by a new id from now on.
      read.status = setStateFileAside(path, "it holds no node id (" + logQuote(id, 80) + ")", &read.asidePath);
      gone = "不是设备标识，原样另存为 " + read.asidePath.string();
    }
    id.clear();
  }
  const std::string key = dataDir_.string();
  if (!id.empty()) {
    runNodeIds().erase(key);
    idRefusals().erase(key);
    return id;
  }
  if (read.status == StateFileStatus::Unreadable && !damagedLeft) {
    // A new id would register this device anew under its saved token: none goes out until restored.
    std::string& kept = runNodeIds()[key];
    if (kept.empty()) kept = uuid4();
    idRefusals()[key] = "未连接网关：无法读取设备标识文件 " + path.string() + "（" + read.detail +
                        "）。为免本机以新设备的身份注册，在能读取之前不连接网关。请恢复该文件的读取权限（不要删除或改写它），然后重启核心。";
    return kept;
  }
  idRefusals().erase(key);
  // Missing or blank beside the settings or a token: not a first start, so the new id is said.
  if (gone.empty()) {
    const bool configured = openStateFile(propertiesPath(), false).status != StateFileStatus::Missing ||
                            openStateFile(credentialStore_.path(), false).status != StateFileStatus::Missing;
    if (configured) gone = read.status == StateFileStatus::Missing ? "不存在" : "为空";
  }
  if (look) {
    if (!gone.empty())
      idNotes()[key] = "设备标识文件 " + path.string() + " " + gone +
                       "；下次启动时本机以新的设备标识连接网关，网关上原来的设备记录不再使用。";
    return {};
  }
  id = uuid4();
  std::string detail;
  if (!pf::writeFileAtomic(path, id, 0600, &detail))
    logLine(LogLevel::Warn, "cannot store the node id in " + path.string() + ": " + detail);
  if (!gone.empty()) {
    idNotes()[key] = "设备标识文件 " + path.string() + " " + gone + "；本机现以新的设备标识 " + id +
                     " 连接网关，网关上原来的设备记录不再使用。";
    logLine(LogLevel::Warn, "the node id in " + path.string() + " was not there to read; this device goes by " + id + " now");
  }
  return id;
}

void ConfigStore::tidy() {
  std::error_code ec;
  if (!std::filesystem::is_directory(dataDir_, ec)) return;
  const int removed = pf::removeStaleTemporaries(dataDir_, kStateFiles);
  if (removed > 0)
    logLine(LogLevel::Warn, "removed " + std::to_string(removed) + " temporary file(s) an interrupted write left in " +
                                dataDir_.string());
  std::string changed;
  std::vector<std::string> names = kStateFiles;
  names.insert(names.end(), kStateFolders.begin(), kStateFolders.end());
  for (const auto& change : pf::tightenPrivateModes(dataDir_, names)) changed += (changed.empty() ? "" : ", ") + change;
  if (!changed.empty()) logLine(LogLevel::Warn, "access by group and others removed: " + changed);
}

}  // namespace qm

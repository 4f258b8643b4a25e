#include <vector>

#include "extensions/capability_pack.h"
#include "foundation/credential.h"
#include "foundation/json_parse.h"
#include "foundation/log.h"
#include "foundation/state_file.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"
#include "platform/secret.h"

namespace qm {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Every string member may be a key or a token the pack sends to its endpoint, so all of them
// are kept sealed on disk; numbers and booleans stay as they are.
json loadPackConfiguration(const fs::path& file) {
  // Polled with its pack: its reader says once what is wrong with it.
  const StateText read = readStateText(file, kJsonMaxBytes, false, false, false);
  if (read.status == StateFileStatus::Unreadable)
    logLine(LogLevel::Warn, "[capability-pack] " + logQuote(file.parent_path().filename().string()) +
                                ": config.json cannot be read (" + read.detail + "); the pack runs without it");
  const std::string& text = read.text;
  if (read.status != StateFileStatus::Loaded || text.empty()) return json::object();
  json stored;
  if (!parseJson(text, stored)) return json::object();
  if (!stored.is_object()) return stored;

  const std::string where = logQuote(file.parent_path().filename().string());
  json clear = json::object();
  bool sealedNow = false;
  bool sealFailed = false;
  for (auto& [key, value] : stored.items()) {
    if (!value.is_string()) {
      clear[key] = value;
      continue;
    }
    const std::string& s = value.get_ref<const std::string&>();
    if (s.rfind(kSealedConfigPrefix, 0) == 0) {
      const auto blob = base64DecodeLenient(s.substr(std::char_traits<char>::length(kSealedConfigPrefix)));
      std::optional<std::string> opened;
      if (blob && !blob->empty()) opened = secret::unprotect(*blob);
      if (opened)
        clear[key] = *opened;
      else
        logLine(LogLevel::Warn, "[capability-pack] " + where + ": config value " + logQuote(key) +
                                    " cannot be opened on this device");
      continue;
    }
    clear[key] = s;
    if (sealFailed) continue;
    std::string why;
    if (auto blob = secret::protect(s, &why)) {
      value = std::string(kSealedConfigPrefix) + base64Encode(*blob);
      sealedNow = true;
    } else {
      sealFailed = true;
      logLine(LogLevel::Warn, "[capability-pack] " + where + ": config values cannot be protected: " + logQuote(why));
    }
  }
  // Written only when every clear value could be sealed, so the file never holds a mixture that
  // hides which values are still in clear.
  if (sealedNow && !sealFailed) {
    std::string error;
    if (!pf::writeFileAtomic(file, dumpStateJson(stored) + "\n", 0600, &error))
      logLine(LogLevel::Warn, "[capability-pack] " + where + ": config.json not rewritten: " + logQuote(error));
  }
  return clear;
}

}  // namespace qm

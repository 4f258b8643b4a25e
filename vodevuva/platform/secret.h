#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Secrets at rest (the gateway token, the model API key) are sealed with AES-256-GCM under a
// per-user key file, and bound to this user and machine, so that a copied blob opens nowhere
// else. There is no built-in or fallback key: without a usable key file nothing is sealed.
namespace qm::secret {

// Where the key lives: ${XDG_CONFIG_HOME:-~/.config}/qm-vodevuva/secret.key; once its folder is
// held, in that folder, by the real path it had then.
std::filesystem::path keyFilePath();

// Holds the key folder (made first with `make`) open for the rest of the run (see
// pf::ownFolders): from now on the key is read and made only there, whatever its name comes to
// lead to.
bool holdKeyFolder(bool make, std::string* error = nullptr);

// Judges the key file against the secrets already sealed (blobs as protect made them): when one
// of them does not open under it, or there is no key file to open them, the key that sealed them
// is not there, and from now on nothing is sealed (protect refuses, saying why) until the user
// gives a secret anew. Returns that refusal, empty while the key is trusted. No key file and
// nothing sealed is no reason: the one made for the next secret is ours, unless `unread` names
// places that may hold sealed secrets and could not be read: then none is made either.
std::string judgeKey(const std::vector<std::vector<std::uint8_t>>& sealed, const std::vector<std::string>& unread = {});
// The refusal judgeKey set, empty when none.
std::string keyRefusal();

// The secrets sealed in the data folder as they are now, and the places that may hold some and
// could not be read.
struct SealedSecrets {
  std::vector<std::vector<std::uint8_t>> blobs;
  std::vector<std::string> unread;
};
// From now on every seal not given by the user judges the key again (judgeKey) against what
// `source` finds at that moment: a key moved aside, replaced or unread since the start is no
// reason to make or use another.
void judgeEverySeal(std::function<SealedSecrets()> source);

// What the lost key sealed, taken out of the places judged once a secret given anew takes a new
// key: each kept under a copy's name, which `kept` says. With `why` set something of it could not
// be kept, and nothing is sealed.
struct KeptAside {
  std::vector<std::string> kept;
  std::string why;
};
// From now on a secret the user gives while the stored ones wait for a key that is gone or other
// first has `keepAside` take those out of the way: the key there (or one made now) is the key from
// then on, and no later judgement sends the user back to the lost one.
void keepAsideWhenReplaced(std::function<KeptAside()> keepAside);

// Seals the text; creates the key file on first use. Nothing when no usable key can be had;
// `why` (optional) then says what is wrong with the key file. `given`: the user has just given
// this secret, so the key that sealed the stored ones being gone no longer holds it back (the
// caller sets aside what that key sealed before it writes over it); a key folder open to other
// users still does.
std::optional<std::vector<std::uint8_t>> protect(const std::string& plain, std::string* why = nullptr,
                                                 bool given = false);

// The blob has the shape protect gives its blobs; whether it opens is another matter.
bool wellFormed(const std::vector<std::uint8_t>& blob);

// Whether the blob opens under the key file `name` in the key folder (any name there, not only the
// key's own: an earlier key put back beside it).
bool opensUnder(const std::string& name, const std::vector<std::uint8_t>& blob);

// Opens a blob made by protect. Nothing for an empty or damaged blob, a blob made under
// another key, user or machine, or when the key file is missing or unsafe.
std::optional<std::string> unprotect(const std::vector<std::uint8_t>& blob, std::string* why = nullptr);

}  // namespace qm::secret

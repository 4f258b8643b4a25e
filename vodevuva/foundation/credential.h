#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// Standard Base64 with padding.
std::string base64Encode(const std::vector<std::uint8_t>& bytes);

// Lenient decoding as the credential file needs it: LF, CR, space and "=" are skipped
// anywhere; any other character outside the standard alphabet makes the text invalid.
std::optional<std::vector<std::uint8_t>> base64DecodeLenient(const std::string& text);

// A sealed token is a few hundred bytes; a credential file past this is damaged, and is not read.
inline constexpr std::size_t kCredentialMaxBytes = std::size_t{64} << 10;

// What the credential file holds, as far as it can be told.
struct CredentialRead {
  enum class State {
    None,        // no file: no token
    Opened,      // `token` holds it
    Unopened,    // a file that does not open (cut short, garbage, sealed under another key): not "no token"
    Unreadable,  // a file that cannot be read at all (rights, a FIFO): left as it is
  };
  State state = State::None;
  std::string token;
  std::string why;  // Unopened, Unreadable
  bool damaged = false;  // Unopened because the file itself is no sealed token, not for want of its key
};

// The gateway token, sealed (qm::secret) and stored as Base64 text in `vodevuva-credential`.
class CredentialStore {
 public:
  explicit CredentialStore(std::filesystem::path dir);

  CredentialRead read() const;
  // The token, or nothing when there is no file or it cannot be opened under this user's key.
  // `unreadable` (may be null) is set to why when the file is there and cannot be read.
  std::optional<std::string> load(std::string* unreadable = nullptr) const;
  // Stores the trimmed token, atomically. The token stored already is not sealed again. An empty
  // one deletes a file that opens and leaves one that does not (it waits for its key). A file that
  // does not open is set aside before a new token takes its place, never written over. With
  // `given` the user has just given the token: it may be sealed under a key made or found anew
  // (secret::protect).
  bool save(const std::string& token, std::string* error, bool given = false) const;
  void clear() const;

  const std::filesystem::path& path() const { return filePath_; }

 private:
  std::filesystem::path filePath_;
};

}  // namespace qm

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

// The gateway token, sealed (qm::secret) and stored as Base64 text in `vodevuva-credential`.
class CredentialStore {
 public:
  explicit CredentialStore(std::filesystem::path dir);

  // The token, or nothing when there is no file or it cannot be opened under this user's key.
  // `unreadable` (may be null) is set to why when the file is there and cannot be read.
  std::optional<std::string> load(std::string* unreadable = nullptr) const;
  // Stores the trimmed token (an empty one deletes the file). The file is replaced atomically.
  bool save(const std::string& token, std::string* error) const;
  void clear() const;

  const std::filesystem::path& path() const { return filePath_; }

 private:
  std::filesystem::path filePath_;
};

}  // namespace qm

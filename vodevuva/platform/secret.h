#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Secrets at rest (the gateway token, the model API key) are sealed with AES-256-GCM under a
// per-user key file, and bound to this user and machine, so that a copied blob opens nowhere
// else. There is no built-in or fallback key: without a usable key file nothing is sealed.
namespace qm::secret {

// Where the key lives: ${XDG_CONFIG_HOME:-~/.config}/qm-vodevuva/secret.key.
std::filesystem::path keyFilePath();

// Seals the text; creates the key file on first use. Nothing when no usable key can be had;
// `why` (optional) then says what is wrong with the key file.
std::optional<std::vector<std::uint8_t>> protect(const std::string& plain, std::string* why = nullptr);

// Opens a blob made by protect. Nothing for an empty or damaged blob, a blob made under
// another key, user or machine, or when the key file is missing or unsafe.
std::optional<std::string> unprotect(const std::vector<std::uint8_t>& blob, std::string* why = nullptr);

}  // namespace qm::secret

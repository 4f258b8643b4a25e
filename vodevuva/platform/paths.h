#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace qm::pf {

// The user's home directory: $HOME, else the password database entry, else ".".
std::filesystem::path homeDirectory();

// An environment variable's value, or nothing when it is unset.
std::optional<std::string> environmentValue(const char* name);

// Creates the directory and any missing parents with mode 0700; each parent that gained an
// entry is flushed so the new directory survives a crash. True when the directory exists
// afterwards; otherwise `error` (may be null) gets the system's message.
bool makePrivateDirectories(const std::filesystem::path& dir, std::string* error = nullptr);

}  // namespace qm::pf

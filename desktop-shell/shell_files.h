#pragma once
#include <filesystem>
#include <string>
#include <string_view>

// Where the shell keeps its files, and its trace log.
namespace qm::ui {

// The directory of the running program; "." when it cannot be read.
std::filesystem::path executableDirectory();
// ~/.platform-vodevuva: the shell follows the home directory only, never the core's
// data-directory override.
std::filesystem::path vodevuvaHome();
inline std::filesystem::path pageFile(const std::filesystem::path& home) { return home / "ui" / "index.html"; }
inline std::filesystem::path webViewDataDir(const std::filesystem::path& home) { return home / "webview"; }

// Writes the embedded page (byte-order mark first), replacing whatever was there.
bool writePage(const std::filesystem::path& file, std::string_view page, std::string* error);

// The trace log's path: qm-ui-debug.log in the user's private runtime directory (the one that
// holds the core's socket); empty when there is none we can trust.
std::filesystem::path traceLogPath();
// One trace line, only when QM_UI_DEBUG is set to a non-empty value. Failures are silent.
void traceUi(std::string_view text);

}  // namespace qm::ui

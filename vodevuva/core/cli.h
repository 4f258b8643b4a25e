#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/config.h"

namespace qm {

inline constexpr const char* kVodevuvaVersion = "3.0.1-native";
inline constexpr const char* kAccountSiteUrl = "https://account.quenmark.com";
// The official app market page, which the UI may open in the user's browser.
inline constexpr const char* kMarketPageUrl = "https://www.quenmark.com/game?view=market";
inline constexpr const char* kExampleGatewayUrl = kGatewayUrlExample;
// Where --log-file writes, inside the data directory; once the file grows past kCoreLogFileBytes,
// at start or while running, it is kept beside it with ".1" (one older file) and a new one begun.
inline constexpr const char* kCoreLogFile = "logs/qm-vodevuva.log";
inline constexpr long long kCoreLogFileBytes = 8LL << 20;

// What the command line asked for. Parsing never exits; the caller prints `output` and ends
// with `exitCode` when `exit` is set.
struct CommandLine {
  Settings overlay;
  // --mode as given.
  std::optional<std::string> mode;
  std::filesystem::path dataDir;
  std::string publicUrl = kAccountSiteUrl;
  std::string email;
  bool save = false;
  bool status = false;
  bool login = false;
  bool loginPassword = false;
  bool registerAccount = false;
  bool serve = false;
  // --log-file: output goes to kCoreLogFile in the data directory (the UI starts the core so).
  bool logFile = false;
  bool installBrowserRuntime = false;
  // The token comes from standard input (--token -) or a file (--token-file), never the command
  // line; `readGivenToken` fills it in.
  bool tokenFromStdin = false;
  std::filesystem::path tokenFile;

  bool applyUpdate = false;
  std::vector<std::string> applyUpdateArgs;  // staged dir, install dir, relaunch text, pid, relaunch args
  // The installed version watching the helper: the same arguments after the hand-over deadline.
  bool applyGuard = false;
  std::int64_t handOverDeadlineMs = 0;
  std::string applyReleaseSha256, applyReleaseVersion;  // the release a guard watches over
  // The installed version running a release's supervisor probe: "--probe-release" <program>.
  std::string probeRelease;

  bool exit = false;
  int exitCode = 0;
  std::string output;
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

// Reads the token --token - or --token-file names into the overlay; false with `error` when it
// cannot be read or is empty. `readStdin` gives one line of standard input.
bool readGivenToken(CommandLine& cl, const std::function<std::string()>& readStdin, std::string* error);
// Overwrites the value of every --token in the process's own argument memory, so no other
// process reads it in /proc/<pid>/cmdline or ps. Call before any thread starts.
void hideTokenArguments(int argc, char** argv);

std::string usageText();
std::string noTokenText();
// The one line `--serve` prints when it starts unconfigured, so a person who started it by hand
// knows what it waits for.
std::string serveWaitingText();
std::string maskToken(const std::string& token);
// Why a run that would save refuses while another core serves the same data folder.
std::string coreRunningText(const std::filesystem::path& dataDir);

// The stored settings with the options that differ from the built-in defaults laid over them.
Settings applyOverlay(Settings stored, const CommandLine& cl);

// The options of a serving command line that make it serve as it did (settings, data folder,
// log file), with --serve; the ones that ask for a sign-in, a save or a report are left out, and
// so is a token given on the command line or standard input (a --token-file is kept).
std::vector<std::string> servingArguments(const std::vector<std::string>& args);
// Whether a graphical session is at hand (the tray program needs one).
bool displayAvailable();

// The model settings as stored, for --status.
struct StatusModel {
  std::string source;  // "REMOTE_API", "GATEWAY_SHARED", "GATEWAY_ACCOUNT" or empty
  std::string name;
  std::string baseUrl;
};
// The lines of --status, without the browser line; `tokenProblem` in place of "not configured"
// when a stored token does not open.
std::string statusText(const std::filesystem::path& dataDir, const Settings& settings, const StatusModel& model = {},
                       const std::string& tokenProblem = {});

}  // namespace qm

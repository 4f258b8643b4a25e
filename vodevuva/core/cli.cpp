/*
 * Turns the arguments into a CommandLine and writes the console texts on usage, missing tokens and
 * status. parseCommandLine only records what was asked; readGivenToken then fetches a token from
 * standard input or a file, and applyOverlay lays the given values over the stored settings, so
 * the token must be read before the overlay is applied. servingArguments builds the argument list
 * for a serving process, and hideTokenArguments blanks tokens in argv. Those two keep their own
 * lists of options that take a value, which must change together with the parser.
 */
#include "core/cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "foundation/text.h"

namespace qm {

// Printed for --help with exit code 0 and after an unknown option with exit code 2. An option
// added to the parser needs its line here as well.
std::string usageText() {
  std::string u;
  u += std::string("Quenmark native executor ") + kVodevuvaVersion + "\n";
  u += "usage: qm-vodevuva [options]\n";
  u += std::string("  --gateway <url>       gateway base url, e.g. ") + kExampleGatewayUrl + "\n";
  u += "  --token <token>       executor token\n";
  u += "  --token -             read the executor token from standard input\n";
  u += "  --token-file <path>   read the executor token from a file\n";
  u += "  --name <name>         device display name\n";
  u += "  --description <text>  device description\n";
  u += "  --mode <LIGHT|HEAVY>  executor mode\n";
  u += "  --data-dir <path>     data directory (default ~/.platform-vodevuva)\n";
  u += "  --save                persist the provided settings (token sealed with the per-user key) and continue\n";
  u += "  --status              print effective settings and exit\n";
  u += "  --login               sign in with a Quenmark account in the browser and enroll\n";
  u += "  --login-password      sign in with email + password (no browser) and enroll\n";
  u += "  --register            create a Quenmark account (email code), then sign in\n";
  u += "  --email <email>       email for --login-password / --register (else prompted)\n";
  u += "  --serve               keep running while unconfigured (used by the UI shell)\n";
  u += std::string("  --log-file            write the output to <data dir>/") + kCoreLogFile + " (used by the UI shell)\n";
  u += "  --install-browser-runtime  install the distribution's chromium package\n";
  u += std::string("  --public-url <url>    account site for --login (default ") + kAccountSiteUrl + ")\n";
  u += "  --help                show this help\n";
  return u;
}

std::string noTokenText() {
  return "no executor token configured.\n"
         "run: qm-vodevuva --login              (sign in with your account)\n"
         "  or qm-vodevuva --gateway <url> --token <token> --save\n"
         "  or qm-vodevuva --serve              (idle until the UI signs in)\n"
         "single-node mode (no gateway, your own OpenAI-compatible model endpoint): start qm-executor-ui and\n"
         "choose 单节点（离线）; a single-node device starts without a token.\n";
}

std::string serveWaitingText() {
  return "waiting for settings: nothing is configured yet. While this core runs:\n"
         "  single-node mode (no gateway, your own model endpoint): qm-ipc settings.save '{\"connection\":\"STANDALONE\"}'\n"
         "    then qm-ipc model.save '{\"baseUrl\":\"http://127.0.0.1:1234/v1\",\"model\":\"<model>\"}'\n"
         "  or sign in through the qm-executor-ui window.\n"
         "For a gateway, stop this core and save its token once, kept off the command line:\n"
         "  qm-vodevuva --gateway <url> --token-file <path> --save   (or --token - to read it from standard input)\n"
         "  or qm-vodevuva --login (--login-password without a browser)\n";
}

std::string coreRunningText(const std::filesystem::path& dataDir) {
  return "a qm-vodevuva core is already running on " + dataDir.string() +
         ": nothing was saved (it would write its own settings back over these).\n"
         "change the settings in the qm-executor-ui window, or stop that core first "
         "(tray menu \"停止 Vodevuva 并退出\", or end the qm-vodevuva process) and run this again.\n";
}

// A token of 24 characters shows six of them, as in "abc...xyz"; one of 23 shows only asterisks,
// and their fixed number does not give its length away.
std::string maskToken(const std::string& token) {
  if (token.empty()) return "(not configured)";
  // Three characters at each end, and only of a token long enough that they are a small part.
  constexpr std::size_t kShownEach = 3;
  constexpr std::size_t kShownFrom = 24;
  // Printable ASCII without the space. A control byte or a piece of a multi-byte character at
  // either end would garble the terminal, so such a token is masked whole.
  const auto plain = [](char c) { return c > ' ' && c < 0x7F; };
  const std::string head = token.substr(0, kShownEach);
  // For a token shorter than three characters the subtraction would wrap around, hence the check.
  const std::string tail = token.size() >= kShownEach ? token.substr(token.size() - kShownEach) : token;
  if (token.size() < kShownFrom || !std::all_of(head.begin(), head.end(), plain) ||
      !std::all_of(tail.begin(), tail.end(), plain))
    return "********";
  return head + "..." + tail;
}

// The three forms before the loop count only as the first argument and return without reading
// ordinary options. With too few arguments they fall through to the loop, which reports them as
// unknown options with exit code 2.
CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  if (args.size() >= 3 && args[0] == "--apply-update") {
    cl.applyUpdate = true;
    cl.applyUpdateArgs.assign(args.begin() + 1, args.end());
    // Padded with empty strings so that indexes 0 to 2 can always be read: "--apply-update a b"
    // gives "a", "b" and "".
    if (cl.applyUpdateArgs.size() < 3) cl.applyUpdateArgs.resize(3);
    return cl;
  }
  if (args.size() == 2 && args[0] == "--probe-release" && !args[1].empty()) {
    cl.probeRelease = args[1];
    return cl;
  }
  if (args.size() >= 4 && args[0] == "--apply-guard") {
    cl.applyUpdate = cl.applyGuard = true;
    // Text that does not start with a number gives a deadline of 0.
    cl.handOverDeadlineMs = std::strtoll(args[1].c_str(), nullptr, 10);
    std::size_t from = 2;
    // The release handed over to, "<sha256>:<version>".
    if (args[2].rfind("--release=", 0) == 0) {
      // The prefix is 10 characters long. "--release=ab12:1.4" gives the hash "ab12" and the
      // version "1.4"; without a colon the whole rest is the hash and the version is left alone.
      const std::string release = args[2].substr(10);
      const auto colon = release.find(':');
      cl.applyReleaseSha256 = release.substr(0, colon);
      if (colon != std::string::npos) cl.applyReleaseVersion = release.substr(colon + 1);
      ++from;
    }
    // Starts at index 2, or at 3 when a release was given, so the release never ends up among the
    // update's own arguments.
    cl.applyUpdateArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
    if (cl.applyUpdateArgs.size() < 3) cl.applyUpdateArgs.resize(3);
    return cl;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like and steps past it: "--name --save" sets the
    // name to "--save" and saves nothing. At the end of the list it records exit code 2 and
    // returns false, and the caller must then return at once.
    auto value = [&](std::string* into) {
      if (i + 1 >= args.size()) {
        cl.exit = true;
        cl.exitCode = 2;
        cl.output = "missing value for " + a + "\n";
        return false;
      }
      *into = args[++i];
      return true;
    };
    std::string dir;
    if (a == "--gateway") {
      if (!value(&cl.overlay.gatewayUrl)) return cl;
    } else if (a == "--token") {
      if (!value(&cl.overlay.vodevuvaToken)) return cl;
      // A lone "-" is a marker and no token. It is cleared so that it can't be stored as one;
      // readGivenToken puts the real token in its place.
      cl.tokenFromStdin = cl.overlay.vodevuvaToken == "-";
      if (cl.tokenFromStdin) cl.overlay.vodevuvaToken.clear();
      cl.tokenFile.clear();
    } else if (a == "--token-file") {
      if (!value(&dir)) return cl;
      // --token and --token-file each undo the other, so the last one given wins and a single
      // source remains.
      cl.tokenFile = dir;
      cl.tokenFromStdin = false;
      cl.overlay.vodevuvaToken.clear();
    } else if (a == "--name") {
      if (!value(&cl.overlay.name)) return cl;
    } else if (a == "--description") {
      if (!value(&cl.overlay.description)) return cl;
    } else if (a == "--mode") {
      // Kept as the text given; applyOverlay turns it into a mode.
      if (!value(&cl.mode.emplace())) return cl;
    } else if (a == "--data-dir") {
      if (!value(&dir)) return cl;
      // An empty path leaves the default directory in place.
      if (!dir.empty()) cl.dataDir = dir;
    } else if (a == "--email") {
      if (!value(&cl.email)) return cl;
    } else if (a == "--public-url") {
      if (!value(&cl.publicUrl)) return cl;
    } else if (a == "--save") {
      cl.save = true;
    } else if (a == "--status") {
      cl.status = true;
    } else if (a == "--login") {
      cl.login = true;
    } else if (a == "--login-password") {
      cl.loginPassword = true;
    } else if (a == "--register") {
      cl.registerAccount = true;
    } else if (a == "--serve") {
      cl.serve = true;
    } else if (a == "--log-file") {
      cl.logFile = true;
    } else if (a == "--install-browser-runtime") {
      cl.installBrowserRuntime = true;
    } else if (a == "--help" || a == "-h") {
      cl.exit = true;
      cl.exitCode = 0;
      cl.output = usageText();
      return cl;
    } else {
      cl.exit = true;
      cl.exitCode = 2;
      cl.output = "unknown option: " + a + "\n" + usageText();
      return cl;
    }
  }
  return cl;
}

// Keeps the options a serving process needs and drops one-time actions such as --save, --status
// and --login. For example "--name box --token t --login" becomes "--name box --serve".
std::vector<std::string> servingArguments(const std::vector<std::string>& args) {
  static const std::set<std::string> kWithValue = {"--gateway",  "--token-file", "--name",      "--description",
                                                   "--mode",     "--data-dir",   "--public-url"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The value is copied along with its option, so a value that reads like an option is not
    // judged on its own. An option at the end without its value is dropped.
    if (kWithValue.count(args[i]) && i + 1 < args.size()) {
      out.push_back(args[i]);
      out.push_back(args[++i]);
    } else if (args[i] == "--email" || args[i] == "--token") {
      // A token is never handed on where every local user could read it.
      ++i;
    } else if (args[i] == "--log-file") {
      out.push_back(args[i]);
    }
  }
  // Added once here; a --serve in the input is dropped by the loop, so it can't appear twice.
  out.push_back("--serve");
  return out;
}

namespace {

constexpr std::size_t kMaxTokenBytes = 65536;

// Strips white space at both ends, so the line break that ends a file or a piped line doesn't
// become part of the token. Text of nothing but white space comes back empty. The casts are needed
// because isspace is undefined for negative char values.
std::string trimmedToken(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

}  // namespace

// Without "--token -" or --token-file there is nothing to fetch, and a token given directly stays
// as it is. On failure the overlay's token is left unchanged and `error`, which must not be null,
// gets the message.
bool readGivenToken(CommandLine& cl, const std::function<std::string()>& readStdin, std::string* error) {
  if (!cl.tokenFromStdin && cl.tokenFile.empty()) return true;
  std::string token;
  if (cl.tokenFromStdin) {
    token = trimmedToken(readStdin());
  } else {
    // The "e" sets close-on-exec, so a process started meanwhile does not inherit the open token
    // file.
    std::FILE* file = std::fopen(cl.tokenFile.c_str(), "rbe");
    if (!file) {
      *error = "cannot read the token file " + cl.tokenFile.string() + ": " + std::strerror(errno);
      return false;
    }
    // Room for one byte more than allowed tells a file of exactly 65536 bytes, which passes, from
    // a larger one, which fills all 65537.
    std::string text(kMaxTokenBytes + 1, '\0');
    const std::size_t n = std::fread(text.data(), 1, text.size(), file);
    // Asked before fclose, as the stream can't be used afterwards.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || n > kMaxTokenBytes) {
      *error = "cannot read the token file " + cl.tokenFile.string() + (failed ? "" : ": larger than 64 KiB");
      return false;
    }
    text.resize(n);
    token = trimmedToken(std::move(text));
  }
  // This also catches input of white space alone, which trimming has emptied.
  if (token.empty()) {
    *error = cl.tokenFromStdin ? "no executor token on standard input" : "the token file " + cl.tokenFile.string() + " is empty";
    return false;
  }
  // From here on the token counts as if it had been given directly with --token, and applyOverlay
  // treats it the same way.
  cl.overlay.vodevuvaToken = std::move(token);
  return true;
}

// Overwrites the token in argv itself, which is what process listings show. The arguments must
// have been copied for the parser before this runs, or it would read asterisks as the token.
void hideTokenArguments(int argc, char** argv) {
  // Paired as the parser pairs them, so a value that merely reads "--token" is left alone.
  static const std::set<std::string> kWithValue = {"--gateway", "--token",    "--token-file", "--name",      "--description",
                                                   "--mode",    "--data-dir", "--email",      "--public-url"};
  // Starts after the program name. An option in last place has no value to hide, so the loop ends
  // one short.
  for (int i = 1; i + 1 < argc; ++i) {
    if (!kWithValue.count(argv[i])) continue;
    const bool token = std::strcmp(argv[i], "--token") == 0;
    ++i;
    // "-" only says where the token comes from and is left readable. Each character is replaced in
    // place, so the string keeps its length and its end.
    if (token && std::strcmp(argv[i], "-") != 0)
      for (char* c = argv[i]; *c; ++c) *c = '*';
  }
}

// One of the two variables is enough, for X11 or for Wayland. One that is set but empty counts as
// no display.
bool displayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// Values equal to the defaults count as not given, so they leave the stored ones alone. A mode
// name that matches none becomes LIGHT. Slashes at the end of the gateway URL are removed whether
// it was given now or stored before.
Settings applyOverlay(Settings stored, const CommandLine& cl) {
  const Settings defaults;
  const Settings& overlay = cl.overlay;
  if (overlay.gatewayUrl != defaults.gatewayUrl) stored.gatewayUrl = overlay.gatewayUrl;
  if (!overlay.vodevuvaToken.empty()) stored.vodevuvaToken = overlay.vodevuvaToken;
  // A gateway or token given by hand is meant to be used: a single-node device would ignore it.
  if (overlay.gatewayUrl != defaults.gatewayUrl || !overlay.vodevuvaToken.empty())
    stored.connection = ConnectionKind::GATEWAY;
  if (!overlay.name.empty()) stored.name = overlay.name;
  if (overlay.description != defaults.description) stored.description = overlay.description;
  // Only a value other than the default's own text counts as given.
  if (cl.mode && *cl.mode != enumName(defaults.mode))
    stored.mode = enumFromNameIgnoringCase<ExecutorMode>(*cl.mode).value_or(ExecutorMode::LIGHT);
  while (!stored.gatewayUrl.empty() && stored.gatewayUrl.back() == '/') stored.gatewayUrl.pop_back();
  return stored;
}

// `tokenProblem` replaces the token's line only when no token is at hand; otherwise the masked
// token is shown.
std::string statusText(const std::filesystem::path& dataDir, const Settings& s, const StatusModel& model,
                       const std::string& tokenProblem) {
  std::string out;
  out += "data dir : " + dataDir.string() + "\n";
  if (s.standalone()) {
    out += "connect  : single-node (no gateway)\n";
  } else {
    out += std::string("connect  : gateway (") +
           (s.accountLinked() ? "Quenmark account " + s.accountEmail : std::string("executor token")) + ")\n";
    out += "gateway  : " + s.gatewayUrl + "\n";
  }
  // A single-node device always runs its own model; the mode applies to a gateway's device.
  if (!s.standalone()) out += "mode     : " + enumText(s.mode) + "\n";
  out += "name     : " + s.name + "\n";
  out += "nodeId   : " + s.nodeId + "\n";
  // A token stored and not opened is no "not configured".
  if (!s.standalone())
    out += "token    : " + (s.vodevuvaToken.empty() && !tokenProblem.empty() ? tokenProblem : maskToken(s.vodevuvaToken)) + "\n";
  // A single-node device shows its own model whatever the source says, and needs both a name and a
  // URL to count as configured. A shared gateway model needs only a name, and any other source
  // means the account's model.
  std::string m;
  if (model.source == "REMOTE_API" || s.standalone())
    m = model.name.empty() || model.baseUrl.empty() ? "(not configured)" : model.name + " at " + model.baseUrl;
  else if (model.source == "GATEWAY_SHARED")
    m = model.name.empty() ? "(not configured)" : model.name + " (a gateway model)";
  else
    m = "the gateway account's model";
  out += "model    : " + m + "\n";
  return out;
}

}  // namespace qm

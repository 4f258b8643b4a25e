/*
 * Checks the executor's command line from raw arguments to the settings it runs with.
 * parseCommandLine yields a CommandLine that either asks for an exit, with a code and a text, or
 * carries an overlay of given values. readGivenToken writes a token from standard input or a file
 * into that overlay, so it belongs before applyOverlay, which lays the overlay over the stored
 * settings. Other tests pin the usage, status and missing-token texts, and check that tokens are
 * masked, left out of restart arguments and overwritten in argv.
 */
#include "core/cli.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

TEST(CommandLine, MaskToken) {
  EXPECT_EQ(maskToken(""), "(not configured)");
  EXPECT_EQ(maskToken("a"), "********");
  EXPECT_EQ(maskToken("12345678"), "********");
  // At most a small part shows: three characters at each end of a token of 24 or more.
  EXPECT_EQ(maskToken("tok-second"), "********");
  EXPECT_EQ(maskToken("123456789"), "********");
  // 23 characters are still masked whole, while 24 give the short form with 6 of them showing. The
  // full mask is eight stars for 1 character as for 23, so it does not give the length away.
  EXPECT_EQ(maskToken("abcdefghijklmnopqrstuvw"), "********");
  EXPECT_EQ(maskToken("abcdefghijklmnopqrstuvwx"), "abc...vwx");
  // At 29 bytes this is long enough, but it starts with bytes outside ASCII and is masked whole:
  // length alone does not earn the short form.
  EXPECT_EQ(maskToken("\xE4\xBD\xA0" "abcdefghijklmnopqrstuvwxyz"), "********");
}

TEST(CommandLine, ExitsAndTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    bool exit;
    int code;
    // Compared with the start of the output, so a row may leave out the text that follows; an
    // empty prefix checks nothing of it.
    std::string prefix;
  };
  // Option names are case-sensitive, so --HELP is unknown, and --apply-update after --serve is
  // refused as unknown too. The last row shows that several plain options together parse without
  // an exit.
  const std::vector<Case> cases = {
      {{"--help"}, true, 0, usageText()},
      {{"-h"}, true, 0, usageText()},
      {{"--token"}, true, 2, "missing value for --token\n"},
      {{"--name", "x", "--mode"}, true, 2, "missing value for --mode\n"},
      {{"--weird"}, true, 2, "unknown option: --weird\n" + usageText()},
      {{"--HELP"}, true, 2, "unknown option: --HELP\n"},
      {{"--serve", "--apply-update", "a", "b"}, true, 2, "unknown option: --apply-update\n"},
      {{"--serve", "--save", "--status"}, false, 0, ""},
  };
  for (const auto& k : cases) {
    CommandLine cl = parseCommandLine(k.args);
    EXPECT_EQ(cl.exit, k.exit) << k.args[0];
    EXPECT_EQ(cl.exitCode, k.code) << k.args[0];
    EXPECT_EQ(cl.output.substr(0, k.prefix.size()), k.prefix) << k.args[0];
  }
}

TEST(CommandLine, ApplyUpdateNeedsTwoValuesFirst) {
  CommandLine two = parseCommandLine({"--apply-update", "a", "b"});
  EXPECT_TRUE(two.applyUpdate);
  // With two values given, the third entry is filled with an empty string, so the list still has
  // three.
  EXPECT_EQ(two.applyUpdateArgs, (std::vector<std::string>{"a", "b", ""}));
  CommandLine one = parseCommandLine({"--apply-update", "a"});
  EXPECT_FALSE(one.applyUpdate);
  EXPECT_EQ(one.exitCode, 2);
  // The guard form: the hand-over deadline, then the helper's own arguments.
  CommandLine guard = parseCommandLine({"--apply-guard", "123456", "a", "b", "c", "42", "--serve"});
  // The guard form sets applyUpdate as well, so applyGuard is what tells the two forms apart. The
  // first value becomes the deadline and the rest lands in applyUpdateArgs unchanged, a trailing
  // --serve included.
  EXPECT_TRUE(guard.applyUpdate);
  EXPECT_TRUE(guard.applyGuard);
  EXPECT_EQ(guard.handOverDeadlineMs, 123456);
  EXPECT_EQ(guard.applyUpdateArgs, (std::vector<std::string>{"a", "b", "c", "42", "--serve"}));
  // And the release it watches over, when the core names it.
  CommandLine named = parseCommandLine({"--apply-guard", "1", "--release=ab12:3.2.0", "a", "b", "c", "42"});
  EXPECT_TRUE(named.applyGuard);
  // The --release value is split at its colon, ab12 before and 3.2.0 after, and stays out of
  // applyUpdateArgs, so the helper's arguments keep their positions with or without it.
  EXPECT_EQ(named.applyReleaseSha256, "ab12");
  EXPECT_EQ(named.applyReleaseVersion, "3.2.0");
  EXPECT_EQ(named.applyUpdateArgs, (std::vector<std::string>{"a", "b", "c", "42"}));
  CommandLine tooShort = parseCommandLine({"--apply-guard", "1", "a"});
  EXPECT_FALSE(tooShort.applyGuard);
  EXPECT_EQ(tooShort.exitCode, 2);
  // The installed version running a release's supervisor probe: exactly the program.
  EXPECT_EQ(parseCommandLine({"--probe-release", "/x/qm-plugin-supervisor"}).probeRelease, "/x/qm-plugin-supervisor");
  CommandLine probeMore = parseCommandLine({"--probe-release", "/x/s", "--serve"});
  EXPECT_TRUE(probeMore.probeRelease.empty());
  EXPECT_EQ(probeMore.exitCode, 2);
}

// What a headless core is started again with after an update: its settings, data folder and log.
TEST(CommandLine, ServingArgumentsKeepWhatServesAndDropTheRest) {
  EXPECT_EQ(servingArguments({}), (std::vector<std::string>{"--serve"}));
  // A dropped option takes its value with it, --email with a@b and --token with t, while
  // --log-file has no value and is kept alone. --serve comes out once, at the end, wherever it
  // stood.
  EXPECT_EQ(servingArguments({"--login", "--email", "a@b", "--data-dir", "/d", "--token", "t", "--save", "--serve",
                              "--gateway", "wss://g", "--mode", "HEAVY", "--status", "--log-file"}),
            (std::vector<std::string>{"--data-dir", "/d", "--gateway", "wss://g", "--mode", "HEAVY", "--log-file",
                                      "--serve"}));
  // A token is never handed on on a command line; a file that holds it is.
  EXPECT_EQ(servingArguments({"--token", "-", "--token-file", "/t", "--token", "secret"}),
            (std::vector<std::string>{"--token-file", "/t", "--serve"}));
  // A value-taking option at the end without its value is dropped.
  EXPECT_EQ(servingArguments({"--name"}), (std::vector<std::string>{"--serve"}));
}

TEST(CommandLine, UsageAndNoTokenTexts) {
  const std::string u = usageText();
  // 38 is the length of the first line with its newline, so a version text of another length needs
  // this number changed too.
  EXPECT_EQ(u.substr(0, 38), "Quenmark native executor 3.0.1-native\n");
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 21);
  EXPECT_NE(u.find("  --token -             read the executor token from standard input\n"
                   "  --token-file <path>   read the executor token from a file\n"),
            std::string::npos);
  EXPECT_NE(u.find("  --log-file            write the output to <data dir>/logs/qm-vodevuva.log (used by the UI shell)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  --help                show this help\n"), std::string::npos);
  // What is true on this system, not on the one the texts were first written for.
  EXPECT_NE(u.find("(default ~/.platform-vodevuva)\n"), std::string::npos);
  EXPECT_NE(u.find("(token sealed with the per-user key)"), std::string::npos);
  EXPECT_NE(u.find("install the distribution's chromium package\n"), std::string::npos);
  for (const char* windows : {"USERPROFILE", "DPAPI", "WebView2", "Microsoft", ".platform-executor"})
    EXPECT_EQ(u.find(windows), std::string::npos) << windows;
  EXPECT_EQ(noTokenText(),
            "no executor token configured.\n"
            "run: qm-vodevuva --login              (sign in with your account)\n"
            "  or qm-vodevuva --gateway <url> --token <token> --save\n"
            "  or qm-vodevuva --serve              (idle until the UI signs in)\n"
            "single-node mode (no gateway, your own OpenAI-compatible model endpoint): start qm-executor-ui and\n"
            "choose 单节点（离线）; a single-node device starts without a token.\n");
  EXPECT_NE(serveWaitingText().find("single-node mode"), std::string::npos);
}

TEST(CommandLine, OverlayKeepsStoredValuesForDefaults) {
  Settings stored;
  stored.gatewayUrl = "https://gw.example/base";
  stored.mode = ExecutorMode::HEAVY;
  stored.name = "box";
  stored.vodevuvaToken = "stored-token";
  struct Case {
    std::vector<std::string> args;
    std::string gateway, mode, name, token;
  };
  const std::vector<Case> cases = {
      {{}, "https://gw.example/base", "HEAVY", "box", "stored-token"},
      {{"--mode", "LIGHT"}, "https://gw.example/base", "HEAVY", "box", "stored-token"},
      {{"--mode", "heavy"}, "https://gw.example/base", "HEAVY", "box", "stored-token"},
      {{"--mode", "fast"}, "https://gw.example/base", "LIGHT", "box", "stored-token"},
      {{"--gateway", "http://127.0.0.1:9090"}, "https://gw.example/base", "HEAVY", "box", "stored-token"},
      {{"--gateway", "wss://other//"}, "wss://other", "HEAVY", "box", "stored-token"},
      {{"--name", "new", "--token", "t2"}, "https://gw.example/base", "HEAVY", "new", "t2"},
      {{"--name", "", "--token", ""}, "https://gw.example/base", "HEAVY", "box", "stored-token"},
  };
  for (const auto& k : cases) {
    const Settings s = applyOverlay(stored, parseCommandLine(k.args));
    EXPECT_EQ(s.gatewayUrl, k.gateway);
    EXPECT_EQ(enumText(s.mode), k.mode);
    EXPECT_EQ(s.name, k.name);
    EXPECT_EQ(s.vodevuvaToken, k.token);
  }
}

TEST(CommandLine, AGatewayOrTokenGivenLeavesSingleNodeMode) {
  Settings stored;
  stored.connection = ConnectionKind::STANDALONE;
  // The flag is the standalone() expected after the overlay. Name and mode leave the stored
  // connection kind alone, while a gateway or a token is enough by itself to end it.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, true},
      {{"--name", "box", "--mode", "HEAVY"}, true},
      {{"--gateway", "wss://gw.example"}, false},
      {{"--token", "t2"}, false},
      {{"--gateway", "wss://gw.example", "--token", "t2", "--save"}, false},
  };
  for (const auto& [args, standalone] : cases) {
    EXPECT_EQ(applyOverlay(stored, parseCommandLine(args)).standalone(), standalone) << testing::PrintToString(args);
  }
}

TEST(CommandLine, StatusTextMasksTheToken) {
  Settings s;
  s.vodevuvaToken = "secret-token-value-0123456789";
  const std::string t = statusText("/data", s);
  EXPECT_NE(t.find("token    : sec...789\n"), std::string::npos);
  EXPECT_EQ(t.find("secret-token-value"), std::string::npos);
  // A token stored that does not open is said on the one token line, not as none.
  const std::string unopened = statusText("/data", Settings{}, {}, "无法打开 /data/vodevuva-credential");
  EXPECT_NE(unopened.find("token    : 无法打开 /data/vodevuva-credential\n"), std::string::npos) << unopened;
  EXPECT_EQ(unopened.find("(not configured)\ntoken"), std::string::npos);
  EXPECT_EQ(unopened.find("token    : (not configured)"), std::string::npos) << unopened;
}

// --status says how the device connects and which model it uses; a single-node device shows no
// gateway or token it does not use.
TEST(CommandLine, StatusTextShowsTheConnectionKindAndTheModel) {
  Settings single;
  single.connection = ConnectionKind::STANDALONE;
  single.name = "box";
  // The last argument gives the model's kind, name and endpoint. A REMOTE_API model is shown with
  // its endpoint, a GATEWAY_SHARED one as a gateway model, and an empty one as (not configured).
  const std::string t = statusText("/data", single, {"REMOTE_API", "qwen2.5-coder", "http://127.0.0.1:1234/v1"});
  EXPECT_NE(t.find("connect  : single-node (no gateway)\n"), std::string::npos) << t;
  EXPECT_NE(t.find("model    : qwen2.5-coder at http://127.0.0.1:1234/v1\n"), std::string::npos) << t;
  for (const char* absent : {"gateway  :", "token    :", "mode     :"}) EXPECT_EQ(t.find(absent), std::string::npos) << absent;
  EXPECT_NE(statusText("/data", single, {}).find("model    : (not configured)\n"), std::string::npos);

  Settings account;
  account.gatewayUrl = "https://gw.example/gateway";
  account.authMode = AuthMode::ACCOUNT;
  account.accountEmail = "a@b.example";
  account.vodevuvaToken = "secret-token-value";
  const std::string g = statusText("/data", account, {"GATEWAY_SHARED", "shared-7b", ""});
  EXPECT_NE(g.find("connect  : gateway (Quenmark account a@b.example)\n"), std::string::npos) << g;
  EXPECT_NE(g.find("gateway  : https://gw.example/gateway\n"), std::string::npos) << g;
  EXPECT_NE(g.find("model    : shared-7b (a gateway model)\n"), std::string::npos) << g;
  // The email stays set while the mode changes, so it is authMode, not a filled accountEmail, that
  // picks the wording of the connect line.
  account.authMode = AuthMode::MANUAL;
  EXPECT_NE(statusText("/data", account, {"GATEWAY_ACCOUNT", "", ""}).find("connect  : gateway (executor token)\n"),
            std::string::npos);
}

TEST(CommandLine, DataDirValueEmptyKeepsDefault) {
  EXPECT_TRUE(parseCommandLine({"--data-dir", ""}).dataDir.empty());
  EXPECT_EQ(parseCommandLine({"--data-dir", "/x", "--data-dir", "/y"}).dataDir, "/y");
}

// The private ways to give the token: standard input and a file, the last one given counting.
TEST(CommandLine, TokenFromStandardInputOrAFile) {
  test::TempDir dir;
  test::writeFile(dir / "token", "  file-token\n");
  test::writeFile(dir / "empty", "\n");
  // 65537 bytes is one more than 64 KiB; a file this large is refused, not cut short.
  test::writeFile(dir / "huge", std::string(65537, 'x'));
  struct Case {
    std::vector<std::string> args;
    std::string token;  // empty: refused
  };
  const std::string file = (dir / "token").string();
  const std::vector<Case> cases = {
      {{"--token", "-"}, "stdin-token"},
      {{"--token-file", file}, "file-token"},
      {{"--token-file", file, "--token", "-"}, "stdin-token"},
      {{"--token", "-", "--token-file", file}, "file-token"},
      {{"--token", "-", "--token", "plain"}, "plain"},
      {{"--token-file", (dir / "empty").string()}, ""},
      {{"--token-file", (dir / "huge").string()}, ""},
      {{"--token-file", (dir / "missing").string()}, ""},
  };
  for (const Case& c : cases) {
    CommandLine cl = parseCommandLine(c.args);
    // Parsing goes through even when the file is missing, empty or too large; readGivenToken is
    // what reports those failures.
    ASSERT_FALSE(cl.exit) << cl.output;
    std::string error;
    // Standard input comes in as a function, so no real stream is needed. Blanks and line ends
    // around the token are cut, and a plain --token counts as read too.
    const bool read = readGivenToken(cl, [] { return std::string("stdin-token\r\n"); }, &error);
    EXPECT_EQ(read, !c.token.empty()) << c.args.back() << " " << error;
    if (read) {
      EXPECT_EQ(cl.overlay.vodevuvaToken, c.token) << c.args.back();
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  CommandLine empty = parseCommandLine({"--token", "-"});
  std::string error;
  EXPECT_FALSE(readGivenToken(empty, [] { return std::string(); }, &error));
  EXPECT_EQ(error, "no executor token on standard input");
}

// Only the value of a --token, paired as the parser pairs options, is overwritten in place.
TEST(CommandLine, HideTokenArgumentsOverwritesOnlyTokenValues) {
  std::vector<std::string> args = {"qm-vodevuva", "--name", "--token", "--token", "secret", "--token", "-", "--gateway", "g"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so the overwriting shows in args itself, and args
  // must not grow from here on or they would dangle. No null pointer closes the list; the count
  // alone bounds it.
  for (std::string& a : args) argv.push_back(a.data());
  // The first --token is the value of --name, so the option starts at the second one and secret
  // becomes six stars, one for each character. A lone - only points to standard input and is left
  // as it is.
  hideTokenArguments(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(args, (std::vector<std::string>{"qm-vodevuva", "--name", "--token", "--token", "******", "--token", "-",
                                            "--gateway", "g"}));
}

}  // namespace
}  // namespace qm

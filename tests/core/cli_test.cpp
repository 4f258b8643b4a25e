#include "core/cli.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(CommandLine, MaskToken) {
  EXPECT_EQ(maskToken(""), "(not configured)");
  EXPECT_EQ(maskToken("a"), "********");
  EXPECT_EQ(maskToken("12345678"), "********");
  EXPECT_EQ(maskToken("123456789"), "1234...6789");
}

TEST(CommandLine, ExitsAndTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    bool exit;
    int code;
    std::string prefix;
  };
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
  EXPECT_EQ(two.applyUpdateArgs, (std::vector<std::string>{"a", "b", ""}));
  CommandLine one = parseCommandLine({"--apply-update", "a"});
  EXPECT_FALSE(one.applyUpdate);
  EXPECT_EQ(one.exitCode, 2);
}

// What a headless core is started again with after an update: its settings and data folder.
TEST(CommandLine, ServingArgumentsKeepWhatServesAndDropTheRest) {
  EXPECT_EQ(servingArguments({}), (std::vector<std::string>{"--serve"}));
  EXPECT_EQ(servingArguments({"--login", "--email", "a@b", "--data-dir", "/d", "--token", "t", "--save", "--serve",
                              "--gateway", "wss://g", "--mode", "HEAVY", "--status"}),
            (std::vector<std::string>{"--data-dir", "/d", "--token", "t", "--gateway", "wss://g", "--mode", "HEAVY",
                                      "--serve"}));
  // A value-taking option at the end without its value is dropped.
  EXPECT_EQ(servingArguments({"--name"}), (std::vector<std::string>{"--serve"}));
}

TEST(CommandLine, UsageAndNoTokenTexts) {
  const std::string u = usageText();
  EXPECT_EQ(u.substr(0, 38), "Quenmark native executor 3.0.1-native\n");
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 19);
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
            "  or qm-vodevuva --serve              (idle until the UI signs in)\n");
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
  s.vodevuvaToken = "secret-token-value";
  const std::string t = statusText("/data", s);
  EXPECT_NE(t.find("token    : secr...alue\n"), std::string::npos);
  EXPECT_EQ(t.find("secret-token-value"), std::string::npos);
}

TEST(CommandLine, DataDirValueEmptyKeepsDefault) {
  EXPECT_TRUE(parseCommandLine({"--data-dir", ""}).dataDir.empty());
  EXPECT_EQ(parseCommandLine({"--data-dir", "/x", "--data-dir", "/y"}).dataDir, "/y");
}

}  // namespace
}  // namespace qm

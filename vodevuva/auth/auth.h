#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

namespace qm {

// What a sign-in yields: the executor token and the gateway URL the caller stores.
struct LoginResult {
  bool ok = false;
  std::string vodevuvaToken;
  std::string email;
  std::string displayName;
  std::string gatewayUrl;
  std::string error;
};

struct EmailCodeResult {
  bool ok = false;
  std::string verificationId;
  std::int32_t resendAfterSeconds = 0;
  std::string error;
};

struct RegisterResult {
  bool ok = false;
  std::string error;
};

// The most candidates a registration challenge may cost; a service asking for more is refused
// after that many rather than keeping the caller busy for as long as it likes.
inline constexpr std::int64_t kMaxProofOfWork = 20'000'000;

// How the account calls reach the user and how they are stopped. Every member has a default.
struct AccountOptions {
  // Ends a waiting browser sign-in or a proof-of-work search early (shutdown, Ctrl+C).
  std::stop_token cancel;
  // Shows the sign-in page's URL, which carries the one-time state, so only a console the user
  // reads gets it whole. Unset: a log line with the state left out.
  std::function<void(const std::string& url)> showUrl;
  // Opens the URL in the user's browser; false when none could be started. Unset: xdg-open.
  std::function<bool(const std::string& url)> openUrl;
  // A browser sign-in ends at once, with kNoBrowserError, when no browser took the address: set
  // where nobody is shown the address to open it by hand in time.
  bool endUnlessOpened = false;
  std::int64_t maxProofOfWork = kMaxProofOfWork;
  // A connection to the sign-in callback that has not sent its request by then is dropped.
  std::chrono::milliseconds callbackClientLimit{10000};
  std::int32_t httpTimeoutMs = 30000;
  // Each account call as a whole, however steadily the service trickles.
  std::chrono::milliseconds httpTotalLimit{60000};
};

// Starts the desktop's URL opener; false when it could not be started or said it failed.
bool openInBrowser(const std::string& url);
// How long openInBrowser waits for the opener to say whether it worked.
inline constexpr int kOpenerWaitMs = 10000;
inline constexpr const char* kNoBrowserError =
    "无法启动浏览器，登录未进行。请在有桌面浏览器的会话中运行，或改用 qm-vodevuva --login-password 用邮箱和密码登录";

// Account service calls. The base URL is the account site's origin (https, or http on a
// loopback address); failures come back in `error`, never as exceptions.
LoginResult loginWithBrowser(const std::string& baseUrl, const std::string& deviceId, const std::string& deviceName,
                             const std::string& mode, int timeLimitSeconds, const AccountOptions& options = {});
LoginResult loginWithPassword(const std::string& baseUrl, const std::string& email, const std::string& password,
                              const std::string& deviceId, const std::string& deviceName, const std::string& mode,
                              const AccountOptions& options = {});
EmailCodeResult requestRegistrationCode(const std::string& baseUrl, const std::string& email,
                                        const AccountOptions& options = {});
RegisterResult registerAccount(const std::string& baseUrl, const std::string& email, const std::string& password,
                               const std::string& displayName, const std::string& verificationId,
                               const std::string& verificationCode, const AccountOptions& options = {});

// A gateway URL as stored: every trailing "/" removed.
std::string normalizeGatewayUrl(std::string url);

}  // namespace qm

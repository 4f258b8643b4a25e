#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/public_address.h"

namespace qm::browserhost {

// Refusal texts of the navigation policy.
inline constexpr const char* kUrlInvalid = "URL 无效";
inline constexpr const char* kSchemeRefused = "只允许 http 和 https 导航";
inline constexpr const char* kHostUnresolvable = "无法解析目标主机";
inline constexpr const char* kAddressRefused = "已阻止向本机、局域网或其他非公网地址的导航";
inline constexpr const char* kProxyOverloaded = "网页导航失败：隔离浏览器的网络代理连接已满，请稍后重试";
inline constexpr const char* kDownloadRefused = "网页导航失败：该网址是文件下载，隔离浏览器不下载文件";
inline constexpr const char* kProxyHeldByPage =
    "网页导航失败：当前网页占用了隔离浏览器的网络连接，等待不会释放它们；请先导航到 about:blank 让该网页释放连接后重试，"
    "或用 browser_close 关闭隔离浏览器";

// Nothing when the page may go to `url` (public http or https, or exactly "about:blank"),
// otherwise the refusal text.
std::optional<std::string> publicNavigationError(const std::string& url, pf::HostResolver& resolver);

// The same rule in two steps, so that the lookup can run elsewhere: what the URL alone decides
// (a refusal, or nothing and no host for "about:blank"), else the host whose verdict decides.
struct UrlCheck {
  std::optional<std::string> refusal;
  std::string host;
};
UrlCheck checkUrlWithoutLookup(const std::string& url);
std::optional<std::string> verdictRefusal(pf::AddressVerdict verdict);

// Names the tests map onto loopback, from QM_BROWSER_HOST_TEST_HOSTS
// ("name=address[,address];name=..."). The addresses are what the rule judges; names not in the
// map go to the system resolver. "name=addresses|addresses" answers the second list to the
// proxy, as a name rebound between the policy's check and the connection would. Only for
// tests: a host started with the map also connects every allowed request to 127.0.0.1, so
// nothing leaves the machine.
class TestHostResolver : public pf::HostResolver {
 public:
  static std::unique_ptr<TestHostResolver> fromEnvironment(bool forProxy = false);
  bool resolve(const std::string& host, std::vector<pf::IpAddress>* out, bool* otherFamily) override;

 private:
  std::vector<std::pair<std::string, std::vector<pf::IpAddress>>> names_;
};

}  // namespace qm::browserhost

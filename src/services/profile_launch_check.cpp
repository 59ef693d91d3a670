#include "services/profile_launch_check.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "jsonutil/record.h"
#include "proxy/kernel_log.h"

namespace wrenmoor::services {

const std::array<LaunchCheckStageName, kLaunchCheckStageCount> kLaunchCheckStages = {{
    {"profile", "环境与数据目录"},
    {"kernel", "浏览器内核"},
    {"fingerprint", "指纹一致性"},
    {"network", "网络与代理连接"},
    {"locale", "地区与出口匹配"},
    {"configuration", "启动配置"},
}};

const base::Error ErrLaunchCheckChanged = base::Error::New("环境、代理或扩展配置已变更，或诊断已过期，请重新检测");
const base::Error ErrLaunchCheckBusy = base::Error::New("环境正在启动或恢复指纹，请稍候");
const base::Error ErrLaunchCheckLimit = base::Error::New("启动诊断任务过多，请稍后重试");
const base::Error ErrLaunchCheckTimeout = base::Error::New("启动诊断超时，请检查网络后重试");

base::Error ProfileLaunchCheckError(std::string message, base::Error cause) {
  return base::Error::Wrapping(std::move(message), {std::move(cause)});
}

namespace {

constexpr std::string_view kHidden = "[已隐藏]";

void AddEndpointSecrets(const chromium::ProxyEndpoint& endpoint, std::vector<std::string>& secrets) {
  for (const auto& upstream : endpoint.upstreams) AddEndpointSecrets(upstream, secrets);
  secrets.push_back(endpoint.username);
  secrets.push_back(endpoint.password);
  for (auto& secret : proxy::NodeOptionSecrets(endpoint.config_json)) secrets.push_back(std::move(secret));
}

// Every credential a launch of the snapshot may use: the profile's own
// endpoint, the launch settings' chain, the resolved saved proxy, each with
// its upstreams, then the saved proxy record itself.
std::vector<std::string> SnapshotSecrets(const ProfileLaunchSnapshot& snapshot) {
  std::vector<std::string> secrets;
  if (snapshot.Profile.proxy) {
    if (auto endpoint = jsonutil::Decode<chromium::ProxyEndpoint>(snapshot.Profile.proxy->json)) {
      AddEndpointSecrets(*endpoint, secrets);
    }
  }
  if (auto settings = jsonutil::Decode<chromium::LaunchSettings>(snapshot.Profile.kernel_settings.json)) {
    for (const auto& endpoint : settings->proxy_chain) AddEndpointSecrets(endpoint, secrets);
  }
  if (snapshot.ProxyEndpoint) AddEndpointSecrets(*snapshot.ProxyEndpoint, secrets);
  if (snapshot.Proxy) {
    secrets.push_back(snapshot.Proxy->Username);
    secrets.push_back(snapshot.Proxy->Password);
    for (auto& secret : proxy::NodeOptionSecrets(snapshot.Proxy->ConfigJSON)) secrets.push_back(std::move(secret));
  }
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  // Longest first, so that a secret holding a shorter one is hidden whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return secrets;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string SafeProfileLaunchError(std::string_view text, const ProfileLaunchSnapshot* snapshot) {
  std::string out(text);
  RE2::GlobalReplace(&out, InternalNodeURLPattern(), kHidden);
  RE2::GlobalReplace(&out, ProxyCredentialsPattern(), "[代理地址已隐藏]@");
  if (!snapshot) return out;
  for (const auto& secret : SnapshotSecrets(*snapshot)) ReplaceAll(out, secret, kHidden);
  return out;
}

}  // namespace wrenmoor::services

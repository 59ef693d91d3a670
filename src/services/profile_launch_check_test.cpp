#include "services/profile_launch_check.h"

#include <gtest/gtest.h>

#include "jsonutil/record.h"
#include "proxy/node.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;

// A snapshot whose every place holds its own credentials.
ProfileLaunchSnapshot Snapshot() {
  ProfileLaunchSnapshot s;
  c::ProxyEndpoint own{
      .scheme = "socks5", .host = "10.0.0.1", .port = 1080, .username = "own-user", .password = "own-pass"};
  own.upstreams.push_back(c::ProxyEndpoint{
      .scheme = "http", .host = "10.0.0.2", .port = 3128, .username = "own-up-user", .password = "own-up-pass"});
  s.Profile.proxy = db::ProxyEndpoint{{jsonutil::Encode(own)}};
  c::LaunchSettings settings;
  settings.proxy_chain.push_back(c::ProxyEndpoint{
      .scheme = "https", .host = "10.0.0.3", .port = 443, .username = "chain-user", .password = "chain-pass"});
  s.Profile.kernel_settings = db::LaunchSettings{{jsonutil::Encode(settings)}};
  c::ProxyEndpoint resolved{
      .scheme = "vless",
      .host = "10.0.0.4",
      .port = 443,
      .config_json = R"({"uuid":"8c1f0e4e-uuid","tls":{"private_key":["-----BEGIN KEY","line2"]}})"};
  resolved.upstreams.push_back(c::ProxyEndpoint{
      .scheme = "ssh", .host = "10.0.0.5", .port = 22, .config_json = R"({"private_key_passphrase":"ssh-phrase"})"});
  s.ProxyEndpoint = resolved;
  s.Proxy = db::Proxy{.Protocol = "trojan",
                      .Username = "saved-user",
                      .Password = "saved-pass",
                      .ConfigJSON = R"({"password":"trojan-secret","server_name":"visible.example"})"};
  return s;
}

TEST(SafeProfileLaunchError, HidesProxyAddressesAndCredentials) {
  const ProfileLaunchSnapshot snapshot = Snapshot();
  const std::string node = proxy::InternalURL(
      proxy::Node{.Name = "n", .Protocol = "shadowsocks", .Host = "h", .Port = 8388, .Password = "node-pass"});
  struct Case {
    std::string name;
    std::string text;
    bool with_snapshot;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"user and password before the host", "dial http://bob:pw@proxy.example:8080 failed", false,
       "dial [代理地址已隐藏]@proxy.example:8080 failed"},
      {"any letter case, every URL", "SOCKS5H://a:b@h:1 and https://c@h:2/x", false,
       "[代理地址已隐藏]@h:1 and [代理地址已隐藏]@h:2/x"},
      {"socks4 with an empty user part", "socks4://@h:1", false, "[代理地址已隐藏]@h:1"},
      {"no user part", "http://proxy.example:8080/a@b and vmess://id@h", false,
       "http://proxy.example:8080/a@b and vmess://id@h"},
      {"internal node URL whole", "节点 " + node + "，无效", false, "节点 [已隐藏]，无效"},
      {"plain text", "环境与数据目录正常", true, "环境与数据目录正常"},
      {"the profile's own endpoint and its upstream", "own-user own-pass own-up-user own-up-pass", true,
       "[已隐藏] [已隐藏] [已隐藏] [已隐藏]"},
      {"the launch settings' chain", "chain-user:chain-pass", true, "[已隐藏]:[已隐藏]"},
      {"engine option secrets at any depth", "uuid 8c1f0e4e-uuid key -----BEGIN KEY line2 phrase ssh-phrase", true,
       "uuid [已隐藏] key [已隐藏] [已隐藏] phrase [已隐藏]"},
      {"the saved proxy and its options", "saved-user saved-pass trojan-secret visible.example", true,
       "[已隐藏] [已隐藏] [已隐藏] visible.example"},
      {"without a snapshot bare secrets stay", "saved-pass", false, "saved-pass"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(SafeProfileLaunchError(tc.text, tc.with_snapshot ? &snapshot : nullptr), tc.shown);
  }
}

TEST(SafeProfileLaunchError, ASecretHoldingAnotherIsHiddenWhole) {
  ProfileLaunchSnapshot snapshot;
  snapshot.Proxy = db::Proxy{.Username = "abc", .Password = "abcdef"};
  EXPECT_EQ(SafeProfileLaunchError("refused abcdef for abc", &snapshot), "refused [已隐藏] for [已隐藏]");
}

TEST(ProfileLaunchCheckError, ReadsAsItsMessageAndKeepsItsCause) {
  const base::Error err = ProfileLaunchCheckError("启动诊断不存在，请重新检测", ErrLaunchCheckChanged);
  EXPECT_EQ(err.message(), "启动诊断不存在，请重新检测");
  EXPECT_TRUE(err.Is(ErrLaunchCheckChanged));
  EXPECT_FALSE(err.Is(ErrLaunchCheckBusy));
}

}  // namespace
}  // namespace wrenmoor::services

#include "proxy/network.h"

#include <gtest/gtest.h>

namespace wrenmoor::proxy {
namespace {

NetworkSettings Valid() {
  NetworkSettings s;
  s.DNSMode = "system";
  s.DNSStrategy = "prefer_ipv4";
  s.AdBlockURL = "https://filters.example/list.txt";
  return s;
}

TEST(NetworkSettings, NormalizeRefusals) {
  struct Case {
    std::string name;
    void (*edit)(NetworkSettings&);
    std::string message;
  };
  const Case cases[] = {
      {"hours 169", [](NetworkSettings& s) { s.AdBlockUpdateHours = 169; }, "广告规则更新间隔必须为 1–168 小时"},
      {"hours -1", [](NetworkSettings& s) { s.AdBlockUpdateHours = -1; }, "广告规则更新间隔必须为 1–168 小时"},
      {"mode case", [](NetworkSettings& s) { s.DNSMode = "UDP"; }, "请选择有效的 DNS 方式"},
      {"empty strategy", [](NetworkSettings& s) { s.DNSStrategy = ""; }, "请选择有效的 DNS 解析策略"},
      {"strategy blanks", [](NetworkSettings& s) { s.DNSStrategy = " ipv4_only"; }, "请选择有效的 DNS 解析策略"},
      {"scheme mismatch",
       [](NetworkSettings& s) {
         s.DNSMode = "udp";
         s.DNSAddress = "tcp://192.0.2.53";
       },
       "DNS 地址格式无效或与所选方式不匹配"},
      {"user information",
       [](NetworkSettings& s) {
         s.DNSMode = "tcp";
         s.DNSAddress = "tcp://u@192.0.2.53";
       },
       "DNS 地址格式无效或与所选方式不匹配"},
      {"port 0",
       [](NetworkSettings& s) {
         s.DNSMode = "udp";
         s.DNSAddress = "192.0.2.53:0";
       },
       "DNS 端口必须为 1–65535"},
      {"path on udp",
       [](NetworkSettings& s) {
         s.DNSMode = "udp";
         s.DNSAddress = "udp://192.0.2.53/x";
       },
       "只有 DoH 地址可以包含路径或查询参数"},
      {"slash on tls",
       [](NetworkSettings& s) {
         s.DNSMode = "tls";
         s.DNSAddress = "dns.example/";
       },
       "只有 DoH 地址可以包含路径或查询参数"},
      {"bootstrap name", [](NetworkSettings& s) { s.DNSBootstrap = "dns.example"; },
       "引导 DNS 必须使用有效的 IP 地址，可附带端口"},
      {"bootstrap port", [](NetworkSettings& s) { s.DNSBootstrap = "192.0.2.1:70000"; },
       "引导 DNS 必须使用有效的 IP 地址，可附带端口"},
      {"empty filter url", [](NetworkSettings& s) { s.AdBlockURL = ""; },
       "广告过滤规则地址必须是有效的 HTTP 或 HTTPS 链接"},
      {"ftp filter url", [](NetworkSettings& s) { s.AdBlockURL = "ftp://filters.example/list"; },
       "广告过滤规则地址必须是有效的 HTTP 或 HTTPS 链接"},
  };
  for (const auto& c : cases) {
    NetworkSettings s = Valid();
    c.edit(s);
    auto err = s.Normalize();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.message) << c.name;
  }
}

TEST(NetworkSettings, NormalizeTrimsAndDefaults) {
  NetworkSettings s = Valid();
  s.DNSMode = " udp ";
  s.DNSAddress = "  192.0.2.53 ";
  s.DNSBootstrap = " 192.0.2.1:5353";
  s.AdBlockURL = " HTTP://filters.example/list.txt ";
  ASSERT_FALSE(s.Normalize());
  EXPECT_EQ(s.DNSMode, "udp");
  EXPECT_EQ(s.DNSAddress, "192.0.2.53");
  EXPECT_EQ(s.DNSBootstrap, "192.0.2.1:5353");
  EXPECT_EQ(s.AdBlockURL, "HTTP://filters.example/list.txt");
  EXPECT_EQ(s.AdBlockUpdateHours, 24);
}

TEST(NetworkSettings, DNSServerObjects) {
  struct Case {
    std::string mode, address, server;
  };
  const Case cases[] = {
      {"udp", "192.0.2.53",
       R"({"domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"server":"192.0.2.53","server_port":53,"tag":"browser-dns","type":"udp"})"},
      {"udp", "udp://192.0.2.53:5353",
       R"({"domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"server":"192.0.2.53","server_port":5353,"tag":"browser-dns","type":"udp"})"},
      {"tcp", "2001:db8::1",
       R"({"domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"server":"2001:db8::1","server_port":53,"tag":"browser-dns","type":"tcp"})"},
      {"tls", "192.0.2.53",
       R"({"domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"server":"192.0.2.53","server_port":853,"tag":"browser-dns","tls":{"enabled":true},"type":"tls"})"},
      {"https", "dns.example",
       R"({"domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"path":"/dns-query","server":"dns.example","server_port":443,"tag":"browser-dns","tls":{"enabled":true},"type":"https"})"},
      {"https", "https://[2001:db8::1]:8443/resolve?a=1",
       R"({"domain_resolver":{"server":"bootstrap","strategy":"prefer_ipv4"},"path":"/resolve?a=1","server":"2001:db8::1","server_port":8443,"tag":"browser-dns","tls":{"enabled":true},"type":"https"})"},
  };
  for (const auto& c : cases) {
    NetworkSettings s = Valid();
    s.DNSMode = c.mode;
    s.DNSAddress = c.address;
    auto server = DNSServer(s);
    ASSERT_TRUE(server) << c.address << ": " << server.error().message();
    EXPECT_EQ(*jsonutil::Marshal(*server), c.server) << c.address;
  }
}

TEST(NetworkSettings, FilterURLs) {
  for (std::string good : {"https://filters.example/list.txt", "HTTP://filters.example", "http://[::1]:8080/a?b"}) {
    EXPECT_FALSE(ValidateFilterURL(good)) << good;
  }
  for (std::string bad : {"", "filters.example/list.txt", "https://", "https://u:p@filters.example/",
                          "https://filters.example/#top", "file:///etc/hosts"}) {
    EXPECT_TRUE(ValidateFilterURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace wrenmoor::proxy

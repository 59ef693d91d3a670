// Spellings of nodes that subscriptions and share links use, each read
// into the node the engine runs.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "proxy/clash_yaml.h"
#include "proxy/links.h"
#include "proxy/subscription_nodes.h"

namespace wrenmoor::proxy {
namespace {

const std::string kUUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\\nb3BlbnNzaA==\\n-----END OPENSSH PRIVATE KEY-----\\n";

std::string Base64(std::string_view text) { return base::EncodeBase64(text, base::Base64Alphabet::kStandard, true); }

// A Clash entry (one YAML flow mapping) or a link, and the node's compact
// JSON or the error's message.
struct Spelling {
  std::string input;
  std::string expected;
};

std::string Read(const std::string& input) {
  if (input.find("://") != std::string::npos && input.front() != '{') {
    auto node = ParseNodeURL(input);
    return node ? NodeJSON(*node) : node.error().message();
  }
  std::string result = "no entry";
  auto read =
      ReadClashProxies("proxies:\n  - " + input + "\n", [&](std::size_t, const Json* object, const base::Error&) {
        if (object == nullptr) return;
        auto node = NodeFromClash(*object);
        result = node ? NodeJSON(*node) : node.error().message();
      });
  return read.ok() ? result : read.message();
}

TEST(ImportSpellingsTest, EachReadsAsTheNodeTheEngineRuns) {
  const Spelling spellings[] = {
      // Clash h2: path and hosts from h2-opts.
      {"{name: h, type: vmess, server: v.example, port: 443, uuid: " + kUUID +
           ", cipher: auto, tls: true, network: h2, h2-opts: {host: [a.example, b.example], path: /h2}}",
       R"({"name":"h","protocol":"vmess","host":"v.example","port":443,"username":")" + kUUID +
           R"(","password":"","config_json":"{\"alter_id\":0,\"security\":\"auto\",\"tls\":{\"enabled\":true,\"insecure\":false},\"transport\":{\"host\":[\"a.example\",\"b.example\"],\"path\":\"/h2\",\"type\":\"http\"}}"})"},
      {"{name: h, type: vless, server: v.example, port: 443, uuid: " + kUUID +
           ", tls: true, network: h2, h2-opts: {host: [a.example], path: /h2}}",
       R"({"name":"h","protocol":"vless","host":"v.example","port":443,"username":")" + kUUID +
           R"(","password":"","config_json":"{\"tls\":{\"enabled\":true,\"insecure\":false},\"transport\":{\"host\":[\"a.example\"],\"path\":\"/h2\",\"type\":\"http\"}}"})"},
      // Clash shadowsocks with simple-obfs and v2ray-plugin.
      {"{name: o, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: pw, plugin: obfs, "
       "plugin-opts: {mode: tls, host: cdn.example}}",
       R"({"name":"o","protocol":"shadowsocks","host":"s.example","port":8388,"username":"","password":"pw","config_json":"{\"method\":\"aes-128-gcm\",\"plugin\":\"obfs-local\",\"plugin_opts\":\"obfs=tls;obfs-host=cdn.example\"}"})"},
      {"{name: v, type: ss, server: s.example, port: 443, cipher: aes-128-gcm, password: pw, plugin: v2ray-plugin, "
       "plugin-opts: {mode: websocket, tls: true, host: cdn.example, path: /ray, mux: false}}",
       R"({"name":"v","protocol":"shadowsocks","host":"s.example","port":443,"username":"","password":"pw","config_json":"{\"method\":\"aes-128-gcm\",\"plugin\":\"v2ray-plugin\",\"plugin_opts\":\"mode=websocket;tls;host=cdn.example;path=/ray;mux=0\"}"})"},
      {"{name: v, type: ss, server: s.example, port: 80, cipher: aes-128-gcm, password: pw, plugin: v2ray-plugin, "
       "plugin-opts: {mode: websocket}}",
       R"({"name":"v","protocol":"shadowsocks","host":"s.example","port":80,"username":"","password":"pw","config_json":"{\"method\":\"aes-128-gcm\",\"plugin\":\"v2ray-plugin\",\"plugin_opts\":\"mode=websocket\"}"})"},
      // Clash ssh with the key itself; a key file's name is never read.
      {"{name: k, type: ssh, server: h.example, port: 22, username: alice, private-key: \"" + kKey +
           "\", private-key-passphrase: phrase, host-key: [\"ssh-ed25519 AAAA\"]}",
       R"({"name":"k","protocol":"ssh","host":"h.example","port":22,"username":"alice","password":"","config_json":"{\"host_key\":[\"ssh-ed25519 AAAA\"],\"private_key\":\")" +
           std::string(
               "-----BEGIN OPENSSH PRIVATE KEY-----\\\\nb3BlbnNzaA==\\\\n-----END OPENSSH PRIVATE KEY-----\\\\n") +
           R"(\",\"private_key_passphrase\":\"phrase\"}"})"},
      {"{name: k, type: ssh, server: h.example, port: 22, username: alice, private-key: ~/.ssh/id_ed25519}",
       "代理节点配置无效: SSH 需要密码或私钥"},
      // A share link's plugin under simple-obfs, obfs-local's older name.
      {"ss://" + Base64("aes-128-gcm:pw") +
           "@s.example:8388/?plugin=simple-obfs%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example",
       R"({"name":"","protocol":"shadowsocks","host":"s.example","port":8388,"username":"","password":"pw","config_json":"{\"method\":\"aes-128-gcm\",\"plugin\":\"obfs-local\",\"plugin_opts\":\"obfs=http;obfs-host=cdn.example\"}"})"},
      // socks with Base64 credentials as the user name.
      {"socks://" + Base64("alice:s3c:ret") + "@10.0.0.1:1080#n",
       R"({"name":"n","protocol":"socks5","host":"10.0.0.1","port":1080,"username":"alice","password":"s3c:ret","config_json":"{}"})"},
      {"socks5://" + Base64("alice:s3cret") + "@10.0.0.1:1080",
       R"({"name":"","protocol":"socks5","host":"10.0.0.1","port":1080,"username":"alice","password":"s3cret","config_json":"{}"})"},
      // A user name that only looks like Base64 stays the user name.
      {"socks://abcd@10.0.0.1:1080",
       R"({"name":"","protocol":"socks5","host":"10.0.0.1","port":1080,"username":"abcd","password":"","config_json":"{}"})"},
  };
  for (const auto& s : spellings) EXPECT_EQ(Read(s.input), s.expected) << s.input;
}

}  // namespace
}  // namespace wrenmoor::proxy

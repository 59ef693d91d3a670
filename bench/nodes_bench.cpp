// bench-deps: proxy
// Share links and node keys at subscription scale: 100,000 mixed links
// parsed and exported, and the same nodes each behind one upstream hop keyed
// and validated (every refresh keys every node).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "proxy/links.h"

namespace {

using namespace wrenmoor;
using proxy::Node;

constexpr int kCount = 100'000;
const std::string kUUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

std::string B64URL(std::string_view s) { return base::EncodeBase64(s, base::Base64Alphabet::kURLSafe, false); }

// Links as subscriptions carry them, one of eight forms per index.
std::string MixedLink(int i) {
  const std::string host = "n" + std::to_string(i) + ".example.com";
  const std::string port = std::to_string(10000 + i % 50000);
  const std::string name = "%E8%8A%82%E7%82%B9%20" + std::to_string(i);
  switch (i % 8) {
    case 0:
      return "vless://" + kUUID + "@" + host + ":" + port +
             "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome&pbk=PUBKEY&"
             "sid=6ba85179&type=tcp#" +
             name;
    case 1:
      return "trojan://password" + std::to_string(i) + "@" + host + ":" + port + "?allowInsecure=1&peer=" + host + "#" +
             name;
    case 2:
      return "ss://" + B64URL("chacha20-ietf-poly1305:secret" + std::to_string(i)) + "@" + host + ":" + port +
             "?plugin=obfs-local;obfs=http;obfs-host=cdn.example#" + name;
    case 3: {
      const std::string json = R"({"v":"2","ps":"node )" + std::to_string(i) + R"(","add":")" + host + R"(","port":")" +
                               port + R"(","id":")" + kUUID +
                               R"(","aid":"0","net":"ws","host":"cdn.example","path":"/ray","tls":"tls","sni":")" +
                               host + R"("})";
      return "vmess://" + base::EncodeBase64(json, base::Base64Alphabet::kStandard, true);
    }
    case 4:
      return "hy2://pw" + std::to_string(i) + "@" + host + ":" + port +
             "?mport=20000-30000&obfs=salamander&obfs-password=op&sni=" + host + "#" + name;
    case 5:
      return "socks5://user:pass@" + host + ":" + port + "#" + name;
    case 6:
      return "vless://" + kUUID + "@" + host + ":" + port +
             "?type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example&security=tls#" + name;
    default:
      return "anytls://pw@" + host + ":" + port + "?idle_session_timeout=30s#" + name;
  }
}

const std::vector<std::string>& Links() {
  static const std::vector<std::string> links = [] {
    std::vector<std::string> out;
    out.reserve(kCount);
    for (int i = 0; i < kCount; ++i) out.push_back(MixedLink(i));
    return out;
  }();
  return links;
}

const std::vector<Node>& ParsedNodes() {
  static const std::vector<Node> nodes = [] {
    std::vector<Node> out;
    out.reserve(kCount);
    for (const auto& link : Links()) {
      auto node = proxy::ParseNodeURL(link);
      if (!node) std::abort();
      out.push_back(std::move(*node));
    }
    return out;
  }();
  return nodes;
}

// Two-hop chains: each node is reached through one upstream hop (the root
// counts as a hop, as the chain limit counts them).
const std::vector<Node>& ChainedNodes() {
  static const std::vector<Node> nodes = [] {
    std::vector<Node> out;
    out.reserve(kCount);
    for (const Node& parsed : ParsedNodes()) {
      const std::string n = parsed.Host.substr(1, parsed.Host.find('.') - 1);
      Node hop{"hop " + n, "socks5", "s" + n + ".example", 1080, "u", "p", R"({"connect_timeout":"5s"})"};
      Node node = parsed;
      std::string options = node.ConfigJSON;
      options.pop_back();
      options += (options.size() > 1 ? "," : "") + std::string(R"("upstreams":[)") + proxy::NodeJSON(hop) + "]}";
      node.ConfigJSON = std::move(options);
      out.push_back(std::move(node));
    }
    return out;
  }();
  return nodes;
}

void BM_ParseMixedLinks(benchmark::State& state) {
  const auto& links = Links();
  for (auto _ : state) {
    for (const auto& link : links) benchmark::DoNotOptimize(proxy::ParseNodeURL(link));
  }
  state.SetItemsProcessed(state.iterations() * links.size());
}
BENCHMARK(BM_ParseMixedLinks)->Unit(benchmark::kMillisecond);

void BM_ExportMixedLinks(benchmark::State& state) {
  const auto& nodes = ParsedNodes();
  for (auto _ : state) {
    for (const auto& node : nodes) benchmark::DoNotOptimize(proxy::ShareURI(node));
  }
  state.SetItemsProcessed(state.iterations() * nodes.size());
}
BENCHMARK(BM_ExportMixedLinks)->Unit(benchmark::kMillisecond);

void BM_KeyTwoHopChains(benchmark::State& state) {
  const auto& nodes = ChainedNodes();
  for (auto _ : state) {
    for (const auto& node : nodes) benchmark::DoNotOptimize(proxy::Key(node));
  }
  state.SetItemsProcessed(state.iterations() * nodes.size());
}
BENCHMARK(BM_KeyTwoHopChains)->Unit(benchmark::kMillisecond);

void BM_ValidateTwoHopChains(benchmark::State& state) {
  const auto& nodes = ChainedNodes();
  for (auto _ : state) {
    for (const auto& node : nodes) benchmark::DoNotOptimize(proxy::Validate(node));
  }
  state.SetItemsProcessed(state.iterations() * nodes.size());
}
BENCHMARK(BM_ValidateTwoHopChains)->Unit(benchmark::kMillisecond);

}  // namespace

// bench-deps: proxy base
// Subscription bodies of the largest sizes providers serve: an 8 MiB Clash
// file, a 10,000-line link list and its Base64 form, a 10,000-line Surge
// file, and hostile YAML that must be refused at once.
#include <benchmark/benchmark.h>

#include <string>

#include "base/base64.h"
#include "proxy/subscription.h"

namespace {

using namespace wrenmoor;

const std::string kUUID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

std::string ClashBody() {
  std::string body = "mixed-port: 7890\nproxies:\n";
  for (int i = 0; body.size() < proxy::kMaxSubscriptionBytes - 1024; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        body += "  - {name: \"🇭🇰 香港 " + n + "\", type: ss, server: s" + n +
                ".example.com, port: 8388, cipher: aes-256-gcm, password: \"password-" + n +
                "\", udp: true, plugin: '', client-fingerprint: ''}\n";
        break;
      case 1:
        body += "  - name: \"🇯🇵 日本 " + n + "\"\n    type: vmess\n    server: v" + n +
                ".example.com\n    port: 443\n    uuid: " + kUUID +
                "\n    alterId: 0\n    cipher: auto\n    tls: true\n    network: ws\n    ws-opts:\n      path: /ws\n";
        break;
      case 2:
        body += "  - {name: \"🇺🇸 美国 " + n + "\", type: vless, server: r" + n +
                ".example.com, port: 443, uuid: " + kUUID +
                ", flow: xtls-rprx-vision, tls: true, servername: www.example.com, client-fingerprint: chrome, "
                "reality-opts: {public-key: PBK, short-id: ab}}\n";
        break;
      default:
        body += "  - {name: \"🇸🇬 新加坡 " + n + "\", type: trojan, server: t" + n +
                ".example.com, port: 443, password: pw" + n + ", sni: t.example.com, skip-cert-verify: false}\n";
    }
  }
  return body;
}

std::string LinkList() {
  std::string body;
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i);
    body += i % 2 ? "trojan://pw" + n + "@t" + n + ".example.com:443?sni=t.example.com#%E8%8A%82%E7%82%B9" + n + "\r\n"
                  : "vless://" + kUUID + "@r" + n +
                        ".example.com:443?flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome&pbk=PBK"
                        "&sid=ab&type=tcp#R" +
                        n + "\r\n";
  }
  return body;
}

std::string SurgeBody() {
  std::string body = "[General]\nloglevel = notify\n[Proxy]\n";
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i);
    body += i % 2 ? "T" + n + " = trojan, t" + n + ".example.com, 443, password=pw" + n +
                        ", sni=t.example.com, skip-cert-verify=false\n"
                  : "S" + n + " = ss, s" + n + ".example.com, 8388, encrypt-method=aes-128-gcm, password=\"p" + n +
                        "\", udp-relay=true, underlying-proxy=T" + std::to_string(i + 1) + "\n";
  }
  return body;
}

std::string Laughs() {
  std::string body = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    body += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) body += std::string(i ? "," : "") + "*" + static_cast<char>(c - 1);
    body += "]\n";
  }
  return body + "proxies:\n  - {name: x, type: socks5, server: h, port: 1, extra: *i}\n";
}

std::string Dashes() {
  std::string body = "proxies:\n";
  for (int i = 0; i < (1 << 19); ++i) body += "- ";
  return body;
}

void Parse(benchmark::State& state, const std::string& body) {
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto parsed = proxy::ParseSubscriptionWithExternalNodes(body, {});
    nodes = parsed.content ? parsed.content->Nodes.size() : 0;
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["MiB"] = static_cast<double>(body.size()) / (1 << 20);
}

void BM_Clash8MiB(benchmark::State& state) { Parse(state, ClashBody()); }
void BM_LinkList10k(benchmark::State& state) { Parse(state, LinkList()); }
void BM_LinkListBase64(benchmark::State& state) {
  Parse(state, base::EncodeBase64(LinkList(), base::Base64Alphabet::kStandard, true));
}
void BM_Surge10k(benchmark::State& state) { Parse(state, SurgeBody()); }
void BM_HostileLaughs(benchmark::State& state) { Parse(state, Laughs()); }
void BM_HostileBrackets(benchmark::State& state) { Parse(state, "proxies: " + std::string(1 << 20, '[')); }
void BM_HostileDashes(benchmark::State& state) { Parse(state, Dashes()); }

BENCHMARK(BM_Clash8MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LinkList10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkListBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Surge10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileLaughs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileBrackets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileDashes)->Unit(benchmark::kMillisecond);

}  // namespace

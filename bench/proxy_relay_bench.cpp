// bench-deps: proxy proxy_engine_testing browser browser_testing
// The relay child program (the built wrenmoor in relay mode, as a launch
// starts it; WRENMOOR_BENCH_RELAY_PROGRAM names another build) against the
// standard client of each protocol (Debian's v2ray, ss-local, trojan), both
// SOCKS5 endpoints on loopback in front of the same server:
//  - direct (v2ray's SOCKS inbound with its "freedom" outbound), one SOCKS5
//    hop and a chain of two (the servers: direct relay children, the
//    fastest SOCKS5 server at hand, so that they are not the bottleneck),
//    and the direct relay against raw loopback TCP;
//  - shadowsocks (aes-256-gcm, chacha20-ietf-poly1305) and trojan, before
//    several ss-server or trojan server processes sharing one port with
//    SO_REUSEPORT (min(4, cores / 2), WRENMOOR_BENCH_PROTOCOL_SERVERS to
//    change; each of those runs on one thread) and before a v2ray server;
//  - vmess and vless over tcp, TLS, websocket, TLS and websocket, and h2,
//    before a v2ray server.
// Each throughput row moves WRENMOOR_BENCH_PROTOCOL_BYTES (512 MiB) over 1
// or 16 streams, uploading to a reader or downloading from a source beyond
// the server; each set-up row times 400 new connections carrying one byte
// there and back. Ours and the standard client take turns (throughput: a
// pair of transfers, WRENMOOR_BENCH_PAIRS pairs, 5 by default, the first
// of each pair alternating; set-up: connection by connection), so that
// both meet the same load on a busy machine. Each row reports both
// medians, the median ratio ours / standard of its pairs (x_standard: of
// rates for throughput, of times for set-up, in blocks of 40 connections)
// with the smallest and largest (x_min, x_max). A throughput row also
// reports the busiest server thread's share of a core (server_thread_cpu,
// the larger median of the two contenders) and, where the server runs on
// one thread, server_bound=1 when that is near a whole core: the row then
// measures the server. A set-up row reports each client's CPU time per
// connection. A row that cannot measure fails the program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "base/sprintf.h"
#include "base/testing/temp_dir.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/relay_child.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/kernel_log.h"
#include "proxy/node.h"
#include "proxy/runtime.h"
#include "relay_harness.h"

namespace {

namespace relay = wrenmoor::bench::relay;
namespace peers = wrenmoor::proxy::engine::testing;
using wrenmoor::base::Sprintf;
using wrenmoor::proxy::Node;
using wrenmoor::proxy::Runtime;

Node Socks5(std::uint16_t port) { return Node{"", "socks5", "127.0.0.1", port, "", "", ""}; }

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kSecret[] = "bench-s3cret";

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text ? std::max(1, std::atoi(text)) : fallback;
}

// The server processes that share one port in the rows served by several.
int SharedPortServers() {
  return EnvInt("WRENMOOR_BENCH_PROTOCOL_SERVERS",
                std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4));
}

// The relay child program for `upstreams` (first hop first), kept running
// while this program runs; null with the reason in `error`.
std::unique_ptr<wrenmoor::browser::testing::RelayChild> StartRelayChild(const std::vector<std::string>& upstreams,
                                                                        std::string* error) {
  auto child = std::make_unique<wrenmoor::browser::testing::RelayChild>();
  const char* program = std::getenv("WRENMOOR_BENCH_RELAY_PROGRAM");
  wrenmoor::browser::SetLarkspireRelayProgram(program ? std::filesystem::path(program)
                                                      : wrenmoor::browser::testing::WrenmoorBinaryPath());
  if (auto err = child->WatchKernel()) {
    *error = "relay child: " + err.message();
    return nullptr;
  }
  if (auto err = child->Start(upstreams, std::nullopt)) {
    *error = "relay child: " + err.message();
    return nullptr;
  }
  return child;
}

enum class Kind { kRaw, kDirect, kSocks, kSocksChain, kShadowsocks, kTrojan, kVmess, kVless };
enum class Server { kNone, kV2ray, kSeveral };

struct Spec {
  std::string name;
  Kind kind;
  Server server = Server::kNone;
  std::string method;   // shadowsocks
  std::string network;  // vmess and vless: "tcp", "ws" or "http" (h2)
  bool tls = false;
};

const std::vector<Spec>& Specs() {
  static const std::vector<Spec> specs = [] {
    std::vector<Spec> out = {
        {"direct_vs_raw_tcp", Kind::kRaw},
        {"direct", Kind::kDirect},
        {"socks", Kind::kSocks},
        {"socks_chain", Kind::kSocksChain},
        {"ss_aes_256_gcm_servers", Kind::kShadowsocks, Server::kSeveral, "aes-256-gcm"},
        {"ss_chacha20_poly1305_servers", Kind::kShadowsocks, Server::kSeveral, "chacha20-ietf-poly1305"},
        {"ss_aes_256_gcm_v2ray_server", Kind::kShadowsocks, Server::kV2ray, "aes-256-gcm"},
        {"ss_chacha20_poly1305_v2ray_server", Kind::kShadowsocks, Server::kV2ray, "chacha20-ietf-poly1305"},
        {"trojan_servers", Kind::kTrojan, Server::kSeveral},
        {"trojan_v2ray_server", Kind::kTrojan, Server::kV2ray},
    };
    for (Kind kind : {Kind::kVmess, Kind::kVless}) {
      std::string protocol = kind == Kind::kVmess ? "vmess" : "vless";
      for (auto [suffix, network, tls] :
           {std::tuple{"tcp", "tcp", false}, std::tuple{"tls", "tcp", true}, std::tuple{"ws", "ws", false},
            std::tuple{"tls_ws", "ws", true}, std::tuple{"h2", "http", true}}) {
        out.push_back({protocol + "_" + suffix, kind, Server::kV2ray, "", network, tls});
      }
    }
    return out;
  }();
  return specs;
}

// A SOCKS5 endpoint of a contender and its process (port 0: no proxy, the
// raw loopback connection).
struct Client {
  std::uint16_t port = 0;
  int pid = -1;
};

// One row's servers, the standard client and the relay child before them.
struct Contenders {
  std::vector<std::unique_ptr<peers::Peer>> servers;
  bool single_threaded_servers = false;
  peers::Peer standard_peer;
  Client standard;
  std::unique_ptr<wrenmoor::browser::testing::RelayChild> relay_child;
  Client ours;

  // SOCKS5 servers: direct relay children.
  std::vector<std::unique_ptr<wrenmoor::browser::testing::RelayChild>> socks_servers;

  peers::Peer& AddServer() { return *servers.emplace_back(std::make_unique<peers::Peer>()); }
  std::vector<int> ServerPids() const {
    std::vector<int> pids;
    for (const auto& server : servers) pids.push_back(server->pid());
    for (const auto& server : socks_servers) pids.push_back(server->pid());
    return pids;
  }
  double ServerCpuSeconds() const {
    double seconds = 0;
    for (int pid : ServerPids()) seconds += relay::CpuSeconds(pid);
    return seconds;
  }
  std::map<std::string, double> ServerThreadCpuSeconds() const {
    std::map<std::string, double> threads;
    for (int pid : ServerPids()) threads.merge(relay::ThreadCpuSeconds(pid));
    return threads;
  }
};

std::string SocksInbound(std::uint16_t port) {
  return Sprintf(R"({"listen":"127.0.0.1","port":%d,"protocol":"socks","settings":{"auth":"noauth","udp":false}})",
                 port);
}

std::string SocksOutbound(const std::string& tag, std::uint16_t port, const std::string& through) {
  std::string out =
      Sprintf(R"({"tag":%q,"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":%d}]})", tag, port);
  if (!through.empty()) out += Sprintf(R"(,"proxySettings":{"tag":%q})", through);
  return out + "}";
}

// A v2ray config: a SOCKS5 inbound on `port` and the outbounds (the first
// one takes every connection).
std::string V2rayClient(std::uint16_t port, const std::string& outbounds) {
  return R"({"log":{"loglevel":"none"},"inbounds":[)" + SocksInbound(port) + R"(],"outbounds":[)" + outbounds + "]}";
}

class Bench {
 public:
  Bench() {
    certs_ = peers::MakeTestCertificates(std::filesystem::path(dir_.path()));
    // Without the certificate every TLS row fails to start, and says so.
  }

  // The contenders of a row, started the first time it is asked for; null
  // with the reason in `error` when one did not come up.
  Contenders* Get(const Spec& spec, std::string* error) {
    auto it = started_.find(spec.name);
    if (it != started_.end()) return it->second.get();
    auto out = std::make_unique<Contenders>();
    if (!Start(spec, *out, error)) return nullptr;
    return started_.emplace(spec.name, std::move(out)).first->second.get();
  }

  relay::Sink& sink() { return sink_; }
  relay::Source& source() { return source_; }
  relay::Echo& echo() { return echo_; }

 private:
  std::string Path(const std::string& name) const { return (std::filesystem::path(dir_.path()) / name).string(); }

  bool StartPeer(peers::Peer& peer, std::vector<std::string> argv, std::uint16_t port, std::string* error) {
    std::string program = argv.front();
    if (peer.Start(std::move(argv), port, error)) return true;
    *error = program + ": " + *error;
    return false;
  }

  bool StartV2rayServer(peers::Peer& peer, std::uint16_t port, const std::string& inbound, std::string* error) {
    if (peers::StartV2ray(peer, std::filesystem::path(dir_.path()), port, inbound, error)) return true;
    *error = "v2ray server: " + *error;
    return false;
  }

  bool StartV2rayClient(Contenders& out, const std::string& outbounds, std::string* error) {
    std::string config = Path("v2ray-client-" + std::to_string(out.standard.port) + ".json");
    relay::WriteFile(config, V2rayClient(out.standard.port, outbounds));
    return StartPeer(out.standard_peer, {"v2ray", "-config", config}, out.standard.port, error);
  }

  // `count` processes of `argv` that listen on `port` together (each with
  // SO_REUSEPORT): each is ready once it holds its own listening socket, as
  // the ones before it answer on the port already.
  bool StartServers(Contenders& out, const std::vector<std::string>& argv, std::uint16_t port, std::string* error) {
    out.single_threaded_servers = true;
    for (int i = 0; i < SharedPortServers(); ++i) {
      peers::Peer& server = out.AddServer();
      if (!server.Start(
              argv, [&server, port] { return relay::ListensOn(server.pid(), port); }, error)) {
        *error = argv.front() + ": " + *error;
        return false;
      }
    }
    return true;
  }

  std::string EngineTls() const {
    return Sprintf(R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q})", certs_.ca_pem);
  }

  std::string V2rayClientStream(const Spec& spec) const {
    std::string out = Sprintf(
        R"("streamSettings":{"network":%q,"wsSettings":{"path":"/ws"},"httpSettings":{"path":"/h2","host":["localhost"]})",
        spec.network);
    if (spec.tls) {
      out += Sprintf(
          R"(,"security":"tls","tlsSettings":{"serverName":"localhost","certificates":[{"usage":"verify","certificateFile":%q}]})",
          certs_.ca_file.string());
    }
    return out + "}";
  }

  bool Start(const Spec& spec, Contenders& out, std::string* error) {
    if (spec.tls || spec.kind == Kind::kTrojan) {
      if (certs_.ca_pem.empty()) {
        *error = "openssl: no test certificates";
        return false;
      }
    }
    std::uint16_t server_port = peers::FreePort();
    out.standard.port = peers::FreePort();
    std::vector<std::string> upstreams;
    Node node{"", "", "127.0.0.1", server_port, "", "", ""};
    switch (spec.kind) {
      case Kind::kRaw:
        out.standard = {};
        break;
      case Kind::kDirect:
        if (!StartV2rayClient(out, R"({"protocol":"freedom"})", error)) return false;
        break;
      case Kind::kSocks:
      case Kind::kSocksChain: {
        bool chain = spec.kind == Kind::kSocksChain;
        for (int hop = 0; hop < (chain ? 2 : 1); ++hop) {
          auto server = StartRelayChild({}, error);
          if (!server) return false;
          out.socks_servers.push_back(std::move(server));
        }
        server_port = out.socks_servers.front()->proxy_port();
        std::uint16_t exit_port = out.socks_servers.back()->proxy_port();
        std::string outbounds =
            chain ? SocksOutbound("exit", exit_port, "entry") + "," + SocksOutbound("entry", server_port, "")
                  : SocksOutbound("exit", exit_port, "");
        if (!StartV2rayClient(out, outbounds, error)) return false;
        upstreams.push_back(wrenmoor::proxy::InternalURL(Socks5(server_port)));
        if (chain) upstreams.push_back(wrenmoor::proxy::InternalURL(Socks5(exit_port)));
        break;
      }
      case Kind::kShadowsocks: {
        if (spec.server == Server::kV2ray) {
          if (!StartV2rayServer(
                  out.AddServer(), server_port,
                  Sprintf(R"({"protocol":"shadowsocks","settings":{"method":%q,"password":%q,"network":"tcp"}})",
                          spec.method, kSecret),
                  error)) {
            return false;
          }
        } else if (!StartServers(out,
                                 {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-k", kSecret,
                                  "-m", spec.method, "--reuse-port"},
                                 server_port, error)) {
          return false;
        }
        if (!StartPeer(out.standard_peer,
                       {"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-b", "127.0.0.1", "-l",
                        std::to_string(out.standard.port), "-k", kSecret, "-m", spec.method},
                       out.standard.port, error)) {
          return false;
        }
        node.Protocol = "shadowsocks";
        node.Password = kSecret;
        node.ConfigJSON = Sprintf(R"({"method":%q})", spec.method);
        upstreams.push_back(wrenmoor::proxy::InternalURL(node));
        break;
      }
      case Kind::kTrojan: {
        if (spec.server == Server::kV2ray) {
          if (!StartV2rayServer(out.AddServer(), server_port,
                                Sprintf(R"({"protocol":"trojan","settings":{"clients":[{"password":%q}]},)", kSecret) +
                                    peers::V2rayStreamSettings("tcp", true, certs_) + "}",
                                error)) {
            return false;
          }
        } else {
          std::string config = Path("trojan-server-" + std::to_string(server_port) + ".json");
          relay::WriteFile(
              config,
              Sprintf(R"({"run_type":"server","local_addr":"127.0.0.1","local_port":%d,)"
                      R"("remote_addr":"127.0.0.1","remote_port":%d,"password":[%q],"log_level":5,)"
                      R"("ssl":{"cert":%q,"key":%q,"alpn":["http/1.1"]},"tcp":{"reuse_port":true}})",
                      server_port, peers::FreePort(), kSecret, certs_.cert_file.string(), certs_.key_file.string()));
          if (!StartServers(out, {"trojan", "-c", config}, server_port, error)) return false;
        }
        std::string config = Path("trojan-client-" + std::to_string(server_port) + ".json");
        relay::WriteFile(config, Sprintf(R"({"run_type":"client","local_addr":"127.0.0.1","local_port":%d,)"
                                         R"("remote_addr":"127.0.0.1","remote_port":%d,"password":[%q],"log_level":5,)"
                                         R"("ssl":{"verify":true,"verify_hostname":true,"cert":%q,"sni":"localhost",)"
                                         R"("alpn":["http/1.1"]}})",
                                         out.standard.port, server_port, kSecret, certs_.ca_file.string()));
        if (!StartPeer(out.standard_peer, {"trojan", "-c", config}, out.standard.port, error)) return false;
        node.Protocol = "trojan";
        node.Password = kSecret;
        node.ConfigJSON = "{" + EngineTls() + "}";
        upstreams.push_back(wrenmoor::proxy::InternalURL(node));
        break;
      }
      case Kind::kVmess:
      case Kind::kVless: {
        bool vmess = spec.kind == Kind::kVmess;
        std::string name = vmess ? "vmess" : "vless";
        std::string client = vmess ? R"({"id":"%s","alterId":0})" : R"({"id":"%s"})";
        std::string inbound = Sprintf(R"({"protocol":%q,"settings":{"clients":[)", name) + Sprintf(client, kUuid) +
                              "]" + (vmess ? "" : R"(,"decryption":"none")") + "}," +
                              peers::V2rayStreamSettings(spec.network, spec.tls, certs_) + "}";
        if (!StartV2rayServer(out.AddServer(), server_port, inbound, error)) return false;
        std::string user =
            vmess ? R"({"id":"%s","alterId":0,"security":"aes-128-gcm"})" : R"({"id":"%s","encryption":"none"})";
        std::string outbound =
            Sprintf(R"({"protocol":%q,"settings":{"vnext":[{"address":"127.0.0.1","port":%d,"users":[)", name,
                    server_port) +
            Sprintf(user, kUuid) + "]}]}," + V2rayClientStream(spec) + "}";
        if (!StartV2rayClient(out, outbound, error)) return false;
        node.Protocol = name;
        node.Username = kUuid;
        std::string layers = peers::EngineLayers(spec.network, spec.tls, certs_);
        node.ConfigJSON = vmess ? R"({"security":"aes-128-gcm")" + layers + "}"
                                : "{" + (layers.empty() ? std::string() : layers.substr(1)) + "}";
        upstreams.push_back(wrenmoor::proxy::InternalURL(node));
        break;
      }
    }
    if (out.standard.port != 0) out.standard.pid = out.standard_peer.pid();
    out.relay_child = StartRelayChild(upstreams, error);
    if (!out.relay_child) return false;
    out.ours = {out.relay_child->proxy_port(), out.relay_child->pid()};
    return true;
  }

  wrenmoor::base::testing::TempDir dir_{"wrenmoor-bench"};
  peers::TestCertificates certs_;
  relay::Sink sink_;
  relay::Source source_;
  relay::Echo echo_;
  std::map<std::string, std::unique_ptr<Contenders>> started_;
};

Bench& Shared() {
  static Bench bench;
  return bench;
}

// The share of a core at which a single-threaded server is taken to be
// the bottleneck of its row.
constexpr double kServerBoundShare = 0.9;

void ReportRatios(benchmark::State& state, const std::vector<double>& ratios) {
  state.counters["x_standard"] = relay::Median(ratios);
  state.counters["x_min"] = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  state.counters["x_max"] = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
}

// The contenders of a row; null, the row failed, when they did not start.
Contenders* ContendersOf(benchmark::State& state, std::size_t spec_index) {
  std::string error;
  Contenders* contenders = Shared().Get(Specs()[spec_index], &error);
  if (!contenders) state.SkipWithError(error.c_str());
  return contenders;
}

void BM_Throughput(benchmark::State& state, std::size_t spec_index, int streams, bool upload) {
  Bench& bench = Shared();
  Contenders* contenders = ContendersOf(state, spec_index);
  if (!contenders) return;
  const std::uint64_t total = relay::TransferBytes("WRENMOOR_BENCH_PROTOCOL_BYTES", std::uint64_t{512} << 20);
  const int pairs = EnvInt("WRENMOOR_BENCH_PAIRS", 5);
  relay::Paired rates;
  std::vector<double> ours_server_thread, standard_server_thread;
  std::string failure;
  auto sample = [&](const Client& client, std::vector<double>& server_thread) {
    if (!failure.empty()) return 0.0;
    auto server_at = contenders->ServerThreadCpuSeconds();
    // The end of writing does not cross every server: each sender closes
    // once the sink has everything.
    std::string error;
    double seconds = upload ? relay::Transfer(bench.sink(), client.port, total, streams, false, &error)
                            : relay::Download(bench.source(), client.port, total, streams, &error);
    if (seconds <= 0) {
      failure = (&client == &contenders->ours ? "ours: " : "standard: ") + error;
      return 0.0;
    }
    server_thread.push_back(relay::BusiestThreadSeconds(server_at, contenders->ServerThreadCpuSeconds()) / seconds);
    return static_cast<double>(total) / seconds / 1e9;
  };
  for (auto _ : state) {
    rates.Take(
        pairs, [&] { return sample(contenders->ours, ours_server_thread); },
        [&] { return sample(contenders->standard, standard_server_thread); });
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(total) / 1e9 / relay::Median(rates.ours));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * pairs);
  state.counters["ours_GBps"] = relay::Median(rates.ours);
  state.counters["standard_GBps"] = relay::Median(rates.standard);
  ReportRatios(state, rates.Ratios());
  if (!contenders->ServerPids().empty()) {
    double busiest = std::max(relay::Median(ours_server_thread), relay::Median(standard_server_thread));
    state.counters["servers"] = static_cast<double>(contenders->ServerPids().size());
    state.counters["server_thread_cpu"] = busiest;
    if (contenders->single_threaded_servers) state.counters["server_bound"] = busiest >= kServerBoundShare ? 1 : 0;
  }
}

// One new connection (through the SOCKS5 endpoint unless port 0) that
// carries one byte to the echo server and back: microseconds, or -1 when
// it failed.
double SetupMicroseconds(const Client& client, std::uint16_t echo_port) {
  auto start = relay::Clock::now();
  if (!relay::TryEchoOnce(client.port, echo_port)) return -1;
  return std::chrono::duration<double, std::micro>(relay::Clock::now() - start).count();
}

void BM_Setup(benchmark::State& state, std::size_t spec_index) {
  Bench& bench = Shared();
  Contenders* contenders = ContendersOf(state, spec_index);
  if (!contenders) return;
  constexpr int kConnections = 400;
  constexpr int kBlock = 40;
  relay::Paired times;
  double ours_cpu = 0, standard_cpu = 0;
  // The servers' CPU time for each client's connections, read between
  // connections (in clock ticks: only the sum over many says anything).
  double ours_server_cpu = 0, standard_server_cpu = 0;
  auto timed = [&](const Client& client, double& server_cpu) {
    double before = contenders->ServerCpuSeconds();
    double us = SetupMicroseconds(client, bench.echo().port());
    server_cpu += contenders->ServerCpuSeconds() - before;
    return us;
  };
  for (auto _ : state) {
    ours_cpu = -relay::CpuSeconds(contenders->ours.pid);
    standard_cpu = contenders->standard.pid > 0 ? -relay::CpuSeconds(contenders->standard.pid) : 0;
    times.Take(
        kConnections, [&] { return timed(contenders->ours, ours_server_cpu); },
        [&] { return timed(contenders->standard, standard_server_cpu); });
    for (auto [name, all] : {std::pair{"ours", &times.ours}, std::pair{"standard", &times.standard}}) {
      auto failures = std::count(all->begin(), all->end(), -1.0);
      if (failures > 0) {
        std::string error = Sprintf("%s: %d of %d connections failed", name, failures, kConnections);
        state.SkipWithError(error.c_str());
        return;
      }
    }
    ours_cpu += relay::CpuSeconds(contenders->ours.pid);
    if (contenders->standard.pid > 0) standard_cpu += relay::CpuSeconds(contenders->standard.pid);
    state.SetIterationTime(relay::Median(times.ours) / 1e6);
  }
  // Times: smaller is better, and one connection's time is too noisy a
  // sample of its own; the blocks' medians are compared.
  std::vector<double> ratios;
  for (std::size_t start = 0; start + kBlock <= times.ours.size(); start += kBlock) {
    auto block = [&](const std::vector<double>& all) {
      return relay::Median({all.begin() + static_cast<long>(start), all.begin() + static_cast<long>(start + kBlock)});
    };
    ratios.push_back(block(times.ours) / block(times.standard));
  }
  state.counters["ours_us"] = relay::Median(times.ours);
  state.counters["standard_us"] = relay::Median(times.standard);
  ReportRatios(state, ratios);
  state.counters["x_standard"] = relay::Median(times.ours) / relay::Median(times.standard);
  // CPU time of each client per connection, steadier than the times on a
  // busy machine.
  state.counters["ours_cpu_us"] = ours_cpu / kConnections * 1e6;
  if (contenders->standard.pid > 0) state.counters["standard_cpu_us"] = standard_cpu / kConnections * 1e6;
  if (!contenders->ServerPids().empty()) {
    state.counters["ours_server_cpu_us"] = ours_server_cpu / kConnections * 1e6;
    state.counters["standard_server_cpu_us"] = standard_server_cpu / kConnections * 1e6;
  }
}

const bool kRegistered = [] {
  for (std::size_t i = 0; i < Specs().size(); ++i) {
    const std::string& name = Specs()[i].name;
    for (int streams : {1, 16}) {
      for (bool upload : {true, false}) {
        std::string row = "BM_Throughput/" + name + "/" + std::to_string(streams) + (upload ? "/up" : "/down");
        benchmark::RegisterBenchmark(
            row.c_str(), [i, streams, upload](benchmark::State& state) { BM_Throughput(state, i, streams, upload); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
    benchmark::RegisterBenchmark(("BM_Setup/" + name).c_str(), [i](benchmark::State& state) { BM_Setup(state, i); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

void BM_NewRuntimeClose(benchmark::State& state) {
  std::vector<Node> chain = {Socks5(1080)};
  std::string listen = state.range(0) ? "127.0.0.1:0" : "";
  for (auto _ : state) {
    auto runtime = Runtime::New(chain, listen, {});
    if (!runtime) {
      state.SkipWithError(runtime.error().message().c_str());
      return;
    }
    (*runtime)->Close();
  }
}
BENCHMARK(BM_NewRuntimeClose)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The resident memory of the direct relay child, idle and while 100 streams
// pass through it.
void BM_ResidentMemory(benchmark::State& state) {
  std::string error;
  auto child = StartRelayChild({}, &error);
  if (!child) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idle = relay::ResidentKiB(child->pid());
  long busy = 0;
  relay::Sink sink;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        busy = std::max(busy, relay::ResidentKiB(child->pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::string failure;
    double seconds = relay::Transfer(sink, child->proxy_port(), std::uint64_t{1} << 30, 100, true, &failure);
    done = true;
    sampler.join();
    if (seconds <= 0) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
  if (idle <= 0 || busy <= 0) {
    state.SkipWithError("the relay child's resident memory could not be read");
    return;
  }
  state.counters["idle_KiB"] = static_cast<double>(idle);
  state.counters["100_streams_KiB"] = static_cast<double>(busy);
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RedactedLogLines(benchmark::State& state) {
  wrenmoor::base::testing::TempDir dir("wrenmoor-bench");
  std::vector<Node> nodes;
  for (int i = 0; i < 8; ++i) {
    nodes.push_back(Node{"", "socks5", "127.0.0.1", 1080, "user" + std::to_string(i) + "x",
                         i % 4 == 0 ? "p" + std::to_string(i) : "password-" + std::to_string(i * 7919), ""});
  }
  auto writer = wrenmoor::proxy::KernelLogWriter::New(std::filesystem::path(dir.path()) / "kernel.log", "warn", nodes);
  if (!writer) {
    state.SkipWithError(writer.error().message().c_str());
    return;
  }
  const std::string line =
      "outbound/socks[upstream-3]: dial tcp 203.0.113.7:443 via socks5://user3x:password-23757@127.0.0.1:1080 "
      "failed: connection refused (password: \"password-39595\", retry p4 later)";
  for (auto _ : state) (*writer)->WriteMessage(wrenmoor::proxy::engine::LogLevel::kWarn, line);
  state.SetItemsProcessed(state.iterations());
  (void)(*writer)->Close();
}
BENCHMARK(BM_RedactedLogLines);

}  // namespace

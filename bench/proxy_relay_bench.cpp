// bench-deps: proxy proxy_engine_testing
// Our proxy engine against v2ray (Debian's package) on loopback, side by
// side in one run so that the ratios hold on a busy machine:
//  - throughput of one stream and of 100 parallel streams (4 GiB in all,
//    WRENMOOR_BENCH_RELAY_BYTES to change) from a local sender to a local
//    reader: raw loopback, our runtime with the empty chain, v2ray's SOCKS
//    inbound with its "freedom" outbound, and two SOCKS5 hops of ours
//    against two of v2ray's; each row reports GB/s and its ratios;
//  - the time of one new connection carrying one byte there and back:
//    straight, through our runtime, and through our runtime with one SOCKS5
//    hop;
//  - building and closing a runtime (each probe builds one);
//  - the resident memory of a process that runs one runtime, idle and
//    while 100 streams pass through it;
//  - redacted engine log lines per second with 16 secrets;
//  - each encrypted protocol against its standard client, both in front of
//    the same server: shadowsocks (aes-256-gcm, chacha20-ietf-poly1305)
//    against ss-local before ss-server, vmess and vless over TLS and
//    websocket against a v2ray client before a v2ray server, trojan against
//    a trojan client before a trojan server. Throughput of one stream and
//    of 16 parallel streams (1 GiB, WRENMOOR_BENCH_PROTOCOL_BYTES to
//    change; the median of three transfers) with its ratio to the standard
//    client (x_standard) and, for 16 streams, to our one stream (x_single);
//    and the time from connect to the first byte echoed (the median of 200
//    sequential connections, ours and the standard client's alternating)
//    with its ratio to the standard client's. Each throughput row also
//    reports the CPU share of the server and of the client (server_cpu,
//    client_cpu; 1.0 a whole core) over its transfers, and that of the
//    busiest thread of each in a transfer (the median of three:
//    server_thread_cpu, client_thread_cpu). Our runtime copies one stream
//    on one thread: near 1.0 there our client is the bottleneck of one
//    stream. ss-server and the trojan server run on one thread, and one
//    near a whole core is the bottleneck of its row (server_bound=1; the
//    ratio then says little of the clients), so the shadowsocks and trojan
//    rows run once more before a v2ray server (the same standard clients),
//    which spreads 16 streams over every core, and once more before several
//    ss-server or trojan server processes sharing one port with
//    SO_REUSEPORT (min(4, cores / 2) of them, WRENMOOR_BENCH_PROTOCOL_SERVERS
//    to change), among which the kernel spreads the connections: every
//    throughput row names its server processes (servers), and the busiest
//    thread of them all is server_thread_cpu. On a machine whose cores
//    are all busy none reaches a whole core, and the rows measure the
//    machine. Our runtime runs in a child process there, as the standard
//    clients do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/sprintf.h"
#include "base/testing/temp_dir.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/kernel_log.h"
#include "proxy/runtime.h"
#include "relay_harness.h"

namespace {

namespace relay = wrenmoor::bench::relay;
namespace peers = wrenmoor::proxy::engine::testing;
using wrenmoor::proxy::Node;
using wrenmoor::proxy::Runtime;

std::uint16_t PortOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

Node Socks5(std::uint16_t port) { return Node{"", "socks5", "127.0.0.1", port, "", "", ""}; }

std::unique_ptr<Runtime> StartRuntime(std::vector<Node> chain) {
  auto runtime = Runtime::New(chain, "127.0.0.1:0", {});
  if (!runtime) relay::Die("runtime: " + runtime.error().message());
  return std::move(*runtime);
}

// "socks" inbound on `port`; "freedom" out, or a SOCKS5 hop to next_port.
std::string V2rayConfig(std::uint16_t port, std::uint16_t next_port) {
  std::string out = next_port == 0 ? R"({"protocol":"freedom"})"
                                   : R"({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                                         std::to_string(next_port) + "}]}}";
  return R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"socks","settings":{"auth":"noauth","udp":false}}],"outbounds":[)" + out + "]}";
}

enum class Route { kRaw, kOurs, kV2ray, kOursTwoHops, kV2rayTwoHops };

// Every relay of the run, started once.
struct Relays {
  Relays() {
    ours = StartRuntime({});
    ours_exit = StartRuntime({});
    ours_entry = StartRuntime({Socks5(PortOf(ours_exit->Address()))});
    v2ray_port = StartV2ray(v2ray, 0, "v2ray.json");
    v2ray_exit_port = StartV2ray(v2ray_exit, 0, "v2ray-exit.json");
    v2ray_entry_port = StartV2ray(v2ray_entry, v2ray_exit_port, "v2ray-entry.json");
  }
  std::uint16_t StartV2ray(peers::Peer& peer, std::uint16_t next, const std::string& name) {
    std::uint16_t port = peers::FreePort();
    std::string path = (std::filesystem::path(dir.path()) / name).string();
    relay::WriteFile(path, V2rayConfig(port, next));
    std::string error;
    if (!peer.Start({"v2ray", "-config", path}, port, &error)) relay::Die(error);
    return port;
  }
  std::uint16_t SocksPort(Route route) const {
    switch (route) {
      case Route::kRaw:
        return 0;
      case Route::kOurs:
        return PortOf(ours->Address());
      case Route::kV2ray:
        return v2ray_port;
      case Route::kOursTwoHops:
        return PortOf(ours_entry->Address());
      case Route::kV2rayTwoHops:
        return v2ray_entry_port;
    }
    return 0;
  }

  wrenmoor::base::testing::TempDir dir{"wrenmoor-bench"};
  relay::Sink sink;
  relay::Echo echo;
  std::unique_ptr<Runtime> ours, ours_exit, ours_entry;
  std::uint16_t v2ray_port = 0, v2ray_exit_port = 0, v2ray_entry_port = 0;
  peers::Peer v2ray, v2ray_exit, v2ray_entry;
};

Relays& Shared() {
  static Relays relays;
  return relays;
}

// GB/s of each row measured so far, by route and stream count.
std::map<std::pair<Route, int>, double>& Measured() {
  static std::map<std::pair<Route, int>, double> measured;
  return measured;
}

void Ratio(benchmark::State& state, const char* name, double value, Route base, int streams) {
  auto it = Measured().find({base, streams});
  if (it != Measured().end() && it->second > 0) state.counters[name] = value / it->second;
}

void BM_Stream(benchmark::State& state, Route route, int streams) {
  Relays& relays = Shared();
  std::uint16_t socks = relays.SocksPort(route);
  std::uint64_t total = relay::TransferBytes("WRENMOOR_BENCH_RELAY_BYTES", std::uint64_t{4} << 30);
  double seconds = 0;
  for (auto _ : state) {
    seconds = relay::Transfer(relays.sink, socks, total, streams);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
  double gbps = static_cast<double>(total) / seconds / 1e9;
  Measured()[{route, streams}] = gbps;
  state.counters["GB/s"] = gbps;
  if (route != Route::kRaw) Ratio(state, "x_raw", gbps, Route::kRaw, streams);
  if (route == Route::kOurs) Ratio(state, "x_v2ray", gbps, Route::kV2ray, streams);
  if (route == Route::kOursTwoHops) Ratio(state, "x_v2ray", gbps, Route::kV2rayTwoHops, streams);
}

#define STREAM_ROWS(streams)                                                                             \
  BENCHMARK_CAPTURE(BM_Stream, raw_##streams, Route::kRaw, streams)->Iterations(1)->UseManualTime();     \
  BENCHMARK_CAPTURE(BM_Stream, v2ray_##streams, Route::kV2ray, streams)->Iterations(1)->UseManualTime(); \
  BENCHMARK_CAPTURE(BM_Stream, ours_##streams, Route::kOurs, streams)->Iterations(1)->UseManualTime();   \
  BENCHMARK_CAPTURE(BM_Stream, v2ray_two_hops_##streams, Route::kV2rayTwoHops, streams)                  \
      ->Iterations(1)                                                                                    \
      ->UseManualTime();                                                                                 \
  BENCHMARK_CAPTURE(BM_Stream, ours_two_hops_##streams, Route::kOursTwoHops, streams)->Iterations(1)->UseManualTime()

STREAM_ROWS(1);
STREAM_ROWS(100);

void BM_NewConnection(benchmark::State& state, Route route) {
  Relays& relays = Shared();
  std::uint16_t socks = route == Route::kRaw ? 0 : relays.SocksPort(route);
  for (auto _ : state) relay::EchoOnce(socks, relays.echo.port());
}
BENCHMARK_CAPTURE(BM_NewConnection, raw, Route::kRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NewConnection, ours, Route::kOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NewConnection, ours_one_hop, Route::kOursTwoHops)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NewConnection, v2ray, Route::kV2ray)->Unit(benchmark::kMicrosecond);

void BM_NewRuntimeClose(benchmark::State& state) {
  std::vector<Node> chain = {Socks5(1080)};
  std::string listen = state.range(0) ? "127.0.0.1:0" : "";
  for (auto _ : state) {
    auto runtime = Runtime::New(chain, listen, {});
    if (!runtime) relay::Die(runtime.error().message());
    (*runtime)->Close();
  }
}
BENCHMARK(BM_NewRuntimeClose)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A process of its own that runs one runtime (this program started again
// with WRENMOOR_BENCH_RUNTIME_CHILD set, to the node's fields separated by
// kNodeFieldSeparator, or empty for the empty chain): it prints the
// inbound's port and runs until its standard input ends.
constexpr char kNodeFieldSeparator = '\x1f';

std::string NodeFields(const Node& node) {
  std::string text = node.Protocol;
  for (const std::string& field : {node.Host, std::to_string(node.Port), node.Username, node.Password, node.ConfigJSON}) {
    text += kNodeFieldSeparator;
    text += field;
  }
  return text;
}

std::vector<Node> ChainOf(std::string_view fields) {
  if (fields.empty()) return {};
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = fields.find(kNodeFieldSeparator, start);
    parts.emplace_back(fields.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() != 6) relay::Die("runtime child: a node has six fields");
  return {Node{"", parts[0], parts[1], std::stoll(parts[2]), parts[3], parts[4], parts[5]}};
}

const bool kRuntimeChild = [] {
  const char* fields = std::getenv("WRENMOOR_BENCH_RUNTIME_CHILD");
  if (!fields) return false;
  auto runtime = StartRuntime(ChainOf(fields));
  std::printf("%s\n", runtime->Address().c_str());
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  runtime->Close();
  std::_Exit(0);
}();

// Our runtime in a child process, as the standard clients run in theirs.
class RuntimeChild {
 public:
  explicit RuntimeChild(const std::vector<Node>& chain) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) relay::Die("pipe");
    std::string fields = chain.empty() ? "" : NodeFields(chain.front());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::setenv("WRENMOOR_BENCH_RUNTIME_CHILD", fields.c_str(), 1);
      ::execl("/proc/self/exe", "proxy_relay_bench", nullptr);
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    char c;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(from_child[0]);
    if (address_.empty()) relay::Die("runtime child did not start");
  }
  ~RuntimeChild() {
    ::close(to_child_);
    ::waitpid(pid_, nullptr, 0);
  }
  RuntimeChild(const RuntimeChild&) = delete;
  RuntimeChild& operator=(const RuntimeChild&) = delete;
  const std::string& Address() const { return address_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int to_child_ = -1;
  std::string address_;
};

void BM_ResidentMemory(benchmark::State& state) {
  RuntimeChild child({});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idle = relay::ResidentKiB(child.pid());
  long busy = 0;
  relay::Sink sink;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        busy = std::max(busy, relay::ResidentKiB(child.pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    relay::Transfer(sink, PortOf(child.Address()), std::uint64_t{1} << 30, 100);
    done = true;
    sampler.join();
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
  if (!writer) relay::Die(writer.error().message());
  const std::string line =
      "outbound/socks[upstream-3]: dial tcp 203.0.113.7:443 via socks5://user3x:password-23757@127.0.0.1:1080 "
      "failed: connection refused (password: \"password-39595\", retry p4 later)";
  for (auto _ : state) (*writer)->WriteMessage(wrenmoor::proxy::engine::LogLevel::kWarn, line);
  state.SetItemsProcessed(state.iterations());
  (void)(*writer)->Close();
}
BENCHMARK(BM_RedactedLogLines);

// --- encrypted protocols against their standard clients -----------------

// The shadowsocks and trojan rows again before a v2ray server, which spreads
// its streams over every core where ss-server and the trojan server run on
// one, and before several ss-server or trojan server processes on one port:
// there the server is not the bottleneck of 16 streams.
enum class Protocol {
  kShadowsocksAes,
  kShadowsocksChacha,
  kVmess,
  kVless,
  kTrojan,
  kShadowsocksAesV2rayServer,
  kShadowsocksChachaV2rayServer,
  kTrojanV2rayServer,
  kShadowsocksAesServers,
  kShadowsocksChachaServers,
  kTrojanServers
};

bool ServedByV2ray(Protocol protocol) {
  return protocol == Protocol::kShadowsocksAesV2rayServer || protocol == Protocol::kShadowsocksChachaV2rayServer ||
         protocol == Protocol::kTrojanV2rayServer;
}

bool ServedBySeveral(Protocol protocol) {
  return protocol == Protocol::kShadowsocksAesServers || protocol == Protocol::kShadowsocksChachaServers ||
         protocol == Protocol::kTrojanServers;
}

// ss-server and the trojan server run on one thread.
bool SingleThreadedServer(Protocol protocol) {
  return protocol == Protocol::kShadowsocksAes || protocol == Protocol::kShadowsocksChacha ||
         protocol == Protocol::kTrojan || ServedBySeveral(protocol);
}

// The server processes that share one port in the rows served by several.
int SharedPortServers() {
  static const int count = [] {
    if (const char* text = std::getenv("WRENMOOR_BENCH_PROTOCOL_SERVERS")) {
      return std::max(1, std::atoi(text));
    }
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
  }();
  return count;
}

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kSecret[] = "bench-s3cret";

// One protocol's server, its standard client and our runtime as the client,
// both clients SOCKS5 endpoints on loopback in processes of their own.
struct ProtocolRelays {
  std::vector<std::unique_ptr<peers::Peer>> servers;
  peers::Peer standard;
  std::uint16_t standard_port = 0;
  std::unique_ptr<RuntimeChild> ours;

  peers::Peer& AddServer() { return *servers.emplace_back(std::make_unique<peers::Peer>()); }
  double ServerCpuSeconds() const {
    double seconds = 0;
    for (const auto& server : servers) seconds += relay::CpuSeconds(server->pid());
    return seconds;
  }
  // The threads of every server process, by thread id.
  std::map<std::string, double> ServerThreadCpuSeconds() const {
    std::map<std::string, double> threads;
    for (const auto& server : servers) threads.merge(relay::ThreadCpuSeconds(server->pid()));
    return threads;
  }
};

std::string PathIn(const wrenmoor::base::testing::TempDir& dir, const std::string& name) {
  return (std::filesystem::path(dir.path()) / name).string();
}

void StartPeer(peers::Peer& peer, std::vector<std::string> argv, std::uint16_t port) {
  std::string program = argv.front();
  std::string error;
  if (!peer.Start(std::move(argv), port, &error)) relay::Die(program + ": " + error);
}

// `count` processes of `argv` that listen on `port` together (each with
// SO_REUSEPORT): each is ready once it holds its own listening socket, as
// the ones before it answer on the port already.
void StartServers(ProtocolRelays& out, const std::vector<std::string>& argv, std::uint16_t port, int count) {
  for (int i = 0; i < count; ++i) {
    peers::Peer& server = out.AddServer();
    std::string error;
    if (!server.Start(argv, [&server, port] { return relay::ListensOn(server.pid(), port); }, &error)) {
      relay::Die(argv.front() + ": " + error);
    }
  }
}

// A v2ray SOCKS5 client on `port` for a vmess or vless server over TLS and
// websocket on `server_port`.
std::string V2rayClientConfig(const std::string& protocol, std::uint16_t port, std::uint16_t server_port,
                              const peers::TestCertificates& certs) {
  std::string user = protocol == "vmess" ? R"({"id":"%s","alterId":0,"security":"aes-128-gcm"})"
                                         : R"({"id":"%s","encryption":"none"})";
  return wrenmoor::base::Sprintf(
      R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":%d,"protocol":"socks",)"
      R"("settings":{"auth":"noauth","udp":false}}],"outbounds":[{"protocol":"%s","settings":{"vnext":[)"
      R"({"address":"127.0.0.1","port":%d,"users":[)" +
          wrenmoor::base::Sprintf(user, kUuid) +
          R"(]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/ws"},"security":"tls",)"
          R"("tlsSettings":{"serverName":"localhost","certificates":[{"usage":"verify","certificateFile":%q}]}}}]})",
      port, protocol, server_port, certs.ca_file.string());
}

struct ProtocolBench {
  ProtocolBench() {
    certs = peers::MakeTestCertificates(std::filesystem::path(dir.path()));
    if (certs.ca_pem.empty()) relay::Die("openssl: no test certificates");
  }

  ProtocolRelays& Get(Protocol protocol) {
    auto it = relays.find(protocol);
    if (it != relays.end()) return *it->second;
    auto started = std::make_unique<ProtocolRelays>();
    Start(protocol, *started);
    return *relays.emplace(protocol, std::move(started)).first->second;
  }

  void Start(Protocol protocol, ProtocolRelays& out) {
    std::uint16_t server_port = peers::FreePort();
    out.standard_port = peers::FreePort();
    Node node{"", "", "127.0.0.1", server_port, "", "", ""};
    std::string engine_tls = wrenmoor::base::Sprintf(
        R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q})", certs.ca_pem);
    switch (protocol) {
      case Protocol::kShadowsocksAes:
      case Protocol::kShadowsocksChacha:
      case Protocol::kShadowsocksAesV2rayServer:
      case Protocol::kShadowsocksChachaV2rayServer:
      case Protocol::kShadowsocksAesServers:
      case Protocol::kShadowsocksChachaServers: {
        bool aes = protocol == Protocol::kShadowsocksAes || protocol == Protocol::kShadowsocksAesV2rayServer ||
                   protocol == Protocol::kShadowsocksAesServers;
        std::string method = aes ? "aes-256-gcm" : "chacha20-ietf-poly1305";
        std::vector<std::string> server = {
            "ss-server", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-k", kSecret, "-m", method};
        if (ServedByV2ray(protocol)) {
          StartV2rayServer(out.AddServer(), server_port,
                           wrenmoor::base::Sprintf(
                               R"({"protocol":"shadowsocks","settings":{"method":%q,"password":%q,"network":"tcp"}})",
                               method, kSecret));
        } else if (ServedBySeveral(protocol)) {
          server.push_back("--reuse-port");
          StartServers(out, server, server_port, SharedPortServers());
        } else {
          StartPeer(out.AddServer(), server, server_port);
        }
        StartPeer(out.standard,
                  {"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-b", "127.0.0.1", "-l",
                   std::to_string(out.standard_port), "-k", kSecret, "-m", method},
                  out.standard_port);
        node.Protocol = "shadowsocks";
        node.Password = kSecret;
        node.ConfigJSON = R"({"method":")" + method + R"("})";
        break;
      }
      case Protocol::kVmess:
      case Protocol::kVless: {
        std::string name = protocol == Protocol::kVmess ? "vmess" : "vless";
        std::string client = protocol == Protocol::kVmess ? R"({"id":"%s","alterId":0})" : R"({"id":"%s"})";
        std::string inbound = wrenmoor::base::Sprintf(R"({"protocol":%q,"settings":{"clients":[)", name) +
                              wrenmoor::base::Sprintf(client, kUuid) + "]" +
                              (protocol == Protocol::kVless ? R"(,"decryption":"none")" : "") + "}," +
                              peers::V2rayStreamSettings("ws", true, certs) + "}";
        StartV2rayServer(out.AddServer(), server_port, inbound);
        std::string config = PathIn(dir, name + "-client.json");
        relay::WriteFile(config, V2rayClientConfig(name, out.standard_port, server_port, certs));
        StartPeer(out.standard, {"v2ray", "-config", config}, out.standard_port);
        node.Protocol = name;
        node.Username = kUuid;
        node.ConfigJSON = "{" + std::string(protocol == Protocol::kVmess ? R"("security":"aes-128-gcm",)" : "") +
                          engine_tls + R"(,"transport":{"type":"ws","path":"/ws"}})";
        break;
      }
      case Protocol::kTrojan:
      case Protocol::kTrojanV2rayServer:
      case Protocol::kTrojanServers: {
        if (ServedByV2ray(protocol)) {
          StartV2rayServer(out.AddServer(), server_port,
                           wrenmoor::base::Sprintf(R"({"protocol":"trojan","settings":{"clients":[{"password":%q}]},)",
                                                   kSecret) +
                               peers::V2rayStreamSettings("tcp", true, certs) + "}");
        } else {
          bool several = ServedBySeveral(protocol);
          std::string server_config = PathIn(dir, "trojan-server-" + std::to_string(server_port) + ".json");
          relay::WriteFile(server_config,
                           wrenmoor::base::Sprintf(
                               R"({"run_type":"server","local_addr":"127.0.0.1","local_port":%d,)"
                               R"("remote_addr":"127.0.0.1","remote_port":%d,"password":[%q],"log_level":5,)"
                               R"("ssl":{"cert":%q,"key":%q,"alpn":["http/1.1"]},"tcp":{"reuse_port":%s}})",
                               server_port, peers::FreePort(), kSecret, certs.cert_file.string(),
                               certs.key_file.string(), several ? "true" : "false"));
          if (several) {
            StartServers(out, {"trojan", "-c", server_config}, server_port, SharedPortServers());
          } else {
            StartPeer(out.AddServer(), {"trojan", "-c", server_config}, server_port);
          }
        }
        std::string client_config = PathIn(dir, "trojan-client-" + std::to_string(server_port) + ".json");
        relay::WriteFile(client_config,
                         wrenmoor::base::Sprintf(
                             R"({"run_type":"client","local_addr":"127.0.0.1","local_port":%d,)"
                             R"("remote_addr":"127.0.0.1","remote_port":%d,"password":[%q],"log_level":5,)"
                             R"("ssl":{"verify":true,"verify_hostname":true,"cert":%q,"sni":"localhost",)"
                             R"("alpn":["http/1.1"]}})",
                             out.standard_port, server_port, kSecret, certs.ca_file.string()));
        StartPeer(out.standard, {"trojan", "-c", client_config}, out.standard_port);
        node.Protocol = "trojan";
        node.Password = kSecret;
        node.ConfigJSON = "{" + engine_tls + "}";
        break;
      }
    }
    out.ours = std::make_unique<RuntimeChild>(std::vector<Node>{node});
  }

  // v2ray with `inbound` on `port` and a freedom outbound.
  void StartV2rayServer(peers::Peer& peer, std::uint16_t port, const std::string& inbound) {
    std::string error;
    if (!peers::StartV2ray(peer, std::filesystem::path(dir.path()), port, inbound, &error)) relay::Die(error);
  }

  wrenmoor::base::testing::TempDir dir{"wrenmoor-bench"};
  peers::TestCertificates certs;
  relay::Sink sink;
  relay::Echo echo;
  std::map<Protocol, std::unique_ptr<ProtocolRelays>> relays;
};

ProtocolBench& Protocols() {
  static ProtocolBench bench;
  return bench;
}

// GB/s of each row measured so far: protocol, ours or not, stream count.
std::map<std::tuple<Protocol, bool, int>, double>& ProtocolMeasured() {
  static std::map<std::tuple<Protocol, bool, int>, double> measured;
  return measured;
}

// The share of a core at which a single-threaded server is taken to be
// the bottleneck of its row.
constexpr double kServerBoundShare = 0.9;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_ProtocolStream(benchmark::State& state, Protocol protocol, bool ours, int streams) {
  ProtocolBench& bench = Protocols();
  ProtocolRelays& relays = bench.Get(protocol);
  std::uint16_t socks = ours ? PortOf(relays.ours->Address()) : relays.standard_port;
  std::uint64_t total = relay::TransferBytes("WRENMOOR_BENCH_PROTOCOL_BYTES", std::uint64_t{1} << 30);
  int client_pid = ours ? relays.ours->pid() : relays.standard.pid();
  double seconds = 0;
  double server_cpu = 0;
  double client_cpu = 0;
  double server_thread_cpu = 0;
  double client_thread_cpu = 0;
  for (auto _ : state) {
    std::vector<double> runs;
    std::vector<double> server_threads;
    std::vector<double> client_threads;
    double server_before = relays.ServerCpuSeconds();
    double client_before = relay::CpuSeconds(client_pid);
    // The end of writing does not cross every server: each sender closes
    // once the sink has everything.
    for (int run = 0; run < 3; ++run) {
      auto server_at = relays.ServerThreadCpuSeconds();
      auto client_at = relay::ThreadCpuSeconds(client_pid);
      runs.push_back(relay::Transfer(bench.sink, socks, total, streams, false));
      server_threads.push_back(
          relay::BusiestThreadSeconds(server_at, relays.ServerThreadCpuSeconds()) / runs.back());
      client_threads.push_back(relay::BusiestThreadSeconds(client_at, relay::ThreadCpuSeconds(client_pid)) /
                               runs.back());
    }
    double elapsed = 0;
    for (double run : runs) elapsed += run;
    server_cpu = (relays.ServerCpuSeconds() - server_before) / elapsed;
    client_cpu = (relay::CpuSeconds(client_pid) - client_before) / elapsed;
    server_thread_cpu = Median(server_threads);
    client_thread_cpu = Median(client_threads);
    seconds = Median(runs);
    state.SetIterationTime(seconds);
  }
  double gbps = static_cast<double>(total) / seconds / 1e9;
  ProtocolMeasured()[{protocol, ours, streams}] = gbps;
  state.counters["GB/s"] = gbps;
  state.counters["servers"] = static_cast<double>(relays.servers.size());
  state.counters["server_cpu"] = server_cpu;
  state.counters["client_cpu"] = client_cpu;
  state.counters["server_thread_cpu"] = server_thread_cpu;
  state.counters["client_thread_cpu"] = client_thread_cpu;
  // A single-threaded server near a whole core carries no more: the row
  // measures the server, and the clients' ratio tells little. Of several,
  // the one the kernel gave the most streams is the first to get there.
  if (SingleThreadedServer(protocol)) {
    state.counters["server_bound"] = server_thread_cpu >= kServerBoundShare ? 1 : 0;
  }
  if (!ours) return;
  auto standard = ProtocolMeasured().find({protocol, false, streams});
  if (standard != ProtocolMeasured().end()) state.counters["x_standard"] = gbps / standard->second;
  auto single = ProtocolMeasured().find({protocol, true, 1});
  if (streams > 1 && single != ProtocolMeasured().end()) state.counters["x_single"] = gbps / single->second;
}

#define PROTOCOL_STREAM_ROWS(name, protocol)                                                                   \
  BENCHMARK_CAPTURE(BM_ProtocolStream, name##_standard_1, protocol, false, 1)->Iterations(1)->UseManualTime(); \
  BENCHMARK_CAPTURE(BM_ProtocolStream, name##_ours_1, protocol, true, 1)->Iterations(1)->UseManualTime();      \
  BENCHMARK_CAPTURE(BM_ProtocolStream, name##_standard_16, protocol, false, 16)->Iterations(1)->UseManualTime(); \
  BENCHMARK_CAPTURE(BM_ProtocolStream, name##_ours_16, protocol, true, 16)->Iterations(1)->UseManualTime()

PROTOCOL_STREAM_ROWS(ss_aes_256_gcm, Protocol::kShadowsocksAes);
PROTOCOL_STREAM_ROWS(ss_chacha20_poly1305, Protocol::kShadowsocksChacha);
PROTOCOL_STREAM_ROWS(vmess_tls_ws, Protocol::kVmess);
PROTOCOL_STREAM_ROWS(vless_tls_ws, Protocol::kVless);
PROTOCOL_STREAM_ROWS(trojan, Protocol::kTrojan);
PROTOCOL_STREAM_ROWS(ss_aes_256_gcm_v2ray_server, Protocol::kShadowsocksAesV2rayServer);
PROTOCOL_STREAM_ROWS(ss_chacha20_poly1305_v2ray_server, Protocol::kShadowsocksChachaV2rayServer);
PROTOCOL_STREAM_ROWS(trojan_v2ray_server, Protocol::kTrojanV2rayServer);
PROTOCOL_STREAM_ROWS(ss_aes_256_gcm_servers, Protocol::kShadowsocksAesServers);
PROTOCOL_STREAM_ROWS(ss_chacha20_poly1305_servers, Protocol::kShadowsocksChachaServers);
PROTOCOL_STREAM_ROWS(trojan_servers, Protocol::kTrojanServers);

// The connections of the standard client and ours alternate, so that both
// meet the same load on a busy machine.
void BM_ProtocolSetup(benchmark::State& state, Protocol protocol) {
  ProtocolBench& bench = Protocols();
  ProtocolRelays& relays = bench.Get(protocol);
  std::uint16_t ours = PortOf(relays.ours->Address());
  double standard_median = 0;
  double ours_median = 0;
  double standard_cpu = 0;
  double ours_cpu = 0;
  for (auto _ : state) {
    std::vector<double> standard_times;
    std::vector<double> ours_times;
    standard_cpu = -relay::CpuSeconds(relays.standard.pid());
    ours_cpu = -relay::CpuSeconds(relays.ours->pid());
    for (int i = 0; i < 200; ++i) {
      for (auto [port, times] : {std::pair{relays.standard_port, &standard_times}, std::pair{ours, &ours_times}}) {
        auto start = relay::Clock::now();
        relay::EchoOnce(port, bench.echo.port());
        times->push_back(std::chrono::duration<double, std::micro>(relay::Clock::now() - start).count());
      }
    }
    standard_cpu += relay::CpuSeconds(relays.standard.pid());
    ours_cpu += relay::CpuSeconds(relays.ours->pid());
    standard_median = Median(standard_times);
    ours_median = Median(ours_times);
    state.SetIterationTime(ours_median / 1e6);
  }
  state.counters["standard_us"] = standard_median;
  state.counters["ours_us"] = ours_median;
  state.counters["x_standard"] = ours_median / standard_median;
  // CPU time of each client per connection, steadier than the times on a
  // busy machine.
  state.counters["standard_cpu_us"] = standard_cpu / 200 * 1e6;
  state.counters["ours_cpu_us"] = ours_cpu / 200 * 1e6;
}

#define PROTOCOL_SETUP_ROWS(name, protocol) \
  BENCHMARK_CAPTURE(BM_ProtocolSetup, name, protocol)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond)

PROTOCOL_SETUP_ROWS(ss_aes_256_gcm, Protocol::kShadowsocksAes);
PROTOCOL_SETUP_ROWS(ss_chacha20_poly1305, Protocol::kShadowsocksChacha);
PROTOCOL_SETUP_ROWS(vmess_tls_ws, Protocol::kVmess);
PROTOCOL_SETUP_ROWS(vless_tls_ws, Protocol::kVless);
PROTOCOL_SETUP_ROWS(trojan, Protocol::kTrojan);

}  // namespace

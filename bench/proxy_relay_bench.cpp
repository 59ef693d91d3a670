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
//  - redacted engine log lines per second with 16 secrets.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "base/testing/temp_dir.h"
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
// with WRENMOOR_BENCH_RUNTIME_CHILD set): it prints the inbound's port and
// runs until its standard input ends.
const bool kRuntimeChild = [] {
  if (!std::getenv("WRENMOOR_BENCH_RUNTIME_CHILD")) return false;
  auto runtime = StartRuntime({});
  std::printf("%s\n", runtime->Address().c_str());
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  runtime->Close();
  std::_Exit(0);
}();

void BM_ResidentMemory(benchmark::State& state) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) relay::Die("pipe");
  int pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::setenv("WRENMOOR_BENCH_RUNTIME_CHILD", "1", 1);
    ::execl("/proc/self/exe", "proxy_relay_bench", nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string address;
  char c;
  while (::read(from_child[0], &c, 1) == 1 && c != '\n') address += c;
  if (address.empty()) relay::Die("runtime child did not start");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idle = relay::ResidentKiB(pid);
  long busy = 0;
  relay::Sink sink;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        busy = std::max(busy, relay::ResidentKiB(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    relay::Transfer(sink, PortOf(address), std::uint64_t{1} << 30, 100);
    done = true;
    sampler.join();
  }
  ::close(to_child[1]);
  ::waitpid(pid, nullptr, 0);
  ::close(from_child[0]);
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

}  // namespace

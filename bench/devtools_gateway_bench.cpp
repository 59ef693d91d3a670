// The remote DevTools gateway on a server listening on all interfaces:
// one CDP round trip (Browser.getVersion) with Debian's chromium, directly
// on the kernel's WebSocket and through the gateway, in alternating blocks
// (p50 of each and the gateway's extra p50; the target is at most 0.5 ms
// more), and one 32 MiB binary message from a client to a loopback endpoint
// that reads it piece by piece, directly and through the gateway (MB/s from
// the first byte sent to the endpoint's answer; the target is 300 MB/s or
// more through the gateway).
// bench-deps: api api_testing browser_testing
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/devtools_gateway.h"
#include "api/server.h"
#include "api/testing/fake_devtools.h"
#include "base/testing/temp_dir.h"
#include "browser/testing/kernel_process.h"
#include "jsonutil/json.h"

namespace {

using namespace wrenmoor;
using Clock = std::chrono::steady_clock;
using api::testing::WebSocketClient;

constexpr char kProfile[] = "6f1d3c2b-5a4e-4d8f-9b7a-0c1e2d3f4a5b";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "devtools gateway bench: %s\n", what.c_str());
  std::abort();
}

// A gateway whose runtime slot answers `view`.
struct Gateway {
  Gateway() {
    api::ServerConfig config;
    config.port = 0;
    config.interfaces = [] { return std::vector<services::NetworkInterface>{}; };
    config.backend.Runtime = [this](const std::string&) -> base::Result<api::RuntimeInfo> {
      std::lock_guard lock(mu);
      return view;
    };
    server = std::make_unique<api::Server>(std::move(config));
    server->SetToken(std::string(64, 'a'));
    if (server->RebindAddress("0.0.0.0", 0)) Die("bind");
  }
  // The browser WebSocket address a REST answer would carry for `v`.
  std::string Serve(const api::RuntimeInfo& v) {
    {
      std::lock_guard lock(mu);
      view = v;
    }
    api::Request req;
    req.headers.Add("Host", "127.0.0.1:" + std::to_string(server->port()));
    req.local_address = "127.0.0.1:" + std::to_string(server->port());
    auto out = api::RuntimeForRequest(*server, req, v);
    if (!out) Die("no runtime view");
    return out->ws_endpoint;
  }
  std::mutex mu;
  api::RuntimeInfo view;
  std::unique_ptr<api::Server> server;
};

Gateway& SharedGateway() {
  static Gateway g;
  return g;
}

void Open(WebSocketClient& ws, const std::string& url) {
  int port = 0;
  std::string target;
  if (!api::testing::SplitLoopbackURL(url, port, target) || ws.Open(port, target) != 101) Die("open " + url);
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double RoundTripMicros(WebSocketClient& ws, int id) {
  const std::string command = R"({"id":)" + std::to_string(id) + R"(,"method":"Browser.getVersion"})";
  const auto start = Clock::now();
  if (!ws.Write(command, false)) Die("write");
  auto answer = ws.Read();
  if (!answer) Die("read");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_CDPRoundTrip(benchmark::State& state) {
  auto kernel = browser::testing::SharedStandInKernel();
  if (!kernel) Die(kernel.error().message());
  base::testing::TempDir dir("wrenmoor-gateway-bench");
  browser::testing::KernelProcess chromium;
  auto switches = browser::testing::ChromiumHeadlessSwitches();
  switches.insert(switches.begin(), {"--disable-background-networking", "--disable-sync"});
  std::string error;
  if (!chromium.Start(kernel->executable, dir / "profile", switches, &error)) Die(error);
  const int port = chromium.devtools_port();
  auto version = jsonutil::Parse(browser::testing::DevToolsGet(port, "/json/version"));
  if (!version || !version->contains("webSocketDebuggerUrl")) Die("no /json/version");
  const api::RuntimeInfo view{.profile_id = kProfile,
                              .status = "running",
                              .pid = chromium.pid(),
                              .debug_port = port,
                              .cdp_url = "http://127.0.0.1:" + std::to_string(port),
                              .ws_endpoint = (*version)["webSocketDebuggerUrl"].get<std::string>()};
  WebSocketClient direct, gateway;
  Open(direct, view.ws_endpoint);
  Open(gateway, SharedGateway().Serve(view));

  std::vector<double> direct_us, gateway_us;
  int id = 0;
  for (auto _ : state) {
    for (int block = 0; block < 20; ++block) {
      for (int i = 0; i < 100; ++i) direct_us.push_back(RoundTripMicros(direct, ++id));
      for (int i = 0; i < 100; ++i) gateway_us.push_back(RoundTripMicros(gateway, ++id));
    }
  }
  const double direct_p50 = Percentile(direct_us, 0.5), gateway_p50 = Percentile(gateway_us, 0.5);
  state.counters["direct_p50_us"] = direct_p50;
  state.counters["gateway_p50_us"] = gateway_p50;
  state.counters["extra_p50_us"] = gateway_p50 - direct_p50;
  state.counters["gateway_p99_us"] = Percentile(gateway_us, 0.99);
  gateway.Close();
  direct.Close();
  chromium.Stop();
}

void BM_Message32MiB(benchmark::State& state) {
  const bool through_gateway = state.range(0) != 0;
  auto fake = api::testing::FakeDevTools::Start({.skip_digest = true});
  if (!fake) Die(fake.error().message());
  const std::string url = through_gateway ? SharedGateway().Serve((*fake)->View(kProfile)) : (*fake)->ws_url();
  WebSocketClient ws;
  Open(ws, url);
  const std::string message(32u << 20, 'm');
  const std::string expected = "binary " + std::to_string(message.size()) + " -";
  double best = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!ws.Write(message, true)) Die("write");
    auto answer = ws.Read();
    if (!answer || answer->first != expected) Die("answer");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, static_cast<double>(message.size()) / seconds / 1e6);
  }
  state.counters["best_MB_per_s"] = best;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  ws.Close();
}

BENCHMARK(BM_CDPRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Message32MiB)->ArgName("gateway")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

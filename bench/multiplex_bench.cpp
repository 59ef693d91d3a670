// bench-deps: proxy_engine_testing
// The `multiplex` protocols (smux, yamux, h2mux) of a shadowsocks outbound
// of the method "none" against the loopback multiplex server: throughput
// of one stream and of 8 parallel streams on one session from a local
// sender through our engine's SOCKS5 inbound to a local reader (256 MiB
// in all, WRENMOOR_BENCH_MUX_BYTES to change), beside raw loopback; and the
// time of one new proxied connection carrying one byte there and back over
// the open session.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "base/sprintf.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/mux_server.h"
#include "relay_harness.h"

namespace {

namespace relay = wrenmoor::bench::relay;
namespace t = wrenmoor::proxy::engine::testing;

// One server and one engine per protocol ("raw" for no engine) for the
// whole run.
struct Setup {
  t::MuxServer server;
  t::TestEngine engine;
  explicit Setup(const std::string& protocol) {
    std::string multiplex =
        wrenmoor::base::Sprintf(R"(,"multiplex":{"enabled":true,"protocol":%q,"max_connections":1})", protocol);
    std::string outbound = wrenmoor::base::Sprintf(
        R"([{"type":"shadowsocks","tag":"ss","server":"127.0.0.1","server_port":%d,"method":"none"%s}])", server.port(),
        multiplex);
    if (auto err = engine.Start(outbound, "ss")) relay::Die(err.message());
  }
};

std::uint16_t SocksPort(const std::string& protocol) {
  if (protocol == "raw") return 0;
  static std::map<std::string, std::unique_ptr<Setup>> setups;
  auto& setup = setups[protocol];
  if (!setup) setup = std::make_unique<Setup>(protocol);
  return setup->engine.socks_port();
}

void BM_Stream(benchmark::State& state, std::string protocol, int streams) {
  relay::Sink sink;
  std::uint16_t socks = SocksPort(protocol);
  std::uint64_t total = relay::TransferBytes("WRENMOOR_BENCH_MUX_BYTES", std::uint64_t{256} << 20);
  for (auto _ : state) state.SetIterationTime(relay::Transfer(sink, socks, total, streams));
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
}

void BM_NewConnection(benchmark::State& state, std::string protocol) {
  relay::Echo echo;
  std::uint16_t socks = SocksPort(protocol);
  relay::EchoOnce(socks, echo.port());  // the session is opened here
  for (auto _ : state) relay::EchoOnce(socks, echo.port());
}

#define MUX_ROWS(name, protocol)                                                       \
  BENCHMARK_CAPTURE(BM_Stream, name##_1, protocol, 1)->Iterations(1)->UseManualTime(); \
  BENCHMARK_CAPTURE(BM_Stream, name##_8, protocol, 8)->Iterations(1)->UseManualTime(); \
  BENCHMARK_CAPTURE(BM_NewConnection, name, protocol)->Unit(benchmark::kMicrosecond)

MUX_ROWS(raw, "raw");
MUX_ROWS(smux, "smux");
MUX_ROWS(yamux, "yamux");
MUX_ROWS(h2mux, "h2mux");

}  // namespace

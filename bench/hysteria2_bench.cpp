// bench-deps: proxy_engine_testing
// The hysteria2 outbound against the loopback test server: throughput of
// one stream and of 8 parallel streams from a local sender through our
// engine's SOCKS5 inbound to a local reader (1 GiB in all,
// WRENMOOR_BENCH_HY2_BYTES to change), beside raw loopback in the same run;
// and the time of one new proxied connection carrying one byte there and
// back over the established QUIC connection.
#include <benchmark/benchmark.h>

#include "base/sprintf.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/hysteria2_server.h"
#include "relay_harness.h"

namespace {

namespace relay = wrenmoor::bench::relay;
namespace t = wrenmoor::proxy::engine::testing;

// One server and one engine for the whole run.
struct Setup {
  t::TempDir dir;
  t::TestCertificates certs = t::MakeTestCertificates(dir.path());
  t::Hysteria2Server server;
  t::TestEngine engine;
  Setup() {
    std::string error;
    if (!server.Start({.password = "bench", .cert_file = certs.cert_file, .key_file = certs.key_file}, &error)) {
      relay::Die(error);
    }
    std::string outbound = wrenmoor::base::Sprintf(
        R"([{"type":"hysteria2","tag":"hy","server":"127.0.0.1","server_port":%d,"password":"bench",)"
        R"("tls":{"enabled":true,"server_name":"localhost","certificate":%q}}])",
        server.ports()[0], certs.ca_pem);
    if (auto err = engine.Start(outbound, "hy")) relay::Die(err.message());
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_Stream(benchmark::State& state, bool through_hysteria2, int streams) {
  relay::Sink sink;
  std::uint16_t socks = through_hysteria2 ? Shared().engine.socks_port() : 0;
  std::uint64_t total = relay::TransferBytes("WRENMOOR_BENCH_HY2_BYTES", std::uint64_t{1} << 30);
  for (auto _ : state) state.SetIterationTime(relay::Transfer(sink, socks, total, streams));
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
}
BENCHMARK_CAPTURE(BM_Stream, raw_1, false, 1)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Stream, hysteria2_1, true, 1)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Stream, raw_8, false, 8)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Stream, hysteria2_8, true, 8)->Iterations(1)->UseManualTime();

void BM_NewConnection(benchmark::State& state, bool through_hysteria2) {
  relay::Echo echo;
  std::uint16_t socks = through_hysteria2 ? Shared().engine.socks_port() : 0;
  relay::EchoOnce(socks, echo.port());  // the QUIC connection is made here
  for (auto _ : state) relay::EchoOnce(socks, echo.port());
}
BENCHMARK_CAPTURE(BM_NewConnection, raw, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NewConnection, hysteria2, true)->Unit(benchmark::kMicrosecond);

}  // namespace

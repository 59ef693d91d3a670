// bench-deps: proxy_engine_testing
// vless over our own TLS 1.3 handshake against the loopback test servers,
// v2ray's vless inbound behind them: throughput of one stream and of 8
// parallel streams from a local sender through our engine's SOCKS5 inbound
// to a local reader (256 MiB in all, WRENMOOR_BENCH_TLS13_BYTES to change)
// over REALITY and over ECH, beside raw loopback and vless over OpenSSL's
// TLS (v2ray's TLS inbound) in the same run, and the vision flow over
// REALITY to our vision test server (the data, not TLS, stays in the outer
// TLS after its first padded packets); and the time of one new proxied
// connection carrying one byte there and back, each a full handshake.
#include <benchmark/benchmark.h>

#include "base/sprintf.h"
#include "base/uuid.h"
#include "proxy/engine/testing/ech_server.h"
#include "proxy/engine/testing/engine_fixture.h"
#include "proxy/engine/testing/reality_server.h"
#include "proxy/engine/testing/tls13_server.h"
#include "proxy/engine/testing/vision_server.h"
#include "relay_harness.h"

namespace {

namespace relay = wrenmoor::bench::relay;
namespace t = wrenmoor::proxy::engine::testing;
using wrenmoor::base::Sprintf;

constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

enum class Route { kRaw, kOpenSsl, kReality, kEch, kVisionReality };

// The servers and one engine per route for the whole run.
struct Setup {
  t::TempDir dir;
  t::TestCertificates certs = t::MakeTestCertificates(dir.path());
  t::HttpServer fallback_web;
  t::Peer stunnel;
  t::Peer vless;
  t::Peer vless_tls;
  std::unique_ptr<t::RealityServer> reality;
  std::unique_ptr<t::EchServer> ech;
  std::unique_ptr<t::VisionServer> vision;
  std::unique_ptr<t::RealityServer> vision_reality;
  t::TestEngine over_openssl;
  t::TestEngine vision_over_reality;
  t::TestEngine over_reality;
  t::TestEngine over_ech;

  Setup() {
    std::string error;
    std::uint16_t tls_port = 0;
    if (!t::StartStunnel(stunnel, dir.path(), fallback_web.port(), certs, tls_port, &error)) relay::Die(error);
    std::uint16_t vless_port = t::FreePort();
    std::string clients = Sprintf(R"("settings":{"clients":[{"id":%q}],"decryption":"none"})", kUuid);
    if (!t::StartV2ray(vless, dir.path(), vless_port, R"({"protocol":"vless",)" + clients + "}", &error)) {
      relay::Die(error);
    }
    std::uint16_t vless_tls_port = t::FreePort();
    if (!t::StartV2ray(vless_tls, dir.path(), vless_tls_port,
                       R"({"protocol":"vless",)" + clients + "," + t::V2rayStreamSettings("tcp", true, certs) + "}",
                       &error)) {
      relay::Die(error);
    }
    std::string key(32, '\x42');
    reality = std::make_unique<t::RealityServer>(
        t::RealityServer::Options{key, {std::string(8, '\0')}, "localhost", vless_port, tls_port});
    ech = std::make_unique<t::EchServer>(certs, "public.test", vless_port);
    auto uuid = wrenmoor::base::ParseUUID(kUuid);
    std::string uuid_bytes(reinterpret_cast<const char*>(uuid->data()), uuid->size());
    vision = std::make_unique<t::VisionServer>(
        t::VisionServer::Options{uuid_bytes, certs.cert_pem, t::ReadFileBytes(certs.key_file.string())});
    auto serve = [this](t::OuterTls& outer) { vision->ServeOver(outer); };
    vision_reality = std::make_unique<t::RealityServer>(
        t::RealityServer::Options{key, {std::string(8, '\0')}, "localhost", 0, tls_port}, serve);
    auto start = [](t::TestEngine& engine, std::uint16_t port, const std::string& tls, const std::string& flow = "") {
      std::string outbound = Sprintf(
          R"([{"type":"vless","tag":"vless","server":"127.0.0.1","server_port":%d,"uuid":%q,"flow":%q,"tls":{%s}}])",
          port, kUuid, flow, tls);
      if (auto err = engine.Start(outbound, "vless")) relay::Die(err.message());
    };
    start(over_openssl, vless_tls_port,
          Sprintf(R"("enabled":true,"server_name":"localhost","certificate":%q)", certs.ca_pem));
    start(over_reality, reality->port(),
          Sprintf(R"("enabled":true,"server_name":"localhost","reality":{"enabled":true,"public_key":%q})",
                  t::RealityServer::PublicKeyText(key)));
    start(over_ech, ech->port(),
          Sprintf(R"("enabled":true,"server_name":"localhost","certificate":%q,"ech":{"enabled":true,"config":%q})",
                  certs.ca_pem, ech->ConfigPem()));
    start(vision_over_reality, vision_reality->port(),
          Sprintf(R"("enabled":true,"server_name":"localhost","reality":{"enabled":true,"public_key":%q})",
                  t::RealityServer::PublicKeyText(key)),
          "xtls-rprx-vision");
  }

  std::uint16_t SocksPort(Route route) {
    switch (route) {
      case Route::kOpenSsl:
        return over_openssl.socks_port();
      case Route::kReality:
        return over_reality.socks_port();
      case Route::kEch:
        return over_ech.socks_port();
      case Route::kVisionReality:
        return vision_over_reality.socks_port();
      default:
        return 0;
    }
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_Stream(benchmark::State& state, Route route, int streams) {
  relay::Sink sink;
  std::uint16_t socks = Shared().SocksPort(route);
  std::uint64_t total = relay::TransferBytes("WRENMOOR_BENCH_TLS13_BYTES", std::uint64_t{256} << 20);
  // vless keeps its writing side open (its servers take the end of TLS
  // for the end of the whole session): the senders close instead.
  for (auto _ : state) state.SetIterationTime(relay::Transfer(sink, socks, total, streams, false));
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
}
BENCHMARK_CAPTURE(BM_Stream, raw_1, Route::kRaw, 1)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Stream, openssl_tls_1, Route::kOpenSsl, 1)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Stream, reality_1, Route::kReality, 1)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Stream, ech_1, Route::kEch, 1)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Stream, vision_reality_1, Route::kVisionReality, 1)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Stream, openssl_tls_8, Route::kOpenSsl, 8)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Stream, reality_8, Route::kReality, 8)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Stream, ech_8, Route::kEch, 8)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Stream, vision_reality_8, Route::kVisionReality, 8)->Iterations(1)->UseManualTime();

void BM_NewConnection(benchmark::State& state, Route route) {
  relay::Echo echo;
  std::uint16_t socks = Shared().SocksPort(route);
  for (auto _ : state) relay::EchoOnce(socks, echo.port());
}
BENCHMARK_CAPTURE(BM_NewConnection, raw, Route::kRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NewConnection, openssl_tls, Route::kOpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NewConnection, reality, Route::kReality)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NewConnection, ech, Route::kEch)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NewConnection, vision_reality, Route::kVisionReality)->Unit(benchmark::kMicrosecond);

}  // namespace

// bench-deps: services db base proxy proxy_testing proxy_engine_testing
// A "tcp" diagnostic of a saved shadowsocks proxy (ss-server on loopback,
// a loopback 204 endpoint) through the diagnostic service: each run in a
// new session, which starts its engine runtime, against runs in one
// session, which reuse the runtime. The wall time of one run each.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/random.h"
#include "bench_db.h"
#include "db/proxies.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/testing/http_server.h"
#include "services/diagnostic_service.h"

namespace {

using wrenmoor::bench::Check;
namespace db = wrenmoor::db;
namespace services = wrenmoor::services;
namespace testing = wrenmoor::proxy::testing;

struct Fixture {
  Fixture() {
    http.Handle("/204", [](const testing::Request&) {
      testing::Reply reply;
      reply.status = 204;
      return reply;
    });
    const auto port = wrenmoor::proxy::engine::testing::FreePort();
    std::string error;
    if (!ss_server.Start(
            {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "s3cret", "-m", "aes-256-gcm", "-u"},
            port, &error)) {
      Check(wrenmoor::base::Error::New(error), "start ss-server");
    }
    db::Proxy proxy;
    proxy.Name = "ss";
    proxy.Protocol = "shadowsocks";
    proxy.Host = "127.0.0.1";
    proxy.Port = port;
    proxy.Password = "s3cret";
    proxy.ConfigJSON = R"({"method":"aes-256-gcm"})";
    Check(db::Proxies(*store.db).CreateProxy(proxy), "create proxy");
    proxy_id = proxy.ID;
    auto options = services::DefaultDiagnosticOptions();
    options.TCPURL = http.Url("/204");
    service = std::make_unique<services::DiagnosticService>(*store.db, options);
  }
  void RunOnce(const std::string& session) {
    services::DiagnosticRequest request;
    request.SessionID = session;
    request.RunID = wrenmoor::base::NewUUID();
    request.ProxyID = proxy_id;
    request.Mode = "tcp";
    request.DurationSeconds = 1;
    request.Concurrency = 1;
    request.MaxBytes = 1024;
    auto result = service->RunNodeDiagnostics(request);
    if (!result) Check(result.error(), "diagnostic");
    if (result->Status != "ok") Check(wrenmoor::base::Error::New(result->Error), "diagnostic status");
  }

  wrenmoor::bench::TempDB store;
  testing::TestHttpServer http;
  wrenmoor::proxy::engine::testing::Peer ss_server;
  std::string proxy_id;
  std::unique_ptr<services::DiagnosticService> service;
};

void BM_DiagnosticColdRuntime(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    const std::string session = wrenmoor::base::NewUUID();
    fixture.RunOnce(session);
    state.PauseTiming();
    fixture.service->CloseNodeDiagnostics(session);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DiagnosticColdRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiagnosticReusedRuntime(benchmark::State& state) {
  Fixture fixture;
  const std::string session = wrenmoor::base::NewUUID();
  fixture.RunOnce(session);
  for (auto _ : state) fixture.RunOnce(session);
}
BENCHMARK(BM_DiagnosticReusedRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// POST /api/v1/profiles/{id}/launch with skip_check through the REST server
// over the services (the back end and launcher the application composes),
// with chromium as the kernel, interleaved with bare chromium started by
// hand: from the request to its answer carrying the browser's ws_endpoint,
// against chromium's own start up to its first DevTools answer. Goal: a
// median at most 150 ms above bare chromium's over 10 runs.
// bench-deps: services_localapi api services browser browser_testing db chromium standin
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "api/server.h"
#include "base/sprintf.h"
#include "jsonutil/json.h"
#include "services/browser_service.h"
#include "services/cookie_service.h"
#include "services/group_service.h"
#include "services/localapi/backend.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"
#include "stand_in_launch.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace browser = wrenmoor::browser;
namespace services = wrenmoor::services;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One POST with an empty-object or given body on a new connection; the
// answer's status and body (status 0 when the exchange failed).
std::pair<unsigned, std::string> Post(int port, const std::string& target, const std::string& body) {
  try {
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)});
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::authorization, std::string("Bearer ") + kToken);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return {res.result_int(), res.body()};
  } catch (const std::exception&) {
    return {0, ""};
  }
}

// The services behind the REST server, over a database and kernel tree in
// a temporary data directory.
struct Composition {
  explicit Composition(const fs::path& data, wrenmoor::db::DB& database)
      : runtime(std::make_shared<wrenmoor::bench::StandInRuntime>(data)),
        browser(database, data.string(), wrenmoor::bench::ServiceOptions(runtime)),
        profiles(database, &browser),
        proxies(database, data.string(), &browser),
        groups(database, &browser),
        cookies(database, data.string(), &browser) {
    wrenmoor::api::ServerConfig config;
    config.port = 0;
    config.backend = services::localapi::NewLocalAPIBackend(profiles, proxies, groups, browser, cookies);
    config.runner = services::localapi::NewLocalAPILauncher(browser);
    server = std::make_unique<wrenmoor::api::Server>(std::move(config));
    server->SetToken(kToken);
  }
  ~Composition() {
    if (server) (void)server->Stop(std::chrono::seconds(5));
    server.reset();
  }

  std::shared_ptr<wrenmoor::bench::StandInRuntime> runtime;
  services::BrowserService browser;
  services::ProfileService profiles;
  services::ProxyService proxies;
  services::GroupService groups;
  services::CookieService cookies;
  std::unique_ptr<wrenmoor::api::Server> server;
};

void BM_RESTLaunchOverBareChromium(benchmark::State& state) {
  wrenmoor::bench::StandInData setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  Composition app(setup.data, *setup.database);
  if (auto err = app.server->RebindAddress("127.0.0.1", 0)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  const int port = app.server->port();
  auto fingerprint = wrenmoor::bench::StandInFingerprint(app.browser, setup.kernel);
  if (!fingerprint) {
    state.SkipWithError(fingerprint.error().message().c_str());
    return;
  }
  wrenmoor::bench::RunAgainstBareChromium(
      state, setup, *fingerprint, *app.runtime,
      [&](const std::string& id) -> wrenmoor::base::Result<double> {
        const auto begin = Clock::now();
        auto [status, body] = Post(port, "/api/v1/profiles/" + id + "/launch", R"({"skip_check":true})");
        const double launch_ms = wrenmoor::bench::Millis(Clock::now() - begin);
        auto answer = wrenmoor::jsonutil::Parse(body);
        if (status != 200 || !answer || !answer->value("ws_endpoint", "").starts_with("ws://127.0.0.1:")) {
          return wrenmoor::base::Fail(wrenmoor::base::Errorf("launch answered %d %s", static_cast<int>(status), body));
        }
        return launch_ms;
      },
      [&](const std::string& id) { (void)Post(port, "/api/v1/profiles/" + id + "/stop", "{}"); });
}
BENCHMARK(BM_RESTLaunchOverBareChromium)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

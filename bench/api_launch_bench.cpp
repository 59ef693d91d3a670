// POST /api/v1/profiles/{id}/launch with skip_check through the REST server
// over the services (the back end and launcher the application composes),
// with chromium as the kernel, interleaved with bare chromium started by
// hand: from the request to its answer carrying the browser's ws_endpoint,
// against chromium's own start up to its first DevTools answer. Goal: a
// median at most 150 ms above bare chromium's over 10 runs.
// bench-deps: services_localapi api services browser browser_testing db chromium standin
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
    // A row that stopped early leaves no kernel behind.
    (void)runtime->StopAll();
  }

  std::shared_ptr<wrenmoor::bench::StandInRuntime> runtime;
  services::BrowserService browser;
  services::ProfileService profiles;
  services::ProxyService proxies;
  services::GroupService groups;
  services::CookieService cookies;
  std::unique_ptr<wrenmoor::api::Server> server;
};

// The REST server over the services on loopback, and a fingerprint for
// the stand-in's profiles; `error` tells what failed to set up.
struct ServedApp {
  ServedApp() {
    if (!setup.error.empty()) {
      error = setup.error;
      return;
    }
    app = std::make_unique<Composition>(setup.data, *setup.database);
    if (auto err = app->server->RebindAddress("127.0.0.1", 0)) {
      error = err.message();
      return;
    }
    port = app->server->port();
    auto made = wrenmoor::bench::StandInFingerprint(app->browser, setup.kernel);
    if (!made) {
      error = made.error().message();
      return;
    }
    fingerprint = std::move(*made);
  }

  wrenmoor::bench::StandInData setup;
  std::unique_ptr<Composition> app;
  int port = 0;
  std::string fingerprint;
  std::string error;
};

void BM_RESTLaunchOverBareChromium(benchmark::State& state) {
  ServedApp served;
  if (!served.error.empty()) {
    state.SkipWithError(served.error.c_str());
    return;
  }
  const int port = served.port;
  wrenmoor::bench::RunAgainstBareChromium(
      state, served.setup, served.fingerprint, *served.app->runtime,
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

// Launches and stops sent at once for 25 direct profiles, against one
// profile's launch and stop alone just before: independent profiles go
// side by side. Goal: the 25 launches end within twice one launch, the 25
// stops within 1.5 times one stop.
void BM_RESTLaunchesSideBySide(benchmark::State& state) {
  constexpr int kProfiles = 25;
  ServedApp served;
  if (!served.error.empty()) {
    state.SkipWithError(served.error.c_str());
    return;
  }
  const int port = served.port;
  // Every profile's launch or stop at once; the milliseconds until the
  // last answer, or the first wrong answer.
  auto all_at_once = [&](const std::vector<std::string>& ids,
                         const std::string& action) -> wrenmoor::base::Result<double> {
    std::vector<std::pair<unsigned, std::string>> answers(ids.size());
    const auto begin = Clock::now();
    std::vector<std::thread> calls;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      calls.emplace_back([&, i] {
        answers[i] = Post(port, "/api/v1/profiles/" + ids[i] + "/" + action,
                          action == "launch" ? R"({"skip_check":true})" : "{}");
      });
    }
    for (auto& call : calls) call.join();
    const double took = wrenmoor::bench::Millis(Clock::now() - begin);
    for (const auto& [status, body] : answers) {
      if (status != 200) {
        return wrenmoor::base::Fail(
            wrenmoor::base::Errorf("%s answered %d %s", action, static_cast<int>(status), body));
      }
    }
    return took;
  };
  std::vector<double> one_launch, one_stop, launches, stops;
  for (auto _ : state) {
    std::vector<std::string> ids;
    for (int i = 0; i <= kProfiles; ++i) {
      auto profile = wrenmoor::bench::StandInProfile(served.fingerprint);
      if (auto err = wrenmoor::db::Profiles(*served.setup.database).CreateProfile(profile)) {
        state.SkipWithError(err.message().c_str());
        return;
      }
      ids.push_back(profile.id);
    }
    const std::vector<std::string> alone{ids.back()};
    ids.pop_back();
    auto launch_alone = all_at_once(alone, "launch");
    auto stop_alone = launch_alone ? all_at_once(alone, "stop") : launch_alone;
    auto launch_all = stop_alone ? all_at_once(ids, "launch") : stop_alone;
    auto stop_all = all_at_once(ids, "stop");
    for (const auto* result : {&launch_alone, &stop_alone, &launch_all, &stop_all}) {
      if (!*result) {
        state.SkipWithError(result->error().message().c_str());
        return;
      }
    }
    one_launch.push_back(*launch_alone);
    one_stop.push_back(*stop_alone);
    launches.push_back(*launch_all);
    stops.push_back(*stop_all);
  }
  using wrenmoor::bench::Median;
  auto ratios = [](const std::vector<double>& all, const std::vector<double>& one) {
    std::vector<double> out;
    for (std::size_t i = 0; i < all.size(); ++i) out.push_back(all[i] / one[i]);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto launch_ratios = ratios(launches, one_launch);
  const auto stop_ratios = ratios(stops, one_stop);
  state.counters["one_launch_p50_ms"] = Median(one_launch);
  state.counters["launches_p50_ms"] = Median(launches);
  state.counters["launch_ratio_p50"] = Median(launch_ratios);
  state.counters["launch_ratio_min"] = launch_ratios.front();
  state.counters["launch_ratio_max"] = launch_ratios.back();
  state.counters["one_stop_p50_ms"] = Median(one_stop);
  state.counters["stops_p50_ms"] = Median(stops);
  state.counters["stop_ratio_p50"] = Median(stop_ratios);
  state.counters["stop_ratio_min"] = stop_ratios.front();
  state.counters["stop_ratio_max"] = stop_ratios.back();
}
BENCHMARK(BM_RESTLaunchesSideBySide)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

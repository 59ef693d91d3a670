// What the tests of the exit probes share: a loopback server in place of the
// public latency and trace endpoints, and a GeoLite database that knows
// 81.2.69.0/24 as London.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "geo/geolite.h"
#include "geo/testing/city_database.h"
#include "proxy/probe.h"
#include "proxy/testing/http_server.h"

namespace wrenmoor::services::testing {

// The London database. The writer is slow, so the file is written once per
// machine and user and kept in the temporary directory (moved into place
// whole; concurrent writers write the same bytes).
inline const std::filesystem::path& LondonCityDatabase() {
  namespace fs = std::filesystem;
  static const fs::path path = [] {
    const fs::path dir = fs::temp_directory_path() / ("wrenmoor-geolite-london-" + std::to_string(::getuid()));
    const fs::path file = dir / "city-1.mmdb";
    if (fs::exists(file)) return file;
    fs::create_directories(dir);
    const fs::path part = dir / ("city-" + std::to_string(::getpid()) + ".part");
    geo::testing::WriteCityDatabase(
        part, {{"81.2.69.0/24", geo::testing::FullRecord("London", "GB", "United Kingdom", "England", 51.5142, -0.0931,
                                                         "Europe/London")}});
    fs::rename(part, file);
    return file;
  }();
  return path;
}

// Installs the London database as the data directory's GeoLite database.
inline void InstallLondonGeoLite(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir / "runtimes/geoip");
  std::filesystem::copy_file(LondonCityDatabase(), geo::GeoLitePath(data_dir),
                             std::filesystem::copy_options::overwrite_existing);
}

// A loopback server the probes use while it lives: "/generate_204" answers
// 204, "/cdn-cgi/trace" what `trace` returns and, when `speed` is given,
// "/speed" what that returns.
class ProbeServer {
 public:
  using Handler = std::function<proxy::testing::Reply(const proxy::testing::Request&)>;

  explicit ProbeServer(Handler trace, Handler speed = nullptr) {
    server_.Handle("/generate_204",
                   [](const proxy::testing::Request&) { return proxy::testing::Reply{.status = 204}; });
    server_.Handle("/cdn-cgi/trace", std::move(trace));
    proxy::ProbeEndpoints endpoints;
    endpoints.latency_url = server_.Url("/generate_204");
    endpoints.trace_url = server_.Url("/cdn-cgi/trace");
    if (speed) {
      server_.Handle("/speed", std::move(speed));
      endpoints.speed_url = server_.Url("/speed");
    }
    proxy::SetProbeEndpoints(endpoints);
  }
  ~ProbeServer() { proxy::SetProbeEndpoints({}); }
  ProbeServer(const ProbeServer&) = delete;
  ProbeServer& operator=(const ProbeServer&) = delete;

  std::vector<proxy::testing::Request> Requests() const { return server_.Requests(); }
  std::size_t TraceRequests() const {
    std::size_t n = 0;
    for (const auto& request : server_.Requests()) n += request.path == "/cdn-cgi/trace";
    return n;
  }

 private:
  proxy::testing::TestHttpServer server_;
};

}  // namespace wrenmoor::services::testing

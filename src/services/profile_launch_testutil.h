// What the launch tests share: a loopback exit network (a trace server
// and the London GeoLite database) and a stored profile with a generated
// fingerprint.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "chromium/fingerprint.h"
#include "db/db.h"
#include "db/profiles.h"
#include "geo/geolite.h"
#include "geo/testing/city_database.h"
#include "proxy/probe.h"
#include "proxy/testing/http_server.h"
#include "services/browser_service.h"
#include "services/probe_testutil.h"

namespace wrenmoor::services::testing {

// A loopback trace server that reports the exit IP (81.2.69.160 unless set)
// as the public IP, and a GeoLite database in the data directory that knows
// 81.2.69.0/24 as London.
class ExitNetwork {
 public:
  explicit ExitNetwork(const std::filesystem::path& data_dir) {
    server_.Handle("/generate_204",
                   [](const proxy::testing::Request&) { return proxy::testing::Reply{.status = 204}; });
    server_.Handle("/cdn-cgi/trace", [this](const proxy::testing::Request&) {
      std::lock_guard lock(mu_);
      return proxy::testing::Reply{.body = "fl=1\nip=" + exit_ip_ + "\nloc=GB\n"};
    });
    proxy::ProbeEndpoints endpoints;
    endpoints.trace_url = server_.Url("/cdn-cgi/trace");
    endpoints.latency_url = server_.Url("/generate_204");
    proxy::SetProbeEndpoints(endpoints);
    std::filesystem::create_directories(data_dir / "runtimes/geoip");
    std::filesystem::copy_file(LondonCityDatabase(), geo::GeoLitePath(data_dir));
  }
  ~ExitNetwork() { proxy::SetProbeEndpoints({}); }

  void ExitIP(std::string ip) {
    std::lock_guard lock(mu_);
    exit_ip_ = std::move(ip);
  }
  std::size_t TraceRequests() const {
    std::size_t n = 0;
    for (const auto& request : server_.Requests()) n += request.path == "/cdn-cgi/trace";
    return n;
  }

 private:
  proxy::testing::TestHttpServer server_{proxy::testing::TestHttpServer::Options{}};
  std::mutex mu_;
  std::string exit_ip_ = "81.2.69.160";
};

using ProfileEdit = std::function<void(chromium::Fingerprint&, db::Profile&)>;

// A larkspire profile with a Linux fingerprint generated for the kernel
// major, changed by `edit`, stored.
inline db::Profile StoredProfile(BrowserService& service, db::DB& database, std::int64_t major,
                                 const ProfileEdit& edit) {
  chromium::GenerateRequest request;
  request.target.kernel.major = major;
  request.target.kernel.selected_version = std::to_string(major);
  request.target.os = "linux";
  request.seed = "launch";
  auto fp = service.GenerateFingerprint("larkspire", request);
  EXPECT_TRUE(fp) << fp.error().message();
  db::Profile profile{.name = "launched", .kernel_family = "larkspire"};
  if (edit) edit(*fp, profile);
  profile.fingerprint.json = *chromium::EncodeFingerprint(*fp);
  EXPECT_TRUE(db::Profiles(database).CreateProfile(profile).ok());
  return profile;
}

inline std::string StoredStatus(db::DB& database, const std::string& id) {
  return db::Profiles(database).GetProfile(id).value()->status;
}

}  // namespace wrenmoor::services::testing

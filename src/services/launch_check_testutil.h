// What the tests of the pre-launch stages and of the fingerprint restore
// share: a browser service over a test database with an installed kernel
// 150 (a stand-in executable that is never started), a loopback trace
// server that answers the exit IP, on demand a GeoLite database that places
// it in London, and helpers that store profiles, record a successful launch and
// run a check to its end.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "chromium/fingerprint.h"
#include "db/db.h"
#include "db/profiles.h"
#include "db/proxy.h"
#include "jsonutil/record.h"
#include "proxy/testing/http_server.h"
#include "services/browser_service.h"
#include "services/launch_identity.h"
#include "services/probe_testutil.h"
#include "services/profile_launch_check.h"
#include "services/services_testutil.h"

namespace wrenmoor::services::testing {

inline constexpr std::string_view kExitIP = "81.2.69.160";

// What a probe of the exit reports with the GeoLite record of London.
inline db::ProxyGeo LondonExit() {
  return db::ProxyGeo{.IP = std::string(kExitIP),
                      .CountryCode = "GB",
                      .Country = "United Kingdom",
                      .City = "London",
                      .Latitude = 51.5142,
                      .Longitude = -0.0931,
                      .TimeZone = "Europe/London",
                      .HasLatitude = true,
                      .HasLongitude = true};
}

class LaunchCheckFixture : public ::testing::Test {
 public:
  using Clock = std::chrono::steady_clock;

  LaunchCheckFixture() {
    namespace fs = std::filesystem;
    const fs::path kernel = fs::path(dir_.path()) / "browsers" / "larkspire" / "chrome_150";
    fs::create_directories(kernel);
    std::ofstream(kernel / "larkspire") << "#!/bin/true\n";
    fs::permissions(kernel / "larkspire", fs::perms::owner_all);
    std::ofstream(kernel / "larkspire.version") << "150.0.7000.12\n";
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    MakeService();
  }
  ~LaunchCheckFixture() override {
    service_.reset();
    (void)db_->Close();
  }

  // A new service; `probe` replaces the exit probe of the stages.
  void MakeService(std::function<base::Result<db::ProxyGeo>(const base::Context::Ptr&,
                                                            const std::optional<chromium::ProxyEndpoint>&)>
                       probe = nullptr) {
    service_.reset();
    service_ = std::make_unique<BrowserService>(
        *db_, dir_.path(),
        BrowserService::Options{.runtime = runtime_, .launch_probe = std::move(probe), .launch_check_clock = [this] {
                                  return start_ + std::chrono::milliseconds(elapsed_ms_.load());
                                }});
  }
  void Advance(std::chrono::milliseconds by) { elapsed_ms_ += by.count(); }
  // The GeoLite database, which places the exit IP in London.
  void InstallGeoLite() { InstallLondonGeoLite(dir_.path()); }

  // A fingerprint for kernel 150 whose locale follows the exit IP.
  chromium::Fingerprint Generated(const std::string& seed = "stages") {
    if (auto it = generated_.find(seed); it != generated_.end()) return it->second;
    chromium::GenerateRequest request;
    request.target.kernel = {.family = "larkspire", .major = 150, .selected_version = "150"};
    request.target.os = "linux";
    request.seed = seed;
    auto fp = service_->GenerateFingerprint("larkspire", request);
    EXPECT_TRUE(fp.has_value()) << fp.error().message();
    if (!fp.has_value()) return {};
    generated_.emplace(seed, *fp);
    return *fp;
  }
  db::Profile Stored(const chromium::Fingerprint& fp, const std::function<void(db::Profile&)>& edit = nullptr) {
    db::Profile p{.name = "profile", .kernel_family = "larkspire"};
    p.fingerprint.json = *chromium::EncodeFingerprint(fp);
    if (edit) edit(p);
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(p).ok());
    return *Read(p.id);
  }
  std::optional<db::Profile> Read(const std::string& id) {
    auto read = db::Profiles(*db_).GetProfile(id);
    EXPECT_TRUE(read.has_value() && *read);
    return read.has_value() ? *read : std::nullopt;
  }
  chromium::Fingerprint FingerprintOf(const std::string& id) {
    return *chromium::DecodeFingerprint(Read(id)->fingerprint.json);
  }
  void SetFingerprint(const std::string& id, const chromium::Fingerprint& fp) {
    db::Profile p = *Read(id);
    p.fingerprint.json = *chromium::EncodeFingerprint(fp);
    ASSERT_TRUE(db::Profiles(*db_).UpdateProfile(p).ok());
  }
  // Records a successful launch of the stored profile that ran with `used`.
  void Launched(const std::string& id, const std::optional<chromium::Fingerprint>& used) {
    auto typed = TypedLaunchProfile(*Read(id));
    ASSERT_TRUE(typed.has_value()) << typed.error().message();
    const db::ProxyGeo exit{.IP = std::string(kExitIP), .CountryCode = "GB", .TimeZone = "Europe/London"};
    ASSERT_TRUE(SaveProfileLaunchIdentity(*db_, *typed, exit, used, "150.0.7000.12").ok());
  }

  // Begins a check and waits for its end.
  ProfileLaunchCheck Checked(const std::string& profile_id) {
    auto begun = service_->BeginProfileLaunchCheck(profile_id, false);
    EXPECT_TRUE(begun.has_value()) << begun.error().message();
    if (!begun.has_value()) return {};
    for (int i = 0; i < 30000; ++i) {
      auto view = service_->GetProfileLaunchCheck(begun->id);
      EXPECT_TRUE(view.has_value());
      if (!view.has_value() || view->status != kLaunchCheckChecking) return view.value_or(ProfileLaunchCheck{});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the check did not end";
    return {};
  }
  ProfileLaunchCheck View(const std::string& job_id) {
    auto view = service_->GetProfileLaunchCheck(job_id);
    EXPECT_TRUE(view.has_value());
    return view.value_or(ProfileLaunchCheck{});
  }
  static std::vector<std::string> Statuses(const ProfileLaunchCheck& view) {
    std::vector<std::string> out;
    for (const auto& item : view.checks) out.push_back(item.status);
    return out;
  }
  static std::string Messages(const ProfileLaunchCheck& view) {
    std::string out;
    for (const auto& item : view.checks) out += item.id + ": " + item.status + " " + item.message + "\n";
    return out;
  }

  base::testing::TempDir dir_;
  ProbeServer trace_{[](const proxy::testing::Request&) {
    return proxy::testing::Reply{.body = "fl=1\nh=trace\nip=" + std::string(kExitIP) + "\nloc=GB\n"};
  }};
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  const Clock::time_point start_ = Clock::now();
  std::atomic<std::int64_t> elapsed_ms_{0};
  std::unique_ptr<BrowserService> service_;
  std::map<std::string, chromium::Fingerprint> generated_;
};

}  // namespace wrenmoor::services::testing

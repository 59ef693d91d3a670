// What the launch tests share: a loopback exit network (a trace server
// and the London GeoLite database) and a stored profile with a generated
// fingerprint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "chromium/fingerprint.h"
#include "db/db.h"
#include "db/profiles.h"
#include "proxy/testing/http_server.h"
#include "services/browser_service.h"
#include "services/probe_testutil.h"

namespace wrenmoor::services::testing {

// A loopback trace server that reports the exit IP (81.2.69.160 unless set)
// as the public IP, and a GeoLite database in the data directory that knows
// 81.2.69.0/24 as London.
class ExitNetwork {
 public:
  explicit ExitNetwork(const std::filesystem::path& data_dir) { InstallLondonGeoLite(data_dir); }

  void ExitIP(std::string ip) {
    std::lock_guard lock(mu_);
    exit_ip_ = std::move(ip);
  }
  std::size_t TraceRequests() const { return server_.TraceRequests(); }

 private:
  std::mutex mu_;
  std::string exit_ip_ = "81.2.69.160";
  ProbeServer server_{[this](const proxy::testing::Request&) {
    std::lock_guard lock(mu_);
    return proxy::testing::Reply{.body = "fl=1\nip=" + exit_ip_ + "\nloc=GB\n"};
  }};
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

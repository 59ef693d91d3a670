// A store of generated profiles under the program's own services (browser,
// profile, proxy, group and cookie services over an SQLite database in a
// temporary directory) with a kernel runtime that runs a fixed set of
// profiles, and the REST server over them on loopback.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/server.h"
#include "bench_db.h"
#include "chromium/fingerprint.h"
#include "services/browser_service.h"
#include "services/cookie_service.h"
#include "services/group_service.h"
#include "services/larkspire_runtime.h"
#include "services/localapi/backend.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"

namespace wrenmoor::bench {

inline constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A kernel runtime that runs a fixed set of profiles.
class FixedRuntime final : public services::LarkspireRuntime {
 public:
  std::optional<services::ProxyTrafficStats> ForwarderStats(std::string_view) override { return std::nullopt; }
  bool IsRunning(std::string_view id) override {
    std::lock_guard lock(mu_);
    return running_.contains(id);
  }
  std::optional<std::vector<std::string>> KnownProfiles() override {
    std::lock_guard lock(mu_);
    return std::vector<std::string>(running_.begin(), running_.end());
  }
  void SetOnExit(services::ExitCallback) override {}
  base::Error Stop(std::string_view) override { return {}; }
  base::Error StopAll() override { return {}; }
  void Run(std::string id) {
    std::lock_guard lock(mu_);
    running_.insert(std::move(id));
  }

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> running_;
};

// The fingerprint that the larkspire generator makes for kernel 150.
inline std::string GeneratedFingerprint(services::BrowserService& browser) {
  chromium::GenerateRequest request;
  request.target.kernel.major = 150;
  request.target.kernel.selected_version = "150";
  request.target.os = "linux";
  request.seed = "bench";
  auto generated = browser.GenerateFingerprint("larkspire", request);
  if (!generated) Check(generated.error(), "generate");
  auto fp = chromium::EncodeFingerprint(*generated);
  if (!fp) Check(fp.error(), "encode");
  return *fp;
}

// The services in dependency order over a new store; the status monitor
// runs every `monitor_interval`. Without `fixed_runtime` the kernels are
// the program's own process manager's (none running).
struct ProfileServices {
  explicit ProfileServices(std::chrono::milliseconds monitor_interval = std::chrono::hours(1),
                           bool fixed_runtime = true)
      : browser(std::make_unique<services::BrowserService>(*store.db, store.dir.path(),
                                                           Options(monitor_interval, fixed_runtime))),
        profiles(std::make_unique<services::ProfileService>(*store.db, browser.get())),
        proxies(std::make_unique<services::ProxyService>(*store.db, store.dir.path(), browser.get())),
        groups(std::make_unique<services::GroupService>(*store.db, browser.get())),
        cookies(std::make_unique<services::CookieService>(*store.db, store.dir.path(), browser.get())) {}
  ~ProfileServices() {
    cookies.reset();
    groups.reset();
    proxies.reset();
    profiles.reset();
    browser.reset();
    (void)store.db->Close();
  }
  services::BrowserService::Options Options(std::chrono::milliseconds monitor_interval, bool fixed_runtime) {
    services::BrowserService::Options options;
    if (fixed_runtime) options.runtime = runtime;
    options.monitor_interval = monitor_interval;
    return options;
  }
  api::ServerConfig Config() {
    api::ServerConfig config;
    config.backend = services::localapi::NewLocalAPIBackend(*profiles, *proxies, *groups, *browser, *cookies);
    config.runner = services::localapi::NewLocalAPILauncher(*browser);
    return config;
  }
  // The REST server over these services on a free loopback port.
  std::unique_ptr<api::Server> Serve() {
    api::ServerConfig config = Config();
    config.port = 0;
    auto server = std::make_unique<api::Server>(std::move(config));
    server->SetToken(kToken);
    Check(server->RebindAddress("127.0.0.1", 0), "bind");
    return server;
  }

  TempDB store;
  std::shared_ptr<FixedRuntime> runtime = std::make_shared<FixedRuntime>();
  std::unique_ptr<services::BrowserService> browser;
  std::unique_ptr<services::ProfileService> profiles;
  std::unique_ptr<services::ProxyService> proxies;
  std::unique_ptr<services::GroupService> groups;
  std::unique_ptr<services::CookieService> cookies;
};

}  // namespace wrenmoor::bench

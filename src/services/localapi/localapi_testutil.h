// What the adapter's tests share: a kernel runtime stand-in that records
// the launches it is asked for and reports a DevTools endpoint for every
// kernel it runs, and the REST server on loopback over the adapter and the
// services on a fresh database.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "api/server.h"
#include "api/test_client.h"
#include "base/testing/temp_dir.h"
#include "browser/manager.h"
#include "browser/process_records.h"
#include "db/db.h"
#include "jsonutil/json.h"
#include "services/browser_service.h"
#include "services/localapi/testing/local_services.h"
#include "services/services_testutil.h"

namespace wrenmoor::services::testing {

// The recording runtime of the services' tests, whose running kernels
// answer on a DevTools endpoint once `ready`.
class EndpointRuntime final : public LarkspireRuntime, public ProfileRuntimeInfoSource {
 public:
  std::optional<ProxyTrafficStats> ForwarderStats(std::string_view id) override { return kernel.ForwarderStats(id); }
  bool IsRunning(std::string_view id) override { return kernel.IsRunning(id); }
  base::Result<std::int64_t> Start(browser::LarkspireLaunchOptions options) override {
    return kernel.Start(std::move(options));
  }
  void SetOnExit(ExitCallback callback) override { kernel.SetOnExit(std::move(callback)); }
  base::Error Stop(std::string_view id) override { return kernel.Stop(id); }
  base::Error StopAll() override { return kernel.StopAll(); }
  base::Result<std::optional<browser::LarkspireRuntimeInfo>> RuntimeInfo(std::string_view id) override {
    if (!kernel.IsRunning(id)) return std::optional<browser::LarkspireRuntimeInfo>{};
    if (!ready) return base::Fail(base::Wrap(browser::ErrLarkspireEndpointNotReady, "read"));
    std::lock_guard lock(mu_);
    return std::optional<browser::LarkspireRuntimeInfo>{info_};
  }
  // What a running kernel reports from now on.
  void Report(browser::LarkspireRuntimeInfo info) {
    std::lock_guard lock(mu_);
    info_ = std::move(info);
  }

  FakeRuntime kernel;
  std::atomic<bool> ready = true;

 private:
  std::mutex mu_;
  browser::LarkspireRuntimeInfo info_{4242, 9333, "http://127.0.0.1:9333", "ws://127.0.0.1:9333/devtools/browser/x"};
};

inline jsonutil::Json BodyOf(const api::testing::HttpResult& res) {
  auto parsed = jsonutil::Parse(res.body);
  return parsed ? *parsed : jsonutil::Json();
}

// A REST server on a free loopback port over NewLocalAPIBackend. The
// services open in SetUp; a test sets `browser_options_` in its
// constructor (the recording runtime is filled in unless it names one).
class LocalAPIServerTest : public api::testing::ServerTest {
 protected:
  LocalAPIServerTest() : data_(std::filesystem::canonical(tmp_.path()) / "data") {
    std::filesystem::create_directories(data_);
  }
  void SetUp() override {
    auto opened = db::DB::Open(data_.string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    if (!browser_options_.runtime) browser_options_.runtime = runtime_;
    services_.emplace(*db_, data_.string(), std::move(browser_options_));
    api::testing::ServerTest::SetUp();
  }
  void TearDown() override {
    api::testing::ServerTest::TearDown();
    services_.reset();
    if (db_) (void)db_->Close();
  }
  void Configure(api::ServerConfig& c) override { services_->Configure(c); }

  base::testing::TempDir tmp_;
  std::filesystem::path data_;
  BrowserService::Options browser_options_;
  std::shared_ptr<EndpointRuntime> runtime_ = std::make_shared<EndpointRuntime>();
  std::unique_ptr<db::DB> db_;
  std::optional<LocalAPIServices> services_;
};

}  // namespace wrenmoor::services::testing

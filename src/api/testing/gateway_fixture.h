// The DevTools gateway's test fixture: a REST server on all interfaces in
// front of a fake kernel, with the helpers its tests share.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/devtools_gateway.h"
#include "api/server.h"
#include "api/test_client.h"
#include "api/testing/fake_devtools.h"

namespace wrenmoor::api::testing {

inline constexpr char kProfile[] = "6f1d3c2b-5a4e-4d8f-9b7a-0c1e2d3f4a5b";
inline constexpr char kOtherToken[] = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Waits up to `limit` for `done`.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline RuntimeInfo Stopped(const std::string& id) {
  RuntimeInfo out;
  out.profile_id = id;
  out.status = "stopped";
  return out;
}

inline services::NetworkInterface Interface(int index, bool up, bool loopback, std::vector<std::string> addresses) {
  return {.index = index, .up = up, .loopback = loopback, .addresses = std::move(addresses)};
}

// A server on all interfaces (an empty interface listing, so every address
// it hands out is 127.0.0.1) whose runtime slot answers the fake kernel's
// view for kProfile.
class GatewayTest : public ServerTest {
 protected:
  void SetUp() override {
    auto fake = FakeDevTools::Start(fake_options_);
    ASSERT_TRUE(fake.has_value()) << fake.error().message();
    fake_ = std::move(*fake);
    SetView(fake_->View(kProfile));
    ServerTest::SetUp();
    ASSERT_FALSE(server_->RebindAddress("0.0.0.0", 0));
    ASSERT_TRUE(server_->RemoteMode());
  }
  void TearDown() override {
    ServerTest::TearDown();
    fake_.reset();
  }

  void Configure(ServerConfig& c) override {
    c.interfaces = [this] { return interfaces_; };
    c.backend.Runtime = [this](const std::string& id) -> base::Result<RuntimeInfo> {
      ++runtime_calls_;
      std::lock_guard lock(mu_);
      if (id != kProfile) return Stopped(id);
      return view_;
    };
  }

  void SetView(RuntimeInfo v) {
    std::lock_guard lock(mu_);
    view_ = std::move(v);
  }
  RuntimeInfo View() {
    std::lock_guard lock(mu_);
    return view_;
  }

  // The runtime view a REST answer to this client carries.
  RuntimeInfo Answered(const std::string& host = "") {
    Request req;
    req.headers.Add("Host", host.empty() ? "127.0.0.1:" + std::to_string(server_->port()) : host);
    req.local_address = "127.0.0.1:" + std::to_string(server_->port());
    req.authenticated_token = server_->AuthToken();
    auto out = RuntimeForRequest(*server_, req, View());
    return out.value_or(RuntimeInfo{});
  }

  std::string Credential(const std::string& token = kToken) {
    return DevToolsCredential(token, kProfile, View().ws_endpoint);
  }
  std::string Namespace(const std::string& credential) {
    return "/api/v1/profiles/" + std::string(kProfile) + "/cdp/" + credential;
  }
  std::string BrowserTarget() { return "/devtools/browser/" + fake_options_.browser_id; }

  // An open bridge to the fake kernel's browser target.
  std::unique_ptr<WebSocketClient> Bridge(const std::string& target = "") {
    auto client = std::make_unique<WebSocketClient>();
    EXPECT_EQ(client->Open(server_->port(), Namespace(Credential()) + (target.empty() ? BrowserTarget() : target)),
              101);
    return client;
  }

  static void ExpectError(const HttpResult& res, long status, const std::string& code) {
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_THAT(res.body, ::testing::HasSubstr(R"("code":")" + code + R"(")"));
  }

  FakeDevToolsOptions fake_options_;
  std::unique_ptr<FakeDevTools> fake_;
  std::vector<services::NetworkInterface> interfaces_;
  std::atomic<int> runtime_calls_{0};
  std::mutex mu_;
  RuntimeInfo view_;
};

}  // namespace wrenmoor::api::testing

// The API service driving the real server, with the request log in a real
// database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "api/http_server.h"
#include "api/openapi.h"
#include "api/server.h"
#include "api/test_client.h"
#include "base/testing/command.h"
#include "db/db.h"
#include "db/request_log.h"
#include "db/testing/testutil.h"
#include "services/api_service.h"

namespace wrenmoor::api {
namespace {

using testing::Send;

class APIServiceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    auto store = db::RequestLogStore::OpenPersistent(*db_, OpenAPIEndpoints);
    ASSERT_TRUE(store.has_value());
    log_ = std::move(*store);
    ServerConfig config;
    config.log = [this](db::RequestLogEntry e) { return log_->Add(std::move(e)); };
    server_ = std::make_unique<Server>(std::move(config));
    // A port nobody uses: bind one, release it, hand it to the service.
    auto probe = Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(probe.has_value());
    port_ = (*probe)->port();
    probe->reset();
    ASSERT_FALSE(db_->SetSetting("api_port", std::to_string(port_)));
    services::APIServiceOptions o;
    o.settings = services::DatabaseSettings(*db_);
    o.log_store = log_.get();
    o.server = server_.get();
    service_ = std::make_unique<services::APIService>(std::move(o));
  }
  void TearDown() override {
    if (service_) (void)service_->ServiceShutdown();
    server_.reset();
  }
  std::string URL(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Sqlite(const std::string& sql) {
    const std::string cmd = "sqlite3 '" + db_->path() + "' \"" + sql + "\"";
    return base::testing::RunCommand(cmd).text;
  }

  db::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<db::RequestLogStore> log_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<services::APIService> service_;
  int port_ = 0;
};

TEST_F(APIServiceServerTest, RequestsAreLoggedToTheDatabase) {
  ASSERT_TRUE(service_->SetAPIEnabled(true).has_value());
  const std::string token = service_->GetAPIToken().value();
  const std::string auth = "Authorization: Bearer " + token;
  EXPECT_EQ(Send({.url = URL("/api/v1/health")}).status, 200);
  EXPECT_EQ(Send({.method = "POST", .url = URL("/api/v1/profiles"), .headers = {auth}}).status, 503);
  EXPECT_EQ(Send({.url = URL("/api/v1/profiles?page=2&q=secret"), .headers = {auth}}).status, 503);

  auto page = service_->QueryAPILogs({});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[0].query, "page=2&q=[REDACTED]");
  auto found = service_->QueryAPILogs({.search = "create profile"});
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->items.size(), 1u);
  EXPECT_EQ(found->items[0].method, "POST");
  EXPECT_EQ(found->items[0].route, "/api/v1/profiles");

  const std::string rows = Sqlite("SELECT method, path, status, error_code FROM api_request_logs ORDER BY id");
  EXPECT_EQ(rows,
            "GET|/api/v1/health|200|\n"
            "POST|/api/v1/profiles|503|service_unavailable\n"
            "GET|/api/v1/profiles|503|service_unavailable\n");
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM api_request_logs WHERE instr(path || query || route, '" + token + "') > 0"),
            "0\n");

  auto stats = service_->GetAPIConfigStats(base::Time::Now());
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->today, 3);
  EXPECT_EQ(stats->failed, 2);
  ASSERT_FALSE(service_->ClearAPILogs());
  EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM api_request_logs"), "0\n");
}

TEST_F(APIServiceServerTest, TokenChangeStopAndRebindOverHTTP) {
  ASSERT_TRUE(service_->SetAPIEnabled(true).has_value());
  const std::string old_token = service_->GetAPIToken().value();
  auto with = [&](const std::string& t) {
    return Send({.url = URL("/api/v1/openapi.json"), .headers = {"Authorization: Bearer " + t}}).status;
  };
  EXPECT_EQ(with(old_token), 200);
  auto fresh = service_->RegenerateAPIToken();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(with(old_token), 401);
  EXPECT_EQ(with(*fresh), 200);
  EXPECT_EQ(db_->GetSetting("api_token").value(), *fresh);

  // A second holder of the port makes enabling fail and keeps the setting.
  ASSERT_TRUE(service_->SetAPIEnabled(false).has_value());
  EXPECT_NE(Send({.url = URL("/api/v1/health"), .timeout_ms = 2000}).code, CURLE_OK);
  auto holder = Listener::Listen("127.0.0.1", port_);
  ASSERT_TRUE(holder.has_value());
  auto refused = service_->SetAPIEnabled(true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("API 启动失败：bind 127.0.0.1:"));
  EXPECT_EQ(db_->GetSetting("api_enabled").value(), "false");
  EXPECT_FALSE(service_->GetAPIState().running);
  holder->reset();

  ASSERT_TRUE(service_->SetAPIEnabled(true).has_value());
  auto remote = service_->SetAPIListenHost("0.0.0.0");
  ASSERT_TRUE(remote.has_value());
  EXPECT_TRUE(remote->running);
  EXPECT_TRUE(server_->RemoteMode());
  EXPECT_EQ(Send({.url = URL("/api/v1/health")}).status, 200);
  ASSERT_TRUE(service_->SetAPIListenHost("127.0.0.1").has_value());
  EXPECT_FALSE(server_->RemoteMode());
  EXPECT_EQ(Send({.url = URL("/api/v1/health")}).status, 200);
}

}  // namespace
}  // namespace wrenmoor::api

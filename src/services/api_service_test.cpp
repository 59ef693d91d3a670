/*
 * Tests the API service against an in-memory settings store and a fake server, with real
 * request-log stores for the log cases. The fixture builds the service on the first Service()
 * call, so a test prepares settings and logs before that and can go on changing the fakes
 * afterwards. Failures are injected by key for reads and writes and by port for binds, and the
 * tests then compare the returned error, the stored values, the server and the reported state.
 */
#include "services/api_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/strings.h"
#include "db/request_log.h"

namespace wrenmoor::services {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keys in the two failure sets fail until removed. An unknown key reads as an empty string, which
// the service takes as not set.
class FakeSettings : public SettingsStore {
 public:
  base::Result<std::string> GetSetting(std::string_view key) override {
    if (read_fails.contains(std::string(key))) return base::Fail(base::Error::New("disk I/O error"));
    auto it = values.find(std::string(key));
    return it == values.end() ? std::string() : it->second;
  }
  base::Error SetSetting(std::string_view key, std::string_view value) override {
    if (write_fails.contains(std::string(key))) return base::Error::New("database is locked");
    values[std::string(key)] = std::string(value);
    return {};
  }
  std::map<std::string, std::string> values;
  std::set<std::string> read_fails;
  std::set<std::string> write_fails;
};

// Records what the service asks of the server; binds fail for busy ports.
class FakeServer : public APIServerControl {
 public:
  base::Error RebindAddress(const std::string& host, int port, const std::function<base::Error()>& persist) override {
    // The address already served needs no new bind: only persist runs, busy is not consulted and
    // binds does not grow.
    if (running && host == this->host && port == this->port) return persist ? persist() : base::Error{};
    if (busy.contains(port)) return base::Error::New("bind " + host + ":" + std::to_string(port) + ": address in use");
    if (persist) {
      // Returns before any field changes, so a failed persist leaves the fake on its old host and
      // port, as the interface demands.
      if (auto err = persist()) return err;
    }
    running = true;
    this->host = host;
    this->port = port;
    ++binds;
    return {};
  }
  base::Error Stop(std::chrono::milliseconds) override {
    running = false;
    // A stop on request wipes the reason of an earlier failure, so the state no longer reports it.
    serve_error = {};
    ++stops;
    return {};
  }
  RuntimeState Runtime() override { return {running, serve_error}; }
  void SetToken(std::string t) override { token = std::move(t); }

  bool running = false;
  std::string host;
  int port = 0;
  int binds = 0;
  int stops = 0;
  std::string token;
  std::set<int> busy;
  base::Error serve_error;
};

class APIServiceTest : public ::testing::Test {
 protected:
  APIService& Service() {
    if (!service_) {
      APIServiceOptions o;
      o.settings = settings_;
      o.server = &server_;
      // The raw pointer is taken when the service is built, so log_ must be filled before the
      // first Service() call.
      o.log_store = log_.get();
      // Reads interfaces_ at each call, so a test can change the machine's addresses while the
      // service lives.
      o.interfaces = [this]() -> base::Result<std::vector<NetworkInterface>> { return interfaces_; };
      service_ = std::make_unique<APIService>(std::move(o));
    }
    return *service_;
  }
  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  FakeServer server_;
  std::unique_ptr<db::RequestLogStore> log_;
  std::vector<NetworkInterface> interfaces_;
  // Declared last and so destroyed first, while the server and log store it points to still exist.
  std::unique_ptr<APIService> service_;
};

TEST_F(APIServiceTest, FreshDatabaseCreatesAToken) {
  auto s = Service().GetAPIState();
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.port, 9922);
  EXPECT_EQ(s.listen_host, "127.0.0.1");
  EXPECT_EQ(s.base_url, "http://127.0.0.1:9922/api/v1");
  EXPECT_TRUE(s.remote_urls.empty());
  EXPECT_EQ(s.last_error, "");
  const std::string token = settings_->values["api_token"];
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Loading the state alone has created the token, stored it and passed it to the server;
  // GetAPIToken then returns the same one.
  EXPECT_EQ(server_.token, token);
  EXPECT_EQ(Service().GetAPIToken().value(), token);
}

TEST_F(APIServiceTest, StoredValuesThatDisableOrFail) {
  struct Case {
    std::map<std::string, std::string> stored;
    std::string error;
  };
  // The first two rows are valid but mean off, so no error is expected; the others are enabled
  // with a port or host that loading refuses.
  const Case cases[] = {
      {{{"api_enabled", "TRUE"}}, ""},
      {{{"api_enabled", "1"}}, ""},
      {{{"api_enabled", "true"}, {"api_port", "09922"}}, "API 端口须为 1024–65535 的整数"},
      {{{"api_enabled", "true"}, {"api_port", "+9922"}}, "API 端口须为 1024–65535 的整数"},
      {{{"api_enabled", "true"}, {"api_port", "80"}}, "API 端口须为 1024–65535 的整数"},
      {{{"api_enabled", "true"}, {"api_listen_host", "localhost"}}, "API 监听地址须为 127.0.0.1 或 0.0.0.0"},
  };
  for (const auto& c : cases) {
    settings_ = std::make_shared<FakeSettings>();
    settings_->values = c.stored;
    // Assigned in place, so the address given to each new service stays valid; resetting service_
    // makes the next call load the new settings.
    server_ = FakeServer{};
    service_.reset();
    // An empty error converts to false: start-up reports success even for the bad rows, and the
    // reason shows in the state.
    EXPECT_FALSE(Service().ServiceStartup(base::Context::Background()));
    auto s = Service().GetAPIState();
    EXPECT_FALSE(s.running);
    // Rows with an error may still show enabled, because api_enabled is read before the host and
    // port are checked.
    EXPECT_FALSE(s.enabled && c.error.empty());
    EXPECT_EQ(s.last_error, c.error);
  }
}

TEST_F(APIServiceTest, ReadFailuresAreWrapped) {
  // The enabled flag and host load first, so the port is the read that fails and its wrapped
  // message is the one expected.
  settings_->read_fails = {"api_port"};
  EXPECT_EQ(Service().GetAPIState().last_error, "读取 API 端口失败：disk I/O error");
  settings_->read_fails.clear();
  EXPECT_TRUE(Service().GetAPIToken().has_value());  // the next operation reads again
  EXPECT_FALSE(server_.token.empty());
}

TEST_F(APIServiceTest, TokenStorageFailure) {
  settings_->write_fails = {"api_token"};
  auto token = Service().GetAPIToken();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "保存 API 令牌失败");
  settings_->write_fails.clear();
  // The service has to finish loading here; otherwise the failing write below would hit the first
  // token instead of the regenerated one.
  ASSERT_TRUE(Service().GetAPIToken().has_value());
  settings_->write_fails = {"api_token"};
  const std::string before = server_.token;
  ASSERT_TRUE(Service().SetAPIPort(9925).has_value());  // clears the last error
  auto regenerated = Service().RegenerateAPIToken();
  ASSERT_FALSE(regenerated.has_value());
  EXPECT_EQ(regenerated.error().message(), "保存 API 令牌失败");
  // The write comes before the server is told, so the old token stays in use.
  EXPECT_EQ(server_.token, before);
  EXPECT_EQ(Service().GetAPIState().last_error, "");  // a token failure is only returned
}

TEST_F(APIServiceTest, EnableDisableAndTheirFailures) {
  ASSERT_TRUE(Service().SetAPIEnabled(true).has_value());
  EXPECT_EQ(settings_->values["api_enabled"], "true");
  EXPECT_TRUE(server_.running);

  // Stopping succeeds and only the write fails, which sends the service down the path that binds
  // the server again.
  settings_->write_fails = {"api_enabled"};
  auto off = Service().SetAPIEnabled(false);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().message(), "保存 API 设置失败：database is locked");
  EXPECT_TRUE(server_.running);  // bound again
  EXPECT_EQ(Service().GetAPIState().last_error, off.error().message());
  settings_->write_fails.clear();
  ASSERT_TRUE(Service().SetAPIEnabled(false).has_value());
  EXPECT_FALSE(server_.running);

  // The server is stopped by now, so the fake cannot take its same-address shortcut and the busy
  // port counts.
  server_.busy = {9922};
  auto on = Service().SetAPIEnabled(true);
  ASSERT_FALSE(on.has_value());
  EXPECT_THAT(on.error().message(), StartsWith("API 启动失败：bind 127.0.0.1:9922"));
  // The bind fails before persist runs, so the value from the last disable is still stored.
  EXPECT_EQ(settings_->values["api_enabled"], "false");
  EXPECT_FALSE(Service().GetAPIState().running);
}

TEST_F(APIServiceTest, PortAndHostChanges) {
  auto bad = Service().SetAPIPort(80);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(Service().GetAPIState().last_error, "API 端口须为 1024–65535 的整数");
  ASSERT_TRUE(Service().SetAPIPort(9923).has_value());
  EXPECT_EQ(settings_->values["api_port"], "9923");
  // The API is off, so the new port is stored without a bind.
  EXPECT_FALSE(server_.running);
  EXPECT_EQ(Service().GetAPIState().last_error, "");

  auto host = Service().SetAPIListenHost("localhost");
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error().message(), "API 监听地址须为 127.0.0.1 或 0.0.0.0");

  ASSERT_TRUE(Service().SetAPIEnabled(true).has_value());
  server_.busy = {9924};
  auto moved = Service().SetAPIPort(9924);
  ASSERT_FALSE(moved.has_value());
  EXPECT_THAT(moved.error().message(), StartsWith("API 端口未更改："));
  // Neither the service nor the server has moved: both stay on 9923 after the failed bind to 9924.
  EXPECT_EQ(Service().GetAPIState().port, 9923);
  EXPECT_EQ(server_.port, 9923);

  interfaces_ = {
      {.index = 3, .up = true, .addresses = {"192.168.1.20/24", "2001:db8::20/64"}},
      {.index = 1, .up = true, .loopback = true, .addresses = {"127.0.0.1/8"}},
      {.index = 2, .up = true, .addresses = {"169.254.3.4/16", "::ffff:10.0.0.8"}},
      {.index = 4, .up = true, .point_to_point = true, .addresses = {"10.8.0.2/32"}},
      {.index = 5, .up = false, .addresses = {"172.16.0.9/16"}},
      {.index = 6, .up = true, .addresses = {"192.168.1.20"}},
  };
  auto remote = Service().SetAPIListenHost("0.0.0.0");
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(settings_->values["api_listen_host"], "0.0.0.0");
  EXPECT_EQ(remote->remote_urls,
            (std::vector<std::string>{"http://10.0.0.8:9923/api/v1", "http://192.168.1.20:9923/api/v1"}));
  EXPECT_EQ(remote->base_url, "http://10.0.0.8:9923/api/v1");
  interfaces_.clear();
  // Still listening on all interfaces, but with no address to offer the loopback URL returns.
  EXPECT_EQ(Service().GetAPIState().base_url, "http://127.0.0.1:9923/api/v1");
}

TEST_F(APIServiceTest, ServeErrorAndShutdown) {
  ASSERT_TRUE(Service().SetAPIEnabled(true).has_value());
  // Plays a server that ended by itself: not running, with a reason left behind, and no Stop call.
  server_.running = false;
  server_.serve_error = base::Error::New("accept: too many open files");
  EXPECT_EQ(Service().GetAPIState().last_error, "API 服务已停止：accept: too many open files");
  EXPECT_FALSE(Service().ServiceShutdown());
  EXPECT_EQ(Service().GetAPIToken().error().message(), "API 服务已随应用关闭");
  // 9930 is in range, so the refusal comes from the closed service and not from the port check.
  EXPECT_FALSE(Service().SetAPIPort(9930).has_value());
  EXPECT_EQ(Service().GetAPIState().last_error, "API 服务已随应用关闭");
}

TEST_F(APIServiceTest, LogsWithoutAStore) {
  auto page = Service().QueryAPILogs({});
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->page, 1);
  auto stats = Service().GetAPIConfigStats(base::Time::Now());
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->today, 0);
  EXPECT_FALSE(Service().ClearAPILogs());
}

TEST_F(APIServiceTest, LogsFromTheStore) {
  log_ = db::RequestLogStore::NewInMemory();
  db::RequestLogEntry e;
  e.Time = base::Time::Now();
  e.Method = "GET";
  e.Status = 404;
  e.ErrorCode = "not_found";
  ASSERT_FALSE(log_->Add(e));
  // The 404 entry counts as a failure both for this filter and for the failed total below.
  auto page = Service().QueryAPILogs({.status = "failure"});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].error_code, "not_found");
  EXPECT_EQ(page->snapshot_id, 1u);
  EXPECT_EQ(Service().GetAPIConfigStats(base::Time::Now())->failed, 1);
  // The store refuses this page size, and its error comes through instead of a shortened page.
  EXPECT_FALSE(Service().QueryAPILogs({.page_size = 500}).has_value());
}

TEST(APIToken, SixtyFourHexDigits) {
  auto a = GenerateAPIToken();
  auto b = GenerateAPIToken();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 64u);
  // Two equal draws of 256 random bits are practically impossible, so a match would mean the
  // source is not random.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace wrenmoor::services

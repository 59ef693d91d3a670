// The traffic history dialog's model against a real store of traffic
// sessions: paging with the store's clamping, size changes, late answers of
// an earlier opening, failures with retry, and the session cells.
#include "gui/datadialogs/traffic_history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "db/profiles.h"
#include "db/proxies.h"
#include "db/traffic_sessions.h"
#include "gui/datadialogs/testing/loop.h"
#include "services/services_testutil.h"

namespace wrenmoor::gui::datadialogs {
namespace {

using std::chrono::milliseconds;
using testing::Gate;
using testing::TestLoop;

base::Time At(int seconds, int millis = 0) {
  return base::Time::Date(2025, 3, 1, 8, 0, 0).Add(std::chrono::seconds(seconds) + milliseconds(millis));
}

TEST(TrafficHistoryTextTest, Durations) {
  const struct {
    int seconds, millis;
    std::string text;
  } cases[] = {
      {0, 0, "0s"},         {59, 400, "59s"},   {59, 500, "1m 0s"},   {61, 0, "1m 1s"}, {3599, 0, "59m 59s"},
      {3599, 500, "1h 0m"}, {3725, 0, "1h 2m"}, {90061, 0, "25h 1m"}, {-5, 0, "0s"},    {0, -600, "0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FmtDuration(At(0), At(c.seconds, c.millis)), c.text) << c.seconds << "." << c.millis;
  }
}

TEST(TrafficHistoryTextTest, ProxyAndEnvironmentCells) {
  const struct {
    db::TrafficSession session;
    TrafficProxyCell cell;
  } proxies[] = {
      {{.ProxyLabel = "Direct"}, {"Direct", "Direct", ""}},
      {{.ProxyLabel = ""}, {"Proxy not recorded", "Proxy not recorded", ""}},
      {{.ProxyLabel = "Saved proxy"}, {"Proxy not recorded", "Proxy not recorded", ""}},
      {{.ProxyLabel = "socks5://203.0.113.9:1080"}, {"socks5://203.0.113.9:1080", "socks5://203.0.113.9:1080", ""}},
      {{.ProxyLabel = "Direct", .ProxyIP = " 198.51.100.2 "}, {"198.51.100.2", "198.51.100.2\n 198.51.100.2", ""}},
      {{.ProxyName = "  Exit  ", .ProxyIP = "198.51.100.2"}, {"Exit", "Exit\n198.51.100.2", "198.51.100.2"}},
      {{.ProxyName = "Exit"}, {"Exit", "Exit", ""}},
  };
  for (const auto& c : proxies) {
    const auto got = ProxyCellOf(c.session);
    EXPECT_EQ(got.label, c.cell.label) << c.session.ProxyLabel;
    EXPECT_EQ(got.tooltip, c.cell.tooltip) << c.session.ProxyLabel;
    EXPECT_EQ(got.address, c.cell.address) << c.session.ProxyLabel;
  }
  const struct {
    db::TrafficSession session;
    std::string name, number;
  } environments[] = {
      {{.ProfileName = " Shop ", .ProfileDisplayID = 7}, "Shop", "#7"},
      {{.ProfileName = "", .ProfileDisplayID = 0}, "Unnamed environment", ""},
      {{.ProfileName = "  ", .ProfileDisplayID = 3}, "Unnamed environment", "#3"},
  };
  for (const auto& c : environments) {
    const auto got = EnvironmentCellOf(c.session);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.number, c.number);
  }
}

// The store's history pages, with calls for chosen ids held at a gate or
// failed.
class GatedBackend : public DataBackend {
 public:
  using DataBackend::DataBackend;
  base::Result<db::TrafficHistoryPage> ProfileTrafficPage(const std::string& id, int page, int size) override {
    Hold(id);
    if (fail) return base::Fail(base::Error::New("database is locked"));
    return DataBackend::ProfileTrafficPage(id, page, size);
  }
  base::Result<db::TrafficHistoryPage> ProxyTrafficPage(const std::string& id, int page, int size) override {
    Hold(id);
    return DataBackend::ProxyTrafficPage(id, page, size);
  }
  std::map<std::string, std::shared_ptr<Gate>> gates;
  std::atomic<bool> fail{false};

 private:
  void Hold(const std::string& id) {
    if (auto it = gates.find(id); it != gates.end()) it->second->Pass();
  }
};

class TrafficHistoryTest : public services::testing::ServiceTest {
 protected:
  TrafficHistoryTest() {
    for (auto* p : {&first_, &second_}) EXPECT_TRUE(db::Profiles(*db_).CreateProfile(*p).ok());
    EXPECT_TRUE(db::Proxies(*db_).CreateProxy(proxy_).ok());
  }
  ~TrafficHistoryTest() override { loop_.Drain(); }

  // `count` sessions of a profile, a minute apart, the newest last.
  void AddSessions(const db::Profile& profile, int count, const std::string& proxy_id = "") {
    for (int i = 0; i < count; ++i) {
      const db::TrafficSession s{.ID = profile.id + "-" + std::to_string(sessions_++),
                                 .ProfileID = profile.id,
                                 .ProxyID = proxy_id,
                                 .ProxyLabel = proxy_id.empty() ? "Direct" : "",
                                 .StartedAt = At(sessions_ * 60),
                                 .StoppedAt = At(sessions_ * 60 + 30),
                                 .RxBytes = 1000,
                                 .TxBytes = 10};
      ASSERT_TRUE(db::TrafficSessions(*db_).FinalizeTrafficSession(s).has_value());
    }
  }
  bool Loaded(const TrafficHistory& h) {
    return loop_.RunUntil([&] { return !h.state.loading; });
  }

  TestLoop loop_;
  GatedBackend backend_{service_.get(), nullptr};
  DataEnv env_{.backend = &backend_, .jobs = &loop_};
  db::Profile first_{.name = "First", .kernel_family = "larkspire"};
  db::Profile second_{.name = "Second", .kernel_family = "larkspire"};
  db::Proxy proxy_{.Name = "Exit", .Protocol = "socks5", .Host = "203.0.113.5", .Port = 1080};
  int sessions_ = 0;
};

TEST_F(TrafficHistoryTest, PagesSizesAndTotals) {
  AddSessions(first_, 25);
  TrafficHistory h(env_);
  h.OpenForProfile(first_.id, "First");
  EXPECT_EQ(h.body(), TrafficHistory::Body::kLoading);
  EXPECT_FALSE(h.ShowPagination());
  ASSERT_TRUE(Loaded(h));
  ASSERT_TRUE(h.state.data);
  EXPECT_EQ(h.state.data->Sessions.size(), 10u);
  EXPECT_EQ(h.state.data->Total, 25);
  EXPECT_EQ(h.state.data->TotalRx, 25000);
  EXPECT_EQ(h.PageCount(), 3);
  EXPECT_TRUE(h.ShowSummary());
  EXPECT_EQ(h.state.data->Sessions.front().ID, first_.id + "-24");  // newest first

  // Nothing changed: no request.
  EXPECT_FALSE(h.Sync());
  // Page 5 of 3 shows page 3, without a further request.
  h.ChoosePage(5, 10);
  ASSERT_TRUE(Loaded(h));
  EXPECT_EQ(h.state.page, 3);
  EXPECT_EQ(h.state.data->Page, 3);
  EXPECT_EQ(h.state.data->Sessions.size(), 5u);
  const int requests = loop_.started();
  EXPECT_FALSE(h.Sync());
  EXPECT_EQ(loop_.started(), requests);

  // A size change returns to page 1.
  h.ChoosePage(3, 20);
  EXPECT_EQ(h.state.page, 1);
  ASSERT_TRUE(Loaded(h));
  EXPECT_EQ(h.state.page, 1);
  EXPECT_EQ(h.state.page_size, 20);
  EXPECT_EQ(h.state.data->Sessions.size(), 20u);
  EXPECT_EQ(h.PageCount(), 2);

  // The store clamps the size.
  h.ChoosePage(1, 500);
  ASSERT_TRUE(Loaded(h));
  EXPECT_EQ(h.state.page_size, 100);
  EXPECT_EQ(h.state.data->Sessions.size(), 25u);

  // Reopening starts again at page 1 with 10 rows; the counter goes on.
  const auto request = h.state.request;
  h.OpenForProfile(first_.id, "First");
  EXPECT_EQ(h.state.request, request + 1);
  EXPECT_EQ(h.state.page_size, 10);
  EXPECT_FALSE(h.state.data);
}

TEST_F(TrafficHistoryTest, ALateAnswerOfAnEarlierOpeningIsDropped) {
  AddSessions(first_, 3);
  AddSessions(second_, 12);
  backend_.gates[first_.id] = std::make_shared<Gate>();
  backend_.gates[second_.id] = std::make_shared<Gate>();
  TrafficHistory h(env_);
  h.OpenForProfile(first_.id, "First");
  ASSERT_TRUE(backend_.gates[first_.id]->Waiting());
  h.OpenForProfile(second_.id, "Second");
  ASSERT_TRUE(backend_.gates[second_.id]->Waiting());

  // The first profile's answer arrives: dropped, still loading.
  backend_.gates[first_.id]->Open();
  ASSERT_TRUE(loop_.RunUntil([&] { return loop_.finished() == 1; }));
  EXPECT_TRUE(h.state.loading);
  EXPECT_FALSE(h.state.data);
  EXPECT_EQ(h.state.title, "Second");

  backend_.gates[second_.id]->Open();
  ASSERT_TRUE(Loaded(h));
  ASSERT_TRUE(h.state.data);
  EXPECT_EQ(h.state.data->Total, 12);
  for (const auto& s : h.state.data->Sessions) EXPECT_EQ(s.ProfileID, second_.id);

  // A request still out when the dialog closes is stored when it is the
  // latest.
  h.ChoosePage(2, 10);
  h.Close();
  ASSERT_TRUE(Loaded(h));
  EXPECT_EQ(h.state.data->Sessions.size(), 2u);
}

TEST_F(TrafficHistoryTest, FailureRetryAndEmptyHistory) {
  TrafficHistory h(env_);
  h.OpenForProfile(first_.id, "First");
  ASSERT_TRUE(Loaded(h));
  EXPECT_EQ(h.body(), TrafficHistory::Body::kEmpty);
  EXPECT_FALSE(h.ShowSummary());
  EXPECT_FALSE(h.ShowPagination());

  AddSessions(first_, 2);
  backend_.fail = true;
  h.Load();
  ASSERT_TRUE(Loaded(h));
  EXPECT_EQ(h.body(), TrafficHistory::Body::kFailed);
  EXPECT_FALSE(h.state.data);
  EXPECT_FALSE(h.ShowSummary());
  EXPECT_FALSE(h.Sync());

  backend_.fail = false;
  h.Load();  // Retry
  EXPECT_FALSE(h.state.failed);
  ASSERT_TRUE(Loaded(h));
  EXPECT_EQ(h.body(), TrafficHistory::Body::kSessions);
  EXPECT_EQ(h.state.data->Total, 2);
}

TEST_F(TrafficHistoryTest, AProxysDialogListsEveryProfileThroughIt) {
  AddSessions(first_, 2, proxy_.ID);
  AddSessions(second_, 1, proxy_.ID);
  AddSessions(second_, 4);
  TrafficHistory h(env_);
  h.OpenForProxy(proxy_.ID, "Exit");
  EXPECT_TRUE(h.for_proxy());
  ASSERT_TRUE(Loaded(h));
  ASSERT_TRUE(h.state.data);
  ASSERT_EQ(h.state.data->Sessions.size(), 3u);
  const auto& newest = h.state.data->Sessions.front();
  EXPECT_EQ(EnvironmentCellOf(newest).name, "Second");
  const std::int64_t number = db::Profiles(*db_).GetProfile(second_.id).value()->display_id;
  ASSERT_GT(number, 0);
  EXPECT_EQ(EnvironmentCellOf(newest).number, "#" + std::to_string(number));
  EXPECT_EQ(ProxyCellOf(newest).label, "Exit");
  EXPECT_EQ(ProxyCellOf(newest).address, "203.0.113.5");
}

}  // namespace
}  // namespace wrenmoor::gui::datadialogs

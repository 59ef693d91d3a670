#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <tuple>

#include "base/sprintf.h"

#include "db/db.h"
#include "db/group.h"
#include "db/testing/store_fixture.h"
#include "db/testing/testutil.h"
#include "db/traffic_sessions.h"
#include "jsonutil/record.h"

namespace wrenmoor::db {
namespace {

using namespace std::chrono;
using testing::TempDir;

base::Time At(int year, int month, int day, int hour, int minute, int second = 0, int nanos = 0) {
  return base::Time::Date(year, month, day, hour, minute, second, nanos);
}

// The same civil time at an offset (hours east of UTC) with a zone name.
base::Time Local(int year, int month, int day, int hour, int minute, int offset_hours, std::string zone) {
  return base::Time::Date(year, month, day, hour, minute, 0, 0, offset_hours * 3600, std::move(zone));
}

class TrafficTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db_->Exec("INSERT INTO profiles (id, name, kernel_family) VALUES\n"
                          " ('p1', 'Alpha', 'larkspire'), ('p2', 'Beta', 'larkspire')")
                    .ok());
    ASSERT_TRUE(db_->Exec("INSERT INTO profile_display_ids (display_id, profile_id) VALUES (7, 'p1')").ok());
    ASSERT_TRUE(db_->Exec("INSERT INTO proxies (id, name, protocol, host, port, geo_ip) VALUES\n"
                          " ('x1', ' Tokyo ', 'socks5', 'proxy.example', 1080, ''),\n"
                          " ('x2', 'Exit', 'http', '198.51.100.1', 8080, '[2001:db8:0:0::9]')")
                    .ok());
  }

  TrafficSession Session(std::string id, std::string profile = "p1", std::string proxy = "") {
    TrafficSession s;
    s.ID = std::move(id);
    s.ProfileID = std::move(profile);
    s.ProxyID = std::move(proxy);
    s.StartedAt = At(2026, 3, 1, 8, 0, ++clock_);
    s.StoppedAt = s.StartedAt.Add(minutes{5});
    s.RxBytes = 1000;
    s.TxBytes = 10;
    return s;
  }

  std::pair<std::int64_t, std::int64_t> ProxyCounters(std::string_view id) {
    auto v = db_->WithConn([&](Conn& c) -> base::Result<std::pair<std::int64_t, std::int64_t>> {
      auto st = c.Query("SELECT traffic_rx, traffic_tx FROM proxies WHERE id=?", id);
      if (!st) return base::Fail(st.error());
      auto row = st->Step();
      if (!row || !*row) return base::Fail(base::Error::New("no proxy"));
      return std::pair{st->Int64(0), st->Int64(1)};
    });
    EXPECT_TRUE(v.has_value());
    return v.value_or(std::pair<std::int64_t, std::int64_t>{-1, -1});
  }

  // proxy_id (or "NULL"), proxy_key and proxy_label as stored.
  std::string Stored(std::string_view id) {
    auto v = db_->WithConn([&](Conn& c) {
      return c.QueryText(
          "SELECT COALESCE(proxy_id, 'NULL') || '|' || proxy_key || '|' || proxy_label\n"
          " FROM traffic_sessions WHERE id=?",
          id);
    });
    return v.has_value() && v->has_value() ? **v : "<none>";
  }

  std::vector<std::string> IDs(const TrafficHistoryPage& page) {
    std::vector<std::string> ids;
    for (const auto& s : page.Sessions) ids.push_back(s.ID);
    return ids;
  }

  int clock_ = 0;
};

TEST_F(TrafficTest, FinalisingTwiceCountsOnce) {
  TrafficSession s = Session("s1", "p1", "x1");
  auto first = TrafficSessions(*db_).FinalizeTrafficSession(s);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(*first);
  s.RxBytes = 999'999;
  auto second = TrafficSessions(*db_).FinalizeTrafficSession(s);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(ProxyCounters("x1"), (std::pair<std::int64_t, std::int64_t>{1000, 10}));
  auto page = TrafficSessions(*db_).ListProfileTrafficPage("p1", 1, 20);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Total, 1);
  EXPECT_EQ(page->TotalRx, 1000);
}

TEST_F(TrafficTest, KeyAndLabelDefaults) {
  struct Case {
    std::string proxy, key, label, stored;
  } cases[] = {
      {"x1", "", "", "x1|saved:x1|Saved proxy"},
      {"x1", "", "socks5://proxy.example:1080", "x1|saved:x1|socks5://proxy.example:1080"},
      {"", "", "", "NULL|legacy|"},
      {"", "", "Direct", "NULL|legacy|Direct"},
      {"x2", "rule:eu", "", "x2|rule:eu|"},
      {"gone", "", "", "NULL|saved:gone|Saved proxy"},  // deleted before the exit
  };
  int n = 0;
  for (const auto& c : cases) {
    TrafficSession s = Session("d" + std::to_string(++n), "p1", c.proxy);
    s.ProxyKey = c.key;
    s.ProxyLabel = c.label;
    auto inserted = TrafficSessions(*db_).FinalizeTrafficSession(s);
    ASSERT_TRUE(inserted.has_value() && *inserted) << c.stored;
    EXPECT_EQ(Stored(s.ID), c.stored);
  }
  EXPECT_EQ(ProxyCounters("x1"), (std::pair<std::int64_t, std::int64_t>{2000, 20}));
  EXPECT_EQ(ProxyCounters("x2"), (std::pair<std::int64_t, std::int64_t>{1000, 10}));
}

TEST_F(TrafficTest, RefusalsWriteNothing) {
  TrafficSession nameless = Session("", "p1", "x1");
  auto r = TrafficSessions(*db_).FinalizeTrafficSession(nameless);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTrafficSessionIDRequired));

  TrafficSession orphan = Session("o1", "no-such-profile", "x1");
  r = TrafficSessions(*db_).FinalizeTrafficSession(orphan);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("insert traffic session: ")) << r.error().message();

  EXPECT_EQ(ProxyCounters("x1"), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  auto totals = TrafficSessions(*db_).ProfileProxyTrafficTotals("p1", "saved:x1");
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->RxBytes, 0);
  EXPECT_EQ(Stored("o1"), "<none>");
}

TEST_F(TrafficTest, PageClamping) {
  for (int i = 1; i <= 45; ++i)
    ASSERT_TRUE(TrafficSessions(*db_).FinalizeTrafficSession(Session(base::Sprintf("s%02d", i))).has_value());
  struct Case {
    int page, size, want_page, want_size;
    std::size_t rows;
    std::string first;
  } cases[] = {
      {0, 0, 1, 20, 20, "s45"},    {-3, 20, 1, 20, 20, "s45"}, {2, 20, 2, 20, 20, "s25"},
      {3, 20, 3, 20, 5, "s05"},    {7, 20, 3, 20, 5, "s05"},   {1, 500, 1, 100, 45, "s45"},
      {2, 101, 1, 100, 45, "s45"}, {9, 1, 9, 1, 1, "s37"},     {45, 1, 45, 1, 1, "s01"},
  };
  for (const auto& c : cases) {
    auto page = TrafficSessions(*db_).ListProfileTrafficPage("p1", c.page, c.size);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(page->Page, c.want_page) << c.page << "/" << c.size;
    EXPECT_EQ(page->PageSize, c.want_size) << c.page << "/" << c.size;
    EXPECT_EQ(page->Sessions.size(), c.rows) << c.page << "/" << c.size;
    EXPECT_EQ(page->Total, 45);
    EXPECT_EQ(page->TotalRx, 45'000);
    EXPECT_EQ(page->TotalTx, 450);
    if (!page->Sessions.empty()) {
      EXPECT_EQ(page->Sessions.front().ID, c.first) << c.page << "/" << c.size;
    }
  }

  // Pages do not overlap and together hold every session once, newest first.
  std::vector<std::string> all;
  for (int p = 1; p <= 3; ++p) {
    auto ids = IDs(TrafficSessions(*db_).ListProfileTrafficPage("p1", p, 20).value());
    all.insert(all.end(), ids.begin(), ids.end());
  }
  ASSERT_EQ(all.size(), 45u);
  for (int i = 0; i < 45; ++i) EXPECT_EQ(all[i], base::Sprintf("s%02d", 45 - i));
}

// Every page of a history spread over proxy keys of very different sizes,
// with many sessions started at the same instant, lists what the history
// sorted newest first (ties by id, descending) holds at that place: near
// both ends, where a few sessions of each key are read, and deep inside a
// history long enough to be sorted whole.
TEST_F(TrafficTest, PagesMatchTheSortedHistoryEverywhere) {
  for (const int count : {57, 30'011}) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(db_->Exec("DELETE FROM traffic_sessions").ok());
    // Keys: most sessions direct, a third through x1, one through x2; three
    // sessions to an instant, ids out of start order.
    ASSERT_TRUE(db_->Exec(base::Sprintf(R"sql(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%d)
INSERT INTO traffic_sessions (id, profile_id, proxy_id, proxy_key, proxy_label, started_at, stopped_at, rx_bytes, tx_bytes)
SELECT printf('h%%05d', (i * 7919) %% %d), 'p1',
  CASE WHEN i = 5 THEN 'x2' WHEN i %% 3 = 0 THEN 'x1' END,
  CASE WHEN i = 5 THEN 'saved:x2' WHEN i %% 3 = 0 THEN 'saved:x1' ELSE 'legacy' END, 'Direct',
  strftime('%%Y-%%m-%%d %%H:%%M:%%S', 1767225600 + (i / 3) * 60, 'unixepoch') || ' +0000 UTC',
  strftime('%%Y-%%m-%%d %%H:%%M:%%S', 1767225600 + (i / 3) * 60 + 30, 'unixepoch') || ' +0000 UTC', i, 1
FROM n)sql",
                                        count, count))
                    .ok());
    auto sorted = [&](int size, int page) {
      std::vector<std::string> ids;
      (void)db_->WithConn([&](Conn& c) -> base::Error {
        auto st = c.Query(R"sql(SELECT id FROM traffic_sessions WHERE profile_id='p1'
ORDER BY started_at DESC, id DESC LIMIT ? OFFSET ?)sql",
                          std::int64_t{size}, std::int64_t{size} * (page - 1));
        if (!st) return st.error();
        while (st->Step().value_or(false)) ids.push_back(st->Text(0));
        return {};
      });
      return ids;
    };
    for (const int size : {1, 7, 20, 100}) {
      const int last = (count + size - 1) / size;
      for (const int page : {1, 2, 3, last / 2, last / 2 + 1, last - 2, last - 1, last}) {
        if (page < 1 || page > last) continue;
        auto got = TrafficSessions(*db_).ListProfileTrafficPage("p1", page, size);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->Total, count);
        EXPECT_EQ(got->TotalRx, std::int64_t{count} * (count + 1) / 2);
        EXPECT_EQ(IDs(*got), sorted(size, page)) << size << " a page, page " << page;
      }
    }
  }
}

TEST_F(TrafficTest, EmptyHistory) {
  for (auto page : {TrafficSessions(*db_).ListProfileTrafficPage("p2", 3, 10),
                    TrafficSessions(*db_).ListProxyTrafficPage("x1", 0, 0)}) {
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->Page, 1);
    EXPECT_EQ(page->Total, 0);
    EXPECT_EQ(page->TotalRx, 0);
    EXPECT_EQ(page->TotalTx, 0);
    EXPECT_TRUE(page->Sessions.empty());
  }
  auto totals = TrafficSessions(*db_).ProfileProxyTrafficTotals("p2", "legacy");
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->RxBytes, 0);
  EXPECT_EQ(totals->TxBytes, 0);
}

// Sessions recorded in local time around a daylight-saving change and on a
// journey across time zones come back ordered by the instant they started,
// newest first, although their local clock texts sort the other way.
TEST_F(TrafficTest, OrderFollowsInstantsAcrossZoneChanges) {
  struct Case {
    std::string id;
    base::Time started;
  } cases[] = {
      // Clocks going back in Berlin: 02:50 CEST (00:50 UTC), then 02:10 CET (01:10 UTC).
      {"before-fallback", Local(2026, 10, 25, 2, 50, 2, "CEST")},
      {"after-fallback", Local(2026, 10, 25, 2, 10, 1, "CET")},
      // 08:30 in Shanghai (00:30 UTC), then 01:00 in London the same day.
      {"shanghai", Local(2026, 3, 1, 8, 30, 8, "CST")},
      {"london", Local(2026, 3, 1, 1, 0, 0, "GMT")},
      // Sub-second differences keep their order.
      {"frac-1", At(2026, 5, 1, 12, 0, 0, 500'000'000)},
      {"frac-2", At(2026, 5, 1, 12, 0, 0, 550'000'000)},
      {"whole", At(2026, 5, 1, 12, 0, 0)},
  };
  for (const auto& c : cases) {
    TrafficSession s = Session(c.id);
    s.StartedAt = c.started;
    s.StoppedAt = c.started.Add(hours{1});
    ASSERT_TRUE(TrafficSessions(*db_).FinalizeTrafficSession(s).value_or(false)) << c.id;
  }
  auto page = TrafficSessions(*db_).ListProfileTrafficPage("p1", 1, 20);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(IDs(*page), (std::vector<std::string>{"after-fallback", "before-fallback", "frac-2", "frac-1", "whole",
                                                  "london", "shanghai"}));
  EXPECT_EQ(page->Sessions[0].StartedAt, At(2026, 10, 25, 1, 10));
  EXPECT_EQ(page->Sessions[6].StartedAt, At(2026, 3, 1, 0, 30));
  EXPECT_EQ(page->Sessions[2].StartedAt, At(2026, 5, 1, 12, 0, 0, 550'000'000));
  auto stored = db_->WithConn(
      [](Conn& c) { return c.QueryText("SELECT started_at FROM traffic_sessions WHERE id='after-fallback'"); });
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(**stored, "2026-10-25 01:10:00 +0000 UTC");
}

TEST_F(TrafficTest, ReadersSeeSafeLabelsAndAddresses) {
  struct Case {
    std::string id, proxy, label;
    std::string want_label, want_ip, want_proxy_name;
  } cases[] = {
      {"a", "", "socks5://alice:pw@203.0.113.9:1080/secret", "socks5://203.0.113.9:1080", "203.0.113.9", ""},
      {"b", "", "alice:pw@203.0.113.9:1080", "", "", ""},
      {"c", "", "http://[2001:db8::1]:8080 → 198.51.100.2:443", "http://[2001:db8::1]:8080 → 198.51.100.2:443",
       "2001:db8::1 → 198.51.100.2", ""},
      {"d", "x1", "", "Saved proxy", "proxy.example", "Tokyo"},
      {"e", "x2", "http://198.51.100.1:8080", "http://198.51.100.1:8080", "2001:db8::9", "Exit"},
      {"f", "", "Direct", "Direct", "", ""},
  };
  for (const auto& c : cases) {
    TrafficSession s = Session(c.id, "p1", c.proxy);
    s.ProxyLabel = c.label;
    ASSERT_TRUE(TrafficSessions(*db_).FinalizeTrafficSession(s).value_or(false)) << c.id;
  }
  auto page = TrafficSessions(*db_).ListProfileTrafficPage("p1", 1, 20);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->Sessions.size(), std::size(cases));
  std::map<std::string, TrafficSession> by_id;
  for (const auto& s : page->Sessions) by_id[s.ID] = s;
  for (const auto& c : cases) {
    const TrafficSession& s = by_id[c.id];
    EXPECT_EQ(s.ProxyLabel, c.want_label) << c.id;
    EXPECT_EQ(s.ProxyIP, c.want_ip) << c.id;
    EXPECT_EQ(s.ProxyName, c.want_proxy_name) << c.id;
    EXPECT_EQ(s.ProfileName, "Alpha");
    EXPECT_EQ(s.ProfileDisplayID, 7);
  }
}

TEST_F(TrafficTest, ProxyPagesAndTotalsPerKey) {
  for (auto [id, profile, proxy] :
       {std::tuple{"1", "p1", "x1"}, {"2", "p2", "x1"}, {"3", "p1", "x2"}, {"4", "p1", ""}}) {
    ASSERT_TRUE(TrafficSessions(*db_).FinalizeTrafficSession(Session(id, profile, proxy)).value_or(false));
  }
  auto page = TrafficSessions(*db_).ListProxyTrafficPage("x1", 1, 10);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(IDs(*page), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(page->Sessions[0].ProfileName, "Beta");
  EXPECT_EQ(page->Sessions[0].ProfileDisplayID, 0);
  EXPECT_EQ(page->TotalRx, 2000);

  auto totals = TrafficSessions(*db_).ProfileProxyTrafficTotals("p1", "saved:x1");
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->RxBytes, 1000);
  EXPECT_EQ(totals->TxBytes, 10);
  EXPECT_EQ(TrafficSessions(*db_).ProfileProxyTrafficTotals("p1", "legacy").value().RxBytes, 1000);
}

}  // namespace
}  // namespace wrenmoor::db

namespace wrenmoor::db {
namespace {

TEST(TrafficJSON, KeysInOrderAndAnEmptyPageListsNoSessions) {
  EXPECT_EQ(jsonutil::Encode(TrafficHistoryPage{}),
            R"({"sessions":[],"page":1,"page_size":20,"total":0,"total_rx":0,"total_tx":0})");
  TrafficSession s;
  s.ID = "s1";
  s.ProfileID = "p1";
  s.ProfileDisplayID = 3;
  s.ProxyKey = "legacy";
  s.ProxyLabel = "Direct";
  s.StartedAt = base::Time::Date(2026, 3, 1, 8, 30, 0, 250'000'000, 8 * 3600, "CST");
  s.StoppedAt = base::Time::Date(2026, 3, 1, 1, 0, 0);
  s.RxBytes = 5;
  s.TxBytes = 6;
  EXPECT_EQ(
      jsonutil::Encode(s),
      R"({"id":"s1","profile_id":"p1","profile_name":"","profile_display_id":3,"proxy_id":"",)"
      R"("proxy_key":"legacy","proxy_label":"Direct","proxy_name":"","proxy_ip":"",)"
      R"("started_at":"2026-03-01T08:30:00.25+08:00","stopped_at":"2026-03-01T01:00:00Z","rx_bytes":5,"tx_bytes":6})");
  Group g{"g1", "Work", "#6366f1", "folder", base::Time::Date(2025, 1, 2, 3, 4, 5)};
  EXPECT_EQ(jsonutil::Encode(g),
            R"({"id":"g1","name":"Work","color":"#6366f1","icon":"folder","created_at":"2025-01-02T03:04:05Z"})");
}

}  // namespace
}  // namespace wrenmoor::db

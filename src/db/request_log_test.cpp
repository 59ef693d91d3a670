#include "db/request_log.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/testing/store_fixture.h"

namespace wrenmoor::db {
namespace {

std::vector<RequestLogEndpoint> Endpoints() {
  return {{"POST", "/api/v1/profiles", "创建环境 create profile"},
          {"GET", "/api/v1/profiles", "分页查询环境 list profiles"}};
}

RequestLogEntry Entry(std::string method, std::string route, int status) {
  RequestLogEntry e;
  e.Time = base::Time::Date(2026, 3, 4, 10, 0, 0, 123456789);
  e.Method = std::move(method);
  e.Route = std::move(route);
  e.Path = e.Route;
  e.Status = status;
  e.RequestID = "18a-1";
  e.RequestBytes = -1;
  return e;
}

// Both modes answer the same queries the same way.
class RequestLogTest : public testing::StoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (GetParam()) {
      auto opened = RequestLogStore::OpenPersistent(*db_, Endpoints);
      ASSERT_TRUE(opened.has_value());
      store_ = std::move(*opened);
    } else {
      store_ = RequestLogStore::NewInMemory(Endpoints);
    }
  }
  void Add(const RequestLogEntry& e) { ASSERT_FALSE(store_->Add(e)); }
  RequestLogPage Page(RequestLogQuery q) {
    auto page = store_->Query(q);
    EXPECT_TRUE(page.has_value()) << page.error().message();
    return page.value_or(RequestLogPage{});
  }
  std::unique_ptr<RequestLogStore> store_;
};

TEST_P(RequestLogTest, EmptyLog) {
  const auto page = Page({});
  EXPECT_EQ(page.SnapshotID, 0u);
  EXPECT_EQ(page.Total, 0);
  EXPECT_EQ(page.TotalPages, 0);
  EXPECT_EQ(page.Page, 1);
  EXPECT_EQ(page.PageSize, 50);
  EXPECT_TRUE(page.Items.empty());
  auto summary = store_->Summary(base::Time::Now());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->Today, 0);
  EXPECT_TRUE(summary->LastRequest.IsZero());
}

TEST_P(RequestLogTest, PagesOverASnapshot) {
  for (int i = 0; i < 120; ++i) Add(Entry("GET", "/api/v1/health", 200));
  auto first = Page({.page = 1, .page_size = 50});
  EXPECT_EQ(first.TotalPages, 3);
  EXPECT_EQ(first.Items.front().ID, 120u);
  EXPECT_EQ(first.Items.back().ID, 71u);
  Add(Entry("GET", "/api/v1/health", 200));
  auto third = Page({.page = 3, .page_size = 50, .snapshot_id = first.SnapshotID});
  EXPECT_EQ(third.Items.size(), 20u);
  EXPECT_EQ(third.Items.front().ID, 20u);
  EXPECT_EQ(third.AllTotal, 120);
  auto beyond = Page({.page = 7, .page_size = 50, .snapshot_id = first.SnapshotID});
  EXPECT_EQ(beyond.Page, 3);
  auto fresh = Page({});
  EXPECT_EQ(fresh.Items.front().ID, 121u);
  EXPECT_EQ(fresh.Items.front().Time, Entry("", "", 0).Time);
  EXPECT_EQ(fresh.Items.front().RequestBytes, -1);
}

TEST_P(RequestLogTest, RefusesInvalidQueries) {
  const RequestLogQuery bad[] = {
      {.page_size = 201},
      {.page = -1},
      {.method = "get"},
      {.status = "broken"},
      {.search = std::string(1025, 'a')},
      {.snapshot_id = 1ull << 63},
  };
  for (const auto& q : bad) {
    auto page = store_->Query(q);
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(page.error().Is(ErrRequestLogQuery));
  }
  EXPECT_TRUE(store_->Query({.search = std::string(1024, 'a'), .method = "all"}).has_value());
}

TEST_P(RequestLogTest, FiltersByStatusMethodAndSearch) {
  auto batch = Entry("POST", "/api/v1/profiles/batch", 200);
  batch.BatchTotal = 3;
  batch.BatchFailed = 1;
  Add(batch);
  auto created = Entry("POST", "/api/v1/profiles", 201);
  created.RequestID = "19f00-abc";
  Add(created);
  auto missing = Entry("GET", "/api/v1/profiles/{id}", 404);
  missing.ErrorCode = "not_found";
  Add(missing);
  auto slow = Entry("GET", "/api/v1/profiles", 200);
  slow.LatencyMs = 1000;
  Add(slow);

  struct Case {
    RequestLogQuery query;
    std::vector<std::uint64_t> ids;
  };
  const Case cases[] = {
      {{.status = "partial"}, {1}},
      {{.status = "failure"}, {3, 1}},
      {{.status = "success"}, {4, 2}},
      {{.status = "slow"}, {4}},
      {{.method = "GET"}, {4, 3}},
      {{.search = "  Create PROFILE "}, {2}},
      {{.search = "f00-a"}, {2}},
      {{.search = "NOT_FOUND"}, {3}},
      {{.search = "list profiles", .method = "GET"}, {4}},
  };
  for (const auto& c : cases) {
    auto page = Page(c.query);
    std::vector<std::uint64_t> ids;
    for (const auto& e : page.Items) ids.push_back(e.ID);
    EXPECT_EQ(ids, c.ids) << c.query.status << c.query.method << c.query.search;
  }
  auto all = Page({});
  EXPECT_EQ(all.ErrorTotal, 2);
  EXPECT_EQ(all.SlowTotal, 1);
}

TEST_P(RequestLogTest, SummaryCountsTodayInTheCallersZone) {
  const int offset = 8 * 3600;
  const auto now = base::Time::Date(2026, 3, 5, 9, 0, 0, 0, offset, "CST");
  auto yesterday = Entry("GET", "/api/v1/health", 500);
  yesterday.Time = base::Time::Date(2026, 3, 4, 23, 59, 0, 0, offset, "CST");
  Add(yesterday);
  auto today = Entry("GET", "/api/v1/health", 200);
  today.Time = base::Time::Date(2026, 3, 5, 0, 0, 0, 0, offset, "CST");
  Add(today);
  auto failed = Entry("POST", "/api/v1/profiles/batch", 200);
  failed.Time = base::Time::Date(2026, 3, 5, 8, 0, 0, 5, offset, "CST");
  failed.ErrorCode = "invalid_input";
  Add(failed);
  auto partial = Entry("POST", "/api/v1/profiles/batch", 200);
  partial.Time = base::Time::Date(2026, 3, 5, 7, 0, 0, 0, offset, "CST");
  partial.BatchFailed = 1;
  Add(partial);

  auto s = store_->Summary(now);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Today, 3);
  EXPECT_EQ(s->Failed, 1);
  EXPECT_EQ(s->LastRequest, failed.Time);
  EXPECT_EQ(s->LastRequest.nanosecond(), 5);
}

TEST_P(RequestLogTest, ClearKeepsIdsRising) {
  Add(Entry("GET", "/api/v1/health", 200));
  Add(Entry("GET", "/api/v1/health", 200));
  ASSERT_FALSE(store_->Clear());
  EXPECT_EQ(Page({}).Total, 0);
  Add(Entry("GET", "/api/v1/health", 200));
  EXPECT_EQ(Page({}).Items.front().ID, 3u);
}

TEST_P(RequestLogTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) EXPECT_FALSE(store_->Add(Entry("GET", "/api/v1/health", 200)));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Page({}).AllTotal, 200);
}

INSTANTIATE_TEST_SUITE_P(Modes, RequestLogTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Database" : "Memory"; });

class RequestLogFailureTest : public testing::StoreTest {};

TEST_F(RequestLogFailureTest, DatabaseFailuresAreTheFixedError) {
  ASSERT_FALSE(db_->Exec("DROP TABLE api_request_logs"));
  auto opened = RequestLogStore::OpenPersistent(*db_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), ErrRequestLogStore);
}

TEST_F(RequestLogFailureTest, UnparsableTimeFailsTheQuery) {
  auto store = RequestLogStore::OpenPersistent(*db_);
  ASSERT_TRUE(store.has_value());
  ASSERT_FALSE(db_->Exec("INSERT INTO api_request_logs (time) VALUES ('yesterday')"));
  auto page = (*store)->Query({});
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), ErrRequestLogStore);
}

}  // namespace
}  // namespace wrenmoor::db

// The diagnostics dialog's sessions, runs, progress entries and log text;
// runs are answered by the test unless a test names a real peer.
#include "gui/proxies/diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "appevents/events.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/proxies.h"
#include "gui/proxies/tab_test_env.h"
#include "gui/proxies/testing/time_zone.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/testing/http_server.h"
#include "proxy/testing/peers.h"

namespace wrenmoor::gui::proxies {
namespace {

using namespace std::chrono_literals;

db::Proxy MakeProxy(std::string id, std::string name, std::string host, std::int64_t port,
                    std::string protocol = "socks5") {
  db::Proxy p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Host = std::move(host);
  p.Port = port;
  p.Protocol = std::move(protocol);
  return p;
}

proxy::DiagnosticEntry Entry(std::string message, std::string level = "info") {
  return {.Time = base::Time::Date(2026, 1, 1, 9, 5, 3, 500000000),
          .Level = std::move(level),
          .Message = std::move(message)};
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsTest() : state_(&tab_.env) {
    state_.run = [this](const services::DiagnosticRequest& request) -> base::Result<proxy::DiagnosticResult> {
      requests_.push_back(request);
      if (fail_) return base::Fail(base::Error::New("代理检测失败"));
      return result_;
    };
    proxies_ = {MakeProxy("p1", "Tokyo", "tokyo.example", 1080), MakeProxy("p2", "", "2001:db8::1", 443, "vless")};
  }

  // Local time is UTC for the tests of entry times.
  testing::ScopedTimeZone utc_{"UTC"};
  testing::TestTab tab_;
  DiagnosticsState state_;
  std::vector<db::Proxy> proxies_;
  std::vector<services::DiagnosticRequest> requests_;
  proxy::DiagnosticResult result_;
  bool fail_ = false;
};

TEST_F(DiagnosticsTest, OpeningForProxiesAndNodes) {
  state_.OpenProxies("p2", proxies_);
  EXPECT_TRUE(state_.open);
  EXPECT_FALSE(state_.session.empty());
  ASSERT_EQ(state_.targets.size(), 2u);
  EXPECT_EQ(state_.targets[1].name, "[2001:db8::1]:443") << "no name: the endpoint";
  EXPECT_EQ(state_.SelectedTarget()->endpoint, "[2001:db8::1]:443");
  EXPECT_TRUE(state_.CanStart());

  db::SubscriptionNode gone{.ID = "n1", .Proxy = MakeProxy("", "HK", "hk.example", 443), .Status = "missing"};
  db::SubscriptionNode live{.ID = "n2", .Proxy = MakeProxy("", "JP", "jp.example", 443), .Status = "active"};
  const std::string first = state_.session;
  state_.OpenNodes("s1", "n1", {gone, live});
  EXPECT_NE(state_.session, first) << "a new session on every open";
  EXPECT_EQ(state_.sourceID, "s1");
  EXPECT_FALSE(state_.CanStart()) << "a missing node cannot be tested";
  state_.Start("tcp");
  EXPECT_TRUE(state_.runs.empty());
  EXPECT_EQ(state_.busy, "");
}

TEST_F(DiagnosticsTest, ARunSendsItsRequestAndTakesTheResultsFullLog) {
  state_.OpenNodes(
      "s1", "n2",
      {db::SubscriptionNode{.ID = "n2", .Proxy = MakeProxy("", "JP", "jp.example", 443), .Status = "active"}});
  tab_.jobs.RunAll();  // the old session's close
  state_.Start("download");
  EXPECT_EQ(state_.busy, "download");
  EXPECT_TRUE(state_.jumpToEnd);
  state_.Start("tcp");
  ASSERT_EQ(state_.runs.size(), 1u) << "one run at a time";
  state_.HandleProgress({.SessionID = state_.session, .RunID = state_.current, .Entry = Entry("live")});
  ASSERT_EQ(state_.runs[0].entries.size(), 1u);
  result_ = {.Mode = "download",
             .Status = "ok",
             .TotalBytes = 5 * 1024 * 1024,
             .AverageMbps = 41.5,
             .MedianMbps = 40.25,
             .Logs = {Entry("start", "start"), Entry("done", "complete")}};
  tab_.jobs.RunAll();
  ASSERT_EQ(requests_.size(), 1u);
  const auto& r = requests_[0];
  EXPECT_EQ(r.SubscriptionID, "s1");
  EXPECT_EQ(r.NodeID, "n2");
  EXPECT_EQ(r.ProxyID, "");
  EXPECT_EQ(r.DurationSeconds, 10);
  EXPECT_EQ(r.Concurrency, 4);
  EXPECT_EQ(r.MaxBytes, 1000000000);
  EXPECT_EQ(state_.busy, "");
  EXPECT_EQ(state_.current, "");
  ASSERT_EQ(state_.runs[0].entries.size(), 2u) << "the live lines replaced by the full log";
  EXPECT_EQ(state_.runs[0].entries[1].Message, "done");
  std::vector<std::string> texts;
  for (const auto& p : state_.Summary()) texts.push_back(p.text + "|" + p.color);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Completed|#10b981", "5.00 MiB|", "Average 41.50 Mbps|", "Median 40.25 Mbps|"}));
}

TEST_F(DiagnosticsTest, EntriesOfAnotherRunOrSessionAreIgnored) {
  state_.OpenProxies("p1", proxies_);
  state_.Start("tcp");
  const std::string run = state_.current;
  state_.HandleProgress({.SessionID = state_.session, .RunID = "other-run", .Entry = Entry("x")});
  state_.HandleProgress({.SessionID = "other-session", .RunID = run, .Entry = Entry("y")});
  EXPECT_TRUE(state_.runs[0].entries.empty());
  auto completion = tab_.jobs.Work();
  state_.Close();
  completion();
  EXPECT_TRUE(state_.runs[0].entries.empty()) << "a result after the close is dropped";
  EXPECT_FALSE(state_.runs[0].result.has_value());
}

TEST_F(DiagnosticsTest, SummaryWordsAndLatency) {
  tab_.env.latency_text = [](std::int64_t ms) { return std::to_string(ms) + " ms"; };
  const struct {
    const char* status;
    const char* text;
    const char* color;
  } cases[] = {{"ok", "Completed", "#10b981"},
               {"cancelled", "Stopped", "muted"},
               {"unsupported", "Unsupported / inconclusive", "#f59e0b"},
               {"fail", "Failed", "#ef4444"},
               {"weird", "Failed", "#ef4444"}};
  for (const auto& c : cases) {
    state_.runs = {{.id = "r", .result = proxy::DiagnosticResult{.Status = c.status}}};
    ASSERT_FALSE(state_.Summary().empty());
    EXPECT_EQ(state_.Summary()[0].text, c.text);
    EXPECT_EQ(state_.Summary()[0].color, c.color);
  }
  state_.runs = {{.id = "r",
                  .result = proxy::DiagnosticResult{
                      .Status = "ok", .LatencyMs = 87, .ExitIP = "203.0.113.9", .NATType = "full cone"}}};
  std::vector<std::string> texts;
  for (const auto& p : state_.Summary()) texts.push_back(p.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Completed", "RTT 87 ms", "full cone", "203.0.113.9"}));
  state_.runs.push_back({.id = "r2", .err = "x"});
  EXPECT_TRUE(state_.Summary().empty()) << "the newest run failed without a result";
}

TEST_F(DiagnosticsTest, TwoTargetsCopyAsTwoBlocks) {
  tab_.env.runtime_text = [](std::string_view t) { return t == "代理检测失败" ? "Probe failed" : std::string(t); };
  state_.OpenProxies("p1", proxies_);
  state_.Start("tcp");
  result_ = {.Status = "ok", .Logs = {Entry("connected"), Entry("relay ok")}};
  tab_.jobs.RunAll();
  state_.Choose("p2");
  fail_ = true;
  state_.Start("udp");
  state_.HandleProgress({.SessionID = state_.session, .RunID = state_.current, .Entry = Entry("sending")});
  tab_.jobs.RunAll();
  ASSERT_EQ(state_.runs.size(), 2u);
  EXPECT_EQ(state_.runs[1].err, "Probe failed");
  EXPECT_EQ(state_.runs[1].entries.size(), 1u) << "a failed run keeps its live lines";
  EXPECT_EQ(state_.Logs(),
            "Tokyo · tcp\n"
            "09:05:03.500000  connected\n"
            "09:05:03.500000  relay ok\n"
            "\n"
            "[2001:db8::1]:443 · udp\n"
            "09:05:03.500000  sending\n"
            "Probe failed");
  state_.Copy();
  EXPECT_EQ(tab_.clipboard, state_.Logs());
  EXPECT_TRUE(state_.Copied());
  tab_.Advance(1200ms);
  EXPECT_FALSE(state_.Copied());
}

TEST_F(DiagnosticsTest, ChoosingTheSameTargetKeepsTheSessionAnotherClosesIt) {
  state_.OpenProxies("p1", proxies_);
  tab_.jobs.RunAll();
  const std::string session = state_.session;
  state_.Choose("p1");
  EXPECT_EQ(state_.session, session);
  EXPECT_EQ(tab_.jobs.pending(), 0u);
  state_.Start("nat");
  state_.Choose("p2");
  EXPECT_EQ(state_.selected, "p1") << "not while running";
  tab_.jobs.RunAll();
  state_.Choose("p2");
  EXPECT_NE(state_.session, session);
  EXPECT_EQ(state_.selected, "p2");
}

TEST_F(DiagnosticsTest, ClearingWhileIdleEmptiesTheRuns) {
  state_.OpenProxies("p1", proxies_);
  state_.Start("tcp");
  state_.Clear();
  EXPECT_EQ(state_.runs.size(), 1u) << "not while running";
  result_ = {.Status = "ok"};
  tab_.jobs.RunAll();
  EXPECT_FALSE(state_.Summary().empty());
  state_.Clear();
  EXPECT_TRUE(state_.runs.empty());
  EXPECT_TRUE(state_.Summary().empty());
}

// The dialog's runs through the real diagnostic service: a saved SOCKS5
// proxy (dante), coturn as the STUN server of the NAT test, dnsmasq and a
// loopback HTTP endpoint for the relay tests.
TEST(DiagnosticsPeersTest, RunsThroughASavedProxy) {
  base::testing::TempDir dir;
  std::string error;
  proxy::testing::Coturn coturn;
  ASSERT_TRUE(coturn.Start(dir.path(), proxy::testing::Coturn::Mode::kBehaviorDiscovery, &error)) << error;
  proxy::engine::testing::Dnsmasq dns;
  ASSERT_TRUE(dns.Start({{"probe.test", "192.0.2.7"}}, {}, &error)) << error;
  proxy::testing::Dante dante;
  ASSERT_TRUE(dante.Start(dir.path(), &error)) << error;
  proxy::testing::TestHttpServer http;
  http.Handle("/204", [](const proxy::testing::Request&) { return proxy::testing::Reply{204}; });

  auto opened = db::DB::Open(dir.path());
  ASSERT_TRUE(opened.has_value());
  std::unique_ptr<db::DB> database = std::move(*opened);
  db::Proxy saved{.Name = "dante", .Protocol = "socks5", .Host = "127.0.0.1", .Port = dante.port(), .ConfigJSON = "{}"};
  ASSERT_FALSE(db::Proxies(*database).CreateProxy(saved));
  proxy::DiagnosticOptions options = services::DefaultDiagnosticOptions();
  options.TCPURL = http.Url("/204");
  options.STUNServers = {coturn.address()};
  options.DNSAddress = dns.address();
  options.DNSFallbackAddresses = {};
  options.DNSName = "probe.test";
  options.UDPTimeout = std::chrono::seconds(2);
  auto service = std::make_unique<services::DiagnosticService>(*database, options);

  testing::TestTab tab;
  tab.env.diagnostic = service.get();
  tab.env.new_id = base::NewUUID;
  DiagnosticsState state(&tab.env);
  std::mutex mu;
  std::vector<services::DiagnosticProgress> events;
  auto unsubscribe = appevents::Subscribe([&](std::string_view name, const std::any& payload) {
    if (name != appevents::kProxyDiagnosticProgress) return;
    std::lock_guard lock(mu);
    events.push_back(std::any_cast<services::DiagnosticProgress>(payload));
  });
  state.OpenProxies(saved.ID, {saved});
  for (const char* mode : {"tcp", "nat"}) {
    SCOPED_TRACE(mode);
    state.Start(mode);
    ASSERT_EQ(state.busy, mode);
    auto completion = tab.jobs.Work();
    std::vector<services::DiagnosticProgress> live;
    {
      std::lock_guard lock(mu);
      live = std::exchange(events, {});
    }
    for (const auto& e : live) state.HandleProgress(e);
    const std::size_t streamed = state.runs.back().entries.size();
    EXPECT_GT(streamed, 1u) << "live lines arrive before the result";
    completion();
    ASSERT_TRUE(state.runs.back().result.has_value()) << state.runs.back().err;
    EXPECT_EQ(state.runs.back().result->Status, "ok") << state.runs.back().result->Error;
    EXPECT_EQ(state.runs.back().entries.size(), streamed) << "the full log holds the same lines";
    EXPECT_EQ(state.Summary().front().text, "Completed");
  }
  EXPECT_FALSE(state.runs.back().result->NATType.empty());
  state.Close();
  tab.jobs.RunAll();  // the session's close
  unsubscribe();
  service.reset();
  (void)database->Close();
}

// The speed tests through a saved SOCKS5 proxy (dante) against a loopback
// HTTP source and sink, each stopped from the dialog once its first
// throughput sample has arrived: the run ends as cancelled with the bytes
// it moved, and its log keeps the samples.
TEST(DiagnosticsPeersTest, SpeedRunsThroughASavedProxyStopFromTheDialog) {
  base::testing::TempDir dir;
  std::string error;
  proxy::testing::Dante dante;
  ASSERT_TRUE(dante.Start(dir.path(), &error)) << error;
  proxy::testing::TestHttpServer http;
  http.Handle("/source", [](const proxy::testing::Request&) {
    return proxy::testing::Reply{.generated_bytes = std::int64_t{256} << 20};
  });
  std::atomic<std::int64_t> received{0};
  http.Handle("/sink", [&](const proxy::testing::Request& r) {
    received += r.body_bytes;
    return proxy::testing::Reply{.body = "ok"};
  });

  auto opened = db::DB::Open(dir.path());
  ASSERT_TRUE(opened.has_value());
  std::unique_ptr<db::DB> database = std::move(*opened);
  db::Proxy saved{.Name = "dante", .Protocol = "socks5", .Host = "127.0.0.1", .Port = dante.port(), .ConfigJSON = "{}"};
  ASSERT_FALSE(db::Proxies(*database).CreateProxy(saved));
  proxy::DiagnosticOptions options = services::DefaultDiagnosticOptions();
  options.DownloadURL = http.Url("/source");
  options.UploadURL = http.Url("/sink");
  auto service = std::make_unique<services::DiagnosticService>(*database, options);

  testing::TestTab tab;
  tab.env.diagnostic = service.get();
  tab.env.new_id = base::NewUUID;
  DiagnosticsState state(&tab.env);
  std::mutex mu;
  std::condition_variable sampled;
  std::vector<services::DiagnosticProgress> events;
  auto unsubscribe = appevents::Subscribe([&](std::string_view name, const std::any& payload) {
    if (name != appevents::kProxyDiagnosticProgress) return;
    {
      std::lock_guard lock(mu);
      events.push_back(std::any_cast<services::DiagnosticProgress>(payload));
    }
    sampled.notify_all();
  });
  auto has_sample = [&] {
    for (const auto& e : events) {
      if (e.Entry.Level == "sample" && e.Entry.Bytes > 0) return true;
    }
    return false;
  };
  state.OpenProxies(saved.ID, {saved});
  for (const char* mode : {"download", "upload"}) {
    SCOPED_TRACE(mode);
    state.Start(mode);
    ASSERT_EQ(state.busy, mode);
    auto work = std::move(tab.jobs.works.front());
    tab.jobs.works.pop_front();
    std::function<void()> completion;
    std::thread runner([&] { completion = work(); });
    bool got = false;
    {
      std::unique_lock lock(mu);
      got = sampled.wait_for(lock, 30s, has_sample);
    }
    state.Stop();
    ASSERT_EQ(tab.jobs.pending(), 1u) << "the stop";
    tab.jobs.RunAll();
    runner.join();
    ASSERT_TRUE(got) << "a throughput sample before the stop";
    std::vector<services::DiagnosticProgress> live;
    {
      std::lock_guard lock(mu);
      live = std::exchange(events, {});
    }
    for (const auto& e : live) state.HandleProgress(e);
    EXPECT_EQ(state.runs.back().entries.size(), live.size()) << "every live line of this run is shown";
    completion();
    EXPECT_EQ(state.busy, "");
    ASSERT_TRUE(state.runs.back().result.has_value()) << state.runs.back().err;
    const proxy::DiagnosticResult& r = *state.runs.back().result;
    EXPECT_EQ(r.Status, "cancelled") << r.Error;
    EXPECT_GT(r.TotalBytes, 0);
    const auto summary = state.Summary();
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(summary.front().color, "muted");
    bool mib = false;
    for (const auto& part : summary) mib = mib || part.text.ends_with(" MiB");
    EXPECT_TRUE(mib) << "the bytes moved";
  }
  EXPECT_GT(received.load(), 0) << "the sink read the uploads";
  state.Close();
  tab.jobs.RunAll();  // the session's close
  unsubscribe();
  service.reset();
  (void)database->Close();
}

TEST(ProxyDiagnosticTimeTest, SixFractionalDigitsInLocalTime) {
  const testing::ScopedTimeZone tokyo("Asia/Tokyo");
  // 00:05:03.5 UTC is 09:05:03.5 in Tokyo.
  EXPECT_EQ(ProxyDiagnosticTime(base::Time::Date(2026, 1, 1, 0, 5, 3, 500000000)), "09:05:03.500000");
  EXPECT_EQ(ProxyDiagnosticTime({}), "");
}

}  // namespace
}  // namespace wrenmoor::gui::proxies

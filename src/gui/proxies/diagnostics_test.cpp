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
  // The last argument is in nanoseconds, so 500000000 is half a second and the entry prints as
  // 09:05:03.500000 in UTC.
  return {.Time = base::Time::Date(2026, 1, 1, 9, 5, 3, 500000000),
          .Level = std::move(level),
          .Message = std::move(message)};
}

// Replaces the run job with a lambda that records the request and answers with result_ or a
// failure. Started jobs wait in tab_.jobs, so a test can set result_ or fail_ after Start, as long
// as it does so before the job is run.
class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsTest() : state_(&tab_.env) {
    // Start copies run into its job, so the replacement has to be in place before the first Start.
    state_.run = [this](const services::DiagnosticRequest& request) -> base::Result<proxy::DiagnosticResult> {
      requests_.push_back(request);
      if (fail_) return base::Fail(base::Error::New("代理检测失败"));
      return result_;
    };
    // The second proxy has no name and an IPv6 host, so its display name is the endpoint with the
    // host in brackets.
    proxies_ = {MakeProxy("p1", "Tokyo", "tokyo.example", 1080), MakeProxy("p2", "", "2001:db8::1", 443, "vless")};
  }

  // Local time is UTC for the tests of entry times.
  testing::ScopedTimeZone utc_{"UTC"};
  // Declared before state_, which keeps a pointer to tab_.env; members are destroyed in reverse
  // order, so the environment outlives the state.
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

  // Both nodes become targets, but the missing one is selected below. CanStart looks at the
  // selected target alone, so the active node in the same list does not help.
  db::SubscriptionNode gone{.ID = "n1", .Proxy = MakeProxy("", "HK", "hk.example", 443), .Status = "missing"};
  db::SubscriptionNode live{.ID = "n2", .Proxy = MakeProxy("", "JP", "jp.example", 443), .Status = "active"};
  const std::string first = state_.session;
  state_.OpenNodes("s1", "n1", {gone, live});
  EXPECT_NE(state_.session, first) << "a new session on every open";
  EXPECT_EQ(state_.sourceID, "s1");
  EXPECT_FALSE(state_.CanStart()) << "a missing node cannot be tested";
  // A refused Start has to leave no trace, neither an entry in runs nor a mode in busy, because no
  // completion would come to clear it.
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
  // The second Start meets a busy state and returns before it queues anything; the single request
  // checked further down confirms it.
  state_.Start("tcp");
  ASSERT_EQ(state_.runs.size(), 1u) << "one run at a time";
  // The event carries the ids of the session and run in progress, so it is accepted and becomes
  // the run's first live line.
  state_.HandleProgress({.SessionID = state_.session, .RunID = state_.current, .Entry = Entry("live")});
  ASSERT_EQ(state_.runs[0].entries.size(), 1u);
  // 5 * 1024 * 1024 bytes show up as "5.00 MiB" in the summary. No latency is set, so no RTT part
  // is expected between the status and the size.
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
  // OpenNodes set sourceID, so the request names a subscription and a node and leaves the proxy id
  // empty.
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

TEST_F(DiagnosticsTest, ARunEndingWithNeitherResultNorErrorSaysSo) {
  state_.OpenProxies("p1", proxies_);
  tab_.jobs.RunAll();
  state_.Start("tcp");
  // A default result has an empty status and no logs, the pair that the completion reports as an
  // error instead of storing. A status without logs would be kept as a result, as the clearing
  // test below relies on.
  result_ = {};
  tab_.jobs.RunAll();
  ASSERT_EQ(state_.runs.size(), 1u);
  EXPECT_EQ(state_.runs[0].err, "No diagnostic result was returned.");
  EXPECT_FALSE(state_.runs[0].result);
  EXPECT_EQ(state_.busy, "");
  EXPECT_NE(state_.Logs().find("No diagnostic result was returned."), std::string::npos);
}

TEST_F(DiagnosticsTest, EntriesOfAnotherRunOrSessionAreIgnored) {
  state_.OpenProxies("p1", proxies_);
  state_.Start("tcp");
  const std::string run = state_.current;
  // This event and the next have one matching id each, so the test fails if either the run or the
  // session check is dropped.
  state_.HandleProgress({.SessionID = state_.session, .RunID = "other-run", .Entry = Entry("x")});
  state_.HandleProgress({.SessionID = "other-session", .RunID = run, .Entry = Entry("y")});
  EXPECT_TRUE(state_.runs[0].entries.empty());
  // Work runs the queued job and hands back its completion, which is held here so that Close can
  // come in between. Close leaves runs in place, so runs[0] can still be inspected afterwards.
  auto completion = tab_.jobs.Work();
  state_.Close();
  completion();
  EXPECT_TRUE(state_.runs[0].entries.empty()) << "a result after the close is dropped";
  EXPECT_FALSE(state_.runs[0].result.has_value());
}

TEST_F(DiagnosticsTest, SummaryWordsAndLatency) {
  // Summary formats latency through the environment, so a fixed formatter makes the expected "RTT
  // 87 ms" independent of the defaults.
  tab_.env.latency_text = [](std::int64_t ms) { return std::to_string(ms) + " ms"; };
  // The last case has a status the code does not know; it falls through to the failed text and
  // colour like "fail".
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
  // The parts come in Summary's own order, status, RTT, NAT type and exit address, whatever the
  // order of the fields here. Without bytes there are no size or speed parts.
  state_.runs = {{.id = "r",
                  .result = proxy::DiagnosticResult{
                      .Status = "ok", .LatencyMs = 87, .ExitIP = "203.0.113.9", .NATType = "full cone"}}};
  std::vector<std::string> texts;
  for (const auto& p : state_.Summary()) texts.push_back(p.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Completed", "RTT 87 ms", "full cone", "203.0.113.9"}));
  // The successful run is still in the list, but Summary reads only the last one and does not fall
  // back to it.
  state_.runs.push_back({.id = "r2", .err = "x"});
  EXPECT_TRUE(state_.Summary().empty()) << "the newest run failed without a result";
}

TEST_F(DiagnosticsTest, TwoTargetsCopyAsTwoBlocks) {
  // Translates just the failure message of the replaced run job and passes other text through, so
  // the log entries below keep their wording.
  tab_.env.runtime_text = [](std::string_view t) { return t == "代理检测失败" ? "Probe failed" : std::string(t); };
  state_.OpenProxies("p1", proxies_);
  state_.Start("tcp");
  result_ = {.Status = "ok", .Logs = {Entry("connected"), Entry("relay ok")}};
  tab_.jobs.RunAll();
  // Allowed because the first run's completion has cleared busy. It also changes the session id,
  // so the event below has to read state_.session again.
  state_.Choose("p2");
  fail_ = true;
  state_.Start("udp");
  state_.HandleProgress({.SessionID = state_.session, .RunID = state_.current, .Entry = Entry("sending")});
  tab_.jobs.RunAll();
  ASSERT_EQ(state_.runs.size(), 2u);
  EXPECT_EQ(state_.runs[1].err, "Probe failed");
  EXPECT_EQ(state_.runs[1].entries.size(), 1u) << "a failed run keeps its live lines";
  // A blank line parts the blocks, the second target goes by its endpoint, and the translated
  // error follows the live lines. The text ends without a newline.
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
  // Copied uses a strict comparison, so it is already false when exactly the 1200 ms have passed.
  tab_.Advance(1200ms);
  EXPECT_FALSE(state_.Copied());
}

TEST_F(DiagnosticsTest, ChoosingTheSameTargetKeepsTheSessionAnotherClosesIt) {
  state_.OpenProxies("p1", proxies_);
  tab_.jobs.RunAll();
  const std::string session = state_.session;
  state_.Choose("p1");
  EXPECT_EQ(state_.session, session);
  // Choosing the selected target returns before a new id is made, so no job to close the old
  // session is queued either.
  EXPECT_EQ(tab_.jobs.pending(), 0u);
  state_.Start("nat");
  state_.Choose("p2");
  EXPECT_EQ(state_.selected, "p1") << "not while running";
  // Finishes the NAT run. The default result_ makes it end with an error text, but busy is cleared
  // all the same, so the next Choose takes effect.
  tab_.jobs.RunAll();
  state_.Choose("p2");
  EXPECT_NE(state_.session, session);
  EXPECT_EQ(state_.selected, "p2");
}

TEST_F(DiagnosticsTest, ClearingWhileIdleEmptiesTheRuns) {
  state_.OpenProxies("p1", proxies_);
  state_.Start("tcp");
  // Clearing now would remove the entry that progress events and the completion look up by id, so
  // the call is ignored until the run has ended.
  state_.Clear();
  EXPECT_EQ(state_.runs.size(), 1u) << "not while running";
  result_ = {.Status = "ok"};
  tab_.jobs.RunAll();
  EXPECT_FALSE(state_.Summary().empty());
  state_.Clear();
  EXPECT_TRUE(state_.runs.empty());
  EXPECT_TRUE(state_.Summary().empty());
}

// The dialog over the real diagnostic service: a saved SOCKS5 proxy (dante)
// in a fresh store, the service with the test's options, and the progress
// events the service publishes, collected until the test hands them over.
class DiagnosticsPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Dante starts first because the saved proxy needs its port. A failed assertion here leaves
    // the later members unset, which TearDown allows for.
    ASSERT_TRUE(dante_.Start(dir_.path(), &error)) << error;
    auto opened = db::DB::Open(dir_.path());
    ASSERT_TRUE(opened.has_value());
    database_ = std::move(*opened);
    saved_ = {.Name = "dante", .Protocol = "socks5", .Host = "127.0.0.1", .Port = dante_.port(), .ConfigJSON = "{}"};
    ASSERT_FALSE(db::Proxies(*database_).CreateProxy(saved_));
  }
  // The order matters. The session is closed and its job run while the service still exists,
  // because the job holds a plain pointer to it. Unsubscribing comes before the fixture's members
  // go away, since the callback uses them, and the service goes before the database it was built
  // on.
  void TearDown() override {
    if (state_) {
      state_->Close();
      tab_.jobs.RunAll();  // the session's close
    }
    if (unsubscribe_) unsubscribe_();
    service_.reset();
    if (database_) (void)database_->Close();
  }
  // The dialog opened on the saved proxy, over a service with `options`.
  void Open(const proxy::DiagnosticOptions& options) {
    service_ = std::make_unique<services::DiagnosticService>(*database_, options);
    tab_.env.diagnostic = service_.get();
    tab_.env.new_id = base::NewUUID;
    state_ = std::make_unique<DiagnosticsState>(&tab_.env);
    // Subscribed before a test can start a run, so no early event is missed. Events are only
    // collected here, because they may arrive on the thread that runs the job, while the dialog
    // state has no lock of its own.
    unsubscribe_ = appevents::Subscribe([this](std::string_view name, const std::any& payload) {
      // Other events carry other payload types, for which the any_cast below would throw.
      if (name != appevents::kProxyDiagnosticProgress) return;
      {
        std::lock_guard lock(mu_);
        events_.push_back(std::any_cast<services::DiagnosticProgress>(payload));
      }
      arrived_.notify_all();
    });
    state_->OpenProxies(saved_.ID, {saved_});
  }
  // Whether a throughput sample with bytes arrived within `timeout`.
  bool WaitForSample(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    // The condition searches the collected events under the lock before waiting, so a sample that
    // arrived earlier counts too. Samples with zero bytes are passed over, since the caller wants
    // data to have moved. The result is false only on a timeout.
    return arrived_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (e.Entry.Level == "sample" && e.Entry.Bytes > 0) return true;
      }
      return false;
    });
  }
  // Hands the events so far to the dialog; their count.
  std::size_t DeliverEvents() {
    std::vector<services::DiagnosticProgress> live;
    {
      std::lock_guard lock(mu_);
      // Takes the events out under the lock and hands them on without it, on the calling thread.
      // The count includes events that the dialog ignores.
      live = std::exchange(events_, {});
    }
    for (const auto& e : live) state_->HandleProgress(e);
    return live.size();
  }

  base::testing::TempDir dir_;
  proxy::testing::Dante dante_;
  std::unique_ptr<db::DB> database_;
  db::Proxy saved_;
  std::unique_ptr<services::DiagnosticService> service_;
  testing::TestTab tab_;
  std::unique_ptr<DiagnosticsState> state_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<services::DiagnosticProgress> events_;
  std::function<void()> unsubscribe_;
};

// The relay tests: coturn as the STUN server of the NAT test, dnsmasq and a
// loopback HTTP endpoint.
TEST_F(DiagnosticsPeersTest, RunsThroughASavedProxy) {
  std::string error;
  proxy::testing::Coturn coturn;
  ASSERT_TRUE(coturn.Start(dir_.path(), proxy::testing::Coturn::Mode::kBehaviorDiscovery, &error)) << error;
  proxy::engine::testing::Dnsmasq dns;
  ASSERT_TRUE(dns.Start({{"probe.test", "192.0.2.7"}}, {}, &error)) << error;
  proxy::testing::TestHttpServer http;
  http.Handle("/204", [](const proxy::testing::Request&) { return proxy::testing::Reply{204}; });
  proxy::DiagnosticOptions options = services::DefaultDiagnosticOptions();
  options.TCPURL = http.Url("/204");
  options.STUNServers = {coturn.address()};
  options.DNSAddress = dns.address();
  // Clears the fallback list, which leaves dnsmasq as the one DNS server in these options.
  options.DNSFallbackAddresses = {};
  options.DNSName = "probe.test";
  options.UDPTimeout = std::chrono::seconds(2);
  Open(options);
  DiagnosticsState& state = *state_;
  for (const char* mode : {"tcp", "nat"}) {
    SCOPED_TRACE(mode);
    state.Start(mode);
    ASSERT_EQ(state.busy, mode);
    // Runs the job on this thread, so its events have been collected when it returns. They have to
    // be delivered before completion(), which clears current and makes the dialog ignore them.
    auto completion = tab_.jobs.Work();
    DeliverEvents();
    const std::size_t streamed = state.runs.back().entries.size();
    EXPECT_GT(streamed, 1u) << "live lines arrive before the result";
    completion();
    ASSERT_TRUE(state.runs.back().result.has_value()) << state.runs.back().err;
    EXPECT_EQ(state.runs.back().result->Status, "ok") << state.runs.back().result->Error;
    // Equal counts show that the result's log replaced the live lines; appending it would have
    // doubled them.
    EXPECT_EQ(state.runs.back().entries.size(), streamed) << "the full log holds the same lines";
    EXPECT_EQ(state.Summary().front().text, "Completed");
  }
  // The loop ends with the NAT mode, so the last run is the one that carries a NAT type.
  EXPECT_FALSE(state.runs.back().result->NATType.empty());
}

// The speed tests against a loopback HTTP source and sink, each stopped from
// the dialog once its first throughput sample has arrived: the run ends as
// cancelled with the bytes it moved, and its log keeps the samples.
TEST_F(DiagnosticsPeersTest, SpeedRunsThroughASavedProxyStopFromTheDialog) {
  proxy::testing::TestHttpServer http;
  http.Handle("/source", [](const proxy::testing::Request&) {
    // 256 << 20 is 268435456 bytes, or 256 MiB, which is below the limit of 1000000000 bytes that
    // Start puts in the request.
    return proxy::testing::Reply{.generated_bytes = std::int64_t{256} << 20};
  });
  // Atomic because the handler may run on other threads than the one that reads the total at the
  // end.
  std::atomic<std::int64_t> received{0};
  http.Handle("/sink", [&](const proxy::testing::Request& r) {
    received += r.body_bytes;
    return proxy::testing::Reply{.body = "ok"};
  });
  proxy::DiagnosticOptions options = services::DefaultDiagnosticOptions();
  options.DownloadURL = http.Url("/source");
  options.UploadURL = http.Url("/sink");
  Open(options);
  DiagnosticsState& state = *state_;
  for (const char* mode : {"download", "upload"}) {
    SCOPED_TRACE(mode);
    state.Start(mode);
    ASSERT_EQ(state.busy, mode);
    // The job is taken from the queue by hand and run on its own thread, since Work would hold
    // this thread until the run was over and leave no chance to stop it. The queue is then empty,
    // so the one pending job below is the stop.
    auto work = std::move(tab_.jobs.works.front());
    tab_.jobs.works.pop_front();
    std::function<void()> completion;
    std::thread runner([&] { completion = work(); });
    // Only noted here and asserted after the join, so a run without a sample is still stopped and
    // joined first.
    const bool sampled = WaitForSample(30s);
    state.Stop();
    ASSERT_EQ(tab_.jobs.pending(), 1u) << "the stop";
    tab_.jobs.RunAll();
    // After the join the completion is set and can be read from this thread.
    runner.join();
    ASSERT_TRUE(sampled) << "a throughput sample before the stop";
    // Also empties events_, so a sample of the download cannot satisfy the wait of the upload
    // round.
    const std::size_t live = DeliverEvents();
    EXPECT_EQ(state.runs.back().entries.size(), live) << "every live line of this run is shown";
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
    // Summary adds the size part only for a byte count above zero, so finding it shows that a
    // cancelled run still reports its traffic.
    for (const auto& part : summary) mib = mib || part.text.ends_with(" MiB");
    EXPECT_TRUE(mib) << "the bytes moved";
  }
  EXPECT_GT(received.load(), 0) << "the sink read the uploads";
}

TEST(ProxyDiagnosticTimeTest, SixFractionalDigitsInLocalTime) {
  const testing::ScopedTimeZone tokyo("Asia/Tokyo");
  // 00:05:03.5 UTC is 09:05:03.5 in Tokyo.
  EXPECT_EQ(ProxyDiagnosticTime(base::Time::Date(2026, 1, 1, 0, 5, 3, 500000000)), "09:05:03.500000");
  // A default time counts as unset and gives no text, so its line in the log would begin with the
  // two separating spaces.
  EXPECT_EQ(ProxyDiagnosticTime({}), "");
}

}  // namespace
}  // namespace wrenmoor::gui::proxies

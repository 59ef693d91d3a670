// The subscriptions tab, its form and the nodes dialog's jobs against the
// real subscription service and store, the subscription bodies served on
// loopback; jobs run when the test lets them (a node test on a thread of
// its own when the test needs it to block).
#include "gui/proxies/subscriptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "appevents/events.h"
#include "base/base64.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/proxies.h"
#include "gui/proxies/tab_test_env.h"
#include "gui/proxies/testing/time_zone.h"
#include "proxy/testing/http_server.h"
#include "services/subscription_service.h"

namespace wrenmoor::gui::proxies {
namespace {

using namespace std::chrono_literals;
using proxy::testing::Reply;

// Ports count up from `port`, so names in one body never share an endpoint: Links({"a", "b"})
// gives a on 1080 and b on 1081. A later body built with another start port, such as 2000, makes
// the earlier nodes vanish from the subscription at its next refresh.
std::string Links(std::initializer_list<std::string> names, int port = 1080) {
  std::string body;
  for (const auto& name : names) body += "socks5://10.0.0.1:" + std::to_string(port++) + "#" + name + "\n";
  return body;
}

// Fixture that drives SubscriptionsState without a window. Jobs wait in tab_.jobs until a test
// runs them, which lets a test put an event or a second call between a job's start and its
// completion.
class SubscriptionsTest : public ::testing::Test {
 protected:
  SubscriptionsTest() {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value());
    db_ = std::move(*opened);
    services::SubscriptionService::Options options;
    // The outcome follows from the node's name, so a test picks it through Links: a name
    // containing "bad" fails, others connect with 42 ms. The hold is checked first and therefore
    // wins over the name.
    options.probe = [this](const base::Context::Ptr& ctx, const proxy::Node& node) -> base::Result<proxy::TestResult> {
      if (hold_probes_) return base::Fail(Held(ctx));
      if (node.Name.find("bad") != std::string::npos) return base::Fail(base::Error::New("connection refused"));
      return proxy::TestResult{.IP = "203.0.113.1", .Country = "JP", .Latency = 42};
    };
    // Speed tests hold like connectivity tests; they never reach a network.
    options.speed = [this](const base::Context::Ptr& ctx, const proxy::Node&) -> base::Result<double> {
      if (hold_probes_) return base::Fail(Held(ctx));
      return 12.5;
    };
    service_ = std::make_unique<services::SubscriptionService>(*db_, dir_.path(), std::move(options));
    tab_.env.subscription = service_.get();
    // The state keeps a pointer to tab_.env, not a copy, so a test may set callbacks such as
    // reload_library after this point and the state sees them.
    state_ = std::make_unique<SubscriptionsState>(&tab_.env);
  }
  ~SubscriptionsTest() override {
    // Joined before anything is torn down, because the thread runs a job that uses the service. A
    // std::thread destroyed while still joinable would end the process.
    if (tester_.joinable()) tester_.join();
    // Users go before what they use: the state calls the service, and the service works on the
    // database, which is closed last.
    state_.reset();
    service_.reset();
    server_.Stop();
    (void)db_->Close();
  }

  // Counts a held probe and waits for its job's cancel.
  base::Error Held(const base::Context::Ptr& ctx) {
    {
      // The count changes under mu_ because the waiting test reads it in its wait predicate under
      // the same lock; without it the wake-up could be missed.
      std::lock_guard lock(mu_);
      ++held_;
    }
    cv_.notify_all();
    // A cancelled context ends the sleep early. The 60 s limit keeps a test whose cancel never
    // comes from hanging for good; the result is then the plain "held" error instead of the
    // context's own.
    ctx->SleepUntil(base::Context::Clock::now() + 60s);
    return ctx->Err() ? ctx->Err() : base::Error::New("held");
  }

  // Registers `body` at `path`. Call it before Create for the same path, since saving a
  // subscription already fetches its nodes.
  void Serve(const std::string& path, std::string body) {
    auto shared = std::make_shared<std::string>(std::move(body));
    bodies_[path] = shared;
    // The body is looked up at each request, not captured, so SetBody changes what the next
    // refresh receives without registering the handler again. The lock pairs with the one in
    // SetBody.
    server_.Handle(path, [this, path](const proxy::testing::Request&) {
      std::lock_guard lock(mu_);
      return Reply{.body = *bodies_[path]};
    });
  }
  // The path must have been passed to Serve before: operator[] would otherwise insert a null
  // pointer, and the assignment writes through it.
  void SetBody(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    *bodies_[path] = std::move(body);
  }
  // Saves through the service directly, past the form and the state, so no job is queued. On
  // failure the test is marked failed and an empty record, with an empty ID, comes back.
  db::ProxySubscription Create(const std::string& name, const std::string& path) {
    db::ProxySubscription s{.Name = name, .URL = server_.Url(path)};
    auto saved = service_->SaveSubscription(s);
    EXPECT_TRUE(saved.has_value());
    return saved.value_or(db::ProxySubscription{});
  }
  // Runs the first records load to its end. ASSERT in a helper leaves just the helper, so the
  // calling test continues after a failure here.
  void Ready() {
    state_->Frame();
    tab_.jobs.RunAll();
    ASSERT_TRUE(state_->ready) << state_->err;
  }
  // Opens the dialog and loads its nodes.
  void Open(const std::string& id) {
    state_->OpenNodes(id);
    ASSERT_TRUE(state_->NodesFrame());
    // A second frame while the node load is still queued: the dialog must stay drawable while it
    // waits for its nodes.
    ASSERT_TRUE(state_->NodesFrame());
    tab_.jobs.RunAll();
    ASSERT_TRUE(state_->Cache(id).ready) << state_->Cache(id).err;
    // Derived after the jobs have run, so that it works on the loaded nodes and not on an empty
    // cache.
    state_->nodes.Derive(state_->Cache(id), "en");
  }
  // Returns copies in cache order, so ids[0] belongs to nodes[0] and stays valid after a reload
  // replaces the nodes.
  std::vector<std::string> IDs(const std::string& id) {
    std::vector<std::string> ids;
    for (const auto& n : state_->Cache(id).nodes) ids.push_back(n.ID);
    return ids;
  }

  // Declared first and so destroyed last: the directory has to outlive the database and the
  // service that work in it.
  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<services::SubscriptionService> service_;
  proxy::testing::TestHttpServer server_;
  // Shared between the test and the server's handlers; the text behind each pointer is read and
  // replaced under mu_.
  std::map<std::string, std::shared_ptr<std::string>> bodies_;
  testing::TestTab tab_;
  std::unique_ptr<SubscriptionsState> state_;
  // Atomic because the test sets it while probes may read it on another thread.
  std::atomic<bool> hold_probes_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // Probes that have reached the hold so far, guarded by mu_. It never goes down, so "greater than
  // 0" means at least one probe got there.
  int held_ = 0;
  // A member and not a local, so that the destructor can still join it when a failed ASSERT leaves
  // the test early.
  std::thread tester_;
};

TEST_F(SubscriptionsTest, AForcedLoadDuringALoadRunsExactlyOneMore) {
  Serve("/a", Links({"a"}));
  Create("A", "/a");
  state_->Frame();
  ASSERT_EQ(tab_.jobs.pending(), 1u);
  // The request for another load is a flag, not a counter: five forced calls during the running
  // load leave one follow-up, and the unforced call adds nothing.
  for (int i = 0; i < 5; ++i) state_->Load(true);
  state_->Load(false);
  EXPECT_EQ(tab_.jobs.pending(), 1u);
  // Finishing the first load takes it off the queue and puts the follow-up on, so the count stays
  // at 1 although a job has run.
  tab_.jobs.RunNext();
  EXPECT_EQ(tab_.jobs.pending(), 1u) << "one follow-up";
  tab_.jobs.RunNext();
  EXPECT_EQ(tab_.jobs.pending(), 0u);
  EXPECT_EQ(state_->records.size(), 1u);
  state_->Load(false);
  EXPECT_EQ(tab_.jobs.pending(), 0u) << "ready: only a forced load reads again";
}

TEST_F(SubscriptionsTest, ChangedEventsMakeCachesStale) {
  Serve("/a", Links({"a"}));
  Serve("/b", Links({"b"}));
  const auto a = Create("A", "/a");
  const auto b = Create("B", "/b");
  // Node loads do not depend on the records load, so both caches fill while the state is still not
  // ready. The first event below relies on that.
  state_->LoadNodes(a.ID, false);
  state_->LoadNodes(b.ID, false);
  tab_.jobs.RunAll();
  const std::uint64_t ra = state_->Cache(a.ID).revision, rb = state_->Cache(b.ID).revision;

  // An event without a payload names no subscription, so it reaches both caches and raises each
  // revision by one.
  state_->HandleEvent(appevents::kSubscriptionsChanged, std::any());
  EXPECT_TRUE(state_->Cache(a.ID).stale);
  EXPECT_TRUE(state_->Cache(b.ID).stale);
  EXPECT_EQ(tab_.jobs.pending(), 0u) << "not ready yet: no records load";

  Ready();
  state_->HandleEvent(appevents::kSubscriptionsChanged, std::any());
  // Two events without payload since `ra` was read give ra + 2; the records load inside Ready does
  // not touch the revision.
  EXPECT_EQ(state_->Cache(a.ID).revision, ra + 2);
  EXPECT_EQ(state_->Cache(b.ID).revision, rb + 2);
  EXPECT_EQ(tab_.jobs.pending(), 1u) << "one records load";
  tab_.jobs.RunAll();

  state_->HandleEvent(appevents::kSubscriptionsChanged, std::any(a.ID));
  EXPECT_EQ(state_->Cache(b.ID).revision, rb + 2) << "only the named subscription";
  state_->HandleEvent(appevents::kSubscriptionsChanged, std::any(42));
  EXPECT_TRUE(state_->Cache(b.ID).stale) << "an odd payload counts as none";
  tab_.jobs.RunAll();
}

TEST_F(SubscriptionsTest, ANodeLoadOvertakenByAnEventIsDroppedAndRetriedOnce) {
  Serve("/a", Links({"a", "b"}));
  const auto a = Create("A", "/a");
  state_->LoadNodes(a.ID, false);
  // Work runs the job's background part and hands back its completion uncalled. The list is now
  // read but not yet applied, which is the gap the event has to fall into.
  auto first = tab_.jobs.Work();
  // Raises the cache's revision past the one the load started with; the completion compares the
  // two and finds its list outdated.
  state_->HandleEvent(appevents::kSubscriptionsChanged, std::any(a.ID));
  state_->LoadNodes(a.ID, true);
  state_->LoadNodes(a.ID, true);
  // The completion drops its list and starts one new load, which also answers the two forced calls
  // made meanwhile.
  first();
  EXPECT_FALSE(state_->Cache(a.ID).ready) << "the list was dropped";
  ASSERT_EQ(tab_.jobs.pending(), 1u) << "exactly one new load";
  tab_.jobs.RunAll();
  EXPECT_TRUE(state_->Cache(a.ID).ready);
  EXPECT_EQ(state_->Cache(a.ID).nodes.size(), 2u);

  // A probe event during a load keeps the updated nodes and loads no more.
  const std::string node = state_->Cache(a.ID).nodes[0].ID;
  state_->LoadNodes(a.ID, true);
  auto second = tab_.jobs.Work();
  state_->HandleEvent(appevents::kSubscriptionProbeProgress,
                      std::any(services::SubscriptionProbeItem{
                          .SubscriptionID = a.ID, .NodeID = node, .Status = "ok", .LatencyMs = 77}));
  // The list read before the event still has the old latency. Applying it would overwrite the 77
  // ms just reported, so it is discarded, and since the cache already holds the newer values no
  // reload follows.
  second();
  EXPECT_EQ(tab_.jobs.pending(), 0u);
  EXPECT_EQ(state_->Cache(a.ID).nodes[0].LatencyMs, 77);
  EXPECT_EQ(state_->Cache(a.ID).nodes[0].LastStatus, "ok");

  state_->HandleEvent(appevents::kSubscriptionProbeProgress,
                      std::any(services::SubscriptionProbeItem{
                          .SubscriptionID = a.ID, .NodeID = node, .Status = "", .LatencyMs = 5, .Error = "slow"}));
  EXPECT_EQ(state_->Cache(a.ID).nodes[0].LatencyMs, 5);
  EXPECT_EQ(state_->Cache(a.ID).nodes[0].TestError, "slow");
  EXPECT_EQ(state_->Cache(a.ID).nodes[0].LastStatus, "ok") << "an empty status keeps the last one";
}

TEST_F(SubscriptionsTest, ARecordsLoadWithoutTheDialogsSubscriptionClosesIt) {
  Serve("/a", Links({"a"}));
  const auto a = Create("A", "/a");
  Ready();
  Open(a.ID);
  const std::uint64_t generation = state_->nodes.generation;
  // A false result means no error. The deletion goes to the service directly, so it is the records
  // load below that finds the subscription gone.
  ASSERT_FALSE(service_->DeleteSubscription(a.ID));
  state_->Load(true);
  // One job and not RunAll: the cancel that closing the dialog queues must still be pending to be
  // counted below.
  tab_.jobs.RunNext();
  EXPECT_FALSE(state_->nodes.open);
  // Closing moves the generation on, which is how jobs started for the old dialog are told apart
  // from those of a later one.
  EXPECT_EQ(state_->nodes.generation, generation + 1);
  EXPECT_EQ(state_->caches.count(a.ID), 0u);
  EXPECT_EQ(tab_.jobs.pending(), 1u) << "the cancel of its tests";
  tab_.jobs.RunAll();
}

TEST_F(SubscriptionsTest, ByteCounts) {
  // Negative counts show as zero, KiB values have no decimals, MiB and above have two. TiB is the
  // last unit, so 2^50 bytes, which is 1024 times 2^40, stays "1024.00 TiB".
  const std::pair<std::int64_t, const char*> cases[] = {{0, "0 B"},
                                                        {-5, "0 B"},
                                                        {1023, "1023 B"},
                                                        {2048, "2 KiB"},
                                                        {5 * 1024 * 1024, "5.00 MiB"},
                                                        {std::int64_t{1} << 50, "1024.00 TiB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(SubscriptionBytes(n), text) << n;
}

TEST_F(SubscriptionsTest, StoredDates) {
  // Texts without a zone are UTC, shown in local time: 08:00 UTC is 17:00 in Tokyo.
  const testing::ScopedTimeZone tokyo("Asia/Tokyo");
  // The reference text for the loop below. The offset form there, 09:00:00.25+01:00, is
  // 08:00:00.25 UTC, and the fraction of a second is not displayed.
  const std::string at8 = SubscriptionDate(base::Time::Date(2025, 3, 1, 8, 0, 0), "en");
  EXPECT_NE(at8.find("2025"), std::string::npos) << at8;
  // Matches the digits of a 12-hour clock alone, leaving out the day-period marker and the kind of
  // space before it, which depend on the locale data.
  EXPECT_NE(at8.find("5:00"), std::string::npos) << at8;
  for (const char* text :
       {"2025-03-01 08:00:00", "2025-03-01T08:00:00", "2025-03-01T08:00:00Z", "2025-03-01T09:00:00.25+01:00"}) {
    EXPECT_EQ(SubscriptionStoredDate(text, "Not yet", "en"), at8) << text;
  }
  // Spaces alone count as blank and give the fallback, whereas a text that is present but
  // unreadable gives the dash.
  EXPECT_EQ(SubscriptionStoredDate("   ", "Not yet", "en"), "Not yet");
  EXPECT_EQ(SubscriptionStoredDate("yesterday", "Not yet", "en"), "—");
  EXPECT_EQ(SubscriptionDate({}, "en"), "—");
}

TEST_F(SubscriptionsTest, FormIntervalsAndName) {
  SubscriptionForm& form = state_->form;
  form.Show(std::nullopt);
  EXPECT_EQ(form.interval, "60");
  EXPECT_TRUE(form.ScheduleChecked());
  // 45 minutes is not one of the offered choices, so the form switches to "custom" and puts the
  // number in its text field; 1440 below is a choice and is selected as it is.
  form.Show(db::ProxySubscription{.ID = "x", .RefreshIntervalMinutes = 45, .Enabled = true});
  EXPECT_EQ(form.interval, "custom");
  EXPECT_EQ(form.custom, "45");
  form.Show(db::ProxySubscription{.ID = "x", .RefreshIntervalMinutes = 1440, .Enabled = true});
  EXPECT_EQ(form.interval, "1440");

  form.ChooseInterval("0");
  EXPECT_FALSE(form.ScheduleChecked());
  EXPECT_TRUE(form.ScheduleDisabled());
  EXPECT_TRUE(form.record.Enabled) << "manual only leaves Enabled alone";
  // The custom field starts from the interval chosen before it. Manual refresh has no minutes to
  // carry over, so after "0" it starts at 60, while after "30" it starts at 30.
  form.ChooseInterval("custom");
  EXPECT_EQ(form.custom, "60");
  form.ChooseInterval("30");
  form.ChooseInterval("custom");
  EXPECT_EQ(form.custom, "30");

  // 200 characters are cut to 160: the 150 a's and the first 10 x's remain.
  form.EditName(std::string(150, 'a') + std::string(50, 'x'));
  EXPECT_EQ(form.record.Name, std::string(150, 'a') + std::string(10, 'x'));
  std::string wide;
  // This character takes three bytes in UTF-8, so the kept 160 characters are 480 bytes; a cut by
  // bytes would leave 160.
  for (int i = 0; i < 200; ++i) wide += "节";
  form.EditName(wide);
  EXPECT_EQ(form.record.Name.size(), 160u * 3) << "160 characters, not bytes";

  // 43200 is the last value accepted and 43201 the first refused. The whole custom text must be a
  // number, so "12a" fails; with a fixed choice the custom text is not looked at and may be empty.
  const struct {
    const char* interval;
    const char* custom;
    bool ok;
  } checks[] = {{"custom", "0", false},   {"custom", "43201", false}, {"custom", "43200", true},
                {"custom", "12a", false}, {"custom", "-1", false},    {"0", "", true},
                {"1440", "", true}};
  for (const auto& c : checks) {
    form.Show(std::nullopt);
    form.record.Name = "n";
    form.interval = c.interval;
    form.custom = c.custom;
    form.Save([] {});
    EXPECT_EQ(form.saving, c.ok) << c.interval << " " << c.custom;
    // An accepted interval leaves errorField at "url" while the save runs, so a refusal from the
    // service shows at the address field.
    EXPECT_EQ(form.errorField, c.ok ? "url" : "interval") << c.interval << " " << c.custom;
    if (!c.ok) {
      EXPECT_EQ(form.err, "Refresh interval must be 0–43200 minutes; 0 means manual refresh only");
    }
    // The queued save is thrown away unrun, so no record without an address reaches the service
    // and the next case starts with an empty queue.
    tab_.jobs.works.clear();
  }
  form.Show(std::nullopt);
  form.record.Name = "   ";
  form.Save([] {});
  EXPECT_EQ(form.errorField, "name");
  EXPECT_EQ(form.err, "Enter a subscription name");
}

TEST_F(SubscriptionsTest, FormSavesAndReportsTheServicesRefusal) {
  Serve("/a", Links({"a"}));
  int reloads = 0;
  SubscriptionForm& form = state_->form;
  form.Show(std::nullopt);
  form.record.Name = "  Mine  ";
  // The form does not check the scheme itself: the save becomes a job and the refusal comes back
  // from the service. The form then stays open with the input, and the reload callback is not
  // called.
  form.record.URL = "ftp://127.0.0.1/a";
  form.Save([&] { ++reloads; });
  tab_.jobs.RunAll();
  EXPECT_TRUE(form.open);
  EXPECT_EQ(form.errorField, "url");
  EXPECT_FALSE(form.err.empty());
  EXPECT_EQ(reloads, 0);

  // Spaces around the address and the name are removed before saving, so the record is stored as
  // "Mine".
  form.record.URL = " " + server_.Url("/a") + " ";
  form.Save([&] { ++reloads; });
  tab_.jobs.RunAll();
  EXPECT_FALSE(form.open);
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(tab_.toasts.back(), "success: Subscription saved");
  const auto listed = service_->ListSubscriptions().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, "Mine");

  // A first refresh that fails still saves; its error is a toast.
  form.Show(std::nullopt);
  form.record.Name = "Broken";
  // No handler is registered for this path, so the first fetch fails although the address itself
  // is acceptable.
  form.record.URL = server_.Url("/missing");
  form.Save([&] { ++reloads; });
  tab_.jobs.RunAll();
  EXPECT_FALSE(form.open);
  EXPECT_TRUE(tab_.toasts.back().starts_with("error: ")) << tab_.toasts.back();
}

TEST_F(SubscriptionsTest, SurgeGroupsImportTheirPolicyPaths) {
  Serve("/hk", Links({"hk1", "hk2"}));
  Serve("/jp", base::EncodeBase64(Links({"jp1"}), base::Base64Alphabet::kStandard, true));
  Serve("/clash", "proxies:\n  - {name: c1, type: socks5, server: 10.0.0.9, port: 1080}\n");
  // Three groups, each pointing at its own body in a different format: plain links, Base64 and
  // Clash YAML. Each policy-path becomes a subscription of its own.
  const std::string surge = "[Proxy Group]\nHK = select, policy-path=" + server_.Url("/hk") +
                            "\nJP = url-test, policy-path=" + server_.Url("/jp") +
                            "\nCL = select, policy-path=" + server_.Url("/clash") + "\n";
  SubscriptionForm& form = state_->form;
  form.Show(std::nullopt);
  // The leading newline checks that the text is recognised without its section header at the very
  // start.
  form.record.URL = "\n" + surge;
  EXPECT_TRUE(form.SurgeMode());
  form.record.URL = "HTTPS://example.test/?policy-path=x";
  EXPECT_FALSE(form.SurgeMode()) << "a link is a link";
  form.Show(db::ProxySubscription{.ID = "existing", .URL = surge});
  EXPECT_FALSE(form.SurgeMode()) << "never while editing";

  int reloads = 0;
  // No name is entered this time: an import of groups passes Save without one, unlike a single
  // subscription.
  form.Show(std::nullopt);
  form.record.URL = surge;
  form.Save([&] { ++reloads; });
  EXPECT_TRUE(form.saving);
  tab_.jobs.RunAll();
  EXPECT_FALSE(form.open) << form.err;
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(tab_.toasts.back(), "success: Created 3 subscriptions; 0 already existed");
  const auto listed = service_->ListSubscriptions().value();
  ASSERT_EQ(listed.size(), 3u);
  std::map<std::string, std::size_t> nodes;
  // Keyed by address, so the checks do not depend on the order in which the service lists the
  // subscriptions.
  for (const auto& s : listed) nodes[s.URL] = service_->ListNodes(s.ID)->size();
  EXPECT_EQ(nodes[server_.Url("/hk")], 2u);
  EXPECT_EQ(nodes[server_.Url("/jp")], 1u) << "Base64 body";
  EXPECT_EQ(nodes[server_.Url("/clash")], 1u) << "Clash body";
}

TEST_F(SubscriptionsTest, DeletingThreeMissingNodesKeepsTheProxyInUse) {
  Serve("/a", Links({"Alpha", "Beta", "Gamma"}));
  const auto a = Create("A", "/a");
  const auto listed = service_->ListNodes(a.ID).value();
  std::vector<std::string> ids;
  for (const auto& n : listed) ids.push_back(n.ID);
  ASSERT_TRUE(service_->ImportSelected(a.ID, ids).has_value());
  // A manual proxy chained behind "Beta" keeps Beta's proxy in use.
  std::string beta;
  // Listed again because the import fills ImportedProxyID; the list read before it does not have
  // the new proxies' ids.
  const auto imported = service_->ListNodes(a.ID).value();
  for (const auto& n : imported) {
    if (n.Proxy.Name == "Beta") beta = n.ImportedProxyID;
  }
  ASSERT_FALSE(beta.empty());
  db::Proxy chained{.Name = "Behind",
                    .Protocol = "socks5",
                    .Host = "10.0.0.7",
                    .Port = 1080,
                    .ConfigJSON = "{}",
                    .UpstreamProxyID = beta,
                    .Source = "manual"};
  ASSERT_FALSE(db::Proxies(*db_).CreateProxy(chained));
  // None of the three old nodes is in the new body. The refresh keeps them as missing nodes
  // instead of removing them, which gives the dialog something to delete.
  SetBody("/a", Links({"Delta"}, 2000));
  ASSERT_TRUE(service_->RefreshSubscription(a.ID).has_value());

  int library_reloads = 0;
  tab_.env.reload_library = [&] { ++library_reloads; };
  Ready();
  Open(a.ID);
  EXPECT_EQ(state_->Missing(), 3u);
  // With `all` set and no node named, the selection is ignored and the three missing nodes are put
  // up for deletion; Delta is still present and is left out.
  state_->ConfirmMissingDeletion("", true);
  ASSERT_TRUE(state_->nodes.deleteOpen);
  EXPECT_EQ(state_->nodes.deleteIDs.size(), 3u);
  state_->DeleteMissingNodes();
  EXPECT_EQ(state_->nodes.busy, "delete");
  // Both calls return without effect while `busy` is set, so neither the confirmed ids nor the
  // queue change under the running deletion.
  state_->ConfirmMissingDeletion("", true);
  state_->TestNodes("connect", "");
  EXPECT_EQ(tab_.jobs.pending(), 1u) << "one job at a time";
  tab_.jobs.RunAll();
  EXPECT_EQ(state_->nodes.busy, "");
  EXPECT_FALSE(state_->nodes.deleteOpen);
  EXPECT_TRUE(state_->nodes.deleteIDs.empty());
  // All three nodes go, and with them the proxies of Alpha and Gamma. Beta's proxy stays because
  // "Behind" uses it as its upstream, and the toast names it.
  EXPECT_EQ(tab_.toasts.back(),
            "success: 3 nodes deleted; 2 proxies deleted; 1 proxies kept because they are in use (Beta)");
  EXPECT_EQ(library_reloads, 1);
  EXPECT_EQ(state_->Cache(a.ID).nodes.size(), 1u) << "the cache reloaded";
}

TEST_F(SubscriptionsTest, AFailedDeletionReopensTheConfirmation) {
  Serve("/a", Links({"a"}));
  const auto a = Create("A", "/a");
  SetBody("/a", Links({"b"}, 3000));
  ASSERT_TRUE(service_->RefreshSubscription(a.ID).has_value());
  Ready();
  Open(a.ID);
  // Replaces the service call with one that fails, so the error path runs without damaging the
  // database. The message is not ASCII and must reach the toast unchanged.
  state_->deleteMissing = [](const std::string&,
                             const std::vector<std::string>&) -> base::Result<db::SubscriptionDeleteResult> {
    return base::Fail(base::Error::New("数据库已锁定"));
  };
  state_->ConfirmMissingDeletion("", true);
  state_->nodes.deleteOpen = false;  // the view closes it on confirm
  state_->DeleteMissingNodes();
  tab_.jobs.RunAll();
  EXPECT_TRUE(state_->nodes.deleteOpen);
  EXPECT_EQ(tab_.toasts.back(), "error: 数据库已锁定");
}

TEST_F(SubscriptionsTest, ImportingOnlyImportedNodesDoesNothing) {
  Serve("/a", Links({"a", "b"}));
  const auto a = Create("A", "/a");
  Ready();
  Open(a.ID);
  const auto ids = IDs(a.ID);
  ASSERT_TRUE(service_->ImportSelected(a.ID, std::vector<std::string>{ids[0]}).has_value());
  // The import went past the state, so the cache still shows the node as not imported until this
  // forced reload.
  state_->LoadNodes(a.ID, true);
  tab_.jobs.RunAll();
  // The selection holds just an imported node. The filter leaves nothing to import, so no job is
  // queued and `busy` stays empty.
  state_->nodes.selected = {ids[0]};
  EXPECT_EQ(state_->SelectedImportable(), 0u);
  state_->ImportNodes("");
  EXPECT_EQ(tab_.jobs.pending(), 0u);
  EXPECT_EQ(state_->nodes.busy, "");

  int library_reloads = 0;
  tab_.env.reload_library = [&] { ++library_reloads; };
  state_->nodes.selected = {ids[0], ids[1]};
  state_->ImportNodes("");
  EXPECT_EQ(state_->nodes.busy, "import");
  tab_.jobs.RunAll();
  // Two nodes are selected but "0 already imported" is reported: the imported one was filtered out
  // before the service was asked, so it does not appear in the counts.
  EXPECT_EQ(tab_.toasts.back(), "success: 1 imported; 0 already imported or unavailable");
  EXPECT_EQ(library_reloads, 1);
}

TEST_F(SubscriptionsTest, TestsCountConnectedNodes) {
  Serve("/a", Links({"good1", "bad", "good2"}));
  const auto a = Create("A", "/a");
  Ready();
  Open(a.ID);
  for (const auto& id : IDs(a.ID)) state_->nodes.selected.insert(id);
  std::vector<services::SubscriptionProbeItem> events;
  // Collects the progress events so the test can deliver them itself, at a chosen moment. The lock
  // is there because the service may publish from its own threads.
  auto unsubscribe = appevents::Subscribe([&](std::string_view name, const std::any& payload) {
    if (name != appevents::kSubscriptionProbeProgress) return;
    std::lock_guard lock(mu_);
    events.push_back(std::any_cast<services::SubscriptionProbeItem>(payload));
  });
  state_->TestNodes("connect", "");
  EXPECT_EQ(state_->nodes.busy, "connect");
  EXPECT_EQ(state_->nodes.total, 3);
  EXPECT_EQ(state_->nodes.testing.size(), 3u);
  auto done = tab_.jobs.Work();
  // Unsubscribed before `events` is read, so nothing can append to it during the loop below.
  unsubscribe();
  // Delivered between the job's work and its completion, as in a running window: each item raises
  // `done` and takes its node out of `testing`, while `busy` stays set until the completion.
  for (const auto& e : events) state_->HandleEvent(appevents::kSubscriptionProbeProgress, std::any(e));
  EXPECT_EQ(state_->nodes.done, 3);
  EXPECT_TRUE(state_->nodes.testing.empty());
  done();
  EXPECT_EQ(state_->nodes.busy, "");
  // "bad" fails and the other two connect. One connected node is enough for a success toast; with
  // none, as below, it is an error toast.
  EXPECT_EQ(tab_.toasts.back(), "success: 2 / 3 nodes connected");
  tab_.jobs.RunAll();

  for (const auto& node : state_->Cache(a.ID).nodes) {
    if (node.Proxy.Name == "bad") state_->nodes.selected = {node.ID};
  }
  state_->TestNodes("connect", "");
  // No progress events are delivered this time, so the 0 / 1 comes from the job's own result and
  // not from counted events.
  tab_.jobs.RunAll();
  EXPECT_EQ(tab_.toasts.back(), "error: 0 / 1 nodes connected");
}

TEST_F(SubscriptionsTest, LeavingThePageStopsATestWithin250Ms) {
  Serve("/a", Links({"a", "b"}));
  const auto a = Create("A", "/a");
  Ready();
  Open(a.ID);
  for (const auto& id : IDs(a.ID)) state_->nodes.selected.insert(id);
  bool shown = true;
  tab_.env.subscriptions_shown = [&] { return shown; };
  hold_probes_ = true;
  state_->TestNodes("speed", "");
  std::function<void()> completion;
  // The held job would block the test's thread, so its work runs on another. Only its completion
  // is kept, to be called later on the test's thread, where the state is used.
  tester_ = std::thread([&, work = std::move(tab_.jobs.works.front())] { completion = work(); });
  tab_.jobs.works.pop_front();
  {
    std::unique_lock lock(mu_);
    // Waits until a probe really hangs, so the cancel below meets a running test. The predicate
    // also covers a notification sent before the wait began.
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return held_ > 0; }));
  }
  // Two ticks with the tab still shown: the watch sets one new timer each time, so they do not
  // pile up.
  tab_.Advance(250ms);
  tab_.Advance(250ms);
  EXPECT_TRUE(state_->nodes.open) << "still on the tab";
  EXPECT_EQ(tab_.timers.size(), 1u) << "re-armed";
  shown = false;
  // The next tick finds the tab hidden, closes the dialog and queues the cancel, so a test
  // outlives the page by at most one 250 ms interval.
  tab_.Advance(250ms);
  EXPECT_FALSE(state_->nodes.open);
  ASSERT_EQ(tab_.jobs.pending(), 1u) << "the cancel";
  // Must come before the join: the cancel is what ends the held sleep, and without it the join
  // would wait until the 60 s limit.
  tab_.jobs.RunAll();
  tester_.join();
  // Runs after the dialog was closed and its generation moved on, so it must neither report a
  // result nor start the watch again.
  completion();
  EXPECT_TRUE(tab_.timers.empty());
  EXPECT_TRUE(tab_.toasts.empty() || tab_.toasts.back().find("nodes connected") == std::string::npos)
      << "the closed dialog's completion is dropped";
}

}  // namespace
}  // namespace wrenmoor::gui::proxies

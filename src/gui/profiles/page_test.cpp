// The page's state against the real services: loads under the revisions,
// the running-state and traffic polls, stored totals after a stop, the
// group and proxy reloads and the launch queue's callbacks.
#include "gui/profiles/page.h"

#include <gtest/gtest.h>

#include "gui/profiles/testing/page_fixture.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::profiles {
namespace {

using namespace std::chrono_literals;
using testing::PageFixture;

class PageTest : public PageFixture {};

// The load makes each profile's make-up for the column widths off the
// event loop; it holds while the profile's texts and the interface
// language are those it was made from.
TEST_F(PageTest, LoadMakesTheMakeupOfEveryProfileForItsTextsAndLanguage) {
  locales::SetLocale("en");
  const db::Profile a = Create("a");
  LoadPage();
  const db::Profile* loaded = page_->Find(a.id);
  ASSERT_NE(loaded, nullptr);
  const ProfileMakeup* made = page_->LoadedMakeup(*loaded);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(*made, DescribeMakeup(*loaded));

  db::Profile changed = *loaded;
  changed.fingerprint.json = "{\"kernel\": {\"major\": 7}}";
  EXPECT_EQ(page_->LoadedMakeup(changed), nullptr) << "another fingerprint";
  changed = *loaded;
  changed.device_details = db::DeviceDetails{{"{\"marketing_model\": \"Pixel\"}"}};
  EXPECT_EQ(page_->LoadedMakeup(changed), nullptr) << "another device template";
  locales::SetLocale("zh-Hans");
  EXPECT_EQ(page_->LoadedMakeup(*loaded), nullptr) << "words of another language";
  locales::SetLocale("en");
  EXPECT_NE(page_->LoadedMakeup(*loaded), nullptr);
  locales::SetLocale("");
}

TEST_F(PageTest, LoadTakesProfilesProxiesAndGroupsAndKeepsBusyStatuses) {
  const db::Profile a = Create("a");
  const db::Profile b = Create("b");
  const db::Group g = Group("team");
  auto proxy =
      proxy_service_->CreateProxy(db::Proxy{.Name = "p", .Protocol = "socks5", .Host = "127.0.0.1", .Port = 1});
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
  LoadPage();
  EXPECT_TRUE(page_->loaded);
  ASSERT_EQ(page_->profiles.size(), 2u);
  EXPECT_TRUE(page_->groups.contains(g.ID));
  EXPECT_EQ(page_->proxy_list.size(), 1u);
  EXPECT_TRUE(page_->proxies.contains(proxy->ID));
  EXPECT_FALSE(page_->last_state_poll);
  // The search texts come with the load, so the first search makes none.
  EXPECT_EQ(page_->search_texts_made(), 2u);
  page_->search = "#" + std::to_string(page_->Find(b.id)->display_id);
  ASSERT_EQ(page_->Filtered().size(), 1u);
  EXPECT_EQ(page_->Filtered().front()->id, b.id);
  page_->search.clear();

  // A profile that is stopping keeps its shown status; one whose revision
  // moved while the load ran keeps the page's status too.
  runtime_->Run(a.id);
  ASSERT_FALSE(db_->Exec("UPDATE profiles SET status = 'running'"));
  page_->Find(a.id)->status = "stopping-shown";
  page_->SetStatus(a.id, kStopping);
  loop_.manual = true;
  page_->Load(true);
  EXPECT_TRUE(page_->refresh);
  page_->SetStatus(b.id, kStopping);
  page_->SetStatus(b.id, "");
  page_->Find(b.id)->status = "stopped";
  loop_.RunAllKept();
  EXPECT_FALSE(page_->refresh);
  EXPECT_EQ(page_->Find(a.id)->status, "stopping-shown");
  EXPECT_EQ(page_->Find(b.id)->status, "stopped");
  EXPECT_TRUE(Toasted("success: Profiles refreshed"));
  // Without either, the stored status comes through.
  page_->SetStatus(a.id, "");
  page_->Load(false);
  loop_.RunAllKept();
  EXPECT_EQ(page_->Find(a.id)->status, "running");
}

// The search texts follow their rows through the list's changes: a row
// added at the top from outside and a row removed keep every other row's
// text, and each search finds the rows it names.
TEST_F(PageTest, SearchTextsFollowTheirRowsThroughListChanges) {
  const db::Profile a = Create("alpha");
  const db::Profile b = Create("beta");
  Create("gamma");
  LoadPage();
  const auto found = [&](const std::string& search) {
    page_->search = search;
    std::vector<std::string> names;
    for (const db::Profile* p : page_->Filtered()) names.push_back(p->name);
    return names;
  };
  ASSERT_EQ(found("beta"), std::vector<std::string>{"beta"});
  db::Profile added = a;
  added.id = "added";
  added.name = "delta";
  page_->profiles.insert(page_->profiles.begin(), added);
  page_->Changed();
  EXPECT_EQ(found("gamma"), std::vector<std::string>{"gamma"});
  EXPECT_EQ(found("delta"), std::vector<std::string>{"delta"});
  EXPECT_EQ(page_->search_texts_made(), 4u);
  std::erase_if(page_->profiles, [&](const db::Profile& p) { return p.id == b.id; });
  page_->Changed();
  EXPECT_EQ(found("ta"), std::vector<std::string>{"delta"});
  EXPECT_EQ(found("gamma"), std::vector<std::string>{"gamma"});
  EXPECT_EQ(page_->search_texts_made(), 3u);
}

TEST_F(PageTest, RunningStatesFollowTheRuntimeEveryTwoAndAHalfSeconds) {
  const db::Profile idle = Create("idle");
  const db::Profile failed = Create("failed");
  const db::Profile queued = Create("queued");
  LoadPage();
  page_->Find(failed.id)->status = "error";
  db::Profile alien = idle;
  alien.id = "alien";
  alien.kernel_family = "unknown-family";
  alien.status = "running";
  page_->profiles.push_back(alien);
  page_->SetStatus(queued.id, kQueued);
  runtime_->Run(idle.id);
  runtime_->Run(queued.id);
  runtime_->Run(alien.id);

  page_->PollRunningStates();
  ASSERT_TRUE(page_->state_polling);
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->state_polling; }));
  EXPECT_EQ(page_->Find(idle.id)->status, "running");
  EXPECT_EQ(page_->Find(failed.id)->status, "error");    // not running: keeps its error
  EXPECT_EQ(page_->Find(queued.id)->status, "stopped");  // in the launch queue: untouched
  EXPECT_EQ(page_->Find("alien")->status, "running");    // never polled

  // At most every 2.5 s.
  runtime_->Run(failed.id);
  now_ += 2499ms;
  page_->PollRunningStates();
  EXPECT_FALSE(page_->state_polling);
  now_ += 1ms;
  page_->PollRunningStates();
  ASSERT_TRUE(page_->state_polling);
  // An answer for a profile whose status changed meanwhile is dropped.
  page_->SetStatus(failed.id, kChecking);
  page_->SetStatus(failed.id, "");
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->state_polling; }));
  EXPECT_EQ(page_->Find(failed.id)->status, "error");
  now_ += 2500ms;
  page_->PollRunningStates();
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->state_polling; }));
  EXPECT_EQ(page_->Find(failed.id)->status, "running");  // an error that runs does run
}

TEST_F(PageTest, TrafficWhileRunningAndStoredTotalsAfterAStop) {
  const db::Profile p = Create("p");
  LoadPage();
  // Nothing runs: no traffic poll, and the next frame is asked for in 1 s.
  page_->Poll();
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->state_polling; }));
  EXPECT_FALSE(page_->traffic_polling);
  ASSERT_FALSE(redraws_.empty());
  EXPECT_EQ(redraws_.back(), 1000ms);

  runtime_->Run(p.id);
  runtime_->SetStats(p.id, {.total_rx = 10, .total_tx = 5, .rate_rx = 1, .rate_tx = 2});
  page_->Find(p.id)->status = "running";
  page_->Poll();
  ASSERT_TRUE(page_->traffic_polling);
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->traffic_polling; }));
  ASSERT_TRUE(page_->traffic.contains(p.id));
  EXPECT_EQ(page_->traffic[p.id].total_rx, 10);
  // Within the second, no second traffic poll.
  now_ += 999ms;
  page_->Poll();
  EXPECT_FALSE(page_->traffic_polling);

  // The stop: live traffic goes, the stored totals are asked for 800 ms
  // after the first frame that sees it stopped.
  auto key = browser_->GetProfileTrafficTotals(p.id);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  services::KernelExit exit{.profile_id = p.id, .session_id = "s1", .proxy_key = key->proxy_key};
  exit.stats = services::ProxyTrafficStats{.total_rx = 100, .total_tx = 50};
  ASSERT_FALSE(browser_->PersistTrafficSession(exit));
  page_->Find(p.id)->status = "stopped";
  page_->Poll();
  EXPECT_TRUE(page_->traffic.empty());
  EXPECT_EQ(loop_.FireDelayed(), std::vector<std::chrono::milliseconds>{800ms});
  ASSERT_TRUE(loop_.RunUntil([&] { return page_->totals.contains(p.id); }));
  EXPECT_EQ(page_->totals[p.id], (TrafficTotals{TrafficSignature(*page_->Find(p.id)), 100, 50}));
  page_->Poll();
  EXPECT_TRUE(loop_.FireDelayed().empty());
}

TEST_F(PageTest, TotalsFollowTheProxySetupAndAFailureAsksAgain) {
  const db::Profile p = Create("p");
  LoadPage();
  std::vector<const db::Profile*> rows = {page_->Find(p.id)};
  page_->RefreshVisibleTotals(rows);
  ASSERT_TRUE(loop_.RunUntil([&] { return page_->totals.contains(p.id); }));
  const std::string first = page_->totals[p.id].signature;
  page_->RefreshVisibleTotals(rows);
  EXPECT_TRUE(loop_.RunUntil([] { return true; }));
  // A new inline endpoint is another setup: asked again.
  page_->Find(p.id)->proxy = db::ProxyEndpoint{{R"({"scheme":"socks5","host":"127.0.0.1","port":9})"}};
  EXPECT_NE(TrafficSignature(*page_->Find(p.id)), first);
  EXPECT_NE(InlineSignature(*page_->Find(p.id)), InlineSignature(p));
  // A profile the service cannot read forgets its request.
  db::Profile gone = p;
  gone.id = "gone";
  page_->profiles.push_back(gone);
  page_->RefreshTotals(page_->profiles.back());
  EXPECT_TRUE(page_->totals_fetched.contains("gone"));
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->totals_fetched.contains("gone"); }));
  EXPECT_FALSE(page_->totals.contains("gone"));
}

// Two asks for the same setup may answer out of order: the older reading,
// answering last, does not replace the newer one.
TEST_F(PageTest, ALateAnswerOfAnOlderTotalsAskIsDropped) {
  const db::Profile p = Create("p");
  LoadPage();
  loop_.manual = true;
  page_->RefreshTotals(*page_->Find(p.id));
  ASSERT_EQ(loop_.Kept(), 1u);
  auto older = loop_.RunKept();
  auto key = browser_->GetProfileTrafficTotals(p.id);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  services::KernelExit exit{.profile_id = p.id, .session_id = "s1", .proxy_key = key->proxy_key};
  exit.stats = services::ProxyTrafficStats{.total_rx = 100, .total_tx = 50};
  ASSERT_FALSE(browser_->PersistTrafficSession(exit));
  page_->RefreshTotals(*page_->Find(p.id));
  ASSERT_EQ(loop_.Kept(), 1u);
  loop_.RunKept()();
  const TrafficTotals newer{TrafficSignature(*page_->Find(p.id)), 100, 50};
  EXPECT_EQ(page_->totals[p.id], newer);
  older();
  EXPECT_EQ(page_->totals[p.id], newer);
  EXPECT_TRUE(page_->totals_fetched.contains(p.id));
}

TEST_F(PageTest, GroupAndProxyReloadsUnderTheirRevisions) {
  const db::Group g = Group("shown");
  const db::Profile p = Create("p", [&](db::Profile& r) { r.group_id = g.ID; });
  LoadPage();
  page_->filter_group = g.ID;
  page_->page = 3;
  ASSERT_FALSE(group_service_->DeleteGroup(g.ID));
  page_->ApplyEvent("groups:changed");
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->groups.contains(g.ID); }));
  EXPECT_EQ(page_->filter_group, "");
  EXPECT_EQ(page_->page, 1);
  EXPECT_FALSE(page_->Find(p.id)->group_id);

  // A proxy reload that began before a load and answers after it is dropped.
  loop_.manual = true;
  page_->ApplyEvent("proxies:changed");
  ASSERT_EQ(loop_.Kept(), 1u);
  auto late = proxy_service_->CreateProxy(db::Proxy{.Name = "late", .Protocol = "socks5", .Host = "h", .Port = 2});
  ASSERT_TRUE(late.has_value());
  auto reload_done = loop_.RunKept();
  page_->Load(false);
  ASSERT_TRUE(proxy_service_->DeleteProxy(late->ID).ok());
  loop_.RunAllKept();
  reload_done();
  EXPECT_FALSE(page_->proxies.contains(late->ID));

  // A group reload newer than a load: the load's groups are not applied.
  page_->Load(false);
  const db::Group fresh = Group("fresh");
  page_->ReloadGroups();
  loop_.RunAllKept();
  EXPECT_TRUE(page_->groups.contains(fresh.ID));
  EXPECT_EQ(page_->group_revision, 3u);
}

TEST_F(PageTest, LaunchCallbacksMarkRunningAndTell) {
  const db::Profile p = Create("Shop");
  LoadPage();
  page_->Launched(p.id, "");
  ASSERT_TRUE(loop_.RunUntil([&] { return Toasted("success: \"Shop\" launched"); }));
  EXPECT_EQ(page_->Find(p.id)->status, "running");
  page_->Launched(p.id, "the relay was slow");
  ASSERT_TRUE(loop_.RunUntil([&] { return Toasted("warning: the relay was slow"); }));
  page_->Launched("missing", "");
  ASSERT_TRUE(loop_.RunUntil([&] { return Toasted("success: \"\" launched"); }));

  // A restore re-reads the record.
  ASSERT_TRUE(profile_service_->PatchProfile(p.id, [](db::Profile& r) {
    r.notes = "restored";
    return base::Error();
  }));
  page_->Restored(p.id);
  ASSERT_TRUE(loop_.RunUntil([&] { return page_->Find(p.id)->notes == "restored"; }));
}

TEST_F(PageTest, TrayStartsAFirstLoadAndPollsAtOnce) {
  Create("p");
  MakePage();
  page_->last_state_poll = now_;
  page_->TrayAttached();
  EXPECT_TRUE(page_->loading);
  EXPECT_FALSE(page_->last_state_poll);
  ASSERT_TRUE(loop_.RunUntil([&] { return page_->loaded; }));
  page_->TrayAttached();
  EXPECT_FALSE(page_->loading);
}

}  // namespace
}  // namespace wrenmoor::gui::profiles

// The network settings tab against the real proxy service, its store and a
// filter list served on loopback; jobs run when the test lets them.
#include "gui/proxies/proxy_settings.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "gui/proxies/tab_test_env.h"
#include "proxy/testing/http_server.h"
#include "services/proxy_service.h"

namespace wrenmoor::gui::proxies {
namespace {

using namespace std::chrono_literals;
using proxy::testing::Reply;

// Three rules, the count the tests below expect once the list has been downloaded.
constexpr std::string_view kList = "||ads.example^\n||tracker.example^\n||pixel.example^\n";

// Wires the state to a real service on a temporary directory. Jobs wait in a queue until a test
// runs them and time moves only through Advance, so each test chooses the moment an answer
// arrives.
class ProxySettingsTest : public ::testing::Test {
 protected:
  ProxySettingsTest() {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value());
    db_ = std::move(*opened);
    service_ = std::make_unique<services::ProxyService>(*db_, dir_.path(), nullptr);
    server_.Handle("/list.txt", [](const proxy::testing::Request&) { return Reply{.body = std::string(kList)}; });
    tab_.env.proxy_service = service_.get();
    state_ = std::make_unique<ProxySettingsState>(&tab_.env);
  }
  ~ProxySettingsTest() override {
    // The state goes before the service it calls, and the service before the database it was built
    // on, which is closed last.
    state_.reset();
    service_.reset();
    server_.Stop();
    (void)db_->Close();
  }

  // The first Frame queues exactly the load job; no status query can join it, because Poll waits
  // for ready.
  void Loaded() {
    state_->Frame();
    ASSERT_EQ(tab_.jobs.pending(), 1u);
    tab_.jobs.RunAll();
    ASSERT_TRUE(state_->ready) << state_->loadError;
  }
  // The status of `url` asked for, its answer not yet applied.
  void Asking(const std::string& url) {
    state_->settings.AdBlockURL = url;
    // This frame notices the new URL and starts the 250 ms delay. The one after the wait queues
    // the query, which is left unrun for the caller.
    state_->Frame();
    tab_.Advance(250ms);
    state_->Frame();
    ASSERT_EQ(tab_.jobs.pending(), 1u);
  }
  // Types `text` one character at a time, a frame after each and `gap`
  // between them.
  void Type(const std::string& text, std::chrono::milliseconds gap) {
    for (char c : text) {
      state_->settings.AdBlockURL.push_back(c);
      // Lets Poll see every partial URL, so each character restarts the delay.
      state_->Frame();
      tab_.Advance(gap);
    }
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<services::ProxyService> service_;
  proxy::testing::TestHttpServer server_;
  testing::TestTab tab_;
  std::unique_ptr<ProxySettingsState> state_;
};

TEST_F(ProxySettingsTest, SaveIsOfferedOnlyWhileTheCopyDiffers) {
  Loaded();
  EXPECT_FALSE(state_->Dirty());
  // Returns before the job and the toast, as the copy equals the stored record.
  state_->Save();
  EXPECT_EQ(tab_.jobs.pending(), 0u) << "nothing to save";

  state_->settings.DNSCache = !state_->settings.DNSCache;
  EXPECT_TRUE(state_->Dirty());
  // Dirty compares values and keeps no changed flag, so undoing an edit by hand makes the copy
  // clean again.
  state_->settings.DNSCache = !state_->settings.DNSCache;
  EXPECT_FALSE(state_->Dirty()) << "changed back";

  state_->settings.DNSStrategy = "ipv6_only";
  state_->Save();
  EXPECT_EQ(state_->busy, "save");
  EXPECT_TRUE(state_->Locked());
  tab_.jobs.RunAll();
  EXPECT_EQ(state_->busy, "");
  EXPECT_FALSE(state_->Dirty());
  // Read back from the service, to show that the value was stored and not just kept in the form.
  EXPECT_EQ(service_->GetNetworkSettings()->DNSStrategy, "ipv6_only");
  EXPECT_EQ(tab_.toasts,
            (std::vector<std::string>{"loading: Saving proxy settings…",
                                      "success: Proxy settings saved. Changes apply to the next environment start."}));
  EXPECT_EQ(tab_.dismissed, (std::vector<std::string>{"t1"}));
}

TEST_F(ProxySettingsTest, AFailedSaveKeepsTheEdits) {
  Loaded();
  // A mode the service refuses, so the save fails after its loading toast and the second toast is
  // the error.
  state_->settings.DNSMode = "carrier-pigeon";
  state_->Save();
  tab_.jobs.RunAll();
  ASSERT_EQ(tab_.toasts.size(), 2u);
  EXPECT_TRUE(tab_.toasts[1].starts_with("error: ")) << tab_.toasts[1];
  EXPECT_EQ(state_->settings.DNSMode, "carrier-pigeon");
  EXPECT_TRUE(state_->Dirty());
  EXPECT_EQ(state_->busy, "");
}

TEST_F(ProxySettingsTest, OneStatusQuery250MsAfterTheLastKeystrokeThenEvery60s) {
  Loaded();
  tab_.Advance(1s);
  tab_.jobs.RunAll();  // the stored URL's first status
  // Emptied first, with a frame to register it, so that Type builds the URL from nothing.
  state_->settings.AdBlockURL.clear();
  state_->Frame();
  const std::string url = server_.Url("/list.txt");
  Type(url, 100ms);
  EXPECT_EQ(tab_.jobs.pending(), 0u) << "no query while typing";
  EXPECT_EQ(state_->statusURL, url);
  // Type already let 100 ms pass after the last character. With these 149 the clock stands at 249,
  // one short of the delay, and the next step of 1 ms reaches 250.
  tab_.Advance(149ms);
  state_->Frame();
  EXPECT_EQ(tab_.jobs.pending(), 0u);
  EXPECT_FALSE(tab_.redraws.empty());
  EXPECT_LE(tab_.redraws.back(), 1ms) << "a redraw is asked for the due moment";
  tab_.Advance(1ms);
  state_->Frame();
  ASSERT_EQ(tab_.jobs.pending(), 1u);
  state_->Frame();
  EXPECT_EQ(tab_.jobs.pending(), 1u) << "one query at a time";
  tab_.jobs.RunAll();
  ASSERT_TRUE(state_->status.has_value()) << state_->statusError;
  // Asking for the status does not download the list, so it is known but not ready.
  EXPECT_FALSE(state_->status->ready);
  EXPECT_EQ(state_->StatusText(), "Not downloaded");

  // Counted from the moment the answer was applied: 59 s is too early, and one more second makes
  // the query due.
  tab_.Advance(59s);
  state_->Frame();
  EXPECT_EQ(tab_.jobs.pending(), 0u);
  tab_.Advance(1s);
  state_->Frame();
  EXPECT_EQ(tab_.jobs.pending(), 1u) << "again after 60 s";
  tab_.jobs.RunAll();
}

TEST_F(ProxySettingsTest, TextsThatAreNoHttpURLAreNeverQueried) {
  Loaded();
  // Each text breaks the pattern in its own way: another scheme, a space, no scheme, nothing after
  // the slashes.
  for (const char* text : {"ftp://x.example/list", "https://x.example/a list", "x.example/list", "https://"}) {
    state_->settings.AdBlockURL = text;
    state_->Frame();
    // Longer than both the 250 ms delay and the 60 s interval, so only the pattern can be holding
    // the query back.
    tab_.Advance(61s);
    state_->Frame();
    EXPECT_EQ(tab_.jobs.pending(), 0u) << text;
  }
}

TEST_F(ProxySettingsTest, AnAnswerForAnotherURLOrEpochIsDropped) {
  Loaded();
  ASSERT_NO_FATAL_FAILURE(Asking(server_.Url("/list.txt")));
  // Does the job's work now and hands back the function that applies the answer, so the URL can
  // change in between.
  auto answer = tab_.jobs.Work();
  // No frame runs before the answer, so the epoch still matches and it is the URL comparison that
  // rejects it.
  state_->settings.AdBlockURL += "?v=2";
  answer();
  EXPECT_TRUE(state_->statusLoading) << "left for the next reset";
  EXPECT_FALSE(state_->status.has_value());
  // Poll finds the changed URL and resets the status, which frees statusLoading for a new query.
  state_->Frame();
  EXPECT_FALSE(state_->statusLoading);
}

TEST_F(ProxySettingsTest, SavingDropsTheStatusQueryInFlightAndBringsItsOwn) {
  Loaded();
  ASSERT_NO_FATAL_FAILURE(Asking(server_.Url("/list.txt")));
  // Fetched before the save, when the list was not yet downloaded. The URL stays the same
  // throughout, so only the epoch tells this answer from a current one; if applied, it would
  // overwrite the ready status.
  auto stale = tab_.jobs.Work();

  state_->settings.AdBlockEnabled = true;
  state_->Save();
  tab_.jobs.RunAll();  // downloads the list first, then reads its status
  stale();
  ASSERT_TRUE(state_->status.has_value()) << state_->statusError;
  EXPECT_TRUE(state_->status->ready);
  EXPECT_EQ(state_->status->rule_count, 3);
  EXPECT_EQ(state_->StatusText(), "3 rules ready");
  EXPECT_FALSE(state_->statusLoading);
  // The save sets the 60 s interval over the 250 ms that ResetStatus chose.
  EXPECT_EQ(state_->nextStatus, tab_.now.Add(60s));
}

TEST_F(ProxySettingsTest, UpdateRulesUsesTheTypedURL) {
  Loaded();
  state_->settings.AdBlockURL = "   ";
  state_->UpdateRules();
  EXPECT_EQ(tab_.jobs.pending(), 0u) << "a blank URL";
  state_->settings.AdBlockURL = server_.Url("/list.txt");
  state_->UpdateRules();
  EXPECT_EQ(state_->busy, "update");
  // The frame resets the status for the new URL, but busy stops Poll there, so the one pending job
  // is the update.
  state_->Frame();
  EXPECT_EQ(tab_.jobs.pending(), 1u) << "no status query while busy";
  tab_.jobs.RunAll();
  ASSERT_TRUE(state_->status.has_value());
  EXPECT_EQ(state_->status->rule_count, 3);
  EXPECT_EQ(tab_.toasts.back(), "success: Filter rules updated: 3 rules");
  EXPECT_TRUE(state_->Dirty()) << "the URL was not saved";

  // The server has no handler for this path, so the update fails. No frame runs in between; one
  // would notice the new URL and clear the status checked below.
  state_->settings.AdBlockURL = server_.Url("/missing.txt");
  state_->UpdateRules();
  tab_.jobs.RunAll();
  EXPECT_TRUE(tab_.toasts.back().starts_with("error: ")) << tab_.toasts.back();
  EXPECT_EQ(state_->status->rule_count, 3) << "the previous status stays";
}

TEST_F(ProxySettingsTest, ModeChangesFillTheServerAndSystemKeepsIt) {
  Loaded();
  // Puts the copy in system mode, so that the change to tls is a real one and replaces the typed
  // address.
  state_->settings.DNSMode = "system";
  state_->settings.DNSAddress = "9.9.9.9";
  state_->ChangeMode("tls");
  EXPECT_EQ(state_->settings.DNSAddress, "tls://1.1.1.1");
  state_->settings.DNSAddress = "tls://dns.example";
  state_->ChangeMode("system");
  // Moving to system keeps the address, while the move on to https replaces it.
  EXPECT_EQ(state_->settings.DNSAddress, "tls://dns.example");
  state_->ChangeMode("https");
  EXPECT_EQ(state_->settings.DNSAddress, "https://1.1.1.1/dns-query");
  state_->settings.DNSAddress = "https://dns.example/q";
  state_->ChangeMode("https");
  EXPECT_EQ(state_->settings.DNSAddress, "https://dns.example/q") << "the same mode again";
  for (const char* mode : {"tcp", "udp"}) EXPECT_EQ(DnsModeDefault(mode), "1.1.1.1");
  EXPECT_EQ(DnsModeDefault("system"), "");
  state_->UseDefaultFilter();
  EXPECT_EQ(state_->settings.AdBlockURL, proxy::kDefaultAdBlockURL);
}

TEST_F(ProxySettingsTest, IntervalChoicesInOrder) {
  std::vector<std::string> labels;
  for (const auto& [hours, label] : UpdateIntervalChoices(tab_.env))
    labels.push_back(std::to_string(hours) + " " + label);
  EXPECT_EQ(labels, (std::vector<std::string>{"6 Every 6 hours", "12 Every 12 hours", "24 Daily", "48 Every 2 days",
                                              "168 Every 7 days"}));
}

TEST_F(ProxySettingsTest, StatusDescriptionAndError) {
  const base::Time updated = base::Time::Date(2026, 3, 1, 8, 0, 0);
  // next_update_at is left at zero, which drops the second line.
  state_->status = services::AdBlockUpdateStatus{.ready = true, .rule_count = 12, .updated_at = updated};
  EXPECT_EQ(state_->StatusDescription(), "Updated " + ProxySettingsTime(updated, "en"))
      << "a zero next update shows only the updated line";
  state_->status->next_update_at = updated.Add(std::chrono::hours(24));
  EXPECT_EQ(state_->StatusDescription(), "Updated " + ProxySettingsTime(updated, "en") + "\nNext update " +
                                             ProxySettingsTime(updated.Add(std::chrono::hours(24)), "en"));
  // Now only the next-update line remains, and it must not begin with a line break.
  state_->status->ready = false;
  EXPECT_EQ(state_->StatusDescription(), "Next update " + ProxySettingsTime(updated.Add(std::chrono::hours(24)), "en"));
  state_->statusError = "query failed";
  EXPECT_EQ(state_->StatusErrorText(), "query failed");
  // Both errors are set now, and the one recorded in the status wins.
  state_->status->last_error = "download failed";
  EXPECT_EQ(state_->StatusErrorText(), "Last update failed: download failed");
  EXPECT_EQ(ProxySettingsTime({}, "en"), "—");
  // Only the year is looked for, since the rest depends on the local time zone and the locale's
  // format.
  EXPECT_NE(ProxySettingsTime(updated, "en").find("2026"), std::string::npos) << ProxySettingsTime(updated, "en");
}

}  // namespace
}  // namespace wrenmoor::gui::proxies

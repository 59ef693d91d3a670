/*
 * Drives the card through its checks, downloads and uninstalls on a test loop whose jobs and clock
 * move only when a test says so. Calling an operation queues its job, which lets a test look at
 * the busy state first; RunPending or RunOne then delivers the answer, and Advance moves the
 * timers that clear a result. The fixture's helpers set the release tag, the installed version and
 * the download's behaviour before the card is used. The last tests cover the percentage, the
 * payload types and the mirror link.
 */
#include "gui/settings/geo_card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/settings/testing/geo_fixture.h"

namespace wrenmoor::gui::settings {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Action = GeoCardLook::Action;
using Phase = GeoProgressLook::Phase;
using std::chrono::milliseconds;

class GeoCardTest : public testing::GeoFixture {};

// Follows a first install from start to end: check, download, three seconds of "done", then the
// check that MarkLoaded allows.
TEST_F(GeoCardTest, InstallShowsProgressThenDoneAndChecksAgainAfterThreeSeconds) {
  SetTag("2025.02.01");
  GeoCard& card = MakeCard();
  card.MarkLoaded();
  card.Refresh();
  // The job has not run yet, so the card has no info and counts as checking for the first time.
  EXPECT_TRUE(card.Look().checking);
  EXPECT_FALSE(card.Look().refresh_enabled);
  loop_.RunPending();
  GeoCardLook look = card.Look();
  EXPECT_FALSE(look.installed_badge);
  EXPECT_EQ(look.action, Action::kInstall);
  EXPECT_EQ(look.installed_version, "—");
  EXPECT_EQ(look.latest_version, "2025.02.01");
  EXPECT_FALSE(look.uninstall_enabled);

  std::vector<GeoProgressLook> seen;
  // Reads the look from inside the sink, which works because the card stores an event before
  // passing it on.
  card.OnProgress([&](const services::GeoDownloadProgressEvent&) { seen.push_back(card.ProgressLook()); });
  card.Download();
  EXPECT_TRUE(card.busy());
  EXPECT_EQ(card.Look().status, GeoCardLook::Status::kProgress);
  loop_.RunPending();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[1].phase, Phase::kDownloading);
  EXPECT_EQ(seen[1].percent, 50);
  EXPECT_EQ(seen[1].speed, 4096);
  EXPECT_TRUE(seen[1].bytes);
  EXPECT_EQ(seen[1].total, static_cast<std::int64_t>(testing::CityDatabase().size()));
  EXPECT_FALSE(card.busy());
  GeoProgressLook done = card.ProgressLook();
  EXPECT_EQ(done.phase, Phase::kDone);
  EXPECT_EQ(done.message, "GeoLite2-City 2025.02.01 installed");

  // One millisecond short of the 3000 for which a finished download is shown.
  loop_.Advance(milliseconds(2999));
  EXPECT_EQ(card.ProgressLook().phase, Phase::kDone);
  EXPECT_FALSE(card.refreshing());
  // Clears the result and starts a check. The badge and version expected below come from that
  // check's answer, so it has run within this step as well.
  loop_.Advance(milliseconds(1));
  EXPECT_EQ(card.ProgressLook().phase, Phase::kNone);
  look = card.Look();
  EXPECT_TRUE(look.installed_badge);
  EXPECT_FALSE(look.update_badge);
  EXPECT_EQ(look.installed_version, "2025.02.01");
  EXPECT_EQ(look.action, Action::kUpToDate);
  EXPECT_TRUE(look.uninstall_enabled);
  EXPECT_THAT(toasts_, IsEmpty());
}

// The installed version is older than the tag, so the badge and the action must both offer the
// update.
TEST_F(GeoCardTest, NewerReleaseOffersTheUpdate) {
  Install("2025.01.05");
  SetTag("2025.02.01");
  GeoCard& card = MakeCard();
  card.Refresh();
  loop_.RunPending();
  const GeoCardLook look = card.Look();
  EXPECT_TRUE(look.installed_badge);
  EXPECT_TRUE(look.update_badge);
  EXPECT_EQ(look.installed_version, "2025.01.05");
  EXPECT_EQ(look.action, Action::kUpdate);
}

TEST_F(GeoCardTest, FailedCheckKeepsTheInstalledStateAndForgetsTheLatest) {
  Install("2025.01.05");
  GeoCard& card = MakeCard();
  card.Refresh();
  loop_.RunPending();
  // This state needs a known latest version, so the first check gave the second one something to
  // forget.
  EXPECT_EQ(card.Look().action, Action::kUpToDate);
  // The release cache names the known release; a lookup with neither
  // answers with the local state and an error.
  ASSERT_FALSE(db_->SetSetting(services::kGeoLiteCacheVersionKey, ""));
  SetTag("");
  card.Refresh();
  loop_.RunPending();
  const GeoCardLook look = card.Look();
  EXPECT_TRUE(card.fetch_error());
  EXPECT_TRUE(look.installed_badge);
  EXPECT_TRUE(look.failed_badge);
  EXPECT_FALSE(look.update_badge);
  EXPECT_EQ(look.latest_version, "—");
  EXPECT_EQ(look.action, Action::kFetchFailed);
  // A single toast: the successful first check showed none.
  EXPECT_THAT(toasts_, ElementsAre("error: Failed to check GeoIP updates"));
}

TEST_F(GeoCardTest, RedrawsDoNotCheckButEachRefreshWaitsForTheLastAnswer) {
  SetTag("2025.02.01");
  GeoCard& card = MakeCard();
  card.Refresh();
  card.Refresh();
  // The second call returned early because a check was open. Once that has answered, a third call
  // queues a job again.
  EXPECT_EQ(loop_.queued(), 1u);
  loop_.RunPending();
  card.Refresh();
  EXPECT_EQ(loop_.queued(), 1u);
}

// A queued download is not busy yet: its waiter is held until the download itself ends, not when
// the check answers.
TEST_F(GeoCardTest, DownloadAskedDuringACheckStartsWhenItAnswersAndAnswersItsWaiter) {
  SetTag("2025.02.01");
  GeoCard& card = MakeCard();
  card.Refresh();
  std::vector<std::string> answers;
  card.Download([&](base::Error err) { answers.push_back(err ? err.message() : "ok"); });
  EXPECT_TRUE(card.download_queued());
  EXPECT_FALSE(card.busy());
  loop_.RunOne();  // the check's answer starts the download
  EXPECT_FALSE(card.download_queued());
  EXPECT_TRUE(card.busy());
  EXPECT_THAT(answers, IsEmpty());
  loop_.RunPending();
  EXPECT_THAT(answers, ElementsAre("ok"));
  EXPECT_TRUE(card.info()->Installed || card.ProgressLook().phase == Phase::kDone);
}

// No release tag is set, so the check fails. FinishCheck must start the queued download all the
// same, or its waiter would never be answered.
TEST_F(GeoCardTest, QueuedDownloadStartsAlsoAfterAFailedCheck) {
  GeoCard& card = MakeCard();
  card.Refresh();
  int answered = 0;
  card.Download([&](base::Error err) {
    EXPECT_TRUE(err);
    ++answered;
  });
  loop_.RunPending();
  EXPECT_TRUE(card.fetch_error());
  // Exactly once, although both a check and a download failed: the check's failure is not passed
  // to the waiter.
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(card.ProgressLook().phase, Phase::kError);
}

TEST_F(GeoCardTest, FailedDownloadShowsItsMessageForFourSecondsAndAnswersEveryWaiter) {
  SetTag("2025.02.01");
  FailDownloads("mirror refused");
  GeoCard& card = MakeCard();
  card.MarkLoaded();
  std::vector<std::string> answers;
  card.Download([&](base::Error err) { answers.push_back(err.message()); });
  // Joins the download that is already running, so both waiters get the same error from one job.
  card.Download([&](base::Error err) { answers.push_back(err.message()); });
  loop_.RunPending();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_THAT(answers[0], ::testing::HasSubstr("mirror refused"));
  const GeoProgressLook failed = card.ProgressLook();
  EXPECT_EQ(failed.phase, Phase::kError);
  EXPECT_THAT(failed.message, ::testing::HasSubstr("mirror refused"));
  // Errors stay for 4000 ms, so the view must still be there one millisecond earlier.
  loop_.Advance(milliseconds(3999));
  EXPECT_EQ(card.ProgressLook().phase, Phase::kError);
  loop_.Advance(milliseconds(1));
  EXPECT_EQ(card.ProgressLook().phase, Phase::kNone);
  // Only a finished download checks again.
  EXPECT_FALSE(card.refreshing());
}

TEST_F(GeoCardTest, DownloadWithinThreeSecondsOfDoneKeepsItsProgress) {
  SetTag("2025.02.01");
  GeoCard& card = MakeCard();
  card.Download();
  loop_.RunPending();
  // The first result's timer is due at 3000 ms, and 1000 + 2500 = 3500 goes past it. A timer set
  // by the second download cannot be due before 4000, so a cleared view would be the first timer's
  // doing.
  loop_.Advance(milliseconds(1000));
  card.Download();
  // The new download's first event has not come yet: the card shows its
  // own start, which the old timer must not clear.
  loop_.Advance(milliseconds(2500));
  EXPECT_NE(card.ProgressLook().phase, Phase::kNone);
}

// The confirmation flag is set as the page would set it; the operations themselves do not read it.
TEST_F(GeoCardTest, UninstallExcludesTheOtherOperationsAndReplacesTheInfo) {
  Install("2025.01.05");
  GeoCard& card = MakeCard();
  card.Refresh();
  loop_.RunPending();
  card.uninstall_open = true;
  card.Uninstall();
  EXPECT_TRUE(card.uninstalling());
  EXPECT_EQ(card.Look().status, GeoCardLook::Status::kUninstalling);
  EXPECT_FALSE(card.Look().refresh_enabled);
  std::vector<std::string> answers;
  card.Download([&](base::Error err) { answers.push_back(err.message()); });
  // Checked without running the loop: the refusal reaches the waiter inside the Download call.
  EXPECT_THAT(answers, ElementsAre("The GeoIP database is being uninstalled. Try again later."));
  EXPECT_FALSE(card.busy());
  card.Refresh();
  EXPECT_FALSE(card.refreshing());
  loop_.RunPending();
  EXPECT_FALSE(card.uninstalling());
  EXPECT_FALSE(card.info()->Installed);
  EXPECT_EQ(card.Look().action, Action::kInstall);
  // No replacement operation was given, so this went through the service's own uninstall and the
  // file is gone.
  EXPECT_FALSE(std::filesystem::exists(geo::GeoLitePath(data_)));
}

TEST_F(GeoCardTest, FailedUninstallStaysOnTheCardUntilTheNextOperation) {
  SetTag("2025.02.01");
  // The replacement returns info and an error together, which shows that the card takes both from
  // one answer.
  GeoCard& card = MakeCard([] {
    return services::GeoVersionResult{.info = services::GeoVersionInfo{.LocalVersion = "2025.01.05", .Installed = true},
                                      .error = base::Error::New("trash refused")};
  });
  card.Uninstall();
  loop_.RunPending();
  EXPECT_EQ(card.Look().uninstall_failure, "trash refused");
  EXPECT_TRUE(card.info()->Installed);
  // The old failure is cleared when the check starts, so the loop need not run before the next
  // line.
  card.Refresh();
  EXPECT_EQ(card.Look().uninstall_failure, "");
}

TEST_F(GeoCardTest, ProgressWithoutATotalShowsFourPercentAndTheBytesAlone) {
  SetTag("2025.02.01");
  ReportTotal(false);
  GeoCard& card = MakeCard();
  std::vector<GeoProgressLook> seen;
  card.OnProgress([&](const services::GeoDownloadProgressEvent& e) {
    // Skips the event the download starts with, where nothing has been received, and the final
    // ones.
    if (e.Phase == "downloading" && e.Downloaded > 0) seen.push_back(card.ProgressLook());
  });
  card.Download();
  loop_.RunPending();
  ASSERT_FALSE(seen.empty());
  // Bytes arrive but no share can be worked out, so the percent stays 0 and the bar shows its
  // minimum.
  EXPECT_EQ(seen[0].percent, 0);
  EXPECT_DOUBLE_EQ(seen[0].bar, 0.04);
  EXPECT_TRUE(seen[0].bytes);
  EXPECT_EQ(seen[0].total, 0);
}

TEST(GeoProgressTest, PercentRoundsWithinBounds) {
  struct Case {
    std::int64_t downloaded, total;
    int percent;
  } cases[] = {{0, 0, 0},  {5, 0, 0},  {999, 1000, 100},  {994, 1000, 99},
               {1, 3, 33}, {2, 3, 67}, {2000, 1000, 100}, {-5, 1000, 0}};
  for (const Case& c : cases) EXPECT_EQ(ProgressPercent(c.downloaded, c.total), c.percent) << c.downloaded;
}

TEST_F(GeoCardTest, ProgressPayloadsAreTheEventOrAReferenceToOne) {
  GeoCard& card = MakeCard();
  services::GeoDownloadProgressEvent event{.Downloaded = 1, .Total = 4, .Phase = "downloading"};
  card.HandleProgress(std::any(event));
  EXPECT_EQ(card.ProgressLook().percent, 25);
  // The first payload held a copy of the event; the next holds a pointer and so sees this change:
  // 3 of 4 is 75.
  event.Downloaded = 3;
  card.HandleProgress(std::any(static_cast<const services::GeoDownloadProgressEvent*>(&event)));
  EXPECT_EQ(card.ProgressLook().percent, 75);
  // A null pointer and a plain string are both ignored, so the percent stays at 75.
  card.HandleProgress(std::any(static_cast<const services::GeoDownloadProgressEvent*>(nullptr)));
  card.HandleProgress(std::any(std::string("downloading")));
  EXPECT_EQ(card.ProgressLook().percent, 75);
}

TEST(GeoMirrorTest, OwnerAndNameAndPage) {
  // Only the web address is set, so the owner and name are the defaults of the settings. Its
  // trailing slash must not appear twice in the link.
  const GeoMirror mirror = GeoLiteMirror(geo::GeoLiteSettings{.mirror_web_url = "https://code.example/"});
  EXPECT_EQ(mirror.owner_and_name, "wrenmoor/geolite-mirror");
  EXPECT_EQ(mirror.url, "https://code.example/wrenmoor/geolite-mirror");
}

}  // namespace
}  // namespace wrenmoor::gui::settings

/*
 * Pins the rules that turn a version answer or a catalog into panel rows, then drives
 * StartupChecks through whole runs on a fake clock. The rule tests call the free functions with
 * plain values; the fixture tests feed rows through replaceable sources, a recording installer and
 * a GeoLite service with its lookup and download swapped out. Queued completions and timers move
 * only when a test runs the loop, so a test can look at the panel between two steps. Results are
 * read from the items, the row looks and the lists that record toasts and installer starts.
 */
#include "gui/settings/startup_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/settings/testing/geo_fixture.h"

namespace wrenmoor::gui::settings {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The update flag is not derived from the two builds: Row("145", true, "20250101", "20250301") has
// a newer build on offer, yet update_available stays false unless the case passes true.
services::LarkspireKernelVersion Row(std::string version, bool installed, std::string current, std::string latest,
                                     bool update = false) {
  services::LarkspireKernelVersion row;
  row.version = std::move(version);
  row.installed = installed;
  row.current_version = std::move(current);
  row.latest_version = std::move(latest);
  row.revision_known = installed;
  row.update_available = update;
  return row;
}

// Joins id and status, as in "kernel/146/20250401 new_version", so that one list comparison also
// covers the order of the items.
std::vector<std::string> Ids(const std::vector<StartupItem>& items) {
  std::vector<std::string> ids;
  for (const StartupItem& i : items) ids.push_back(i.id + " " + i.status);
  return ids;
}

TEST(StartupRulesTest, BareMajorsFrom140) {
  // 139 and 140 sit on both sides of the limit. "0142" would read as 142 in a plain number parse,
  // so the leading zero has to be refused separately.
  const std::pair<const char*, std::int64_t> cases[] = {{"142", 142},   {"140", 140}, {"139", 0}, {"142.0", 0},
                                                        {"146.0.1", 0}, {"0142", 0},  {"", 0},    {"abc", 0}};
  for (const auto& [text, major] : cases) EXPECT_EQ(KernelStartupMajor(text), major) << text;
}

TEST(StartupRulesTest, KernelItemsOfferTheNewMajorFirstThenUpdates) {
  // In the first case 146 stands last in the rows but comes first in the items, because it is the
  // highest major and not installed. With nothing installed only that highest major is offered,
  // not 145 as well. An update flag is not enough by itself either: the installed build
  // "146.0.7680.80" yields no item although its row says true.
  struct Case {
    const char* name;
    std::vector<services::LarkspireKernelVersion> rows;
    std::vector<std::string> items;
  } cases[] = {
      {"new major and an update",
       {Row("142", true, "20250101", "20250101"), Row("145", true, "20250101", "20250301", true),
        Row("146", false, "", "20250401")},
       {"kernel/146/20250401 new_version", "kernel/145/20250301 update_avail"}},
      {"nothing installed",
       {Row("145", false, "", "20250301"), Row("146", false, "", "20250401")},
       {"kernel/146/20250401 new_version"}},
      {"dotted versions never count",
       {Row("146.0.1", false, "", "20250401"), Row("145.0", true, "20250101", "20250301", true)},
       {}},
      {"newest installed", {Row("146", true, "20250401", "20250401"), Row("145", false, "", "20250301")}, {}},
      {"newest without a valid build", {Row("146", false, "", "20190401")}, {}},
      {"update of a chromium-only revision", {Row("146", true, "146.0.7680.80", "20250401", true)}, {}},
      {"first of equal majors is the newest",
       {Row("146", false, "", "20250401"), Row("146", false, "", "20250501")},
       {"kernel/146/20250401 new_version"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ids(KernelStartupItems(c.rows)), c.items) << c.name;
}

// A missing database gives an item even without a known latest version, and its id then ends in
// the bare slash. An installed one needs both the update flag and a latest version, which is why
// the last answer gives nothing.
TEST(StartupRulesTest, GeoItems) {
  EXPECT_EQ(GeoStartupItem({.LatestVersion = ""})->id, "geoip/not_installed/");
  EXPECT_EQ(GeoStartupItem({.LatestVersion = "2025.02.01"})->id, "geoip/not_installed/2025.02.01");
  EXPECT_EQ(GeoStartupItem({.LocalVersion = "a", .LatestVersion = "b", .Installed = true, .UpdateAvail = true})->id,
            "geoip/update_avail/b");
  EXPECT_FALSE(GeoStartupItem({.LocalVersion = "b", .LatestVersion = "b", .Installed = true}));
  EXPECT_FALSE(GeoStartupItem({.LocalVersion = "a", .Installed = true, .UpdateAvail = true}));
}

TEST(StartupRulesTest, LocalDateOfTheLocalClock) {
  // Month 2 is March, since tm_mon counts from 0. A tm_isdst of -1 lets mktime find out about
  // daylight saving, and noon keeps an hour's shift from changing the date.
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 7;
  when.tm_hour = 12;
  when.tm_isdst = -1;
  EXPECT_EQ(LocalDate(std::chrono::system_clock::from_time_t(std::mktime(&when))), "2026-03-07");
}

// Records each start instead of installing. It stays busy until the test clears the flag, so the
// test decides when a job ends and with which error.
class FakeInstaller : public KernelInstaller {
 public:
  bool Busy() const override { return busy; }
  bool Uninstalling() const override { return uninstalling; }
  void ShowDialog() override { ++dialogs; }
  void Start(const std::string& v, bool update) override {
    started.push_back(v + (update ? " update" : " install"));
    version = v;
    busy = true;
  }
  std::string Version() const override { return version; }
  std::string Error() const override { return error; }

  bool busy = false;
  bool uninstalling = false;
  int dialogs = 0;
  std::vector<std::string> started;
  std::string version;
  std::string error;
};

class StartupChecksTest : public testing::GeoFixture {
 protected:
  StartupChecksTest() {
    // These hooks are set before Make, because StartupChecks takes its Env by value and would not
    // see a later change. Toasts with a spec land in shown_, while plain notifications go to the
    // base fixture's toasts_.
    env_.today = [this] { return today_; };
    env_.next_toast_id = [this] { return "toast-" + std::to_string(++toast_ids_); };
    env_.show_toast = [this](const ToastSpec& t) { shown_.push_back(t.kind + " " + t.title); };
  }
  // Builds the card first, since the checks take a pointer to it. The sources read the fixture's
  // members when they are called, so catalog_ok_, rows_ and snoozed_ may still change afterwards.
  // Without geo the source stays empty and that check is left out.
  StartupChecks& Make(bool with_geo = true) {
    GeoCard& card = MakeCard();
    StartupSources sources;
    if (with_geo) sources.geo = [this] { return geo_->GetGeoLiteVersionInfo(); };
    // The return type is spelled out because the two returns have different types, a failure and a
    // catalog.
    sources.kernels = [this]() -> base::Result<services::LarkspireKernelCatalog> {
      if (!catalog_ok_) return base::Fail(base::Error::New("catalog unreachable"));
      return services::LarkspireKernelCatalog{.versions = rows_};
    };
    sources.snoozed_on = [this] { return snoozed_; };
    sources.snooze = [this](const std::string& d) { snoozed_ = d; };
    checks_ = std::make_unique<StartupChecks>(env_, &card, &installer_, std::move(sources));
    // Attached only after checks_ is set, since the listener goes through that pointer.
    card.OnProgress([this](const services::GeoDownloadProgressEvent& e) { checks_->GeoProgress(e); });
    return *checks_;
  }
  // The checks go first, while the card and the service they rely on still exist; the base
  // destructor drops those next.
  ~StartupChecksTest() override { checks_.reset(); }

  std::string today_ = "2026-12-16";
  std::string snoozed_;
  bool catalog_ok_ = true;
  // Listed in catalog order, but KernelStartupItems puts the new major first: in the tests below
  // items()[0] is 146 and items()[1] is 145.
  std::vector<services::LarkspireKernelVersion> rows_ = {Row("145", true, "20250101", "20250301", true),
                                                         Row("146", false, "", "20250401")};
  int toast_ids_ = 0;
  std::vector<std::string> shown_;
  FakeInstaller installer_;
  std::unique_ptr<StartupChecks> checks_;
};

TEST_F(StartupChecksTest, BothAnswersTwoSecondsAfterStartOpenOnePanel) {
  SetTag("2025.02.01");
  StartupChecks& checks = Make();
  checks.Start();
  checks.Start();
  // 1999 ms leave the timer one millisecond short; the next step reaches 2000 exactly, which the
  // fake loop counts as due. Advance also runs the queued completions, so both answers are in when
  // it returns.
  loop_.Advance(milliseconds(1999));
  EXPECT_FALSE(checks.open());
  loop_.Advance(milliseconds(1));
  ASSERT_TRUE(checks.open());
  EXPECT_THAT(Ids(checks.items()), ElementsAre("geoip/not_installed/2025.02.01 not_installed",
                                               "kernel/146/20250401 new_version", "kernel/145/20250301 update_avail"));
  EXPECT_EQ(checks.Title(), "Components Need Attention");
  EXPECT_EQ(checks.Subtitle(), "3 items require action");
  // The same offers again replace their rows.
  checks.Add(KernelStartupItems(rows_));
  EXPECT_EQ(checks.items().size(), 3u);
  // Neither the second Start nor the passing of more time may add rows.
  loop_.Advance(milliseconds(10000));
  EXPECT_EQ(checks.items().size(), 3u);
}

TEST_F(StartupChecksTest, FailedQueriesAddNothing) {
  // No tag is set either, so the GeoLite lookup fails along with the catalog. That failure must
  // not be taken for an empty version answer, which would make the row "geoip/not_installed/".
  catalog_ok_ = false;
  StartupChecks& checks = Make();
  checks.Start();
  loop_.Advance(milliseconds(2000));
  EXPECT_FALSE(checks.open());
  EXPECT_THAT(checks.items(), IsEmpty());
}

TEST_F(StartupChecksTest, SnoozeHoldsForTheSameLocalDateOnly) {
  {
    snoozed_ = "2026-12-16";
    StartupChecks& checks = Make(false);
    checks.Start();
    loop_.Advance(milliseconds(2000));
    EXPECT_FALSE(checks.open());
  }
  // Yesterday's date no longer holds the panel back. A new StartupChecks is needed here because
  // one instance arms its checks only once.
  snoozed_ = "2026-12-15";
  StartupChecks& checks = Make(false);
  checks.Start();
  loop_.Advance(milliseconds(2000));
  ASSERT_TRUE(checks.open());
  // The major 146 is not installed, yet a "new_version" row does not count as a missing component,
  // so the milder title stays.
  EXPECT_EQ(checks.Title(), "Updates Available");
  checks.Snooze();
  EXPECT_EQ(snoozed_, "2026-12-16");
  EXPECT_FALSE(checks.open());
  EXPECT_TRUE(checks.dismissed_all());
}

TEST_F(StartupChecksTest, ClosingEndsTheChecksAlsoForALaterAnswer) {
  SetTag("2025.02.01");
  StartupChecks& checks = Make();
  checks.Start();
  loop_.Advance(milliseconds(2000));
  ASSERT_TRUE(checks.open());
  checks.Dismiss("");
  EXPECT_FALSE(checks.open());
  // Stands for an answer that arrives after the panel was closed: it must be dropped, not kept for
  // later.
  checks.Add(KernelStartupItems(rows_));
  EXPECT_FALSE(checks.open());
  EXPECT_THAT(checks.items(), IsEmpty());
}

TEST_F(StartupChecksTest, DismissedItemsDoNotComeBack) {
  StartupChecks& checks = Make(false);
  checks.Add(KernelStartupItems(rows_));
  // Dismissal goes by id, and the id holds the build, so another build of 146 would be another
  // item. The panel stays open until the last row is gone.
  checks.Dismiss("kernel/146/20250401");
  EXPECT_TRUE(checks.open());
  checks.Add(KernelStartupItems(rows_));
  EXPECT_THAT(Ids(checks.items()), ElementsAre("kernel/145/20250301 update_avail"));
  checks.Dismiss("kernel/145/20250301");
  EXPECT_FALSE(checks.open());
}

TEST_F(StartupChecksTest, GeoInstallFromThePanelFollowsItsPercentInTheToast) {
  SetTag("2025.02.01");
  StartupChecks& checks = Make();
  checks.Add({*GeoStartupItem({.LatestVersion = "2025.02.01"})});
  checks.Add(KernelStartupItems(rows_));
  // A copy, because the finished install removes this item from the list and a reference into it
  // would dangle.
  const StartupItem geo = checks.items().front();
  checks.Action(geo);
  EXPECT_TRUE(checks.geo_busy());
  checks.Frame();
  EXPECT_THAT(shown_, ElementsAre("loading GeoIP Database: Installing"));
  // While it runs every other row is disabled; its own row reads "Installing".
  StartupRowLook row = checks.Row(geo);
  EXPECT_TRUE(row.running);
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.button, "Installing");
  EXPECT_FALSE(checks.Row(checks.items()[1]).enabled);
  // The action itself has to refuse while the download runs; the disabled look of the row is not
  // relied on.
  checks.Action(checks.items()[1]);
  EXPECT_THAT(installer_.started, IsEmpty());

  std::vector<std::string> titles;
  // One closure at a time, so that titles between two events are seen; repeats are folded. The
  // fixture's download reports half of the body and then all of it, hence 50% and 100%.
  while (loop_.RunOne()) {
    if (checks.geo_toast() && (titles.empty() || titles.back() != checks.geo_toast()->title)) {
      titles.push_back(checks.geo_toast()->title);
    }
  }
  EXPECT_THAT(titles, ElementsAre("GeoIP Database: Installing", "GeoIP Database: Installing 50%",
                                  "GeoIP Database: Installing 100%", "GeoIP Database: Up to date"));
  // No frame was drawn during the loop, so shown_ still ends with the loading toast until this
  // call hands over the last one.
  checks.Frame();
  EXPECT_EQ(shown_.back(), "success GeoIP Database: Up to date");
  EXPECT_EQ(checks.geo_toast()->timeout, milliseconds(4000));
  EXPECT_FALSE(checks.geo_busy());
  EXPECT_FALSE(checks.operation());
  EXPECT_THAT(Ids(checks.items()), ElementsAre("kernel/146/20250401 new_version", "kernel/145/20250301 update_avail"));
}

TEST_F(StartupChecksTest, FailedGeoDownloadKeepsTheRowAndShowsTheErrorForEightSeconds) {
  SetTag("2025.02.01");
  FailDownloads("mirror refused");
  StartupChecks& checks = Make();
  // The status "update_avail" is what turns the texts from installing to updating.
  checks.Add({*GeoStartupItem(
      {.LocalVersion = "2025.01.05", .LatestVersion = "2025.02.01", .Installed = true, .UpdateAvail = true})});
  const StartupRowLook before = checks.Row(checks.items()[0]);
  EXPECT_EQ(before.button, "Update online");
  EXPECT_THAT(before.version_lines, ElementsAre("2025.01.05 → 2025.02.01"));
  checks.Action(checks.items()[0]);
  EXPECT_EQ(checks.geo_toast()->title, "GeoIP Database: Updating");
  loop_.RunPending();
  checks.Frame();
  EXPECT_EQ(checks.geo_toast()->kind, "error");
  EXPECT_THAT(checks.geo_toast()->title, ::testing::HasSubstr("mirror refused"));
  EXPECT_EQ(checks.geo_toast()->timeout, milliseconds(8000));
  ASSERT_EQ(checks.items().size(), 1u);
  // The row is enabled again, so the user can retry.
  EXPECT_TRUE(checks.Row(checks.items()[0]).enabled);
}

TEST_F(StartupChecksTest, KernelInstallStartsTheInstallerAndShowsAnErrorOnce) {
  StartupChecks& checks = Make(false);
  checks.Add(KernelStartupItems(rows_));
  // The installer gets the bare major and not the build, with the update flag taken from the
  // item's status.
  checks.Action(checks.items()[1]);
  EXPECT_THAT(installer_.started, ElementsAre("145 update"));
  // Busy: another row only shows the installer's dialog again.
  checks.Action(checks.items()[0]);
  EXPECT_EQ(installer_.dialogs, 1);
  EXPECT_TRUE(checks.Row(checks.items()[1]).running);
  EXPECT_EQ(checks.Row(checks.items()[1]).button, "Updating");
  installer_.busy = false;
  installer_.error = "download failed";
  // The second frame meets the same error text and must stay silent; a different text below counts
  // as a new error.
  checks.Frame();
  checks.Frame();
  EXPECT_THAT(toasts_, ElementsAre("error: download failed"));
  installer_.error = "checksum mismatch";
  checks.Frame();
  EXPECT_THAT(toasts_, ElementsAre("error: download failed", "error: checksum mismatch"));
  // The installer tells only the major, so the row "kernel/145/20250301" is matched without its
  // build.
  checks.KernelInstalled("145");
  EXPECT_THAT(Ids(checks.items()), ElementsAre("kernel/146/20250401 new_version"));
  EXPECT_FALSE(checks.operation());
}

TEST_F(StartupChecksTest, KernelItemOfAnUnsupportedVersionIsRefused) {
  StartupChecks& checks = Make(false);
  // Built by hand, because KernelStartupItems never lets a dotted version through and this check
  // in Action would not be reached.
  checks.Action(StartupItem{.id = "kernel/146.0/20250401", .kind = "kernel", .kernel_version = "146.0"});
  EXPECT_THAT(installer_.started, IsEmpty());
  EXPECT_THAT(toasts_, ElementsAre("error: This kernel version is not available for download on this platform."));
}

TEST_F(StartupChecksTest, RowTexts) {
  StartupChecks& checks = Make(false);
  // The notes are set before the items are built, since each kernel item carries its own copy of
  // the catalog row. Row 145 keeps none and shows the substitute text, while the GeoLite row has
  // no notes field at all.
  rows_[1].release_notes.en = "Faster start";
  checks.Add(KernelStartupItems(rows_));
  checks.Add({*GeoStartupItem({})});
  const StartupRowLook added = checks.Row(checks.items()[0]);
  EXPECT_EQ(added.title, "Chrome 146 kernel");
  EXPECT_EQ(added.status, "New version");
  EXPECT_THAT(added.version_lines, ElementsAre("Not installed", "Latest: 20250401"));
  EXPECT_EQ(added.button, "Install online");
  EXPECT_EQ(added.notes, "Faster start");
  const StartupRowLook update = checks.Row(checks.items()[1]);
  EXPECT_THAT(update.version_lines, ElementsAre("Current version: 20250101", "Latest version: 20250301"));
  EXPECT_EQ(update.notes, "No revision notes available");
  const StartupRowLook geo = checks.Row(checks.items()[2]);
  EXPECT_EQ(geo.title, "GeoIP Database");
  EXPECT_EQ(geo.status, "Not installed");
  EXPECT_THAT(geo.version_lines, ElementsAre("Not yet downloaded"));
  EXPECT_FALSE(geo.notes);
  // A running removal blocks the kernel rows even when no install is busy.
  installer_.uninstalling = true;
  EXPECT_FALSE(checks.Row(checks.items()[0]).enabled);
}

}  // namespace
}  // namespace wrenmoor::gui::settings

// The followed install job: against the real browser service and the
// loopback distribution, and with single answers stood in for the races
// and failures the service rarely shows; the stage figures and the texts as
// tables. The polls' timers are fired by the test.
#include "gui/kernels/install.h"

#include <gtest/gtest.h>

#include "gui/kernels/testing/fixture.h"

namespace wrenmoor::gui::kernels {
namespace {

using namespace std::chrono_literals;
using services::LarkspireInstallJob;
namespace fs = std::filesystem;
using testing::KernelTree;
using testing::Tree;

LarkspireInstallJob Snapshot(std::string id, std::string status, std::string phase) {
  LarkspireInstallJob job;
  job.id = id;
  job.job_id = std::move(id);
  job.version = "150";
  job.status = std::move(status);
  job.phase = std::move(phase);
  job.total = 1000;
  return job;
}

class InstallJobTest : public testing::KernelServiceTest {
 protected:
  InstallJobTest() {
    MakeService();
    env_ = Env();
    install_ = std::make_unique<KernelInstall>(&env_);
    install_->AddListener([this](const std::string& version, bool update) {
      finished_.push_back(version + (update ? " update" : " install"));
    });
  }
  ~InstallJobTest() override {
    install_.reset();
    loop_.JoinAll();
  }
  void Settle() {
    loop_.JoinAll();
    loop_.Drain();
  }

  PageEnv env_;
  std::unique_ptr<KernelInstall> install_;
  std::vector<std::string> finished_;
};

TEST_F(InstallJobTest, AJobIsFollowedUntilItEndsAndToldOnce) {
  const Tree tree = KernelTree("150", "a");
  const auto row = Host("150", 20260422, tree);
  List({row});
  auto gate = Gate(row, tree);

  install_->Start("150", false, false);
  EXPECT_TRUE(install_->Running());
  EXPECT_EQ(install_->CurrentPhase(), "preparing");
  EXPECT_EQ(KernelProgress(nullptr, install_->starting).label, "Preparing…");
  ASSERT_TRUE(loop_.RunUntil([&] { return !install_->starting; }));
  ASSERT_NE(install_->job_id, "") << install_->err;

  // A second start, even of another version, only opens the dialog.
  install_->Start("151", true, true);
  EXPECT_TRUE(install_->open);
  EXPECT_EQ(install_->version, "150");
  EXPECT_FALSE(install_->update);
  EXPECT_FALSE(install_->dialog);

  gate->set_value();
  ASSERT_TRUE(RunTimersUntil([&] { return !install_->Running(); })) << install_->err;
  EXPECT_EQ(install_->err, "");
  EXPECT_EQ(install_->CurrentPhase(), "done");
  EXPECT_EQ(finished_, std::vector<std::string>{"150 install"});
  EXPECT_EQ(toasts_, std::vector<std::string>{"success: Chrome 150 installed"});
  for (auto delay : fired_) EXPECT_EQ(delay, 450ms);
  EXPECT_TRUE(fs::exists(Dir("150") / "larkspire"));

  const InstallDialog dialog = install_->Dialog();
  EXPECT_EQ(dialog.title, "Chrome 150 installed");
  EXPECT_EQ(dialog.subtitle, "You can choose this kernel when creating an environment.");
  EXPECT_EQ(dialog.close_label, "Done");
  EXPECT_TRUE(dialog.close_primary);
  EXPECT_EQ(dialog.download.tone, BarTone::kSuccess);
  EXPECT_EQ(dialog.download.bar, 1);
  EXPECT_EQ(dialog.download.left, install_->job->total > 0 ? SizeText(install_->job->total) : "");
  EXPECT_EQ(dialog.failure, "");
  // The follower ended with the job.
  Settle();
  EXPECT_TRUE(loop_.FireDelayed().empty());
}

TEST_F(InstallJobTest, CreationFailures) {
  backend_->install = [](const std::string&) { return Snapshot("", "running", "downloading"); };
  install_->Start("150", false, true);
  ASSERT_TRUE(loop_.RunUntil([&] { return !install_->starting; }));
  EXPECT_EQ(install_->err, "Could not create the kernel download job");
  EXPECT_FALSE(install_->Running());
  EXPECT_FALSE(install_->job);
  const InstallDialog dialog = install_->Dialog();
  EXPECT_EQ(dialog.failure, "Could not create the kernel download job");
  EXPECT_TRUE(dialog.retry);
  EXPECT_EQ(dialog.close_label, "Close");

  // The service's refusal of a version outside the catalog.
  backend_->install = nullptr;
  List({});
  install_->Start("151", false, false);
  ASSERT_TRUE(loop_.RunUntil([&] { return !install_->starting; }));
  EXPECT_NE(install_->err, "");
  EXPECT_EQ(install_->job_id, "");
  Settle();
  EXPECT_TRUE(loop_.FireDelayed().empty());
  EXPECT_EQ(backend_->polls.load(), 0);
  EXPECT_TRUE(finished_.empty());
}

// A job whose creation answer has already ended is told once and gets no
// follower: nothing polls it or waits on a timer for it.
TEST_F(InstallJobTest, AJobCreatedEndedIsToldOnceAndNotFollowed) {
  for (const char* status : {"done", "error"}) {
    for (bool with_dialog : {false, true}) {
      SCOPED_TRACE(std::string(status) + (with_dialog ? " with its dialog" : ""));
      finished_.clear();
      toasts_.clear();
      backend_->install = [status](const std::string&) { return Snapshot("j", status, status); };
      install_->Start("150", false, with_dialog);
      ASSERT_TRUE(loop_.RunUntil([&] { return !install_->starting; }));
      Settle();
      EXPECT_TRUE(loop_.FireDelayed().empty());
      Settle();
      EXPECT_EQ(backend_->polls.load(), 0);
      EXPECT_FALSE(install_->Running());
      const bool done = std::string(status) == "done";
      EXPECT_EQ(finished_, done ? std::vector<std::string>{"150 install"} : std::vector<std::string>{});
      // Only a finished job started without its dialog toasts.
      EXPECT_EQ(toasts_.size(), done && !with_dialog ? 1u : 0u);
    }
  }
}

TEST_F(InstallJobTest, TheFailedStageFollowsTheExtractionTotal) {
  for (std::int64_t extract_total : {std::int64_t{0}, std::int64_t{500}}) {
    LarkspireInstallJob running = Snapshot("j", "running", extract_total ? "extracting" : "downloading");
    running.received = 400;
    running.extract_total = extract_total;
    LarkspireInstallJob failed = running;
    failed.status = "error";
    failed.phase = "error";
    failed.error = "校验失败";
    failed.error_i18n = i18n::Message{.Text = "校验失败", .Translations = {{"en", "Checksum mismatch"}}};
    backend_->install = [running](const std::string&) { return running; };
    backend_->poll = [failed](const std::string&) { return failed; };
    install_->Start("150", false, true);
    ASSERT_TRUE(RunTimersUntil([&] { return !install_->Running(); }));
    EXPECT_EQ(install_->err, "Checksum mismatch");
    EXPECT_EQ(install_->CurrentPhase(), extract_total ? "extracting" : "downloading");
    const InstallDialog dialog = install_->Dialog();
    EXPECT_EQ(dialog.failure, "Checksum mismatch");
    EXPECT_EQ(dialog.download.tone, extract_total ? BarTone::kAccent : BarTone::kDanger) << extract_total;
    EXPECT_EQ(dialog.extract.tone, extract_total ? BarTone::kDanger : BarTone::kExtract) << extract_total;
    EXPECT_TRUE(finished_.empty());
  }
}

// A follower whose polls keep failing retries every 3 s and ends at
// shutdown, instead of polling for ever; an ended job before it had none.
TEST_F(InstallJobTest, AFailingFollowerRetriesUntilShutdown) {
  std::atomic<int> polls_of_a{0};
  backend_->install = [](const std::string&) { return Snapshot("a", "error", "error"); };
  backend_->poll = [&](const std::string& id) -> testing::StandInBackend::Job {
    if (id == "a") polls_of_a.fetch_add(1);
    return base::Fail(base::Error::New("connection refused"));
  };
  install_->Start("150", false, true);
  ASSERT_TRUE(loop_.RunUntil([&] { return !install_->starting; }));
  Settle();
  EXPECT_FALSE(install_->Running());

  // Retry: a new job, whose polls fail.
  backend_->install = [](const std::string&) { return Snapshot("b", "running", "downloading"); };
  install_->Start("150", false, true);
  ASSERT_TRUE(loop_.RunUntil([&] { return !install_->starting; }));
  Settle();
  EXPECT_EQ(install_->warning, "connection refused");
  EXPECT_EQ(loop_.FireDelayed(), std::vector{3000ms});
  Settle();
  EXPECT_EQ(loop_.FireDelayed(), std::vector{3000ms});
  Settle();
  EXPECT_EQ(polls_of_a.load(), 0);
  EXPECT_TRUE(install_->Running());
  EXPECT_EQ(install_->Dialog().retrying, "Connection interrupted. Retrying…");

  install_->Shutdown();
  const int polls = backend_->polls.load();
  loop_.FireDelayed();
  Settle();
  EXPECT_EQ(backend_->polls.load(), polls);
  EXPECT_TRUE(loop_.FireDelayed().empty());
}

TEST(StageTrackerTest, RatesRemainingTimeRestartsAndAverages) {
  const Clock::time_point t0 = Clock::time_point() + 1h;
  StageTracker s;
  s.Observe(t0, 0, 1000, true, false);
  EXPECT_EQ(s.started, t0);
  EXPECT_EQ(s.rate, 0);
  s.Observe(t0 + 1s, 100, 1000, true, false);
  EXPECT_DOUBLE_EQ(s.rate, 100);
  EXPECT_EQ(s.remaining, 9s);
  s.Observe(t0 + 2s, 300, 1000, true, false);
  EXPECT_DOUBLE_EQ(s.rate, 0.7 * 100 + 0.3 * 200);
  s.Observe(t0 + 2s, 900, 1000, true, false);  // no time passed: nothing changes
  EXPECT_EQ(s.sampled_bytes, 300);
  // Falling counts restart the stage.
  s.Observe(t0 + 3s, 50, 1000, true, false);
  EXPECT_EQ(s.started, t0 + 3s);
  EXPECT_EQ(s.rate, 0);
  EXPECT_FALSE(s.sampled);
  EXPECT_EQ(s.remaining, 0s);
  s.Observe(t0 + 4s, 250, 1000, true, false);
  EXPECT_DOUBLE_EQ(s.rate, 200);
  s.Observe(t0 + 8s, 700, 1000, false, true);
  EXPECT_EQ(s.received, 1000);
  EXPECT_EQ(s.ended, t0 + 8s);
  EXPECT_DOUBLE_EQ(s.average, 1000.0 / 5);

  // A stage that finishes without ever being active keeps no times.
  StageTracker skipped;
  skipped.Observe(t0, -5, 800, false, true);
  EXPECT_EQ(skipped.received, 800);
  EXPECT_FALSE(skipped.started);
  EXPECT_FALSE(skipped.ended);
  EXPECT_EQ(skipped.average, 0);
}

TEST(InstallTextsTest, SizesTimesAndProgress) {
  locales::SetLocale("en");
  struct Size {
    std::int64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 B"},        {1023, "1023 B"},    {1024, "1.0 KB"}, {1536, "1.5 KB"},
               {2097152, "2 MB"}, {2202010, "2.1 MB"}, {-1, "-1 B"},     {157286400, "150 MB"}};
  for (const auto& c : sizes) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(KernelStageSize(13107200, 157286400), "12.5 / 150 MB");
  EXPECT_EQ(KernelStageSize(921600, 157286400), "900.0 KB / 150 MB");
  EXPECT_EQ(KernelStageSize(2000, 0), "2.0 KB");
  EXPECT_EQ(KernelStageSize(5000, 1000), "1000 / 1000 B");

  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  auto ns = [](double seconds) { return nanoseconds(static_cast<std::int64_t>(seconds * 1e9)); };
  EXPECT_EQ(KernelRemainingText(ns(59.2)), "1 min 0 s left");
  EXPECT_EQ(KernelRemainingText(ns(0.4)), "1 s left");
  EXPECT_EQ(KernelRemainingText(ns(125)), "2 min 5 s left");
  EXPECT_EQ(KernelRemainingText(ns(0)), "");
  EXPECT_EQ(KernelDurationText(ns(89.5)), "1 min 30 s");
  EXPECT_EQ(KernelDurationText(ns(59.4)), "59 s");
  EXPECT_EQ(KernelDurationText(ns(0.5)), "1 s");
  StageStats running;
  running.rate = 2048.9;
  running.remaining = ns(3);
  EXPECT_EQ(KernelStageRunningText(running), "2.0 KB/s · 3 s left");
  EXPECT_EQ(KernelStageRunningText(StageStats{}), "");

  struct Progress {
    std::optional<LarkspireInstallJob> job;
    bool starting;
    const char* label;
    int percent;
  };
  auto job = [](const char* status, const char* phase, std::int64_t r, std::int64_t t, std::int64_t er,
                std::int64_t et) {
    LarkspireInstallJob j = Snapshot("j", status, phase);
    j.received = r;
    j.total = t;
    j.extract_received = er;
    j.extract_total = et;
    return std::optional(j);
  };
  const Progress cases[] = {
      {std::nullopt, true, "Preparing…", 0},
      {std::nullopt, false, "Downloading", 0},
      {job("running", "downloading", 333, 1000, 0, 0), false, "Downloading", 33},
      {job("running", "downloading", 995, 1000, 0, 0), false, "Downloading", 100},
      {job("running", "verifying", 1, 1000, 0, 0), false, "Verifying…", 100},
      {job("running", "extracting", 1000, 1000, 5, 0), false, "Extracting", 0},
      {job("running", "extracting", 1000, 1000, 250, 1000), false, "Extracting", 25},
      {job("running", "installing", 0, 0, 0, 0), false, "Finishing…", 100},
      {job("done", "done", 0, 0, 0, 0), false, "Done", 100},
      {job("error", "error", 500, 1000, 0, 0), false, "Downloading", 50},
  };
  for (const auto& c : cases) {
    const KernelProgressText p = KernelProgress(c.job ? &*c.job : nullptr, c.starting);
    EXPECT_EQ(p.label, c.label);
    EXPECT_EQ(p.percent, c.percent) << c.label;
  }
  locales::SetLocale("");
}

}  // namespace
}  // namespace wrenmoor::gui::kernels

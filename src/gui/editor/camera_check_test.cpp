#include "gui/editor/camera_check.h"

#include <gtest/gtest.h>

#include <vector>

#include "gui/editor/fp_kernel_policy.h"

namespace wrenmoor::gui::editor {
namespace {

using namespace std::chrono_literals;

// Status queries kept until the test answers them.
class KeptQueries : public EditorJobs {
 public:
  void Start(std::function<std::function<void()>()> work) override { works.push_back(std::move(work)); }
  // Runs the oldest query and applies its answer.
  void Answer() {
    auto work = std::move(works.front());
    works.erase(works.begin());
    work()();
  }
  std::vector<std::function<std::function<void()>()>> works;
};

class CameraCheckTest : public ::testing::Test {
 protected:
  CameraCheckTest() {
    form_.open = true;
    form_.session = 1;
    Camera(true, "154");
  }
  void Camera(bool on, const std::string& version) {
    SetFingerprintKernelVersion(form_.fp, version);
    form_.settings.advanced.browser_settings_mode = "custom";
    form_.settings.advanced.virtual_camera = on;
  }
  CameraRuntimeCheck Check(base::Result<CameraAvailability> answer) {
    return CameraRuntimeCheck(
        form_, &jobs_, [answer] { return answer; }, [](const base::Error& e) { return "shown: " + e.message(); },
        [this] { return now_; });
  }

  ProfileForm form_{EditorEnv{}};
  KeptQueries jobs_;
  CameraRuntimeCheck::Clock::time_point now_{};
};

TEST_F(CameraCheckTest, NeededFromKernel154WithCustomSettingsAndTheCamera) {
  struct Case {
    std::string version, mode;
    bool camera, needed;
  };
  for (const Case& c :
       {Case{"153", "custom", true, false}, Case{"154", "custom", true, true}, Case{"156.0.1", "custom", true, true},
        Case{"154", "default", true, false}, Case{"154", "", true, false}, Case{"154", "custom", false, false}}) {
    c::Fingerprint fp;
    SetFingerprintKernelVersion(fp, c.version);
    c::LaunchSettings s;
    s.browser_settings_mode = c.mode;
    s.virtual_camera = c.camera;
    EXPECT_EQ(CameraRuntimeEnabled(fp, s), c.needed) << c.version << " " << c.mode << " " << c.camera;
  }
}

TEST_F(CameraCheckTest, TheCardFollowsTheAnswerAndTheLineWaits300ms) {
  auto check = Check(CameraAvailability{.ready = false, .failure = "missing"});
  EXPECT_FALSE(check.HintShown());  // started, still checking
  ASSERT_EQ(jobs_.works.size(), 1u);
  EXPECT_FALSE(check.HintShown());  // no second check while one runs
  EXPECT_EQ(jobs_.works.size(), 1u);
  std::optional<std::chrono::milliseconds> redraw;
  now_ += 299ms;
  EXPECT_FALSE(check.CheckingLine(&redraw));
  EXPECT_EQ(redraw, 1ms);
  now_ += 1ms;
  EXPECT_TRUE(check.CheckingLine());
  jobs_.Answer();
  EXPECT_FALSE(check.CheckingLine());
  EXPECT_TRUE(check.HintShown());
  EXPECT_EQ(check.availability.failure, "missing");
  EXPECT_TRUE(jobs_.works.empty());

  // A failed query shows its error; a ready runtime hides the card.
  auto failing = Check(base::Fail(base::Error::New("no status")));
  failing.Check();
  jobs_.Answer();
  EXPECT_TRUE(failing.HintShown());
  EXPECT_EQ(failing.availability.failure, "shown: no status");
  auto ready = Check(CameraAvailability{.ready = true, .failure = ""});
  ready.Check();
  jobs_.Answer();
  EXPECT_FALSE(ready.HintShown());
  EXPECT_TRUE(ready.started);
}

TEST_F(CameraCheckTest, LateAnswersAreDropped) {
  auto check = Check(CameraAvailability{.ready = false, .failure = "missing"});
  // The camera turned off while the check runs: the state resets and the
  // answer is dropped.
  check.Check();
  Camera(false, "154");
  EXPECT_FALSE(check.HintShown());
  EXPECT_FALSE(check.started);
  jobs_.Answer();
  EXPECT_FALSE(check.started);
  EXPECT_EQ(check.availability.failure, "");

  // The editor reopened: the answer of the old session is dropped.
  Camera(true, "154");
  check.Check();
  ++form_.session;
  jobs_.Answer();
  EXPECT_TRUE(check.checking);
  EXPECT_EQ(check.availability.failure, "");
}

}  // namespace
}  // namespace wrenmoor::gui::editor

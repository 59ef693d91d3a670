// The background check that the FFmpeg runtime a profile's virtual camera
// needs is ready: started from the advanced tab while the camera is on,
// its result taken only for the editor session and check it started under,
// and the footer's "checking" line held back for the first 300 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "gui/editor/profile_form.h"

namespace wrenmoor::gui::editor {

struct CameraAvailability {
  bool ready = false;
  std::string failure;
};

// Whether a profile needs the camera runtime: kernel 154 or newer, custom
// browser settings and the virtual camera on.
bool CameraRuntimeEnabled(const c::Fingerprint& fp, const c::LaunchSettings& settings);

class CameraRuntimeCheck {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on a background thread; the error is the call's own.
  using Query = std::function<base::Result<CameraAvailability>()>;
  static constexpr std::chrono::milliseconds kLineDelay{300};

  // No query: no check ever runs.
  CameraRuntimeCheck(const ProfileForm& form, EditorJobs* jobs, Query query,
                     std::function<std::string(const base::Error&)> error_text,
                     std::function<Clock::time_point()> now = Clock::now);

  bool Enabled() const { return CameraRuntimeEnabled(form_.fp, form_.settings.advanced); }
  void Check();
  // Forgets the state; a running check's result is dropped.
  void Invalidate();
  // What the advanced tab shows: resets the state once the camera is no
  // longer needed, starts a check when none was started, and answers
  // whether the warning card is shown.
  bool HintShown();
  // Whether the footer shows the "checking" line; before the 300 ms mark
  // `redraw_in` gets the time left.
  bool CheckingLine(std::optional<std::chrono::milliseconds>* redraw_in = nullptr) const;

  bool started = false;
  bool checking = false;
  Clock::time_point check_started{};
  std::int64_t sequence = 0;
  CameraAvailability availability;

 private:
  const ProfileForm& form_;
  EditorJobs* jobs_;
  Query query_;
  std::function<std::string(const base::Error&)> error_text_;
  std::function<Clock::time_point()> now_;
};

}  // namespace wrenmoor::gui::editor

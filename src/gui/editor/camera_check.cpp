#include "gui/editor/camera_check.h"

#include <memory>

#include "gui/editor/fp_kernel_policy.h"
#include "kernelversion/major.h"

namespace wrenmoor::gui::editor {

bool CameraRuntimeEnabled(const c::Fingerprint& fp, const c::LaunchSettings& settings) {
  return kernelversion::Major(FingerprintKernelVersion(fp)) >= 154 && settings.browser_settings_mode == "custom" &&
         c::VirtualCameraEnabled(settings);
}

CameraRuntimeCheck::CameraRuntimeCheck(const ProfileForm& form, EditorJobs* jobs, Query query,
                                       std::function<std::string(const base::Error&)> error_text,
                                       std::function<Clock::time_point()> now)
    : form_(form), jobs_(jobs), query_(std::move(query)), error_text_(std::move(error_text)), now_(std::move(now)) {}

void CameraRuntimeCheck::Check() {
  if (!Enabled() || checking || !query_ || !jobs_) return;
  started = true;
  checking = true;
  check_started = now_();
  const std::int64_t at = ++sequence;
  const std::int64_t session = form_.session;
  jobs_->Start([this, query = query_, at, session]() -> std::function<void()> {
    auto result = std::make_shared<base::Result<CameraAvailability>>(query());
    return [this, result, at, session] {
      if (!form_.Current(session) || sequence != at) return;
      checking = false;
      if (!Enabled()) {
        started = false;
        return;
      }
      if (*result) {
        availability = **result;
      } else {
        availability = CameraAvailability{.ready = false, .failure = error_text_(result->error())};
      }
    };
  });
}

void CameraRuntimeCheck::Invalidate() {
  started = false;
  checking = false;
  check_started = {};
  ++sequence;
  availability = {};
}

bool CameraRuntimeCheck::HintShown() {
  if (!Enabled()) {
    if (started || checking) Invalidate();
    return false;
  }
  if (!started) Check();
  return started && !checking && !availability.ready;
}

bool CameraRuntimeCheck::CheckingLine(std::optional<std::chrono::milliseconds>* redraw_in) const {
  if (!Enabled() || !checking) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - check_started);
  if (elapsed >= kLineDelay) return true;
  if (redraw_in) *redraw_in = kLineDelay - elapsed;
  return false;
}

}  // namespace wrenmoor::gui::editor

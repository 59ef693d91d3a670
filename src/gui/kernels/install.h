// The one kernel install or update job the GUI follows: it asks the browser
// service for the job, polls it under an epoch (every 450 ms, 3 s after a
// failed poll) until it ends, keeps the download's and the extraction's
// figures, describes its progress dialog and tells the listeners once per
// finished job. Everything here runs on the event loop; the service calls
// run as background jobs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/kernels/env.h"
#include "services/kernel_catalog.h"

namespace wrenmoor::gui::kernels {

using services::LarkspireInstallJob;

// The figures of one stage (the download or the extraction).
struct StageStats {
  std::int64_t received = 0;
  std::int64_t total = 0;
  double rate = 0;     // bytes per second, smoothed
  double average = 0;  // bytes per second over the whole stage
  std::chrono::nanoseconds remaining{0};
  std::optional<Clock::time_point> started;
  std::optional<Clock::time_point> ended;
};

struct StageTracker : StageStats {
  Clock::time_point sampled_at{};
  std::int64_t sampled_bytes = 0;
  bool sampled = false;

  // One sample of the stage's counters.
  void Observe(Clock::time_point now, std::int64_t received_now, std::int64_t total_now, bool active, bool finished);
};

// Phases the display uses.
inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseVerifying = "verifying";
inline constexpr std::string_view kPhaseExtracting = "extracting";
inline constexpr std::string_view kPhaseInstalling = "installing";
inline constexpr std::string_view kPhaseDone = "done";

struct KernelProgressText {
  std::string label;
  int percent = 0;
};

// The phase and percent of a snapshot (none: no job yet).
KernelProgressText KernelProgress(const LarkspireInstallJob* snapshot, bool starting);

// "512 B", "1.5 KB", "2 MB", "2.1 MB".
std::string SizeText(std::int64_t bytes);
// "12.5 / 150 MB", "900 KB / 150 MB", or the received size without a total.
std::string KernelStageSize(std::int64_t received, std::int64_t total);
// "1 min 0 s left", "1 s left", "" for none.
std::string KernelRemainingText(std::chrono::nanoseconds remaining);
// "1 min 30 s", "59 s".
std::string KernelDurationText(std::chrono::nanoseconds duration);
// The rate and the time left, joined with " · ".
std::string KernelStageRunningText(const StageStats& stats);

// The colours a stage's bar takes.
enum class BarTone { kAccent, kExtract, kSuccess, kDanger, kMuted };

// One stage row of the progress dialog.
struct StageRow {
  std::string label;  // "Download" or "Extract"
  double bar = 0;     // 0..1, or below 0 for an indeterminate bar
  BarTone tone = BarTone::kAccent;
  std::string left;
  std::string right;
};

// The progress dialog's texts and buttons.
struct InstallDialog {
  std::string title;
  std::string subtitle;
  StageRow download;
  StageRow extract;
  std::string retrying;  // the retrying note, "" when not shown
  std::string failure;   // "" unless failed
  bool retry = false;    // the Retry button shows
  std::string close_label;
  bool close_primary = false;
};

class KernelInstall {
 public:
  using Listener = std::function<void(const std::string& version, bool update)>;

  explicit KernelInstall(PageEnv* env);
  ~KernelInstall();
  KernelInstall(const KernelInstall&) = delete;
  KernelInstall& operator=(const KernelInstall&) = delete;

  // Starts a job, or only opens the dialog (with `dialog`) while one is
  // starting or running.
  void Start(const std::string& version, bool update, bool dialog);
  bool Running() const { return starting || !job_id.empty(); }
  std::string CurrentPhase() const;
  // "Chrome 146 installed" or "Chrome 146 updated".
  std::string CompleteTitle() const;
  Clock::time_point Now() const;
  void AddListener(Listener listener) { listeners_.push_back(std::move(listener)); }
  // Ends the follower; later results are dropped (at quit).
  void Shutdown();
  // Forgets the last snapshot and closes the dialog (the kernel it
  // installed was removed).
  void Forget();

  // The figures of a stage with the snapshot's counters.
  StageStats StageFigures(bool extraction) const;
  StageRow Row(bool extraction) const;
  InstallDialog Dialog() const;

  bool open = false;
  std::string version;
  bool update = false;
  std::optional<LarkspireInstallJob> job;
  std::string job_id;
  bool starting = false;
  std::string err;
  std::string warning;
  std::uint64_t poll = 0;
  bool dialog = false;
  std::string phase;
  bool selected = false;
  StageTracker download;
  StageTracker extract;

 private:
  void Accept(const LarkspireInstallJob& snapshot);
  void Follow(std::uint64_t epoch, std::string id);
  bool Failed() const;

  PageEnv* env_;
  std::vector<Listener> listeners_;
  bool shut_down_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace wrenmoor::gui::kernels

#include "gui/kernels/install.h"

#include <algorithm>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"
#include "locales/messages.h"

namespace wrenmoor::gui::kernels {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 450ms;
constexpr auto kRetryInterval = 3s;

bool IsFailedStatus(std::string_view status) { return status == "error" || status == "failed"; }

bool OneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

int Percent(std::int64_t received, std::int64_t total) {
  if (total <= 0) return 0;
  const double p = 100.0 * static_cast<double>(received) / static_cast<double>(total) + 0.5;
  return static_cast<int>(std::clamp(p, 0.0, 100.0));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void StageTracker::Observe(Clock::time_point now, std::int64_t received_now, std::int64_t total_now, bool active,
                           bool finished) {
  received = std::max<std::int64_t>(received_now, 0);
  total = std::max<std::int64_t>(total_now, 0);
  if (active && !ended) {
    if (!started) {
      started = now;
      sampled_at = now;
      sampled_bytes = received;
    } else if (const double dt = Seconds(now - sampled_at); dt > 0) {
      if (received < sampled_bytes) {
        // The stage started over.
        started = now;
        rate = 0;
        sampled = false;
      } else {
        const double instant = static_cast<double>(received - sampled_bytes) / dt;
        rate = sampled ? 0.7 * rate + 0.3 * instant : instant;
        sampled = true;
      }
      sampled_at = now;
      sampled_bytes = received;
    }
  }
  remaining = std::chrono::nanoseconds(0);
  if (active && rate > 0 && total > received) {
    remaining = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(total - received) / rate * 1e9));
  }
  if (finished) {
    if (total > 0) received = total;
    if (started && !ended) {
      ended = now;
      const double lasted = Seconds(*ended - *started);
      if (lasted > 0 && total > 0) average = static_cast<double>(total) / lasted;
    }
  }
}

KernelProgressText KernelProgress(const LarkspireInstallJob* snapshot, bool starting) {
  std::string phase;
  if (snapshot && snapshot->status == kPhaseDone) {
    phase = kPhaseDone;
  } else if (starting && !snapshot) {
    phase = kPhasePreparing;
  } else if (snapshot && OneOf(snapshot->phase,
                               {kPhasePreparing, kPhaseVerifying, kPhaseExtracting, kPhaseInstalling, kPhaseDone})) {
    phase = snapshot->phase;
  } else {
    phase = kPhaseDownloading;
  }
  KernelProgressText out;
  if (OneOf(phase, {kPhaseVerifying, kPhaseInstalling, kPhaseDone})) {
    out.percent = 100;
  } else if (snapshot) {
    const bool extracting = phase == kPhaseExtracting;
    out.percent = extracting ? Percent(snapshot->extract_received, snapshot->extract_total)
                             : Percent(snapshot->received, snapshot->total);
  }
  if (phase == kPhaseDone) {
    out.label = locales::KernelProgressDone();
  } else if (phase == kPhasePreparing) {
    out.label = locales::KernelInstallCreatingJob();
  } else if (phase == kPhaseVerifying) {
    out.label = locales::KernelInstallVerifying();
  } else if (phase == kPhaseExtracting) {
    out.label = locales::KernelInstallExtracting();
  } else if (phase == kPhaseInstalling) {
    out.label = locales::KernelInstallFinishing();
  } else {
    out.label = locales::KernelInstallDownloading();
  }
  return out;
}

std::string SizeText(std::int64_t bytes) {
  if (bytes < 1024) return base::Sprintf("%d B", bytes);
  if (bytes < 1048576) return base::Sprintf("%.1f KB", static_cast<double>(bytes) / 1024.0);
  std::string mb = base::Sprintf("%.1f", static_cast<double>(bytes) / 1048576.0);
  if (mb.ends_with(".0")) mb.resize(mb.size() - 2);
  return mb + " MB";
}

std::string KernelStageSize(std::int64_t received, std::int64_t total) {
  if (total <= 0) return SizeText(received);
  std::string a = SizeText(std::min(received, total));
  const std::string b = SizeText(total);
  const std::string unit = b.substr(std::min(b.find(' '), b.size()));
  if (!unit.empty() && a.ends_with(unit)) a.resize(a.size() - unit.size());
  return base::Sprintf("%s / %s", a, b);
}

std::string KernelRemainingText(std::chrono::nanoseconds remaining) {
  if (remaining <= std::chrono::nanoseconds(0)) return "";
  const std::int64_t s = (remaining.count() + 999'999'999) / 1'000'000'000;
  if (s >= 60) return locales::KernelInstallMinutesLeft(s / 60, s % 60);
  return locales::KernelInstallSecondsLeft(s);
}

std::string KernelDurationText(std::chrono::nanoseconds duration) {
  const std::int64_t ns = duration.count();
  const std::int64_t s = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000);
  if (s >= 60) return locales::KernelInstallDurationMinutes(s / 60, s % 60);
  return locales::KernelInstallDurationSeconds(s);
}

std::string KernelStageRunningText(const StageStats& stats) {
  std::vector<std::string> parts;
  if (stats.rate > 0) parts.push_back(SizeText(static_cast<std::int64_t>(stats.rate)) + "/s");
  if (std::string left = KernelRemainingText(stats.remaining); !left.empty()) parts.push_back(std::move(left));
  return base::Join(parts, " · ");
}

KernelInstall::KernelInstall(PageEnv* env) : env_(env) {}

KernelInstall::~KernelInstall() { Shutdown(); }

void KernelInstall::Shutdown() {
  shut_down_ = true;
  ++poll;  // a follower's next step finds its epoch gone
  alive_ = std::make_shared<bool>(true);
}

Clock::time_point KernelInstall::Now() const { return env_->Now(); }

std::string KernelInstall::CompleteTitle() const {
  return update ? locales::KernelInstallUpdated(version) : locales::KernelInstallInstalled(version);
}

std::string KernelInstall::CurrentPhase() const {
  if (job) {
    if (job->status == kPhaseDone) return std::string(kPhaseDone);
    if (IsFailedStatus(job->status) && job->extract_total > 0 && phase != kPhaseInstalling) {
      return std::string(kPhaseExtracting);
    }
    if (OneOf(job->phase, {kPhasePreparing, kPhaseVerifying, kPhaseExtracting, kPhaseInstalling, kPhaseDownloading})) {
      return job->phase;
    }
  }
  if (!phase.empty()) return phase;
  return std::string(starting ? kPhasePreparing : kPhaseDownloading);
}

void KernelInstall::Start(const std::string& requested, bool as_update, bool with_dialog) {
  if (Running()) {
    if (with_dialog) open = true;
    return;
  }
  if (shut_down_) return;
  version = requested;
  update = as_update;
  job.reset();
  err.clear();
  warning.clear();
  open = with_dialog;
  dialog = with_dialog;
  starting = true;
  selected = false;
  download = {};
  extract = {};
  phase = kPhasePreparing;

  KernelBackend* backend = env_->kernels;
  using Created = base::Result<LarkspireInstallJob>;
  Async<Created>(
      *env_->jobs, alive_,
      [backend, requested, as_update]() -> Created {
        if (!backend) return base::Fail(base::Error::New(locales::KernelInstallCouldNotCreateTheKernelDownloadJob()));
        return as_update ? backend->UpdateLarkspireKernel(requested) : backend->InstallLarkspireKernel(requested);
      },
      [this](Created created) {
        starting = false;
        if (!created) {
          err = env_->ErrorText(created.error());
          return;
        }
        if (created->job_id.empty()) {
          err = locales::KernelInstallCouldNotCreateTheKernelDownloadJob();
          return;
        }
        job_id = created->job_id;
        const std::string id = job_id;
        // A job that has already ended needs no follower.
        const bool ended = created->status == kPhaseDone || IsFailedStatus(created->status);
        Accept(*created);
        ++poll;
        if (!ended) Follow(poll, id);
      });
}

void KernelInstall::Follow(std::uint64_t epoch, std::string id) {
  if (shut_down_ || epoch != poll) return;
  KernelBackend* backend = env_->kernels;
  using Polled = base::Result<LarkspireInstallJob>;
  Async<Polled>(
      *env_->jobs, alive_,
      [backend, id]() -> Polled {
        if (!backend) return base::Fail(base::Error::New(locales::KernelInstallKernelInstallationJobNotFound()));
        return backend->GetLarkspireKernelInstall(id);
      },
      [this, epoch, id](Polled polled) {
        // A superseded follower ends here: its results would be dropped
        // anyway.
        if (shut_down_ || epoch != poll) return;
        std::chrono::milliseconds next = kPollInterval;
        if (!polled) {
          warning = env_->ErrorText(polled.error());
          next = kRetryInterval;
        } else {
          const bool ended = polled->status == kPhaseDone || IsFailedStatus(polled->status);
          Accept(*polled);
          if (ended) return;
        }
        env_->jobs->After(next, [this, alive = std::weak_ptr<bool>(alive_), epoch, id] {
          if (alive.lock()) Follow(epoch, id);
        });
      });
}

void KernelInstall::Accept(const LarkspireInstallJob& snapshot) {
  const bool was_done = job && job->status == kPhaseDone;
  job = snapshot;
  warning.clear();
  const bool failed = IsFailedStatus(snapshot.status);
  if (!failed && !snapshot.phase.empty()) phase = snapshot.phase;
  const bool done = snapshot.status == kPhaseDone;
  const std::string p = CurrentPhase();
  const Clock::time_point t = Now();
  download.Observe(t, snapshot.received, snapshot.total, !failed && p == kPhaseDownloading,
                   done || OneOf(p, {kPhaseVerifying, kPhaseExtracting, kPhaseInstalling}));
  extract.Observe(t, snapshot.extract_received, snapshot.extract_total, !failed && p == kPhaseExtracting,
                  done || p == kPhaseInstalling);
  if (failed) {
    job_id.clear();
    starting = false;
    err = env_->MessageText(snapshot.error, snapshot.error_i18n);
    if (err.empty()) err = locales::LarkspireInstallFailed();
    return;
  }
  if (!done || was_done) return;
  job_id.clear();
  starting = false;
  if (env_->editor_awaits) {
    if (std::optional<std::string> awaited = env_->editor_awaits()) {
      selected = !awaited->empty() && *awaited == snapshot.version;
    }
  }
  const std::vector<Listener> listeners = listeners_;
  for (const Listener& listener : listeners) listener(snapshot.version, update);
  if (!dialog) env_->Notify("success", CompleteTitle());
}

void KernelInstall::Forget() {
  job.reset();
  open = false;
}

bool KernelInstall::Failed() const { return !err.empty() || (job && IsFailedStatus(job->status)); }

StageStats KernelInstall::StageFigures(bool extraction) const {
  StageStats figures = extraction ? static_cast<const StageStats&>(extract) : static_cast<const StageStats&>(download);
  if (job) {
    figures.received = extraction ? job->extract_received : job->received;
    figures.total = extraction ? job->extract_total : job->total;
  }
  return figures;
}

StageRow KernelInstall::Row(bool extraction) const {
  const bool done = job && job->status == kPhaseDone;
  const bool failed = Failed();
  const std::string p = CurrentPhase();
  const StageStats figures = StageFigures(extraction);
  const int percent = Percent(figures.received, figures.total);
  const bool complete = extraction ? done || p == kPhaseInstalling
                                   : done || OneOf(p, {kPhaseVerifying, kPhaseExtracting, kPhaseInstalling});
  const bool active = extraction ? p == kPhaseExtracting : p == kPhaseDownloading;
  const bool in_late_stage = OneOf(p, {kPhaseExtracting, kPhaseInstalling});
  const bool failed_here = failed && (extraction ? in_late_stage : !in_late_stage);

  StageRow row;
  row.label = extraction ? locales::KernelInstallExtract() : locales::KernelInstallDownload();
  if (complete) {
    row.left = figures.total > 0 ? SizeText(figures.total) : "";
    if (done) {
      std::vector<std::string> parts;
      if (figures.average > 0) {
        parts.push_back(locales::KernelInstallAverage(SizeText(static_cast<std::int64_t>(figures.average)) + "/s"));
      }
      if (figures.started && figures.ended && *figures.ended > *figures.started) {
        parts.push_back(KernelDurationText(*figures.ended - *figures.started));
      }
      row.right = base::Join(parts, " · ");
    } else if (!extraction && p == kPhaseVerifying) {
      row.right = locales::KernelInstallVerifying();
    } else if (extraction && p == kPhaseInstalling) {
      row.right = locales::KernelInstallFinishing();
    }
    row.bar = 1;
  } else if (active) {
    if (figures.total <= 0) {
      row.left = SizeText(figures.received);
      row.bar = -1;
    } else {
      row.left = base::Sprintf("%d%% · %s", percent, KernelStageSize(figures.received, figures.total));
      row.bar = percent / 100.0;
    }
    row.right = failed ? "" : KernelStageRunningText(figures);
  } else if (extraction) {
    row.left = locales::KernelInstallWaiting();
    row.bar = percent / 100.0;
  } else {
    row.left = locales::KernelInstallCreatingJob();
    row.bar = -1;
  }
  row.tone = extraction ? BarTone::kExtract : BarTone::kAccent;
  if (done) {
    row.tone = BarTone::kSuccess;
  } else if (failed_here) {
    row.tone = BarTone::kDanger;
    if (row.bar < 0) row.bar = 0;
  }
  return row;
}

InstallDialog KernelInstall::Dialog() const {
  const bool done = job && job->status == kPhaseDone;
  const bool failed = Failed();
  InstallDialog out;
  if (done) {
    out.title = CompleteTitle();
    bool awaited = false;
    if (env_->editor_awaits) {
      std::optional<std::string> editor = env_->editor_awaits();
      awaited = editor && !editor->empty() && *editor == version;
    }
    out.subtitle = selected || awaited ? locales::KernelInstallSelected(version) : locales::KernelInstallReady();
  } else {
    out.title = update ? locales::KernelInstallUpdateProgressTitle(version) : locales::KernelInstallTitle(version);
    out.subtitle = locales::KernelInstallDescription();
  }
  out.download = Row(false);
  out.extract = Row(true);
  if (!warning.empty() && Running()) out.retrying = locales::KernelInstallRetrying();
  if (failed) {
    out.failure = err;
    if (out.failure.empty() && job) out.failure = env_->MessageText(job->error, job->error_i18n);
    if (out.failure.empty()) out.failure = locales::LarkspireInstallFailed();
    out.retry = true;
  }
  if (done) {
    out.close_label = locales::KernelInstallDone();
    out.close_primary = true;
  } else if (failed) {
    out.close_label = locales::CommonClose();
  } else {
    out.close_label = locales::KernelInstallBackground();
  }
  return out;
}

}  // namespace wrenmoor::gui::kernels

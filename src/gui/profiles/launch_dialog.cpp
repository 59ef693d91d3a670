/*
 * Turns the state of the launch queue into all that the launch dialog draws: rows, counts, title,
 * failure text and buttons. The view is worked out afresh from the queue on each call and nothing
 * is remembered between calls. The job's status text first becomes a set of flags, and the rows,
 * texts and buttons then follow from those flags. The order of the steps matters, since later
 * flags are built on earlier ones.
 */
#include "gui/profiles/launch_dialog.h"

#include <algorithm>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/profiles/fingerprint_changes.h"
#include "locales/messages.h"

namespace wrenmoor::gui::profiles {
namespace {

// The rows shown before a job exists, in display order. Their number must match the total set for
// the placeholder.
constexpr const char* kStages[] = {"profile", "kernel", "fingerprint", "network", "locale", "configuration"};

}  // namespace

bool LaunchDialogWanted(const LaunchChecks& queue) {
  // An error is enough on its own, so a start that failed before there was a job still has a
  // dialog to show it.
  return queue.job.has_value() || queue.starting || !queue.err.empty();
}

LaunchDialogView DeriveLaunchDialog(const LaunchChecks& queue,
                                    const std::function<std::string(std::string_view)>& translate) {
  LaunchDialogView v;
  const auto& job = queue.job;
  v.visible = LaunchDialogWanted(queue);
  if (!v.visible) return v;
  v.placeholder = !job && queue.starting && queue.err.empty();
  if (v.placeholder) {
    for (const char* id : kStages) {
      v.items.push_back({.id = id,
                         .title = "",
                         .status = v.items.empty() ? "checking" : "pending",
                         .message = "",
                         .message_i18n = std::nullopt});
    }
    v.total = 6;
  } else if (job) {
    v.items = job->checks;
    v.total = std::max(0, job->total);
    // Keeps progress within 0 and the total: 9 completed of 5 shows as 5 of 5, and a negative
    // total has already become 0.
    v.completed = std::min(std::max(0, job->completed), v.total);
  }
  const auto count = [&](std::string_view status) {
    return static_cast<int>(
        std::count_if(v.items.begin(), v.items.end(), [&](const auto& item) { return item.status == status; }));
  };
  // The larger of the rows counted and the job's own figure, so a warning or error reported in
  // only one of the two places still counts.
  v.warnings = std::max(count("warning"), job ? job->warning_count : 0);
  v.errors = std::max(count("error"), job ? job->error_count : 0);
  const std::string status = job ? job->status : "";
  const bool launching = status == "launching";
  const bool restoring = status == "restoring";
  const bool restored = status == "restored";
  const bool cancelled = status == "cancelled";
  const bool launched = status == "launched";
  v.busy = launching || restoring;
  v.failed = !queue.err.empty() || (job && !job->error.empty()) || status == "error";
  v.launch_failed = v.failed && queue.launch_failed;
  // A "ready" job with errors is treated as blocked. This has to come before checking and ready,
  // which both exclude it.
  v.blocked = status == "blocked" || (status == "ready" && v.errors > 0);
  // A restored fingerprint is checked again, so "restored" still counts as checking, as does a
  // start that has no job yet.
  v.checking = !v.failed && !v.blocked && !v.busy && (status == "checking" || restored || (!job && queue.starting));
  v.ready = status == "ready" && !v.failed && !v.blocked;
  v.needs_confirmation = v.warnings > 0 || queue.awaiting;
  v.done = v.blocked || v.failed || cancelled || launched;
  // One pass for each status puts all errors before all warnings and keeps the job's order within
  // each kind.
  for (const char* wanted : {"error", "warning"}) {
    for (const auto& item : v.items) {
      if (item.status == wanted) v.issues.push_back(item);
    }
  }
  for (const auto& item : v.items) {
    if (item.status != "error" && item.status != "warning") v.others.push_back(item);
  }
  v.passed = static_cast<int>(
      std::count_if(v.others.begin(), v.others.end(), [](const auto& item) { return item.status == "passed"; }));
  // Rows may still change during a check or a restore, so the issues are held back until then.
  v.show_issues = !v.issues.empty() && !v.checking && !restoring;
  v.fingerprint_issue = std::any_of(v.issues.begin(), v.issues.end(), [](const auto& item) {
    return item.id == "fingerprint" && PresentFingerprintChanges(item.message).has_value();
  });
  v.can_restore = v.ready && job && job->can_restore_fingerprint && !queue.starting;

  // The first match wins. Running work comes before failures, and a failed launch before the
  // general error, because launch_failed implies failed and would otherwise never be reached.
  if (restoring) {
    v.title = locales::LaunchCheckRestoring();
  } else if (restored) {
    v.title = locales::LaunchCheckRestoreRechecking();
  } else if (launching) {
    v.title = locales::LaunchCheckLaunching();
  } else if (v.launch_failed) {
    v.title = locales::LaunchCheckLaunchFailedTitle();
  } else if (v.failed) {
    v.title = locales::LaunchCheckErrorTitle();
  } else if (v.blocked) {
    v.title = locales::LaunchCheckBlockedTitle();
  } else if (cancelled) {
    v.title = locales::LaunchCheckCancelled();
  } else if (launched) {
    v.title = locales::LaunchCheckLaunched();
  } else if (v.ready && v.warnings > 0) {
    v.title = locales::LaunchCheckReviewTitle(v.warnings);
  } else if (v.ready && queue.awaiting) {
    v.title = locales::LaunchCheckAwaitingConfirmation();
  } else if (v.ready) {
    v.title = locales::LaunchCheckReady();
  } else {
    v.title = locales::LaunchCheckChecking();
  }

  if (job) {
    v.profile_number = base::Sprintf("#%d", job->display_id);
    v.profile_name = base::TrimSpace(job->profile_name).empty() ? locales::LaunchCheckUnnamed() : job->profile_name;
  } else {
    v.profile_name = locales::LaunchCheckPreparing();
  }
  v.close_label = v.checking || v.ready ? locales::LaunchCheckCancel() : locales::CommonClose();
  if (v.blocked || v.failed) {
    // The queue's error comes first and is shown as it is, then the job's error after translation.
    // If both are empty, a general text gives the number of errors.
    v.failure = queue.err;
    if (v.failure.empty() && job && !job->error.empty()) v.failure = translate(job->error);
    if (v.failure.empty()) v.failure = locales::LaunchCheckBlockedDescription(v.errors);
  }

  v.dismiss = {.shown = true,
               .label = v.done ? locales::CommonClose() : locales::CommonCancel(),
               .spinning = false,
               .disabled = v.busy};
  v.retry.shown = v.failed || v.blocked || cancelled;
  v.retry.label = locales::LaunchCheckRetry();
  v.retry.spinning = queue.starting;
  v.retry.disabled = v.retry.spinning;
  // Offered only when the launch waits for the user, and kept in view with its spinner while the
  // restore runs.
  v.restore.shown = (v.ready && v.needs_confirmation) || restoring;
  v.restore.label = locales::LaunchCheckRestore();
  v.restore.spinning = restoring;
  v.restore.disabled = !v.can_restore || v.busy;
  v.confirm.shown = v.ready || launching || restoring;
  v.confirm.label = launching                             ? locales::LaunchCheckLaunching()
                    : (restoring || v.needs_confirmation) ? locales::LaunchCheckConfirm()
                                                          : locales::LaunchCheckReady();
  // Ready with nothing to confirm also spins, since no click is awaited.
  v.confirm.spinning = launching || queue.starting || (v.ready && !v.needs_confirmation);
  // The button can be pressed only when the job is ready, has warnings or awaits an answer, and no
  // start is under way.
  v.confirm.disabled = v.confirm.spinning || v.busy || !v.needs_confirmation;
  return v;
}

}  // namespace wrenmoor::gui::profiles

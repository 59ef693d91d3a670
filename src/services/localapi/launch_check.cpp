#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/cancel.h"
#include "services/browser_service.h"
#include "services/localapi/backend.h"
#include "services/profile_launch_check.h"

namespace wrenmoor::services::localapi {

namespace {

const api::APIError kShuttingDown{503, "service_unavailable", "Browser services are shutting down"};

// Wakes a wait when either of two contexts is cancelled.
class Waker {
 public:
  Waker(base::Context::Ptr a, base::Context::Ptr b) : state_(std::make_shared<State>()) {
    for (auto& ctx : {std::move(a), std::move(b)}) {
      if (!ctx) continue;
      hooks_.push_back({ctx, ctx->OnDone([state = state_] {
                          std::lock_guard lock(state->mu);
                          state->woken = true;
                          state->cv.notify_all();
                        })});
    }
  }
  ~Waker() {
    for (auto& [ctx, id] : hooks_) ctx->RemoveOnDone(id);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void WaitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return state_->woken; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  std::shared_ptr<State> state_;
  std::vector<std::pair<base::Context::Ptr, std::uint64_t>> hooks_;
};

// The job started for one REST call, removed from the table when the call
// returns.
struct PrivateJob {
  BrowserService& browser;
  std::string id;
  ~PrivateJob() {
    if (!id.empty()) browser.DiscardProfileLaunchCheck(id);
  }
};

struct WaitResult {
  std::optional<ProfileLaunchCheck> view;
  base::Error err;
};

// Starts a private job and polls it until it leaves "checking".
WaitResult WaitLaunchCheck(BrowserService& browser, const LaunchCheckWaitOptions& options,
                           const base::Context::Ptr& ctx, const std::string& profile_id, PrivateJob& job) {
  if (auto err = ctx->Err()) return {std::nullopt, err};
  auto begun = browser.BeginProfileLaunchCheck(profile_id, false);
  if (!begun) return {std::nullopt, begun.error()};
  job.id = begun->id;
  WaitResult latest{std::move(*begun), {}};
  const auto now = [&] { return options.now ? options.now() : std::chrono::steady_clock::now(); };
  const auto deadline = now() + options.limit;
  const base::Context::Ptr service = browser.context();
  Waker waker(ctx, service);
  auto next_tick = std::chrono::steady_clock::now();
  while (true) {
    if (auto err = ctx->Err()) return {std::move(latest.view), err};
    auto poll = browser.PollProfileLaunchCheck(job.id);
    if (!poll) return {std::move(latest.view), ErrLaunchCheckChanged};
    latest.view = std::move(poll->view);
    // A job the shutdown cancelled reads as the shutdown.
    if (service && service->Done()) return {std::move(latest.view), kShuttingDown.AsError()};
    if (latest.view->status != kLaunchCheckChecking) return {std::move(latest.view), poll->err};
    next_tick += options.interval;
    waker.WaitUntil(std::min(next_tick, ctx->Deadline()));
    if (now() >= deadline) return {std::move(latest.view), ErrLaunchCheckTimeout};
  }
}

}  // namespace

api::ProfileLaunchCheck LaunchCheckReport(const ProfileLaunchCheck& view) {
  api::ProfileLaunchCheck report{.profile_id = view.profile_id,
                                 .status = view.status,
                                 .completed = view.completed,
                                 .total = view.total,
                                 .warning_count = view.warning_count,
                                 .error_count = view.error_count,
                                 .message = view.error};
  for (const auto& item : view.checks) {
    report.checks.push_back({.id = item.id, .title = item.title, .status = item.status, .message = item.message});
  }
  report.can_launch = view.status == kLaunchJobReady && view.warning_count == 0 && view.error_count == 0;
  return report;
}

base::Error LocalAPILaunchCheckError(const base::Error& err, const ProfileLaunchCheck* view) {
  if (err.Is(base::ErrCanceled)) return err;
  std::optional<api::APIError> failure;
  if (err.Is(ErrLaunchCheckChanged)) {
    failure = {409, "launch_check_changed",
               "Browser configuration changed or launch checks expired; run the checks again"};
  } else if (err.Is(ErrLaunchCheckTimeout) || err.Is(base::ErrDeadlineExceeded)) {
    failure = {504, "launch_check_timeout", "Browser launch checks timed out; retry the checks"};
  } else if (err.Is(ErrLaunchCheckBusy)) {
    failure = {409, "launch_check_busy", "The browser is starting or its fingerprint is being restored"};
  } else if (err.Is(ErrLaunchCheckLimit)) {
    failure = {429, "launch_check_limit", "Too many browser launch checks; retry later"};
  }
  if (!failure) return err;
  if (!view) return failure->AsError();
  api::ProfileLaunchCheck report = LaunchCheckReport(*view);
  report.status = std::string(kLaunchCheckError);
  report.can_launch = false;
  report.message = failure->Message;
  return api::ProfileLaunchCheckError{.Failure = *failure, .Check = std::move(report)}.AsError();
}

base::Result<api::ProfileLaunchCheck> LocalAPICheckProfileLaunch(BrowserService& browser,
                                                                 const LaunchCheckWaitOptions& options,
                                                                 const base::Context::Ptr& ctx,
                                                                 const std::string& profile_id) {
  const base::Context::Ptr request = ctx ? ctx : base::Context::Background();
  PrivateJob job{browser, {}};
  WaitResult waited = WaitLaunchCheck(browser, options, request, profile_id, job);
  if (waited.err) return base::Fail(LocalAPILaunchCheckError(waited.err, waited.view ? &*waited.view : nullptr));
  return LaunchCheckReport(*waited.view);
}

base::Error LocalAPILaunchCheckedProfile(BrowserService& browser, const LaunchCheckWaitOptions& options,
                                         const base::Context::Ptr& ctx, const std::string& profile_id) {
  const base::Context::Ptr request = ctx ? ctx : base::Context::Background();
  if (auto err = request->Err()) return err;
  if (browser.IsProfileRunning(profile_id)) return {};
  PrivateJob job{browser, {}};
  WaitResult waited = WaitLaunchCheck(browser, options, request, profile_id, job);
  if (waited.err) return LocalAPILaunchCheckError(waited.err, waited.view ? &*waited.view : nullptr);
  api::ProfileLaunchCheck report = LaunchCheckReport(*waited.view);
  if (report.status == kLaunchJobReady && report.error_count <= 0) {
    if (report.warning_count > 0) {
      return api::ProfileLaunchCheckError{
          .Failure = {409, "launch_check_warning",
                      "Browser launch checks require review; resolve warnings before starting"},
          .Check = std::move(report)}
          .AsError();
    }
    if (auto err = browser.LaunchCheckedProfile(job.id, false, request)) {
      return LocalAPILaunchCheckError(err, &*waited.view);
    }
    return {};
  }
  return api::ProfileLaunchCheckError{
      .Failure = {422, "launch_check_failed", "Browser launch checks failed; review the check report"},
      .Check = std::move(report)}
      .AsError();
}

}  // namespace wrenmoor::services::localapi

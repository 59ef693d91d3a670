// The serial queue every launch from the profile list goes through: for
// each profile a pre-launch check job of the browser service, polled every
// 180 ms, shown in the check dialog, answered by the user where it needs a
// decision, and launched from the checked job. One worker thread per run;
// the dialog's fields change on the event loop only, through posted
// updates, and the worker shares only the run's small locked record.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "db/profile.h"
#include "gui/profiles/env.h"
#include "services/profile_launch_check.h"

namespace wrenmoor::gui::profiles {

// What the queue asks of the browser service (called from the worker).
class LaunchBackend {
 public:
  virtual ~LaunchBackend() = default;
  virtual base::Result<services::ProfileLaunchCheck> Begin(const std::string& profile_id) = 0;
  virtual base::Result<services::ProfileLaunchCheck> Get(const std::string& job_id) = 0;
  // Its result is of no interest.
  virtual void Cancel(const std::string& job_id) = 0;
  virtual base::Error Launch(const std::string& job_id, bool confirm) = 0;
  virtual base::Error Restore(const std::string& job_id) = 0;
  virtual bool IsRunning(const std::string& profile_id) = 0;
};

// The browser service's shared (GUI) check jobs.
std::unique_ptr<LaunchBackend> BrowserLaunchBackend(services::BrowserService& browser);

// Decision words.
inline constexpr std::string_view kConfirm = "confirm";
inline constexpr std::string_view kRetry = "retry";
inline constexpr std::string_view kRestore = "restore";
inline constexpr std::string_view kCancel = "cancel";

// One run, shared by the worker and the event loop under `mu`.
struct LaunchSession {
  std::mutex mu;
  std::condition_variable wake;
  bool cancelled = false;  // never cleared once set
  bool launching = false;
  bool restoring = false;
  std::string job_id;
  // The one decision slot. Each decision names the state of the dialog it
  // answers (`shown`, moved on by every new state the worker shows); a
  // wait takes only a decision given for the state it shows, so a word
  // clicked twice, or late, never answers a later question.
  std::uint64_t shown = 0;
  std::optional<std::pair<std::uint64_t, std::string>> decision;
  // The state a wait is blocked on for its word; 0 while none is.
  std::uint64_t waiting = 0;

  bool IsCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

struct LaunchCallbacks {
  std::function<void(const std::string& id, std::string_view status)> status;
  std::function<void(const std::string& id, const std::string& message)> launched;
  std::function<void(const std::string& id)> restored;
};

struct LaunchQueueEnv {
  LaunchBackend* backend = nullptr;
  JobRunner* jobs = nullptr;
  std::function<std::string(const base::Error&)> error_text = [](const base::Error& e) { return e.message(); };
  // The pause between two polls of a checking job.
  std::chrono::milliseconds poll_interval{180};
};

class LaunchChecks {
 public:
  LaunchChecks(LaunchQueueEnv env, LaunchCallbacks callbacks);
  // Ends a run in progress (as a cancel does) and waits for its worker.
  ~LaunchChecks();
  LaunchChecks(const LaunchChecks&) = delete;
  LaunchChecks& operator=(const LaunchChecks&) = delete;

  // Starts a run over the profiles (duplicates dropped); nothing while a
  // run exists or for an empty list.
  void Run(const std::vector<db::Profile>& profiles);
  // Stops the run, unless a launch or a restore is under way.
  void Cancel();
  // A word for the dialog's state as last shown (`shown`); dropped when the
  // slot is full.
  void Decide(std::string_view word);
  bool Running() const { return session_ != nullptr; }
  // The worker is blocked on a word for the state shown now and holds
  // none: it does nothing more until the user answers.
  bool AwaitingWord() const;
  // Waits for the worker of the last run (tests and teardown).
  void Join();

  // The dialog's state, changed together by the worker's posted views.
  std::optional<services::ProfileLaunchCheck> job;
  bool starting = false;
  std::string err;
  // `err` is the kernel's: the checks passed and the browser did not start.
  bool launch_failed = false;
  std::string queue_label;
  bool awaiting = false;
  bool show_passed = false;
  std::uint64_t shown = 0;

 private:
  void Post(std::function<void()> op);
  void Process(std::shared_ptr<LaunchSession> session, std::vector<db::Profile> profiles);
  base::Error Attempt(const std::shared_ptr<LaunchSession>& session, const db::Profile& profile,
                      const std::string& label, bool& launched, bool& restored,
                      std::optional<services::ProfileLaunchCheck>& last);
  base::Error LaunchJob(LaunchSession& s, const std::string& id, const services::ProfileLaunchCheck& job,
                        const std::string& label, bool confirm, bool& launched);
  // Shows a state in the dialog: the four fields as one.
  void View(LaunchSession& s, std::optional<services::ProfileLaunchCheck> job, bool starting, std::string err,
            const std::string& label, bool launch_failed = false);
  void Status(const std::string& id, std::string_view status);
  // The next decision for the state shown now; "cancel" once cancelled.
  std::string Wait(LaunchSession& s);

  // The back end as the queue's background cancels reach it: cleared
  // (under the lock, so after a cancel in flight) when the queue goes.
  struct BackendGuard {
    std::mutex mu;
    LaunchBackend* backend = nullptr;
  };

  LaunchQueueEnv env_;
  LaunchCallbacks callbacks_;
  std::shared_ptr<BackendGuard> backend_guard_ = std::make_shared<BackendGuard>();
  std::shared_ptr<LaunchSession> session_;
  std::thread worker_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace wrenmoor::gui::profiles

// The browser service's pre-launch check jobs: the job table, the task
// that runs one job's stages, and the gate that turns a ready job into one
// launch.
//
// The GUI begins shared jobs: a second begin joins a job still checking and
// cancels a ready one. The REST API begins private jobs, which are never
// joined or cancelled by a begin. A ready job launches its profile once,
// while it is at most 120 s old and a fresh snapshot has its digest.
//
// Locks: `mu_` guards the table and every field of every job; callers get
// copies. The gate never holds `mu_` and the kernel lock together: it marks
// the job launching, releases `mu_`, compares and launches under the kernel
// lock, releases that and takes `mu_` again for the outcome. The
// fingerprint restore does the same around the configuration write guard.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "services/profile_launch_check.h"

namespace wrenmoor::services {

class BrowserService;

inline constexpr std::size_t kLaunchCheckJobLimit = 64;
inline constexpr std::chrono::seconds kLaunchCheckReadyAge{120};
inline constexpr std::chrono::seconds kLaunchCheckDeadline{30};

struct LaunchCheckOptions {
  std::shared_ptr<LaunchCheckSource> source;
  // The clock of job ages; none: the steady clock.
  std::function<base::Context::Clock::time_point()> clock;
  // How long a job's task may run.
  base::Context::Clock::duration deadline = kLaunchCheckDeadline;
};

class ProfileLaunchChecks {
 public:
  ProfileLaunchChecks(BrowserService& service, LaunchCheckOptions options);
  // Cancels every job and waits for their tasks.
  ~ProfileLaunchChecks();
  ProfileLaunchChecks(const ProfileLaunchChecks&) = delete;
  ProfileLaunchChecks& operator=(const ProfileLaunchChecks&) = delete;

  base::Result<ProfileLaunchCheck> Begin(std::string_view profile_id, bool shared);
  base::Result<ProfileLaunchCheck> Get(std::string_view job_id);
  base::Error Cancel(std::string_view job_id);
  // The job's view (expired when due) and its error value; none once the
  // job is gone.
  std::optional<LaunchCheckPoll> Poll(std::string_view job_id);
  // Cancels and removes a private job; a shared or unknown one is left.
  void Discard(std::string_view job_id);
  std::size_t Count();
  // The gate; `ctx` is the caller's.
  base::Error Launch(const base::Context::Ptr& ctx, std::string_view job_id, bool confirm_warnings);
  // Writes back the fingerprint a ready job offers to restore; the job ends
  // "restored" or "error" and cannot launch any more.
  base::Error RestoreFingerprint(std::string_view job_id);

 private:
  struct Job;
  using JobPtr = std::shared_ptr<Job>;

  base::Context::Clock::time_point Now() const;
  bool OlderThanReadyAge(const Job& job) const;
  void PruneLocked();
  void ExpireLocked(Job& job);
  void CancelLocked(Job& job);
  ProfileLaunchCheck CloneLocked(const Job& job) const;
  void Run(const JobPtr& job);
  bool UpdateStage(const JobPtr& job, std::size_t index, std::string_view status, std::string message);
  base::Error LaunchUnderKernelLock(const base::Context::Ptr& ctx, const Job& job);
  base::Error RestoreUnderConfigWrite(const Job& job);

  BrowserService& service_;
  LaunchCheckOptions options_;
  std::mutex mu_;
  std::map<std::string, JobPtr, std::less<>> jobs_;
  // Tasks still running; the destructor waits for none.
  std::condition_variable tasks_done_;
  std::size_t tasks_ = 0;
};

}  // namespace wrenmoor::services

#include "gui/profiles/launch_queue.h"

#include <set>
#include <utility>

#include "locales/messages.h"
#include "services/browser_service.h"

namespace wrenmoor::gui::profiles {
namespace {

// Asks for a new attempt for the same profile; never shown.
const base::Error kRetryAttempt = base::Error::New("retry");  // i18n-exempt

class BrowserBackend : public LaunchBackend {
 public:
  explicit BrowserBackend(services::BrowserService& browser) : browser_(browser) {}
  base::Result<services::ProfileLaunchCheck> Begin(const std::string& profile_id) override {
    return browser_.BeginProfileLaunchCheck(profile_id);
  }
  base::Result<services::ProfileLaunchCheck> Get(const std::string& job_id) override {
    return browser_.GetProfileLaunchCheck(job_id);
  }
  void Cancel(const std::string& job_id) override { (void)browser_.CancelProfileLaunchCheck(job_id); }
  base::Error Launch(const std::string& job_id, bool confirm) override {
    return browser_.LaunchCheckedProfile(job_id, confirm);
  }
  base::Error Restore(const std::string& job_id) override { return browser_.RestoreProfileLaunchFingerprint(job_id); }
  bool IsRunning(const std::string& profile_id) override { return browser_.IsProfileRunning(profile_id); }

 private:
  services::BrowserService& browser_;
};

std::optional<services::ProfileLaunchCheck> WithStatus(std::optional<services::ProfileLaunchCheck> job,
                                                       std::string_view status) {
  if (job) job->status = std::string(status);
  return job;
}

// Fires when the posted operation has run, or when it is dropped unrun.
struct Fired {
  std::shared_ptr<LaunchSession> session;
  std::shared_ptr<bool> flag;
  ~Fired() {
    {
      std::lock_guard lock(session->mu);
      *flag = true;
    }
    session->wake.notify_all();
  }
};

}  // namespace

std::unique_ptr<LaunchBackend> BrowserLaunchBackend(services::BrowserService& browser) {
  return std::make_unique<BrowserBackend>(browser);
}

LaunchChecks::LaunchChecks(LaunchQueueEnv env, LaunchCallbacks callbacks)
    : env_(std::move(env)), callbacks_(std::move(callbacks)) {
  backend_guard_->backend = env_.backend;
}

LaunchChecks::~LaunchChecks() {
  if (session_) {
    {
      std::lock_guard lock(session_->mu);
      session_->cancelled = true;
    }
    session_->wake.notify_all();
  }
  // The worker reads alive_ when it posts, so it must be gone before alive_ changes.
  Join();
  alive_.reset();
  // A cancel still queued may run after the back end is gone.
  std::lock_guard lock(backend_guard_->mu);
  backend_guard_->backend = nullptr;
}

void LaunchChecks::Join() {
  if (worker_.joinable()) worker_.join();
}

void LaunchChecks::Post(std::function<void()> op) {
  env_.jobs->Post([alive = std::weak_ptr<bool>(alive_), op = std::move(op)] {
    if (alive.lock()) op();
  });
}

void LaunchChecks::Run(const std::vector<db::Profile>& profiles) {
  if (session_ || profiles.empty() || !env_.backend) return;
  std::vector<db::Profile> unique;
  std::set<std::string> seen;
  for (const auto& p : profiles) {
    if (seen.insert(p.id).second) unique.push_back(p);
  }
  session_ = std::make_shared<LaunchSession>();
  show_passed = false;
  for (const auto& p : unique) callbacks_.status(p.id, "queued");
  Join();
  worker_ = std::thread([this, session = session_, unique = std::move(unique)]() mutable {
    Process(std::move(session), std::move(unique));
  });
}

void LaunchChecks::Cancel() {
  if (!session_) return;
  std::string job_id;
  {
    std::lock_guard lock(session_->mu);
    if (session_->launching || session_->restoring) return;
    session_->cancelled = true;
    job_id = session_->job_id;
  }
  session_->wake.notify_all();
  if (job_id.empty()) return;
  env_.jobs->Start([guard = backend_guard_, job_id]() -> std::function<void()> {
    std::lock_guard lock(guard->mu);
    if (guard->backend) guard->backend->Cancel(job_id);
    return [] {};
  });
}

void LaunchChecks::Decide(std::string_view word) {
  if (!session_) return;
  {
    std::lock_guard lock(session_->mu);
    // A second word for the same state is dropped; one left over from an
    // earlier state gives way.
    if (session_->decision && session_->decision->first == shown) return;
    session_->decision.emplace(shown, std::string(word));
  }
  session_->wake.notify_all();
}

void LaunchChecks::View(LaunchSession& s, std::optional<services::ProfileLaunchCheck> view, bool is_starting,
                        std::string error, const std::string& label, bool failed_launch) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(s.mu);
    seq = ++s.shown;
  }
  Post([this, seq, view = std::move(view), is_starting, error = std::move(error), label, failed_launch]() mutable {
    job = std::move(view);
    starting = is_starting;
    err = std::move(error);
    launch_failed = failed_launch;
    queue_label = label;
    shown = seq;
  });
}

void LaunchChecks::Status(const std::string& id, std::string_view status) {
  Post([this, id, status = std::string(status)] { callbacks_.status(id, status); });
}

bool LaunchChecks::AwaitingWord() const {
  if (!session_) return false;
  std::lock_guard lock(session_->mu);
  return session_->waiting != 0 && session_->waiting == shown && !session_->decision && !session_->cancelled;
}

std::string LaunchChecks::Wait(LaunchSession& s) {
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.cancelled) break;
    if (s.decision) {
      auto [seq, word] = std::move(*s.decision);
      s.decision.reset();
      if (seq == s.shown) {
        s.waiting = 0;
        return word;
      }
      continue;
    }
    s.waiting = s.shown;
    s.wake.wait(lock);
  }
  s.waiting = 0;
  return std::string(kCancel);
}

void LaunchChecks::Process(std::shared_ptr<LaunchSession> session, std::vector<db::Profile> profiles) {
  LaunchSession& s = *session;
  std::vector<std::string> ids;
  for (const auto& p : profiles) ids.push_back(p.id);
  struct Final {
    LaunchChecks* queue;
    std::vector<std::string> ids;
    ~Final() {
      queue->Post([queue = queue, ids = std::move(ids)] {
        for (const auto& id : ids) queue->callbacks_.status(id, "");
        queue->session_.reset();
        queue->job.reset();
        queue->starting = false;
        queue->err.clear();
        queue->queue_label.clear();
        queue->awaiting = false;
      });
    }
  } end_of_run{this, ids};

  const std::size_t n = profiles.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (s.IsCancelled()) break;
    const db::Profile& profile = profiles[i];
    const std::string label = n > 1 ? locales::LaunchCheckQueue(i + 1, n) : std::string();
    bool launched = false;
    bool restored = false;
    Post([this] { awaiting = false; });
    while (!s.IsCancelled() && !launched) {
      {
        std::lock_guard lock(s.mu);
        s.job_id.clear();
      }
      Status(profile.id, "checking");
      View(s, std::nullopt, true, "", label);
      std::optional<services::ProfileLaunchCheck> last;
      const base::Error result = Attempt(session, profile, label, launched, restored, last);
      std::string job_id;
      bool was_launching = false;
      {
        std::lock_guard lock(s.mu);
        job_id = s.job_id;
        was_launching = s.launching;
        s.launching = false;
        s.restoring = false;
      }
      if (result && result != kRetryAttempt && !s.IsCancelled()) {
        const std::string message = env_.error_text(result);
        if (was_launching && env_.backend->IsRunning(profile.id)) {
          launched = true;
          {
            std::lock_guard lock(s.mu);
            s.cancelled = true;
          }
          Post([this, id = profile.id, message] { callbacks_.launched(id, message); });
        } else {
          Status(profile.id, "checking");
          View(s, WithStatus(last, "error"), false, message, label, was_launching);
          if (Wait(s) != kRetry) {
            std::lock_guard lock(s.mu);
            s.cancelled = true;
          }
        }
      }
      if (!launched && !job_id.empty()) env_.backend->Cancel(job_id);
    }
    Status(profile.id, "");
  }
}

base::Error LaunchChecks::Attempt(const std::shared_ptr<LaunchSession>& session, const db::Profile& profile,
                                  const std::string& label, bool& launched, bool& restored,
                                  std::optional<services::ProfileLaunchCheck>& last) {
  LaunchSession& s = *session;
  auto begun = env_.backend->Begin(profile.id);
  if (!begun) return begun.error();
  last = std::move(*begun);
  {
    std::lock_guard lock(s.mu);
    s.job_id = last->id;
  }
  if (s.IsCancelled()) return {};
  View(s, last, false, "", label);
  for (;;) {
    if (last->status == "checking" && !s.IsCancelled()) {
      {
        std::unique_lock lock(s.mu);
        s.wake.wait_for(lock, env_.poll_interval, [&] { return s.cancelled; });
        if (s.cancelled) return {};
      }
      auto polled = env_.backend->Get(last->id);
      if (!polled) {
        last.reset();
        return polled.error();
      }
      last = std::move(*polled);
      View(s, last, false, "", label);
      continue;
    }
    if (s.IsCancelled()) return {};
    if (last->status == "cancelled") {
      std::lock_guard lock(s.mu);
      s.cancelled = true;
      return {};
    }
    if (last->status == "ready" && last->error_count <= 0) {
      if (last->warning_count <= 0 && !restored) return LaunchJob(s, profile.id, *last, label, false, launched);
      const std::string word = Wait(s);
      if (word == kRetry) return kRetryAttempt;
      if (word == kConfirm) {
        if (s.IsCancelled()) return {};
        return LaunchJob(s, profile.id, *last, label, true, launched);
      }
      if (word == kRestore) {
        restored = true;
        {
          std::lock_guard lock(s.mu);
          s.restoring = true;
        }
        Post([this] { awaiting = true; });
        View(s, WithStatus(last, "restoring"), false, "", label);
        const base::Error failed = env_.backend->Restore(last->id);
        {
          std::lock_guard lock(s.mu);
          s.restoring = false;
        }
        // The page is told (and starts re-reading the profile) before the
        // check runs again.
        auto done = std::make_shared<bool>(false);
        {
          std::shared_ptr<Fired> fired(new Fired{session, done});
          Post([this, id = profile.id, fired] { callbacks_.restored(id); });
        }
        {
          std::unique_lock lock(s.mu);
          s.wake.wait(lock, [&] { return *done || s.cancelled; });
        }
        return failed ? failed : kRetryAttempt;
      }
      std::lock_guard lock(s.mu);
      s.cancelled = true;
      return {};
    }
    // Blocked, failed, or ready with errors.
    if (Wait(s) == kRetry) return kRetryAttempt;
    std::lock_guard lock(s.mu);
    s.cancelled = true;
    return {};
  }
}

base::Error LaunchChecks::LaunchJob(LaunchSession& s, const std::string& id, const services::ProfileLaunchCheck& job,
                                    const std::string& label, bool confirm, bool& launched) {
  {
    std::lock_guard lock(s.mu);
    if (s.cancelled) return {};
    s.launching = true;
  }
  Status(id, "launching");
  View(s, WithStatus(job, "launching"), false, "", label);
  if (auto failed = env_.backend->Launch(job.id, confirm)) return failed;
  launched = true;
  Post([this, id] { callbacks_.launched(id, ""); });
  return {};
}

}  // namespace wrenmoor::gui::profiles

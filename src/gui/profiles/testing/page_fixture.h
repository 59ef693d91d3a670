// What the profile list's tests share: an event loop the test drains, the
// real profile, browser, proxy and group services over a database in a
// temporary folder (the kernel runtime is the services' test runtime), and
// a page over them whose toasts and redraws are recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chromium/fingerprint.h"
#include "gui/profiles/page.h"
#include "locales/current_locale.h"
#include "services/group_service.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"
#include "services/services_testutil.h"

namespace wrenmoor::gui::profiles::testing {

using namespace std::chrono_literals;

// Background work on threads of its own (or, when `manual`, kept until the
// test runs it); completions and posts wait in a queue the test drains.
class TestLoop : public JobRunner {
 public:
  // Joins before the members go: a std::thread destroyed while still joinable ends the process,
  // and the running threads reach the queue through `this`.
  ~TestLoop() override { JoinAll(); }

  // `work` runs off the test's thread and returns its completion, which Post queues, so the
  // completion runs on the thread that drains. In manual mode neither runs until the test takes
  // the work out with RunKept.
  void Start(std::function<std::function<void()>()> work) override {
    if (manual) {
      std::lock_guard lock(mu_);
      works_.push_back(std::move(work));
      return;
    }
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, work = std::move(work)] { Post(work()); });
  }
  // No timer runs; the delay is kept beside the operation for FireDelayed to report.
  void After(std::chrono::milliseconds delay, std::function<void()> op) override {
    std::lock_guard lock(mu_);
    delayed_.push_back({delay, std::move(op)});
  }
  void Post(std::function<void()> op) override {
    {
      std::lock_guard lock(mu_);
      posted_.push_back(std::move(op));
    }
    cv_.notify_all();
  }

  // Runs what was posted so far; true when anything ran.
  bool Drain() {
    std::deque<std::function<void()>> ready;
    {
      std::lock_guard lock(mu_);
      // The queue is swapped out and run without the lock, since an operation may itself call
      // Post, Start or After, which take mu_. What it posts waits for the next Drain.
      ready.swap(posted_);
    }
    for (auto& op : ready) op();
    return !ready.empty();
  }
  // Drains until `done` holds; false after `limit`. `done` is asked again
  // after every post and every few milliseconds, so it may also read state
  // that other threads change without posting.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Each round drains, asks `done` and then looks at the clock, so even a limit of zero gives
      // one drain and one check.
      Drain();
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      std::unique_lock lock(mu_);
      // Ends at a post, after 5 ms or at the deadline, whichever comes first. The predicate
      // catches a post that arrived between the drain and the lock, whose notification nobody was
      // waiting for.
      cv_.wait_until(lock, std::min(end, now + 5ms), [&] { return !posted_.empty(); });
    }
  }
  // Manual work: the oldest kept work, run on the test's thread, and its
  // completion.
  std::size_t Kept() {
    std::lock_guard lock(mu_);
    return works_.size();
  }
  // Hands the completion back uncalled, so a test can answer out of order or drop an answer.
  // Taking index 1 of three moves the third work to index 1; an index past the end throws
  // std::out_of_range.
  std::function<void()> RunKept(std::size_t index = 0) {
    std::function<std::function<void()>()> work;
    {
      std::lock_guard lock(mu_);
      work = std::move(works_.at(index));
      works_.erase(works_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    return work();
  }
  // Completions are called directly, not posted, and Kept is asked again after each, so work that
  // a completion starts is run as well.
  void RunAllKept() {
    while (Kept() > 0) RunKept()();
  }
  // The delayed operations asked for, fired at once.
  std::vector<std::chrono::milliseconds> FireDelayed() {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> due;
    {
      std::lock_guard lock(mu_);
      // Operations asked for while these fire wait for the next call. Firing follows the order of
      // asking, not the delays: 500 ms asked before 100 ms fires first and is reported first.
      due.swap(delayed_);
    }
    std::vector<std::chrono::milliseconds> delays;
    for (auto& [delay, op] : due) {
      delays.push_back(delay);
      op();
    }
    return delays;
  }
  // Joins without holding mu_, because a finishing thread needs it in Post. The loop picks up
  // threads started while the last batch was joined; completions they posted stay queued until a
  // Drain.
  void JoinAll() {
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      for (auto& t : threads) t.join();
    }
  }

  // Start reads this without the lock, so set it while no other thread can be calling Start.
  bool manual = false;

 private:
  // Guards the four containers below; it is released before kept work, posted operations or joins
  // run.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::function<std::function<void()>()>> works_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed_;
  std::vector<std::thread> threads_;
};

// The constructor builds the services but no page, so a test can store data with Create and Group
// first and then call LoadPage, or MakePage to hold back the load.
class PageFixture : public ::testing::Test {
 protected:
  // Checks are EXPECT because gtest's ASSERT macros return from the function, which a constructor
  // does not allow. The browser service comes before the three services that take its pointer.
  PageFixture() {
    locales::SetLocale("en");
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    browser_ = std::make_unique<services::BrowserService>(*db_, dir_.path(),
                                                          services::BrowserService::Options{.runtime = runtime_});
    profile_service_ = std::make_unique<services::ProfileService>(*db_, browser_.get());
    proxy_service_ = std::make_unique<services::ProxyService>(*db_, dir_.path(), browser_.get());
    group_service_ = std::make_unique<services::GroupService>(*db_, browser_.get());
    chromium::GenerateRequest request;
    request.target.kernel = {.family = "larkspire", .major = 150, .selected_version = "150"};
    request.target.os = "linux";
    request.seed = "profiles-page";
    auto fp = browser_->GenerateFingerprint("larkspire", request);
    EXPECT_TRUE(fp.has_value()) << fp.error().message();
    // Encoded once here and copied into each profile Create makes.
    if (fp) fingerprint_ = *chromium::EncodeFingerprint(*fp);
  }
  // The page goes first, then the jobs are joined while the services they may use still exist; the
  // services and the database follow in reverse order of construction. Completions still queued
  // are not run.
  ~PageFixture() override {
    page_.reset();
    loop_.JoinAll();
    group_service_.reset();
    proxy_service_.reset();
    profile_service_.reset();
    browser_.reset();
    (void)db_->Close();
    locales::SetLocale("");
  }

  // The environment holds raw pointers and closures over `this`, so a page made from it must go
  // before the fixture's members do.
  PageEnv Env() {
    PageEnv env;
    env.profiles = profile_service_.get();
    env.browser = browser_.get();
    env.proxies = proxy_service_.get();
    env.groups = group_service_.get();
    env.jobs = &loop_;
    // Time stands still until a test moves now_.
    env.now = [this] { return now_; };
    env.unix_millis = [] { return std::int64_t{1'700'000'000'000}; };
    env.redraw_after = [this](std::chrono::milliseconds d) { redraws_.push_back(d); };
    env.notify = [this](std::string_view kind, std::string_view text) {
      std::lock_guard lock(toast_mu_);
      toasts_.push_back(std::string(kind) + ": " + std::string(text));
      // The id is taken after the push, so the first toast is "toast-1".
      return "toast-" + std::to_string(toasts_.size());
    };
    env.dismiss = [this](std::string_view id) {
      std::lock_guard lock(toast_mu_);
      dismissed_.emplace_back(id);
    };
    // The spelled-out return type hands out the map itself; a deduced one would copy it.
    env.proxy_tests = [this]() -> const std::map<std::string, ProxyTestResult>& { return proxy_tests_; };
    env.remember_proxy_test = [this](const std::string& id, const ProxyTestResult& r) {
      proxy_tests_[id] = r;
      // Counts up on each call, even when the stored result is the same as before.
      ++prefs_revision_;
    };
    env.prefs_revision = [this] { return prefs_revision_; };
    return env;
  }
  void MakePage() { page_ = std::make_unique<ProfilesPage>(Env()); }
  // Loads and waits for the answer.
  void LoadPage() {
    if (!page_) MakePage();
    page_->Load(false);
    // A failed ASSERT leaves only this method; the test body goes on.
    ASSERT_TRUE(loop_.RunUntil([&] { return !page_->loading; }));
  }
  db::Profile Create(std::string name, const std::function<void(db::Profile&)>& edit = nullptr) {
    db::Profile p{.name = std::move(name), .kernel_family = "larkspire"};
    p.fingerprint.json = fingerprint_;
    // Runs after the defaults are set, so `edit` can replace any of them, the fingerprint
    // included.
    if (edit) edit(p);
    auto made = profile_service_->CreateProfile(p);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? *made : db::Profile{};
  }
  db::Group Group(std::string name) {
    auto made = group_service_->CreateGroup(db::Group{.Name = std::move(name)});
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? *made : db::Group{};
  }
  db::Profile Stored(const std::string& id) {
    auto read = profile_service_->GetProfile(id);
    // Two things are checked: that the read succeeded and that it found a profile.
    EXPECT_TRUE(read.has_value() && *read);
    return read && *read ? **read : db::Profile{};
  }
  std::vector<std::string> Toasts() {
    std::lock_guard lock(toast_mu_);
    return toasts_;
  }
  bool Toasted(const std::string& toast) {
    std::lock_guard lock(toast_mu_);
    return std::find(toasts_.begin(), toasts_.end(), toast) != toasts_.end();
  }
  // Waits until the page holds no work in flight of its own.
  bool Settled(const std::function<bool()>& done) { return loop_.RunUntil(done); }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<services::testing::FakeRuntime> runtime_ = std::make_shared<services::testing::FakeRuntime>();
  std::unique_ptr<services::BrowserService> browser_;
  std::unique_ptr<services::ProfileService> profile_service_;
  std::unique_ptr<services::ProxyService> proxy_service_;
  std::unique_ptr<services::GroupService> group_service_;
  std::string fingerprint_;
  TestLoop loop_;
  // An hour past the clock's epoch, so a test can step back by up to an hour without a negative
  // time.
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  std::vector<std::chrono::milliseconds> redraws_;
  // Guards toasts_ and dismissed_; the other records are changed without a lock.
  std::mutex toast_mu_;
  std::vector<std::string> toasts_;
  std::vector<std::string> dismissed_;
  std::map<std::string, ProxyTestResult> proxy_tests_;
  std::uint64_t prefs_revision_ = 0;
  std::unique_ptr<ProfilesPage> page_;
};

}  // namespace wrenmoor::gui::profiles::testing

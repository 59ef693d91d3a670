// What the services' tests share: a snapshot of a directory tree and of the
// settings rows, to show that a refusal changed nothing, a second process
// that holds a file lock, a kernel runtime the test drives (it records the
// launches it is asked for), a browser service over it and a profile
// service over that.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appevents/events.h"
#include "base/testing/temp_dir.h"
#include "browser/manager.h"
#include "db/db.h"
#include "db/sqlite.h"
#include "services/browser_service.h"
#include "services/larkspire_runtime.h"
#include "services/profile_service.h"

namespace wrenmoor::services::testing {

// Every entry under `root` by relative path: its type, mode and content
// (a link's target).
inline std::map<std::string, std::string> TreeSnapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string entry = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
      entry += fs::read_symlink(it->path(), ec).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      entry.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out[fs::relative(it->path(), root).string()] = entry;
  }
  return out;
}

inline std::map<std::string, std::string> SettingsRows(db::DB& database) {
  std::map<std::string, std::string> rows;
  (void)database.WithConn([&](db::Conn& c) -> base::Error {
    auto st = c.Query("SELECT key, value FROM settings");
    if (!st) return st.error();
    while (true) {
      auto more = st->Step();
      if (!more || !*more) break;
      rows[st->Text(0)] = st->Text(1);
    }
    return {};
  });
  return rows;
}

// A child process that holds an exclusive flock on a file until stopped.
class LockHolder {
 public:
  LockHolder() = default;
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { Stop(); }

  // True once the child holds the lock.
  bool Start(const std::string& path) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    if (::pipe2(release, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = '0';
    const bool read_one = ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    return pid_ > 0 && read_one && ok == '1';
  }
  void Stop() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// The kernel runtime as the tests drive it.
class FakeRuntime final : public LarkspireRuntime, public ProfilePIDSource {
 public:
  std::optional<ProxyTrafficStats> ForwarderStats(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = stats_.find(std::string(id));
    if (it == stats_.end()) return std::nullopt;
    return it->second;
  }
  bool IsRunning(std::string_view id) override {
    std::lock_guard lock(mu_);
    ++running_asked_;
    return running_.contains(std::string(id));
  }
  // The running profiles once `reports_known_` is set; before, the runtime
  // cannot tell.
  std::optional<std::vector<std::string>> KnownProfiles() override {
    std::lock_guard lock(mu_);
    if (!reports_known_) return std::nullopt;
    return std::vector<std::string>(running_.begin(), running_.end());
  }
  // Whether KnownProfiles tells the running profiles from now on.
  void ReportKnown(bool known) {
    std::lock_guard lock(mu_);
    reports_known_ = known;
  }
  // How often IsRunning was asked.
  std::size_t RunningAsked() const {
    std::lock_guard lock(mu_);
    return running_asked_;
  }
  void SetOnExit(ExitCallback callback) override {
    std::lock_guard lock(mu_);
    on_exit_ = std::move(callback);
  }
  base::Error Stop(std::string_view id) override {
    std::lock_guard lock(mu_);
    running_.erase(std::string(id));
    return stop_error_;
  }
  // Records the launch; the kernel then runs unless the start fails or
  // the kernel is set to be gone at once.
  base::Result<std::int64_t> Start(browser::LarkspireLaunchOptions options) override {
    std::lock_guard lock(mu_);
    started_.push_back(options);
    if (start_error_) return base::Fail(start_error_);
    if (!gone_after_start_) running_.insert(options.profile_id);
    return 4242;
  }
  std::vector<browser::LarkspireLaunchOptions> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  base::Error StopAll() override {
    std::lock_guard lock(mu_);
    std::vector<base::Error> errors;
    for (const auto& id : running_) errors.push_back(base::Error::New("stop " + id));
    running_.clear();
    return base::Join(std::move(errors));
  }
  std::map<std::string, std::int32_t> ProfilePIDs(std::span<const std::string> ids) const override {
    std::lock_guard lock(mu_);
    std::map<std::string, std::int32_t> out;
    for (const auto& id : ids) {
      if (auto it = pids_.find(id); it != pids_.end()) out[id] = it->second;
    }
    return out;
  }

  void Run(const std::string& id, std::int32_t pid = 0) {
    std::lock_guard lock(mu_);
    running_.insert(id);
    if (pid != 0) pids_[id] = pid;
  }
  void Exit(const KernelExit& exit) {
    ExitCallback callback;
    {
      std::lock_guard lock(mu_);
      running_.erase(exit.profile_id);
      callback = on_exit_;
    }
    if (callback) callback(exit);
  }
  bool HasCallback() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(on_exit_);
  }
  void SetStats(const std::string& id, ProxyTrafficStats stats) {
    std::lock_guard lock(mu_);
    stats_[id] = stats;
  }
  base::Error stop_error_;
  base::Error start_error_;
  bool gone_after_start_ = false;
  bool reports_known_ = false;

 private:
  mutable std::mutex mu_;
  std::vector<browser::LarkspireLaunchOptions> started_;
  std::set<std::string> running_;
  std::map<std::string, ProxyTrafficStats> stats_;
  std::map<std::string, std::int32_t> pids_;
  std::size_t running_asked_ = 0;
  ExitCallback on_exit_;
};

// A browser service on the fake runtime over a new database in "data" below
// a temporary root (links resolved).
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : root_(std::filesystem::canonical(tmp_.path())), data_(root_ / "data") {
    std::filesystem::create_directories(data_);
    auto opened = db::DB::Open(data_.string());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    service_ = std::make_unique<BrowserService>(*db_, data_.string(), BrowserService::Options{.runtime = runtime_});
  }
  ~ServiceTest() override {
    service_.reset();
    (void)db_->Close();
  }

  base::testing::TempDir tmp_;
  std::filesystem::path root_;
  std::filesystem::path data_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::unique_ptr<BrowserService> service_;
};

// A profile service on a browser service over the fake runtime and a new
// database, counting the "profiles changed" events, with a larkspire
// fingerprint generated from `seed`.
class ProfileServiceFixture : public ::testing::Test {
 protected:
  explicit ProfileServiceFixture(const std::string& seed) {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    browser_ = std::make_unique<BrowserService>(*db_, dir_.path(), BrowserService::Options{.runtime = runtime_});
    profiles_ = std::make_unique<ProfileService>(*db_, browser_.get());
    unsubscribe_ = appevents::Subscribe([this](std::string_view name, const std::any&) {
      if (name == appevents::kProfilesChanged) ++changes_;
    });
    chromium::GenerateRequest request;
    request.target.kernel.family = "larkspire";
    request.target.kernel.major = 150;
    request.target.kernel.selected_version = "150";
    request.target.os = "linux";
    request.seed = seed;
    auto fp = browser_->GenerateFingerprint("larkspire", request);
    EXPECT_TRUE(fp.has_value()) << fp.error().message();
    if (fp.has_value()) fingerprint_ = *fp;
  }
  ~ProfileServiceFixture() override {
    unsubscribe_();
    profiles_.reset();
    browser_.reset();
    (void)db_->Close();
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::unique_ptr<BrowserService> browser_;
  std::unique_ptr<ProfileService> profiles_;
  std::function<void()> unsubscribe_;
  std::atomic<int> changes_{0};
  chromium::Fingerprint fingerprint_;
};

}  // namespace wrenmoor::services::testing

// The kernel pages' tests over the real browser service, with the profile
// list's test loop (completions the test drains, timers it fires): a database and a
// data folder in a temporary directory, the loopback distribution service
// with a test CA hosting the catalog and small kernel archives, the trash
// in a temporary XDG_DATA_HOME, and a backend that can stand in for single
// answers of the service. Toasts are recorded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/kernelfiles/revision.h"
#include "browser/testing/kernel_hosting.h"
#include "browser/testing/zip_writer.h"
#include "chromium/fingerprint.h"
#include "db/db.h"
#include "db/profiles.h"
#include "gui/kernels/env.h"
#include "gui/profiles/testing/page_fixture.h"
#include "locales/current_locale.h"
#include "services/browser_service.h"
#include "services/services_testutil.h"

namespace wrenmoor::gui::kernels::testing {

using profiles::testing::TestLoop;
namespace fs = std::filesystem;
namespace kf = browser::kernelfiles;

// The service's answers, each replaceable by the test.
class StandInBackend : public KernelBackend {
 public:
  using KernelBackend::KernelBackend;
  using Job = base::Result<services::LarkspireInstallJob>;

  base::Result<services::LarkspireInstallJob> InstallLarkspireKernel(const std::string& version) override {
    if (auto f = Take(install)) return f(version);
    return KernelBackend::InstallLarkspireKernel(version);
  }
  base::Result<services::LarkspireInstallJob> UpdateLarkspireKernel(const std::string& version) override {
    if (auto f = Take(update_job)) return f(version);
    return KernelBackend::UpdateLarkspireKernel(version);
  }
  base::Result<services::LarkspireInstallJob> GetLarkspireKernelInstall(const std::string& id) override {
    polls.fetch_add(1);
    if (auto f = Take(poll)) return f(id);
    return KernelBackend::GetLarkspireKernelInstall(id);
  }
  base::Result<services::LarkspireKernelUninstallResult> UninstallLarkspireKernel(
      const std::string& version, const std::vector<std::string>& confirmed) override {
    {
      // The inner block frees mu_ before Take locks it again; std::mutex is not recursive, so
      // holding it across that call would deadlock. Ids are recorded ahead of the service call, so
      // a refused uninstall leaves its entry too: one refusal and one success give two entries.
      std::lock_guard lock(mu_);
      confirmed_ids.push_back(confirmed);
    }
    if (auto f = Take(before_uninstall)) f(version);
    return KernelBackend::UninstallLarkspireKernel(version, confirmed);
  }

  std::function<Job(const std::string&)> install;
  std::function<Job(const std::string&)> update_job;
  std::function<Job(const std::string&)> poll;
  // Unlike the three above, this replaces no answer: the real uninstall follows it. A test can
  // change the profiles here, between the dialog's check and the service's uninstall.
  std::function<void(const std::string&)> before_uninstall;
  std::atomic<int> polls{0};
  std::vector<std::vector<std::string>> confirmed_ids;

 private:
  template <class F>
  F Take(const F& f) {
    std::lock_guard lock(mu_);
    return f;
  }
  std::mutex mu_;
};

using Tree = std::map<std::string, std::string>;

// Two batches of one major differ in content yet carry the same version text. KernelTree("150",
// "b") has 3000 bytes of b in its library and 150.0.7000.1 in larkspire.version, as batch a does.
inline Tree KernelTree(const std::string& major, const std::string& batch) {
  return {{"larkspire", browser::testing::KernelScriptOf(major, batch)},
          {"lib/libx.so", std::string(3000, batch[0])},
          {"larkspire.version", major + ".0.7000.1\n"}};
}

inline std::string Zip(const Tree& tree) {
  std::vector<browser::testing::ZipSpec> entries{browser::testing::ZipSpec::Dir("larkspire-linux/")};
  for (const auto& [path, data] : tree) {
    entries.push_back(
        browser::testing::ZipSpec::File("larkspire-linux/" + path, data, path == "larkspire" ? 0755 : 0644));
  }
  return browser::testing::WriteZip(entries);
}

class KernelServiceTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  // Symlinks in the temporary path are resolved first, so Root() and Dir() build on a real path.
  // tmp_ must stay declared before data_, which is initialised from it.
  KernelServiceTest() : data_(fs::canonical(tmp_.path()) / "data") {
    locales::SetLocale("en");
    fs::create_directories(data_);
    auto opened = db::DB::Open(data_.string());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the pointer getenv gave. nullopt means the
    // variable was unset, so the destructor unsets it instead of leaving it empty.
    saved_xdg_ = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (fs::path(tmp_.path()) / "xdg").c_str(), 1);
  }
  ~KernelServiceTest() override {
    // Background work and its completions finish while the service and database still exist. The
    // service then goes before the database is closed, since it was built on *db_.
    loop_.JoinAll();
    loop_.Drain();
    service_.reset();
    (void)db_->Close();
    if (saved_xdg_) {
      ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    locales::SetLocale("");
  }

  // Must run before Env(), which takes backend_ as a raw pointer. A second call replaces the
  // backend, so the environment has to be made anew after it.
  void MakeService() {
    auto settings = hosting_.Settings();
    settings.now = [this] { return clock_.load(); };
    services::BrowserService::Options options;
    options.kernel_catalog = std::make_shared<browser::KernelCatalog>(settings);
    options.runtime = runtime_;
    service_ = std::make_unique<services::BrowserService>(*db_, data_.string(), std::move(options));
    backend_ = std::make_unique<StandInBackend>(service_.get());
  }

  PageEnv Env() {
    PageEnv env;
    env.kernels = backend_.get();
    env.jobs = &loop_;
    env.now = [this] { return now_; };
    env.notify = [this](std::string_view kind, std::string_view text) {
      toasts_.push_back(std::string(kind) + ": " + std::string(text));
      return "toast-" + std::to_string(toasts_.size());
    };
    env.profiles_loaded = [this] { return profiles_loaded_; };
    env.profile_kernel_majors = [this] { return profile_majors_; };
    return env;
  }

  // Runs the background work, its completions and the timers (each fired
  // at once, the clock stepping with it, its delay kept in `fired_`) until
  // `done` holds; false once `limit` has passed.
  bool RunTimersUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The limit is real time, while now_ moves by the delays fired. The deadline is looked at
    // between passes, so a call that blocks inside one is not cut short.
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= end) return false;
      loop_.JoinAll();
      bool ran = loop_.Drain();
      for (auto delay : loop_.FireDelayed()) {
        fired_.push_back(delay);
        // Delays add up: timers of 200 ms and 300 ms fired in one pass move now_ by 500 ms.
        now_ += delay;
        ran = true;
      }
      // Nothing to run: wait for a completion from another thread.
      if (!ran) loop_.RunUntil(done, std::chrono::milliseconds(5));
    }
    return true;
  }

  fs::path Root() const { return data_ / "browsers" / "larkspire"; }
  fs::path Dir(const std::string& major) const { return Root() / ("chrome_" + major); }
  fs::path Trash() const { return fs::path(tmp_.path()) / "xdg" / "Trash" / "files"; }

  // Hosts a tree's archive; the catalog lists the rows of the last List.
  kf::LarkspireDownload Host(const std::string& major, std::int64_t date, const Tree& tree) {
    return hosting_.HostArchive(major, date, "linux", "x64", Zip(tree));
  }
  void List(const std::vector<kf::LarkspireDownload>& rows) {
    hosting_.ServeCatalog(rows);
    clock_.store(clock_.load() + std::chrono::minutes(6));
  }
  // An installed kernel with the revision record of `row`.
  void Plant(const std::string& major, const Tree& tree, const kf::LarkspireDownload* record_of = nullptr) {
    for (const auto& [path, data] : tree) {
      fs::create_directories((Dir(major) / path).parent_path());
      std::ofstream(Dir(major) / path, std::ios::binary) << data;
    }
    fs::permissions(Dir(major) / "larkspire", fs::perms(0755));
    if (record_of) {
      ASSERT_FALSE(kf::WriteLarkspireKernelRevision(Dir(major), *record_of));
    }
  }
  // Holds the archive's answer until the gate opens.
  std::shared_ptr<std::promise<void>> Gate(const kf::LarkspireDownload& row, const Tree& tree) {
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    browser::testing::HostedFile file;
    file.body = Zip(tree);
    hosting_.server().Handle(row.url.substr(row.url.find("/v1/")),
                             [opened, file](const browser::testing::TestRequest& request) {
                               opened.wait();
                               return browser::testing::ServeHostedFile(request, file);
                             });
    return gate;
  }
  db::Profile User(const std::string& name, std::int64_t major) {
    chromium::Fingerprint fp;
    fp.kernel.family = "larkspire";
    fp.kernel.major = major;
    db::Profile p{.name = name, .kernel_family = "larkspire"};
    p.fingerprint.json = *chromium::EncodeFingerprint(fp);
    auto made = db::Profiles(*db_).CreateProfile(p);
    EXPECT_TRUE(made.ok());
    return p;
  }

  // Declared first and so destroyed last, after the members that use its directory.
  base::testing::TempDir tmp_;
  fs::path data_;
  std::optional<std::string> saved_xdg_;
  std::unique_ptr<db::DB> db_;
  browser::testing::KernelHosting hosting_;
  std::atomic<Clock::time_point> clock_{Clock::now()};
  std::shared_ptr<services::testing::FakeRuntime> runtime_ = std::make_shared<services::testing::FakeRuntime>();
  std::unique_ptr<services::BrowserService> service_;
  std::unique_ptr<StandInBackend> backend_;
  TestLoop loop_;
  // The page's clock, apart from clock_, which the catalog reads. It starts an hour past the
  // epoch, so a default time_point lies in its past.
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  std::vector<std::chrono::milliseconds> fired_;
  std::vector<std::string> toasts_;
  bool profiles_loaded_ = false;
  std::vector<std::string> profile_majors_;
};

}  // namespace wrenmoor::gui::kernels::testing

// The editor over the real services on a new database: the loaders, a
// generation through the browser service and a save read back from the
// store.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/larkfp.h"
#include "gui/editor/profile_form.h"
#include "locales/current_locale.h"
#include "services/browser_service.h"
#include "services/group_service.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"
#include "services/services_testutil.h"

namespace wrenmoor::gui::editor {
namespace {

class InlineJobs : public EditorJobs {
 public:
  void Start(std::function<std::function<void()>()> work) override { queue_.push_back(std::move(work)); }
  void RunAll() {
    while (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      if (auto apply = work()) apply();
    }
  }

 private:
  std::deque<std::function<std::function<void()>()>> queue_;
};

// The services' own calls, the download catalog left out: it would be read
// from the network.
class LocalBackend : public EditorBackend {
 public:
  using EditorBackend::EditorBackend;
  base::Result<std::optional<services::LarkspireKernelCatalog>> KernelCatalog() override {
    return std::optional<services::LarkspireKernelCatalog>();
  }
};

class EditorServicesTest : public ::testing::Test {
 protected:
  EditorServicesTest() {
    locales::SetLocale("en");
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    browser_ = std::make_unique<services::BrowserService>(*db_, dir_.path(),
                                                          services::BrowserService::Options{.runtime = runtime_});
    profiles_ = std::make_unique<services::ProfileService>(*db_, browser_.get());
    proxies_ = std::make_unique<services::ProxyService>(*db_, dir_.path(), browser_.get());
    groups_ = std::make_unique<services::GroupService>(*db_, browser_.get());
    backend_ = std::make_unique<LocalBackend>(
        EditorBackend::Services{.browser = browser_.get(), .groups = groups_.get(), .proxies = proxies_.get()});
    EditorEnv env;
    env.backend = backend_.get();
    env.jobs = &jobs_;
    env.save = [this](bool create, bool, bool, std::function<void(base::Error)> done, db::Profile p) {
      ASSERT_TRUE(create);
      auto made = profiles_->CreateProfile(std::move(p));
      if (made) created_ = made->id;
      done(made ? base::Error() : made.error());
    };
    form_ = std::make_unique<ProfileForm>(std::move(env));
  }
  ~EditorServicesTest() override {
    form_.reset();
    groups_.reset();
    proxies_.reset();
    profiles_.reset();
    browser_.reset();
    (void)db_->Close();
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<services::testing::FakeRuntime> runtime_ = std::make_shared<services::testing::FakeRuntime>();
  std::unique_ptr<services::BrowserService> browser_;
  std::unique_ptr<services::ProfileService> profiles_;
  std::unique_ptr<services::ProxyService> proxies_;
  std::unique_ptr<services::GroupService> groups_;
  std::unique_ptr<LocalBackend> backend_;
  InlineJobs jobs_;
  std::unique_ptr<ProfileForm> form_;
  std::string created_;
};

TEST_F(EditorServicesTest, NewProfileGeneratedSavedAndReadBack) {
  auto group = groups_->CreateGroup(db::Group{.Name = "Work"});
  ASSERT_TRUE(group.has_value()) << group.error().message();

  auto& form = *form_;
  form.Show(nullptr);
  jobs_.RunAll();
  const auto listed =
      std::find_if(form.groups.begin(), form.groups.end(), [&](const db::Group& g) { return g.ID == group->ID; });
  ASSERT_NE(listed, form.groups.end());
  EXPECT_EQ(listed->Name, "Work");
  EXPECT_FALSE(form.ua_versions.empty());
  // Nothing is installed: no kernel version, and the hint says so.
  EXPECT_EQ(FingerprintKernelVersion(form.fp), "");
  EXPECT_EQ(form.KernelDownloadHint(""), "Select an installed Chromium kernel. Download other versions first.");

  // Picking a version generates through the browser service.
  form.kernels = {"150"};
  form.SelectKernel("150");
  jobs_.RunAll();
  ASSERT_EQ(form.err, "");
  EXPECT_EQ(form.fp.identity.os, "linux");
  EXPECT_FALSE(form.fp.identity.user_agent.value_or("").empty());
  EXPECT_FALSE(form.fp.gpu.vendor.value_or("").empty());

  form.name = "Read back";
  form.group_id = group->ID;
  form.fp.timezone.mode = "custom";
  form.fp.timezone.value = "Europe/Berlin";
  form.fp.locale.mode = "custom";
  form.fp.locale.languages = c::Texts{"de", "en"};
  const c::Fingerprint edited = form.fp;

  // A core count the hardware template does not have is refused on save,
  // with the family validator's reason on the device tab.
  form.fp.hardware.cpu_cores = edited.hardware.cpu_cores.value_or(0) + 1;
  form.Submit();
  EXPECT_NE(form.err.find("hardware_concurrency"), std::string::npos) << form.err;
  EXPECT_EQ(form.tab, "device");
  EXPECT_TRUE(created_.empty());
  form.fp = edited;

  form.Submit();
  ASSERT_EQ(form.err, "");
  ASSERT_FALSE(created_.empty());
  EXPECT_FALSE(form.open);

  auto read = profiles_->GetProfile(created_);
  ASSERT_TRUE(read.has_value() && read->has_value());
  const db::Profile& stored = **read;
  EXPECT_EQ(stored.name, "Read back");
  EXPECT_EQ(stored.group_id, group->ID);
  auto fp = c::DecodeFingerprint(stored.fingerprint.json);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->timezone.value, "Europe/Berlin");
  EXPECT_EQ(fp->locale.languages, (c::Texts{"de", "en"}));
  EXPECT_EQ(fp->identity.user_agent, edited.identity.user_agent);
  // Values set to empty or false stay set through the store.
  EXPECT_EQ(fp->webrtc.disabled, false);
  EXPECT_EQ(fp->fonts.allowed, c::Texts{});
  EXPECT_EQ(fp->features.allow_scan_ports, "");

  // Reopened, the editor shows what it saved.
  form.Show(&stored);
  jobs_.RunAll();
  EXPECT_EQ(form.fp.timezone.value, "Europe/Berlin");
  EXPECT_EQ(form.fp.identity.user_agent, edited.identity.user_agent);
  EXPECT_EQ(form.fp.identity.os_selection_mode, edited.identity.os_selection_mode);
  EXPECT_EQ(FingerprintKernelVersion(form.fp), "150");
}

}  // namespace
}  // namespace wrenmoor::gui::editor

// The kernels page's state against the real browser service and the
// loopback distribution: the lists and rows, the actions a job changes, the
// confirmation, and the uninstall dialog with the trash in a temporary
// XDG_DATA_HOME.
#include "gui/kernels/section.h"

#include <gtest/gtest.h>

#include "gui/kernels/testing/fixture.h"

namespace wrenmoor::gui::kernels {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace kf = browser::kernelfiles;
using testing::KernelTree;
using testing::Tree;

class KernelsSectionTest : public testing::KernelServiceTest {
 protected:
  KernelsSectionTest() {
    a150_ = Host("150", 20260422, KernelTree("150", "a"));
    b150_ = Host("150", 20260501, KernelTree("150", "b"));
    a151_ = Host("151", 20260422, KernelTree("151", "a"));
    MakeService();
    env_ = Env();
    install_ = std::make_unique<KernelInstall>(&env_);
    section_ = std::make_unique<KernelsSection>(&env_, install_.get(), &confirm_);
    install_->AddListener([this](const std::string& v, bool u) { section_->JobFinished(v, u); });
  }
  ~KernelsSectionTest() override {
    section_.reset();
    install_.reset();
    loop_.JoinAll();
  }
  void Load() {
    if (!section_->loaded) {
      section_->Shown();
    } else {
      section_->RefreshAll();
    }
    ASSERT_TRUE(loop_.RunUntil([&] { return !section_->Lists().busy; }));
  }

  kf::LarkspireDownload a150_, b150_, a151_;
  PageEnv env_;
  KernelConfirm confirm_;
  std::unique_ptr<KernelInstall> install_;
  std::unique_ptr<KernelsSection> section_;
};

TEST_F(KernelsSectionTest, ListsRowsAndActions) {
  Plant("150", KernelTree("150", "a"), &a150_);
  Plant("139", KernelTree("139", "a"));
  Plant("152", KernelTree("152", "a"));  // on disk, not in the catalog
  List({a151_, a150_});
  EXPECT_EQ(section_->InstalledCount(), -1);  // asks for the list
  ASSERT_TRUE(loop_.RunUntil([&] { return section_->installed_loaded; }));
  EXPECT_EQ(section_->InstalledCount(), 2);
  Load();
  EXPECT_EQ(section_->installed_error, "");
  EXPECT_EQ(section_->catalog_error, "");
  EXPECT_EQ(section_->PlatformLabel(), "linux · amd64");
  EXPECT_EQ(section_->roots, std::vector<std::string>{Root().string()});

  KernelLists lists = section_->Lists();
  EXPECT_EQ(lists.all, (std::vector<std::string>{"152", "151", "150"}));
  EXPECT_EQ(lists.latest, "151");
  EXPECT_TRUE(lists.updates.empty());

  const KernelRow r150 = section_->Row("150", lists);
  EXPECT_TRUE(r150.installed);
  EXPECT_FALSE(r150.update_available);
  EXPECT_FALSE(r150.latest);
  EXPECT_EQ(r150.name, "Chrome 150");
  EXPECT_EQ(r150.browser_version, "150.0.7000.1");
  EXPECT_EQ(r150.release_date, "2026-04-22");
  EXPECT_EQ(r150.in_use, "—");  // the profile list has not loaded
  const KernelActions current = section_->Actions("150", true, false);
  EXPECT_EQ(current.operation, "");
  EXPECT_TRUE(current.uninstall && current.uninstall_enabled);

  const KernelRow r152 = section_->Row("152", lists);
  EXPECT_TRUE(r152.installed);
  EXPECT_EQ(r152.browser_version, "152");
  EXPECT_EQ(r152.release_date, "—");
  EXPECT_EQ(r152.size, "—");
  const KernelActions outside = section_->Actions("152", true, false);
  EXPECT_EQ(outside.operation, "");
  EXPECT_TRUE(outside.uninstall);

  const KernelRow r151 = section_->Row("151", lists);
  EXPECT_FALSE(r151.installed);
  EXPECT_TRUE(r151.latest);
  const KernelActions offer = section_->Actions("151", false, false);
  EXPECT_EQ(offer.operation, "install");
  EXPECT_EQ(offer.install_label, "Install");
  EXPECT_TRUE(offer.install_enabled);
  EXPECT_FALSE(offer.uninstall);

  profiles_loaded_ = true;
  profile_majors_ = {"150", "151", "150", ""};
  EXPECT_EQ(section_->InUse("150"), "2");
  EXPECT_EQ(section_->InUse("152"), "0");

  // A newer batch of 150: an update card whose button reads Update; while
  // the catalog loads it is disabled.
  List({a151_, b150_});
  Load();
  lists = section_->Lists();
  EXPECT_EQ(lists.updates, std::vector<std::string>{"150"});
  const KernelRow card = section_->Row("150", lists);
  EXPECT_TRUE(card.update_available);
  EXPECT_EQ(card.release_date, "2026-04-22");
  EXPECT_EQ(card.revision_date, "2026-05-01");
  KernelActions update = section_->Actions("150", true, true);
  EXPECT_EQ(update.install_label, "Update");
  EXPECT_FALSE(update.uninstall);
  section_->RefreshCatalog();
  EXPECT_FALSE(section_->Actions("150", true, true).install_enabled);
  ASSERT_TRUE(loop_.RunUntil([&] { return !section_->catalog_loading; }));
  EXPECT_TRUE(section_->Actions("150", true, true).install_enabled);
}

// The profile list page does not reload when profiles change elsewhere (the
// REST API binds them to a kernel): after "profiles:changed" the figures of
// installed versions are the service's, and follow each further change and
// an install.
TEST_F(KernelsSectionTest, InUseFollowsProfileChangesWithoutTheListReloading) {
  Plant("150", KernelTree("150", "a"), &a150_);
  Plant("152", KernelTree("152", "a"));
  List({a151_, a150_});
  Load();
  profiles_loaded_ = true;
  profile_majors_ = {"150"};  // the list as it loaded, never again
  EXPECT_EQ(section_->InUse("150"), "1");
  User("a", 150);
  User("b", 150);
  User("c", 152);
  auto in_use = [&](const std::string& version, const std::string& want) {
    return loop_.RunUntil([&] { return section_->InUse(version) == want; });
  };
  section_->ProfilesChanged();
  EXPECT_TRUE(in_use("150", "2")) << section_->InUse("150");
  EXPECT_TRUE(in_use("152", "1")) << section_->InUse("152");
  EXPECT_EQ(section_->Row("150", section_->Lists()).in_use, "2");

  // Changes during a read are read again after it.
  User("d", 152);
  section_->ProfilesChanged();
  User("e", 152);
  section_->ProfilesChanged();
  EXPECT_TRUE(in_use("152", "3")) << section_->InUse("152");
  EXPECT_EQ(section_->InUse("150"), "2");

  // A version that joins the installed list is counted once it has loaded.
  User("f", 153);
  Plant("153", KernelTree("153", "a"));
  section_->JobFinished("153", false);
  EXPECT_TRUE(in_use("153", "1")) << section_->InUse("153");
}

TEST_F(KernelsSectionTest, AConfirmedInstallShowsInlineAndCountsAsInstalled) {
  List({a151_, a150_});
  Load();
  section_->ConfirmInstall("151", false);
  EXPECT_TRUE(confirm_.open);
  EXPECT_EQ(confirm_.platform, (std::vector<std::string>{"linux", "amd64"}));
  EXPECT_EQ(confirm_.Title(), "Install Chrome 151 kernel?");
  const std::vector<InfoCell> cells = confirm_.Cells();
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[0].value, "151");
  EXPECT_EQ(cells[1].value, "2026-04-22");
  EXPECT_EQ(cells[3].label, "Platform");
  EXPECT_EQ(cells[3].value, "linux · amd64");
  EXPECT_TRUE(confirm_.Enabled(*install_));

  auto gate = Gate(a151_, KernelTree("151", "a"));
  KernelConfirm kept = confirm_;
  confirm_.Confirm();
  EXPECT_FALSE(confirm_.open);
  EXPECT_TRUE(install_->Running());
  // A job elsewhere disables the confirmation and every other install.
  EXPECT_FALSE(kept.Enabled(*install_));
  EXPECT_FALSE(section_->Actions("150", false, false).install_enabled);
  const KernelActions inline_progress = section_->Actions("151", false, false);
  EXPECT_EQ(inline_progress.kind, KernelActions::Kind::kProgress);
  EXPECT_TRUE(inline_progress.spinner);
  EXPECT_EQ(inline_progress.label, "Preparing…");
  ASSERT_TRUE(loop_.RunUntil([&] { return !install_->starting; }));
  EXPECT_EQ(section_->Actions("151", false, false).label.rfind("Downloading ", 0), 0u);
  // Checking again is refused while the job runs.
  section_->CheckUninstall("150");
  EXPECT_FALSE(section_->uninstall_open);

  gate->set_value();
  ASSERT_TRUE(RunTimersUntil([&] { return !install_->Running(); })) << install_->err;
  // Installed at once through the job's last snapshot, then by the reload.
  EXPECT_TRUE(section_->InstalledSet().contains("151"));
  EXPECT_EQ(section_->Actions("151", true, false).kind, KernelActions::Kind::kButtons);
  ASSERT_TRUE(RunTimersUntil([&] { return !section_->Lists().busy; }));
  EXPECT_EQ(section_->installed, std::vector<std::string>{"151"});
  EXPECT_EQ(toasts_, std::vector<std::string>{"success: Chrome 151 installed"});

  // A version the catalog does not list, with no catalog: the host's pair.
  section_->catalog.reset();
  section_->ConfirmInstall("139", false);
  EXPECT_EQ(confirm_.platform, HostPlatform());
  EXPECT_FALSE(confirm_.Enabled(*install_));
}

TEST_F(KernelsSectionTest, AFailedJobShowsItsErrorWithRetryUntilAReload) {
  List({a151_});
  Load();
  backend_->install = [](const std::string&) -> testing::StandInBackend::Job {
    return base::Fail(base::Error::New("下载失败"));
  };
  install_->Start("151", false, false);
  ASSERT_TRUE(loop_.RunUntil([&] { return !install_->starting; }));
  KernelActions failed = section_->Actions("151", false, false);
  EXPECT_EQ(failed.kind, KernelActions::Kind::kError);
  EXPECT_EQ(failed.error, "下载失败");
  EXPECT_TRUE(failed.retry_enabled);
  backend_->install = nullptr;
  Load();
  EXPECT_EQ(section_->Actions("151", false, false).kind, KernelActions::Kind::kButtons);
}

TEST_F(KernelsSectionTest, UninstallConfirmsTheUsersItShowed) {
  Plant("150", KernelTree("150", "a"), &a150_);
  List({a150_});
  Load();
  db::Profile alice = User("alice", 150);
  section_->CheckUninstall("150");
  EXPECT_TRUE(section_->uninstall_checking);
  EXPECT_FALSE(section_->RemoveEnabled());
  ASSERT_TRUE(loop_.RunUntil([&] { return !section_->uninstall_checking; }));
  ASSERT_TRUE(section_->uninstall_usage);
  ASSERT_EQ(section_->uninstall_usage->profiles.size(), 1u);
  EXPECT_TRUE(section_->RemoveEnabled());

  // Bob starts using the version between the check and the confirmation.
  backend_->before_uninstall = [&, once = std::make_shared<bool>(true)](const std::string&) {
    if (std::exchange(*once, false)) User("bob", 150);
  };
  section_->ConfirmUninstall();
  EXPECT_TRUE(section_->uninstalling);
  ASSERT_TRUE(loop_.RunUntil([&] { return !section_->uninstalling; }));
  EXPECT_TRUE(section_->uninstall_open);
  EXPECT_TRUE(section_->usage_changed);
  EXPECT_EQ(section_->uninstall_error, "");
  ASSERT_EQ(section_->uninstall_usage->profiles.size(), 2u);
  EXPECT_TRUE(fs::exists(Dir("150")));

  section_->ConfirmUninstall();
  ASSERT_TRUE(loop_.RunUntil([&] { return !section_->uninstalling; }));
  EXPECT_EQ(section_->uninstall_error, "");
  EXPECT_FALSE(section_->uninstall_open);
  ASSERT_EQ(backend_->confirmed_ids.size(), 2u);
  EXPECT_EQ(backend_->confirmed_ids[0], std::vector<std::string>{alice.id});
  EXPECT_EQ(backend_->confirmed_ids[1].size(), 2u);
  // At once: not installed, offering Install again.
  EXPECT_FALSE(section_->InstalledSet().contains("150"));
  EXPECT_EQ(section_->Actions("150", false, false).operation, "install");
  EXPECT_EQ(toasts_, std::vector<std::string>{"success: Chrome 150 kernel moved to Trash"});
  EXPECT_FALSE(fs::exists(Dir("150")));
  EXPECT_TRUE(fs::exists(Trash() / "chrome_150" / "larkspire"));
  auto kept = db::Profiles(*db_).ListProfiles();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 2u);
  ASSERT_TRUE(loop_.RunUntil([&] { return !section_->Lists().busy; }));
  EXPECT_TRUE(section_->installed.empty());
}

TEST_F(KernelsSectionTest, ARunningUserBlocksAndALateCheckIsDropped) {
  Plant("150", KernelTree("150", "a"), &a150_);
  List({a150_});
  Load();
  db::Profile alice = User("alice", 150);
  runtime_->Run(alice.id);
  section_->CheckUninstall("150");
  ASSERT_TRUE(loop_.RunUntil([&] { return !section_->uninstall_checking; }));
  EXPECT_TRUE(section_->HasRunningProfiles());
  EXPECT_FALSE(section_->RemoveEnabled());
  EXPECT_TRUE(section_->RecheckShown());
  section_->ConfirmUninstall();
  EXPECT_FALSE(section_->uninstalling);

  // Closed while the check runs: its answer is dropped.
  section_->CheckUninstall("150");
  section_->CloseUninstall();
  loop_.JoinAll();
  loop_.Drain();
  EXPECT_FALSE(section_->uninstall_usage);
  EXPECT_FALSE(section_->uninstall_open);
  EXPECT_TRUE(section_->uninstall_checking);  // the dropped answer changes nothing
}

}  // namespace
}  // namespace wrenmoor::gui::kernels

// A kernel installed from the profile editor's device tab: the kernel list's
// download button asks the application's confirmation, the install job
// fetches the archive from the loopback distribution service through the
// real browser service, and the finished job switches the editor to it.
#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <thread>

#include <gtest/gtest.h>

#include "gui/editor/editor_device_view.h"
#include "gui/editor/editor_dialog.h"
#include "gui/editor/editor_host.h"
#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/profile_form.h"
#include "gui/kernels/install.h"
#include "gui/kernels/section.h"
#include "gui/kernels/testing/fixture.h"
#include "gui/testing/gui_fixture.h"
#include "services/group_service.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"

namespace wrenmoor::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class EditorInstallTest : public kernels::testing::KernelServiceTest {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    MakeService();
    profiles_ = std::make_unique<services::ProfileService>(*db_, service_.get());
    proxies_ = std::make_unique<services::ProxyService>(*db_, data_.string(), service_.get());
    groups_ = std::make_unique<services::GroupService>(*db_, service_.get());
    kernel_env_ = Env();
    install_ = std::make_unique<kernels::KernelInstall>(&kernel_env_);
    window_ = std::make_unique<QWidget>();
    window_->resize(1200, 800);
    window_->show();
    EditorHostHooks hooks;
    hooks.notify = [](std::string_view, std::string_view) { return std::string(); };
    hooks.view.shown = [] { return true; };
    host_ = std::make_unique<ProfileEditorHost>(window_.get(),
                                                EditorHostServices{.profiles = profiles_.get(),
                                                                   .browser = service_.get(),
                                                                   .groups = groups_.get(),
                                                                   .proxies = proxies_.get(),
                                                                   .install = install_.get(),
                                                                   .confirm = &confirm_},
                                                std::move(hooks), nullptr);
    host_->Restyle(KitStyle{});
  }
  void TearDown() override {
    host_.reset();
    window_.reset();
    QCoreApplication::processEvents();
    install_.reset();
    loop_.JoinAll();
    groups_.reset();
    proxies_.reset();
    profiles_.reset();
  }

  editor::ProfileForm& form() { return host_->form(); }
  // The editor's frame, the install job's work and its timers, and the
  // event loop, until `done` holds.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= end) return false;
      loop_.JoinAll();
      loop_.Drain();
      for (auto delay : loop_.FireDelayed()) now_ += delay;
      host_->dialog().Refresh();
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  db::Profile Stored(const std::string& name) {
    chromium::GenerateRequest request;
    request.target.kernel = {.family = "larkspire", .major = 150, .selected_version = "150"};
    request.target.os = "linux";
    request.seed = "editor-install";
    auto fp = service_->GenerateFingerprint("larkspire", request);
    EXPECT_TRUE(fp.has_value()) << fp.error().message();
    db::Profile p{.name = name, .kernel_family = "larkspire"};
    if (fp) p.fingerprint.json = *chromium::EncodeFingerprint(*fp);
    auto made = profiles_->CreateProfile(p);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? *made : p;
  }

  std::unique_ptr<services::ProfileService> profiles_;
  std::unique_ptr<services::ProxyService> proxies_;
  std::unique_ptr<services::GroupService> groups_;
  kernels::PageEnv kernel_env_;
  std::unique_ptr<kernels::KernelInstall> install_;
  kernels::KernelConfirm confirm_;
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<ProfileEditorHost> host_;
};

TEST_F(EditorInstallTest, AMissingKernelInstalledFromTheDeviceTabIsSelected) {
  const kernels::testing::Tree tree = kernels::testing::KernelTree("150", "a");
  List({Host("150", 20260422, tree)});
  const db::Profile stored = Stored("Install");
  host_->Open(&stored);
  ASSERT_TRUE(RunUntil([&] { return !form().loading && !form().catalog_loading && !form().native_busy; }));
  EXPECT_EQ(form().kernels, std::vector<std::string>{});
  EXPECT_EQ(form().available, std::vector<std::string>{"150"});
  EXPECT_EQ(form().kernel_platform, (std::vector<std::string>{"linux", "amd64"}));

  auto* panel = host_->dialog().panel();
  QTest::mouseClick(panel->findChild<QAbstractButton*>("tab-device"), Qt::LeftButton);
  ASSERT_TRUE(RunUntil([&] { return panel->findChild<QAbstractButton*>("kernel-trigger") != nullptr; }));
  auto* tab = panel->findChild<EditorDeviceTab*>("device-tab");
  ASSERT_NE(tab, nullptr);
  QTest::mouseClick(panel->findChild<QAbstractButton*>("kernel-trigger"), Qt::LeftButton);
  ASSERT_TRUE(RunUntil([&] { return tab->kernel_popup() != nullptr; }));
  QWidget* row = tab->kernel_popup()->findChild<QWidget*>("150");
  ASSERT_NE(row, nullptr);
  auto* download = row->findChild<QAbstractButton*>("download");
  ASSERT_NE(download, nullptr);
  ASSERT_TRUE(download->isEnabled());
  QTest::mouseClick(download, Qt::LeftButton);

  // The application's confirmation names the catalog's row and platform.
  ASSERT_TRUE(confirm_.open);
  EXPECT_EQ(confirm_.item.version, "150");
  EXPECT_EQ(confirm_.platform, (std::vector<std::string>{"linux", "amd64"}));
  ASSERT_TRUE(confirm_.Enabled(*install_));
  confirm_.Confirm();
  EXPECT_EQ(form().await_install, "150");
  ASSERT_TRUE(RunUntil([&] { return !install_->Running(); })) << install_->err;
  EXPECT_EQ(install_->err, "");
  EXPECT_TRUE(fs::exists(Dir("150") / "larkspire"));

  // The finished job adds the kernel and switches the fingerprint to it.
  ASSERT_TRUE(RunUntil([&] { return form().busy.empty() && !form().kernels.empty(); }));
  EXPECT_EQ(form().kernels, std::vector<std::string>{"150"});
  EXPECT_EQ(form().await_install, "");
  EXPECT_EQ(editor::FingerprintKernelVersion(form().fp), "150");
  EXPECT_EQ(form().err, "");
  EXPECT_EQ(install_->CurrentPhase(), "done");
  ASSERT_TRUE(RunUntil([&] { return panel->findChild<QAbstractButton*>("kernel-trigger") != nullptr; }));
  QTest::mouseClick(panel->findChild<QAbstractButton*>("kernel-trigger"), Qt::LeftButton);
  ASSERT_TRUE(RunUntil([&] { return tab->kernel_popup() != nullptr; }));
  row = tab->kernel_popup()->findChild<QWidget*>("150");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->findChild<QAbstractButton*>("download"), nullptr);
  tab->kernel_popup()->close();

  auto* save = panel->findChild<QAbstractButton*>("save");
  ASSERT_NE(save, nullptr);
  ASSERT_TRUE(RunUntil([&] { return save->isEnabled(); }));
  QTest::mouseClick(save, Qt::LeftButton);

  ASSERT_TRUE(RunUntil([&] { return !form().open; })) << form().err;
  auto read = profiles_->GetProfile(stored.id);
  ASSERT_TRUE(read.has_value() && read->has_value());
  auto fp = chromium::DecodeFingerprint((*read)->fingerprint.json);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(editor::FingerprintKernelVersion(*fp), "150");
}

}  // namespace
}  // namespace wrenmoor::gui

// The kernels and extensions pages' views under Xvfb over stand-in
// backends that answer as the services do: rows, cards and actions keyed
// as the models name them, the confirmation starting the job shown inline,
// the uninstall dialog, the extension grid's columns, the filters and the
// homepage buttons; window grabs in the build's gui-screenshots.
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <algorithm>

#include <set>

#include <gtest/gtest.h>

#include "gui/extensions/extensions_views.h"
#include "gui/kernels/kernels_views.h"
#include "gui/kit/glass.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/painted_lines.h"
#include "gui/kit/qt_colors.h"
#include "gui/settings/startup_checks.h"
#include "gui/shell/app.h"
#include "gui/testing/gui_fixture.h"
#include "gui/testing/gui_fixture_reading.h"
#include "locales/current_locale.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

using namespace std::chrono_literals;
using services::LarkspireInstallJob;
using services::LarkspireKernelCatalog;
using services::LarkspireKernelVersion;

// The browser service's answers for a catalog of `rows` versions from 150
// down, 150 and the next `updates` installed (those with a newer batch).
class CatalogBackend : public kernels::KernelBackend {
 public:
  explicit CatalogBackend(int rows, int updates = 1) {
    catalog_.platform = {"linux", "amd64"};
    for (int i = 0; i < rows; ++i) {
      LarkspireKernelVersion v;
      v.version = std::to_string(150 - i);
      v.size = 150 * 1048576;
      v.release_date = 20260422;
      v.latest_version = "20260501";
      v.release_notes.en = "1. Faster start\n2. Security fixes";
      if (i <= updates) {
        v.installed = true;
        v.revision_known = true;
        v.current_version = "20260422";
        v.installed_release_date = 20260422;
        v.installed_chromium_version = v.version + ".0.7000.1";
        v.update_available = i >= 1;
        catalog_.installed.push_back(v.version);
      }
      catalog_.versions.push_back(v);
    }
  }
  base::Result<services::LarkspireKernels> GetLarkspireKernels() override {
    return services::LarkspireKernels{.kernels = {"149", "150"}, .roots = {"/tmp/browsers/larkspire"}};
  }
  base::Result<LarkspireKernelCatalog> GetAvailableLarkspireKernels() override { return catalog_; }
  base::Result<LarkspireInstallJob> InstallLarkspireKernel(const std::string& version) override {
    LarkspireInstallJob job;
    job.id = job.job_id = "job-1";
    job.version = version;
    job.status = "running";
    job.phase = "downloading";
    job.received = 40 * 1048576;
    job.total = 150 * 1048576;
    return job;
  }
  base::Result<LarkspireInstallJob> GetLarkspireKernelInstall(const std::string& id) override {
    auto job = InstallLarkspireKernel("148");
    job->id = job->job_id = id;
    return job;
  }
  base::Result<services::LarkspireKernelUsage> GetLarkspireKernelUsage(const std::string& version) override {
    services::LarkspireKernelUsage usage{
        .version = version,
        .profiles = {{.id = "p1", .display_id = 7, .name = "Shop", .running = false},
                     {.id = "p2", .display_id = 0, .name = "Mail", .running = running}}};
    for (int i = 0; i < more_users; ++i) {
      usage.profiles.push_back({.id = "u" + std::to_string(i),
                                .display_id = 100 + i,
                                .name = "Profile " + std::to_string(i),
                                .running = running && i == more_users - 1});
    }
    return usage;
  }
  bool running = false;
  int more_users = 0;

 private:
  LarkspireKernelCatalog catalog_;
};

class ListBackend : public kernels::ExtensionBackend {
 public:
  base::Result<std::vector<db::Extension>> ListExtensions() override { return extensions; }
  base::Result<std::vector<db::ExtensionGroup>> ListExtensionGroups() override { return groups; }
  std::vector<db::Extension> extensions;
  std::vector<db::ExtensionGroup> groups;
};

class PagesViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    locales::SetLocale("en");
  }
  void Make(std::unique_ptr<kernels::KernelBackend> kernels, std::unique_ptr<kernels::ExtensionBackend> extensions) {
    host_ = std::make_unique<KernelsHost>(
        Services{},
        [this](std::string_view kind, std::string_view text) {
          toasts_.push_back(std::string(kind) + ": " + std::string(text));
          return std::to_string(toasts_.size());
        },
        nullptr, std::move(kernels), std::move(extensions));
    window_ = std::make_unique<QWidget>();
    window_->resize(1280, 860);
  }
  void TearDown() override {
    if (host_) host_->WaitForJobs();
    QCoreApplication::processEvents();
    window_.reset();
    host_.reset();
    locales::SetLocale("");
  }
  template <class F>
  bool Until(F done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QTest::qWait(10);
    }
    return true;
  }

  std::unique_ptr<KernelsHost> host_;
  std::unique_ptr<QWidget> window_;
  std::vector<std::string> toasts_;
};

// The page's current body (rebuilt bodies wait for their deletion).
QWidget* Body(KernelsPageView* view) { return view->findChild<QScrollArea*>("kernels-scroll")->widget(); }
QWidget* Versions(KernelsPageView* view) {
  QWidget* body = Body(view);
  return body ? body->findChild<QWidget*>("versions-list") : nullptr;
}
QWidget* Content(ExtensionsPageView* view) {
  QLayoutItem* item = view->findChild<QWidget*>("extensions-content")->layout()->itemAt(0);
  return item ? item->widget() : nullptr;
}

class KernelsViewsTest : public PagesViewsTest {
 protected:
  // The kernels page over a catalog of three versions whose 150 is used by
  // two profiles and `more_users` more, one of them running.
  KernelsPageView* ShowUsedKernels(CatalogBackend*& catalog, int more_users) {
    auto backend = std::make_unique<CatalogBackend>(3);
    catalog = backend.get();
    catalog->running = true;
    catalog->more_users = more_users;
    Make(std::move(backend), nullptr);
    auto* view = new KernelsPageView(host_.get(), window_.get());
    host_->OnChange([view] { view->Refresh(); });
    view->resize(window_->size());
    view->Restyle(KitStyle{});
    window_->show();
    return view;
  }
  // A refresh of the page that changes nothing `dialog` says keeps it as it
  // is, with the keyboard's place in it.
  void ExpectKeptAcrossRefreshes(KernelsPageView* view, QWidget* dialog) {
    QApplication::setActiveWindow(window_.get());
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QPointer<QWidget> content = dialog->findChild<QWidget*>("content", Qt::FindDirectChildrenOnly);
    ASSERT_NE(content, nullptr);
    auto* cancel = dialog->findChild<Button*>("cancel");
    ASSERT_NE(cancel, nullptr);
    cancel->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 3; ++i) {
      view->Refresh();
      host_->Changed();
      QApplication::processEvents();
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(dialog->findChild<QWidget*>("content", Qt::FindDirectChildrenOnly), content.data());
    EXPECT_TRUE(cancel->hasFocus());
  }
};
class ExtensionsViewsTest : public PagesViewsTest {};

TEST_F(KernelsViewsTest, RowsCardsConfirmationAndInlineProgress) {
  Make(std::make_unique<CatalogBackend>(4), nullptr);
  auto* view = new KernelsPageView(host_.get(), window_.get());
  host_->OnChange([view] { view->Refresh(); });
  view->resize(window_->size());
  view->Restyle(KitStyle{});
  window_->show();
  ASSERT_TRUE(Until([&] { return !host_->section().Lists().busy && Versions(view); }));
  EXPECT_EQ(view->findChild<QLabel*>("platform")->text(), "linux · amd64");
  EXPECT_TRUE(view->findChild<Button*>("open-directory")->isVisible());

  auto* list = Versions(view);
  auto* r147 = list->findChild<QWidget*>("147");
  ASSERT_NE(r147, nullptr);
  EXPECT_EQ(r147->findChild<QLabel*>("size")->text(), "150.0 MB");
  EXPECT_EQ(r147->findChild<QLabel*>("notes")->text(), "Faster start; Security fixes");
  EXPECT_EQ(list->findChild<QWidget*>("150")->findChild<QLabel*>("latest")->text(), "Latest");
  EXPECT_EQ(list->findChild<QWidget*>("150")->findChild<QLabel*>("badge")->text(), "Installed");
  EXPECT_EQ(list->findChild<QWidget*>("150")->findChild<Button*>("install"), nullptr);
  auto* grid = Body(view)->findChild<QWidget*>("updates-grid");
  ASSERT_NE(grid, nullptr);
  auto* card = grid->findChild<QWidget*>("149");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->findChild<Button*>("uninstall"), nullptr);  // a card offers only its update
  ASSERT_NE(card->findChild<Button*>("install"), nullptr);
  // The card leads with the Chromium brand image; the pills are as high as
  // their text, not as their row.
  auto* brand = card->findChild<QLabel*>("brand");
  ASSERT_NE(brand, nullptr);
  EXPECT_EQ(brand->size(), QSize(20, 20));
  EXPECT_FALSE(brand->pixmap().isNull());
  for (const char* pill : {"latest", "badge"}) {
    auto* label = list->findChild<QWidget*>("150")->findChild<QLabel*>(pill);
    EXPECT_EQ(label->height(), label->sizeHint().height()) << pill;
  }
  // Every row's actions keep the same width, whatever they hold.
  const int width = KernelActionWidth(KitStyle{}.theme);
  EXPECT_GE(width, 210);
  EXPECT_EQ(r147->findChild<QWidget*>("actions")->width(), width);
  // Each heading stands over its column's cells.
  auto* header = list->findChild<QWidget*>("list-header");
  ASSERT_NE(header, nullptr);
  for (const char* column : {"browser-version", "release-date", "size", "in-use"}) {
    auto* heading = header->findChild<QLabel*>(column);
    auto* cell = r147->findChild<QLabel*>(column);
    ASSERT_TRUE(heading && cell) << column;
    EXPECT_EQ(heading->mapTo(list, QPoint(0, 0)).x(), cell->mapTo(list, QPoint(0, 0)).x()) << column;
  }
  testing::SaveGrab(*view, "kernels");

  QTest::mouseClick(r147->findChild<Button*>("install"), Qt::LeftButton);
  KernelConfirmDialog* confirm = view->confirm_dialog();
  ASSERT_TRUE(Until([&] { return confirm->isVisible(); }));
  // Framed like every dialog: in a modal panel over the window's shade;
  // Escape closes it and takes the shade with it.
  auto shaded = [&] {
    const auto shades = window_->findChildren<QWidget*>(QStringLiteral("modal-shade"));
    return std::any_of(shades.begin(), shades.end(), [](QWidget* w) { return w->isVisible(); });
  };
  FloatingModal* frame = confirm->modal();
  ASSERT_NE(frame, nullptr);
  EXPECT_FALSE(confirm->isWindow());
  EXPECT_EQ(frame->parentWidget(), window_.get());
  EXPECT_TRUE(frame->panel()->isAncestorOf(confirm));
  EXPECT_TRUE(frame->isVisible());
  EXPECT_TRUE(shaded());
  // The frame takes the height of its content once that is laid out.
  ASSERT_TRUE(
      Until([&] { return frame->panel()->height() >= confirm->findChild<QWidget*>("footer")->height() + 100; }));
  testing::SaveGrab(*window_, "kernel-confirm");
  ExpectKeptAcrossRefreshes(view, confirm);
  QTest::keyClick(frame, Qt::Key_Escape);
  EXPECT_FALSE(host_->confirm().open);
  ASSERT_TRUE(Until([&] { return !confirm->isVisible(); }));
  EXPECT_FALSE(shaded());
  // The page was built again.
  QTest::mouseClick(Versions(view)->findChild<QWidget*>("147")->findChild<Button*>("install"), Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return confirm->isVisible() && shaded(); }));
  EXPECT_EQ(confirm->findChild<QLabel*>("title")->text(), "Install Chrome 147 kernel?");
  EXPECT_EQ(confirm->findChild<QWidget*>("Platform")->findChild<QLabel*>("value")->text(), "linux · amd64");
  EXPECT_EQ(confirm->findChild<QWidget*>("notes")->findChildren<QLabel*>().size(), 3);  // title and two lines
  QTest::mouseClick(confirm->findChild<Button*>("confirm"), Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return !confirm->isVisible(); }));
  EXPECT_FALSE(shaded()) << "no shade stays after the confirmation";
  ASSERT_TRUE(Until([&] {
    auto* row = Versions(view) ? Versions(view)->findChild<QWidget*>("147") : nullptr;
    return row && row->findChild<KernelBar*>("bar") && row->findChild<QLabel*>("sizes");
  }));
  auto* row = Versions(view)->findChild<QWidget*>("147");
  EXPECT_EQ(row->findChild<QLabel*>("label")->text(), "Downloading 27%");
  EXPECT_EQ(row->findChild<QLabel*>("sizes")->text(), "40 / 150 MB");
  EXPECT_NEAR(row->findChild<KernelBar*>("bar")->progress(), 0.27, 1e-9);
  // Other versions wait for the job.
  EXPECT_FALSE(Versions(view)->findChild<QWidget*>("148")->findChild<Button*>("install")->isEnabled());
  host_->install().Shutdown();
}

// Every change rebuilds the page's body: the list stays where the user
// scrolled it.
TEST_F(KernelsViewsTest, TheBodyKeepsItsScrollAcrossRebuilds) {
  Make(std::make_unique<CatalogBackend>(40), nullptr);
  auto* view = new KernelsPageView(host_.get(), window_.get());
  host_->OnChange([view] { view->Refresh(); });
  view->resize(window_->size());
  view->Restyle(KitStyle{});
  window_->show();
  ASSERT_TRUE(Until([&] { return !host_->section().Lists().busy && Versions(view); }));
  auto* scroll = view->findChild<QScrollArea*>("kernels-scroll");
  ASSERT_GT(scroll->verticalScrollBar()->maximum(), 300);
  scroll->verticalScrollBar()->setValue(300);
  const QWidget* before = Body(view);
  view->Refresh();
  EXPECT_NE(Body(view), before) << "the body was rebuilt";
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 300);
}

// The update cards take at most half the page, the version rows keep
// their height (the page scrolls instead), and neither a resize nor a frame
// without a change rebuilds the body.
TEST_F(KernelsViewsTest, TheCardsTakeHalfThePageAndTheRowsKeepTheirHeight) {
  Make(std::make_unique<CatalogBackend>(20, 6), nullptr);
  auto* view = new KernelsPageView(host_.get(), window_.get());
  host_->OnChange([view] { view->Restyle(KitStyle{}); });
  view->resize(900, 560);
  view->Restyle(KitStyle{});
  window_->show();
  ASSERT_TRUE(Until([&] { return !host_->section().Lists().busy && Versions(view); }));
  QCoreApplication::processEvents();
  auto* updates = Body(view)->findChild<QScrollArea*>("updates-scroll");
  ASSERT_NE(updates, nullptr);
  EXPECT_EQ(updates->widget()->findChildren<QFrame*>(QString(), Qt::FindDirectChildrenOnly).size(), 6);
  auto check = [&](int page_height) {
    SCOPED_TRACE(page_height);
    EXPECT_LE(updates->height(), page_height / 2);
    EXPECT_GT(updates->widget()->height(), updates->height()) << "six cards need more than half the page";
    auto* versions = Body(view)->findChild<QWidget*>("versions");
    EXPECT_GE(versions->height(), versions->layout()->sizeHint().height());
    for (QWidget* row : Versions(view)->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      EXPECT_GE(row->height(), row->sizeHint().height()) << row->objectName().toStdString();
    }
  };
  check(560);
  const QWidget* body = Body(view);
  view->resize(900, 760);
  QCoreApplication::processEvents();
  check(760);
  view->Restyle(KitStyle{});
  EXPECT_EQ(Body(view), body) << "nothing changed: the body stays";
  host_->Changed();
  EXPECT_NE(Body(view), body) << "a change of the models rebuilds it";

  // The profile list loading its profiles moves the host's revision: the
  // "In use" figures are redrawn without any change of the page's models.
  std::uint64_t use = 0;
  std::vector<std::string> majors;
  host_->env().profiles_loaded = [] { return true; };
  host_->env().profile_kernel_majors = [&majors] { return majors; };
  host_->env().profiles_revision = [&use] { return use; };
  const auto in_use = [&] { return Versions(view)->findChild<QWidget*>("150")->findChild<QLabel*>("in-use")->text(); };
  majors = {"150", "150"};
  ++use;
  view->Restyle(KitStyle{});
  EXPECT_EQ(in_use(), "2");
  body = Body(view);
  view->Restyle(KitStyle{});
  EXPECT_EQ(Body(view), body) << "the use did not change";
  majors = {"150", "150", "150"};
  ++use;
  view->Restyle(KitStyle{});
  EXPECT_EQ(in_use(), "3");
  host_->env().profile_kernel_majors = [] { return std::vector<std::string>(); };
  host_->env().profiles_revision = [] { return std::uint64_t{0}; };
}

// After "profiles:changed" the installed version's "In use" figure is the
// service's and is redrawn when it arrives, while the profile list keeps
// the figure it loaded.
TEST_F(KernelsViewsTest, InUseIsRedrawnAfterProfilesChange) {
  Make(std::make_unique<CatalogBackend>(3), nullptr);
  auto* view = new KernelsPageView(host_.get(), window_.get());
  host_->OnChange([view] { view->Restyle(KitStyle{}); });
  host_->env().profiles_loaded = [] { return true; };
  host_->env().profile_kernel_majors = [] { return std::vector<std::string>(); };
  view->Restyle(KitStyle{});
  window_->show();
  ASSERT_TRUE(Until([&] { return !host_->section().Lists().busy && Versions(view); }));
  const auto in_use = [&](const char* version) {
    return Versions(view)->findChild<QWidget*>(version)->findChild<QLabel*>("in-use")->text().toStdString();
  };
  EXPECT_EQ(in_use("150"), "0");
  host_->section().ProfilesChanged();
  EXPECT_TRUE(Until([&] { return in_use("150") == "2"; })) << in_use("150");
  EXPECT_EQ(in_use("149"), "2");
  EXPECT_EQ(in_use("148"), "0") << "not installed: the list's figure";
  host_->env().profiles_loaded = [] { return false; };
  host_->env().profile_kernel_majors = [] { return std::vector<std::string>(); };
}

// The start-up checks install through the page's one job: its dialog
// opens, the section's rows follow it, and a busy job only shows again.
TEST_F(KernelsViewsTest, TheStartupChecksInstallThroughThePagesJob) {
  Make(std::make_unique<CatalogBackend>(4), nullptr);
  auto* view = new KernelsPageView(host_.get(), window_.get());
  host_->OnChange([view] { view->Restyle(KitStyle{}); });
  view->resize(window_->size());
  view->Restyle(KitStyle{});
  window_->show();
  ASSERT_TRUE(Until([&] { return !host_->section().Lists().busy && Versions(view); }));
  settings::KernelInstaller& installer = host_->startup_installer();
  EXPECT_FALSE(installer.Busy());
  installer.Start("148", false);
  EXPECT_TRUE(installer.Busy());
  EXPECT_EQ(installer.Version(), "148");
  ASSERT_TRUE(Until([&] { return view->install_dialog()->isVisible(); }));
  ASSERT_TRUE(Until([&] {
    auto* row = Versions(view) ? Versions(view)->findChild<QWidget*>("148") : nullptr;
    return row && row->findChild<KernelBar*>("bar");
  }));
  host_->install().open = false;
  host_->Changed();
  ASSERT_TRUE(Until([&] { return !view->install_dialog()->isVisible(); }));
  installer.ShowDialog();
  EXPECT_TRUE(view->install_dialog()->isVisible());
  EXPECT_EQ(host_->install().version, "148");
  host_->install().Shutdown();
}

TEST_F(KernelsViewsTest, TheUninstallDialogListsTheUsers) {
  CatalogBackend* catalog = nullptr;
  auto* view = ShowUsedKernels(catalog, 0);
  ASSERT_TRUE(Until([&] { return !host_->section().Lists().busy && Versions(view); }));
  auto* row = Versions(view)->findChild<QWidget*>("150");
  QTest::mouseClick(row->findChild<Button*>("uninstall"), Qt::LeftButton);
  KernelUninstallDialog* dialog = view->uninstall_dialog();
  ASSERT_TRUE(Until([&] { return dialog->isVisible() && dialog->findChild<QWidget*>("profiles"); }));
  EXPECT_EQ(dialog->findChild<QLabel*>("title")->text(), "Uninstall Chrome 150 kernel?");
  auto* profiles = dialog->findChild<QWidget*>("profiles");
  EXPECT_NE(profiles->findChild<QWidget*>("p1"), nullptr);
  EXPECT_EQ(profiles->findChild<QWidget*>("p2")->findChild<QLabel*>("running")->text(), "Running");
  EXPECT_NE(dialog->findChild<QLabel*>("stop-running"), nullptr);
  EXPECT_FALSE(dialog->findChild<Button*>("remove")->isEnabled());
  ASSERT_NE(dialog->findChild<Button*>("recheck"), nullptr);
  ASSERT_TRUE(Until([&] { return dialog->modal() && dialog->modal()->panel()->height() > 200; }));
  testing::SaveGrab(*window_, "kernel-uninstall");
  ExpectKeptAcrossRefreshes(view, dialog);

  catalog->running = false;
  QTest::mouseClick(dialog->findChild<Button*>("recheck"), Qt::LeftButton);
  ASSERT_TRUE(Until([&] {
    auto* remove = dialog->findChild<Button*>("remove");
    return remove && remove->isEnabled();
  }));
  QTest::mouseClick(dialog->findChild<Button*>("cancel"), Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return !dialog->isVisible(); }));
  EXPECT_FALSE(host_->section().uninstall_open);
}

// With hundreds of users the list keeps each row at its height and scrolls
// within its 224 px, the running one's label as tall as its name, and every
// row's texts start at the same place.
TEST_F(KernelsViewsTest, TheUninstallDialogScrollsAListOfManyUsers) {
  CatalogBackend* catalog = nullptr;
  auto* view = ShowUsedKernels(catalog, 201);
  ASSERT_TRUE(Until([&] { return !host_->section().Lists().busy && Versions(view); }));
  QTest::mouseClick(Versions(view)->findChild<QWidget*>("150")->findChild<Button*>("uninstall"), Qt::LeftButton);
  KernelUninstallDialog* dialog = view->uninstall_dialog();
  ASSERT_TRUE(Until([&] { return dialog->isVisible() && dialog->findChild<QScrollArea*>("profiles"); }));
  auto* list = dialog->findChild<QScrollArea*>("profiles");
  ASSERT_TRUE(Until([&] { return list->isVisible() && list->height() > 0; }));
  QCoreApplication::processEvents();
  EXPECT_LE(list->height(), 224);
  EXPECT_GT(list->height(), 150);
  EXPECT_TRUE(list->verticalScrollBar()->isVisible());
  std::set<int> name_lefts;
  for (int i = 0; i < 201; ++i) {
    auto* row = list->widget()->findChild<QWidget*>(QString::fromStdString("u" + std::to_string(i)));
    ASSERT_NE(row, nullptr) << i;
    EXPECT_GE(row->height(), 28) << i;
    auto* name = row->findChild<QLabel*>("name");
    EXPECT_GE(name->height(), name->fontMetrics().height()) << i;
    name_lefts.insert(name->x());
  }
  EXPECT_EQ(name_lefts.size(), 1u) << "every numbered row's name starts at the same place";
  auto* running = list->widget()->findChild<QWidget*>("u200")->findChild<QLabel*>("running");
  ASSERT_NE(running, nullptr);
  EXPECT_GE(running->height(), running->fontMetrics().height());
  testing::SaveGrab(*window_, "kernel-uninstall-many");
  QTest::mouseClick(dialog->findChild<Button*>("cancel"), Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return !dialog->isVisible(); }));
}

db::Extension Ext(std::string id, std::string name, std::string homepage = "") {
  return {.id = std::move(id),
          .name = std::move(name),
          .version = "1.0",
          .description = "Does things",
          .author = "Someone",
          .homepage_url = std::move(homepage),
          .browser_type = "larkspire",
          .manifest_version = 3,
          .install_source = "local_file"};
}

TEST_F(ExtensionsViewsTest, GridColumnsFiltersAndHomepages) {
  auto backend = std::make_unique<ListBackend>();
  backend->extensions = {Ext("a", "Alpha", "https://example.com/alpha"), Ext("b", "Beta", "file:///etc/passwd"),
                         Ext("c", "Gamma")};
  backend->groups = {{.id = "g", .name = "Work", .browser_type = "larkspire", .extensions = {Ext("a", "Alpha")}}};
  Make(nullptr, std::move(backend));
  std::vector<std::string> opened;
  host_->env().open_url = [&](const std::string& url) { opened.push_back(url); };
  auto* view = new ExtensionsPageView(host_.get(), nullptr, window_.get());
  host_->OnChange([view] { view->Refresh(); });
  view->resize(1100, 800);
  view->Restyle(KitStyle{});
  window_->show();
  auto cards = [&]() -> QWidget* {
    QWidget* content = Content(view);
    return content && content->objectName() == "extensions-cards" ? content : nullptr;
  };
  ASSERT_TRUE(Until([&] { return cards() != nullptr; }));

  for (auto [width, columns] : {std::pair{625, 1}, {626, 2}, {930, 3}}) {
    view->resize(width, 800);
    ASSERT_TRUE(Until([&, columns = columns] { return view->columns() == columns; })) << width;
  }
  view->resize(1100, 800);
  ASSERT_TRUE(Until([&] { return view->columns() == 3; }));
  ASSERT_TRUE(Until([&] { return cards() && cards()->findChild<QWidget*>("a"); }));
  auto* alpha = cards()->findChild<QWidget*>("a");
  EXPECT_EQ(alpha->findChild<QLabel*>("group-badge")->text(), "Work");
  EXPECT_EQ(cards()->findChild<QWidget*>("b")->findChild<IconButton*>("homepage"), nullptr);  // file: is refused
  QTest::mouseClick(alpha->findChild<IconButton*>("homepage"), Qt::LeftButton);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/alpha"});
  testing::SaveGrab(*view, "extensions");

  // The kit's search field, as on the profile and proxy lists.
  auto* field = view->findChild<SearchField*>("extensions-search");
  ASSERT_NE(field, nullptr);
  QLineEdit* search = field->input();
  search->setFocus();
  QTest::keyClicks(search, "gam");
  ASSERT_TRUE(
      Until([&] { return cards() && cards()->findChild<QWidget*>("c") && !cards()->findChild<QWidget*>("a"); }));
  EXPECT_TRUE(view->findChild<Button*>("extensions-reset")->isVisible());
  QTest::keyClicks(search, "zzz");
  ASSERT_TRUE(Until([&] { return Content(view) && Content(view)->objectName() == "empty"; }));
  QTest::mouseClick(Content(view)->findChild<Button*>("extensions-empty-reset"), Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return host_->extensions().search.empty() && cards(); }));

  // The group tab and its form.
  host_->extensions().SetTab(1);
  view->Refresh();
  QWidget* group = nullptr;
  ASSERT_TRUE(Until([&] {
    group = cards() ? cards()->findChild<QWidget*>("g") : nullptr;
    return group != nullptr;
  }));
  QTest::mouseClick(group->findChild<Button*>("members"), Qt::LeftButton);
  ExtensionGroupFormDialog* form = view->form_dialog();
  ASSERT_TRUE(Until([&] { return form->isVisible(); }));
  EXPECT_EQ(form->findChild<QLineEdit*>("name")->text(), "Work");
  EXPECT_EQ(form->findChild<QLabel*>("status")->text(), "1 extensions selected");
  EXPECT_TRUE(form->findChild<ExtensionChoice*>("a")->isChecked());
}

// The group form keeps its size in a window that has room for it and
// narrows within 94 % of a smaller one; every control lies inside it and
// reads whole, in both themes and languages. Its tiles show the icon, the
// name, the version and the description, and change when chosen; its
// search field has its magnifier and a name.
TEST_F(ExtensionsViewsTest, TheGroupFormAtItsSizeWithItsTiles) {
  struct Case {
    QSize window;
    const char* theme;
    const char* locale;
    QSize panel;
  };
  const Case cases[] = {
      {{1280, 720}, "light", "en", {740, 640}},      {{1280, 720}, "dark", "en", {740, 640}},
      {{1280, 720}, "light", "zh-Hans", {740, 640}}, {{1280, 720}, "dark", "zh-Hans", {740, 640}},
      {{1600, 1000}, "light", "en", {740, 640}},     {{1600, 1000}, "dark", "zh-Hans", {740, 640}},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.locale) + "-" + c.theme + "-" + std::to_string(c.window.width());
    SCOPED_TRACE(name);
    locales::SetLocale(c.locale);
    auto backend = std::make_unique<ListBackend>();
    backend->extensions = {Ext("a", "Alpha"), Ext("b", "Beta"),
                           Ext("c", "A helper with a name far too long for its tile, which ends it in an ellipsis")};
    backend->extensions[1].description.clear();
    backend->extensions[1].manifest_version = 0;
    Make(nullptr, std::move(backend));
    Theme theme;
    const KitStyle style = testing::SchemeStyle(theme, c.theme);
    window_->resize(c.window);
    QPalette palette = window_->palette();
    palette.setColor(QPalette::Window, ToQColor(style.theme.background));
    window_->setPalette(palette);
    window_->setAutoFillBackground(true);
    auto* view = new ExtensionsPageView(host_.get(), nullptr, window_.get());
    host_->OnChange([view] { view->Refresh(); });
    view->resize(c.window);
    view->Restyle(style);
    window_->show();
    host_->extensions().SetTab(1);
    host_->extensions().Load();
    ASSERT_TRUE(Until([&] {
      view->Refresh();
      return !host_->extensions().extensions.empty();
    }));
    host_->extensions().OpenNewGroup();
    view->Refresh();
    ExtensionGroupFormDialog* form = view->form_dialog();
    ASSERT_TRUE(Until([&] { return form->isVisible() && form->findChild<ExtensionChoice*>("c"); }));
    QWidget& panel = *form->modal()->panel();
    ASSERT_TRUE(Until([&] { return panel.size() == c.panel; })) << panel.width() << "x" << panel.height();
    ASSERT_TRUE(testing::WaitForStill(*window_));
    testing::SaveGrab(*window_, "extension-group-form-" + name);
    for (const std::string& line : testing::OutsideWindow(panel, *window_)) ADD_FAILURE() << line;
    for (const std::string& line : testing::CutLabels(panel)) ADD_FAILURE() << line;
    for (const std::string& line : testing::SqueezedWidgets(panel)) ADD_FAILURE() << line;
    for (const char* key : {"close", "name", "search", "select-filtered", "choices", "cancel", "save"}) {
      QWidget* w = panel.findChild<QWidget*>(key);
      ASSERT_NE(w, nullptr) << key;
      const QRect box(w->mapTo(&panel, QPoint(0, 0)), w->size());
      EXPECT_TRUE(QRect(QPoint(0, 0), panel.size()).contains(box)) << key;
    }
    EXPECT_EQ(panel.findChild<QWidget*>("cancel")->height(), 36);
    EXPECT_EQ(panel.findChild<QWidget*>("save")->height(), 36);
    EXPECT_EQ(panel.findChild<QLineEdit*>("name")->height(), 34);

    auto* search = panel.findChild<SearchField*>("search");
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->height(), 32);
    EXPECT_EQ(search->width(), 300);
    EXPECT_EQ(search->accessibleName().toStdString(), locales::ExtensionsSearch());
    EXPECT_EQ(search->input()->accessibleName().toStdString(), locales::ExtensionsSearch());
    EXPECT_EQ(search->input()->height(), 28);
    ASSERT_NE(search->findChild<QLabel*>("search-icon"), nullptr);
    EXPECT_EQ(search->findChild<QLabel*>("search-icon")->size(), QSize(14, 14));

    auto* alpha = panel.findChild<ExtensionChoice*>("a");
    auto* beta = panel.findChild<ExtensionChoice*>("b");
    ASSERT_NE(alpha, nullptr);
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(alpha->accessibleName(), "Alpha");
    EXPECT_EQ(alpha->findChild<QWidget*>("icon")->size(), QSize(38, 38));
    EXPECT_EQ(alpha->texts()->Texts(), (QStringList{"Alpha", "v1.0 · MV3", "Does things"}));
    EXPECT_EQ(beta->texts()->Texts(), (QStringList{"Beta", "v1.0"}));
    // A long name ends in an ellipsis inside its tile.
    auto* long_name = panel.findChild<ExtensionChoice*>("c");
    EXPECT_TRUE(long_name->texts()->ShownTexts(0).join("").endsWith(QChar(0x2026)));
    EXPECT_LE(long_name->texts()->geometry().right(), long_name->width());

    const ExtensionChoice::Look plain = alpha->CurrentLook();
    EXPECT_EQ(plain.background, style.theme.surface);
    EXPECT_EQ(plain.ring.a, 0);
    QTest::mouseClick(alpha, Qt::LeftButton);
    ASSERT_TRUE(Until([&] {
      auto* tile = panel.findChild<ExtensionChoice*>("a");
      return tile && tile->isChecked() && tile->isVisible();
    }));
    const ExtensionChoice::Look chosen = panel.findChild<ExtensionChoice*>("a")->CurrentLook();
    EXPECT_EQ(chosen.border, style.theme.accent);
    EXPECT_EQ(chosen.background, style.colors.accent_softer);
    EXPECT_EQ(chosen.ring, style.theme.accent);
    EXPECT_NE(chosen.background, plain.background);
    EXPECT_EQ(panel.findChild<QLabel*>("status")->text().toStdString(), locales::ExtensionsSelectedCount(1));
    ASSERT_TRUE(testing::WaitForStill(*window_));
    testing::SaveGrab(*window_, "extension-group-form-chosen-" + name);

    host_->extensions().CloseForm();
    view->Refresh();
    host_->WaitForJobs();
    QCoreApplication::processEvents();
    window_.reset();
    host_.reset();
  }
}

// Each change rebuilds the group form's choices: they stay where the user
// scrolled them.
TEST_F(ExtensionsViewsTest, TheGroupFormKeepsItsScrollAcrossRebuilds) {
  auto backend = std::make_unique<ListBackend>();
  for (int i = 0; i < 60; ++i) backend->extensions.push_back(Ext("e" + std::to_string(i), "Ext " + std::to_string(i)));
  backend->groups = {{.id = "g", .name = "Work", .browser_type = "larkspire", .extensions = {Ext("e0", "Ext 0")}}};
  Make(nullptr, std::move(backend));
  auto* view = new ExtensionsPageView(host_.get(), nullptr, window_.get());
  host_->OnChange([view] { view->Refresh(); });
  view->resize(1100, 800);
  view->Restyle(KitStyle{});
  window_->show();
  host_->extensions().SetTab(1);
  view->Refresh();
  QWidget* group = nullptr;
  ASSERT_TRUE(Until([&] {
    QWidget* content = Content(view);
    group = content ? content->findChild<QWidget*>("g") : nullptr;
    return group != nullptr;
  }));
  QTest::mouseClick(group->findChild<Button*>("members"), Qt::LeftButton);
  ExtensionGroupFormDialog* form = view->form_dialog();
  ASSERT_TRUE(Until([&] { return form->isVisible(); }));
  auto* choices = form->findChild<QScrollArea*>("choices");
  ASSERT_NE(choices, nullptr);
  ASSERT_TRUE(Until([&] { return choices->verticalScrollBar()->maximum() > 200; }));
  choices->verticalScrollBar()->setValue(200);
  const QWidget* before = choices->widget();
  form->Refresh(KitStyle{});
  EXPECT_NE(choices->widget(), before) << "the choices were rebuilt";
  EXPECT_EQ(choices->verticalScrollBar()->value(), 200);
}

}  // namespace
}  // namespace wrenmoor::gui

// The main window's content: the 48-high title bar, the 200-wide sidebar
// with the navigation and its counts, the routed page and the toasts.
// Long-lived widgets that re-read the App's state at every Refresh.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/kit/toasts.h"
#include "gui/kit/widgets.h"

class QLabel;
class QStackedWidget;

namespace wrenmoor::gui {

class App;
class FlyoutHost;
class QtFlyoutPort;
class NavItem;
class NetworkStatusView;
class ProfileEditorHost;
class ProfilesListView;
class ProxiesPageView;
class SettingsHost;
class SettingsPageView;
class StartupChecksPanel;
class KernelsPageView;
class ExtensionsPageView;
class ApiPageView;
class GroupsPageView;
class ToastViewport;
namespace profiles {
class ProfilesPage;
}

// The dialogs every frame declares after the main column, bottom first.
enum class GlobalLayer { kStartupChecks, kProxyEditor, kKernelConfirm, kKernelInstall };

class MainWindow : public QWidget {
 public:
  explicit MainWindow(App& app, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Rebuilds the theme and brings every part up to date with the App.
  void Refresh();

  ToastRoot& toast_root() noexcept { return *toast_root_; }
  // The flyouts of this window; pages declare theirs during Refresh.
  FlyoutHost& flyouts() noexcept { return *flyouts_; }
  // Declares the flyouts that stay open, in every frame: a flyout the
  // frame does not declare closes.
  void SetFlyoutDeclarations(std::function<void(FlyoutHost&)> declare) { declare_flyouts_ = std::move(declare); }
  // Places a global dialog's layer over the main column.
  void SetGlobalLayer(GlobalLayer which, QWidget* layer);
  // The global layers that are set, bottom first.
  std::vector<QWidget*> GlobalLayers() const;
  // The App attached this window: the start-up checks are armed.
  void Attached();
  // The profile list's state, none before the list is built.
  profiles::ProfilesPage* profiles_page() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* BuildTitleBar();
  QWidget* BuildSidebar();
  void ScheduleRefresh(ToastDuration after);
  SettingsPageView* BuildSettingsPage(QWidget* page);
  // Brings the kernels page's copy of the profiles' kernel use up to date.
  void SyncKernelUse();
  // Copies what the profile list and the groups page hold into the App's
  // page state and shows the sidebar's counts of it.
  void ShowListCounts();

  App& app_;
  // The toasts' one timer, due at the earliest frame a toast asks for.
  QTimer toast_frame_;
  std::unique_ptr<ToastRoot> toast_root_;
  QWidget* title_bar_ = nullptr;
  QLabel* logo_ = nullptr;
  QLabel* title_ = nullptr;
  QWidget* sidebar_ = nullptr;
  QWidget* network_box_ = nullptr;
  NetworkStatusView* network_ = nullptr;
  QWidget* settings_box_ = nullptr;
  std::vector<NavItem*> nav_items_;
  NavItem* settings_item_ = nullptr;
  QWidget* page_column_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  std::vector<QLabel*> page_titles_;
  std::unique_ptr<SettingsHost> settings_host_;
  SettingsPageView* settings_view_ = nullptr;
  std::unique_ptr<StartupChecksPanel> startup_panel_;
  ProfilesListView* profiles_view_ = nullptr;
  ProfileEditorHost* editor_ = nullptr;
  std::string shown_path_;
  // The profile list's kernel majors as of its epoch; the revision moves
  // when they or the list's loaded state change.
  std::uint64_t majors_epoch_ = 0;
  bool majors_loaded_ = false;
  std::vector<std::string> majors_;
  std::uint64_t kernel_use_revision_ = 0;
  ProxiesPageView* proxies_page_ = nullptr;
  KernelsPageView* kernels_view_ = nullptr;
  ExtensionsPageView* extensions_view_ = nullptr;
  ApiPageView* api_view_ = nullptr;
  GroupsPageView* groups_view_ = nullptr;
  std::uint64_t groups_epoch_ = 0;
  std::optional<KitStyle> groups_style_;
  ToastViewport* toasts_ = nullptr;
  std::unique_ptr<QtFlyoutPort> flyout_port_;
  std::unique_ptr<FlyoutHost> flyouts_;
  std::function<void(FlyoutHost&)> declare_flyouts_;
  std::array<QPointer<QWidget>, 4> layers_{};
  bool anchors_check_queued_ = false;
  bool refreshing_ = false;
};

}  // namespace wrenmoor::gui

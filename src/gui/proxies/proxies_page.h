// The "/proxies" page of the main window: the title and the tab switch
// (library, subscriptions, network settings) at the front of the chosen
// tab's toolbar, the tab, the proxy editor and the diagnostics dialog. It
// owns the page's models and takes the back end's subscription and
// diagnostics events from the application's dispatch; the sidebar's proxy
// count follows its loads.
#pragma once

#include <QWidget>
#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "gui/kit/widgets.h"

class QLabel;
class QStackedWidget;

namespace wrenmoor::gui {

class App;
class ProxiesTabHost;
class ProxyDiagnosticsView;
class ProxyEditorDialog;
class ProxyLibraryView;
class ProxySettingsView;
class QtJobRunner;
class SegmentedControl;
class SubscriptionsView;

namespace proxies {
class ProxiesPage;
class ProxyBackend;
class ProxyEditor;
}  // namespace proxies

class ProxiesPageView : public QWidget, public Styled {
 public:
  ProxiesPageView(App& app, QWidget* parent);
  ~ProxiesPageView() override;

  // Draws the current state; the first draw starts the first load.
  void Refresh();
  void Restyle(const KitStyle& style) override;
  // A back-end event the application hands over (main loop).
  void HandleEvent(std::string_view name, const std::any& payload);
  // Waits for the page's background jobs (tests and teardown).
  void WaitForJobs();

  proxies::ProxiesPage& page() noexcept { return *page_; }
  ProxiesTabHost& tabs() noexcept { return *host_; }
  ProxyLibraryView* library() const noexcept { return library_; }
  SubscriptionsView* subscriptions() const noexcept { return subscriptions_; }
  ProxySettingsView* settings() const noexcept { return settings_; }
  ProxyDiagnosticsView* diagnostics() const noexcept { return diagnostics_; }
  ProxyEditorDialog* editor() const noexcept { return editor_dialog_.get(); }

 private:
  // Brings the main window (and with it this page) up to date.
  void Changed();
  void SyncCount();
  void ApplyStyle(const KitStyle& style);
  // `previous`: the subscriptions tab made before, whose dialogs it takes over.
  void BuildTabs(SubscriptionsView* previous = nullptr);
  void RebuildTabs();
  void BuildTabSwitch();
  void PlaceNavigation(QWidget* tab);

  App& app_;
  KitStyle style_;
  bool styled_ = false;
  bool refreshing_ = false;
  std::unique_ptr<QtJobRunner> jobs_;
  std::unique_ptr<proxies::ProxyBackend> backend_;
  std::unique_ptr<proxies::ProxiesPage> page_;
  std::unique_ptr<proxies::ProxyEditor> editor_;
  std::unique_ptr<ProxiesTabHost> host_;
  std::unique_ptr<ProxyEditorDialog> editor_dialog_;
  QWidget* nav_ = nullptr;
  QLabel* title_ = nullptr;
  SegmentedControl* tabs_ = nullptr;
  std::string locale_;  // of the tab switch's labels
  QStackedWidget* stack_ = nullptr;
  ProxyLibraryView* library_ = nullptr;
  SubscriptionsView* subscriptions_ = nullptr;
  ProxySettingsView* settings_ = nullptr;
  ProxyDiagnosticsView* diagnostics_ = nullptr;
};

}  // namespace wrenmoor::gui

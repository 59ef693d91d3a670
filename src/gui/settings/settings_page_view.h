// The settings page below its title: the tab strip and the reset button,
// the components tab with the GeoLite card and the updates tab with the
// state badge, the actions and the release notes. Long-lived widgets that
// re-read the models at every Refresh.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gui/kit/widgets.h"

class QLabel;
class QProgressBar;
class QStackedWidget;
class QTextBrowser;

namespace wrenmoor::gui {

class Badge;
class App;
class AppearanceResetDialog;
class AppearanceView;
class BrowserIconView;
class CameraRuntimeCardView;
class ConfirmDialog;
class SectionCard;
class SettingsHost;

class SettingsPageView : public QWidget {
 public:
  // `push` puts a location on the router; `replace` takes the current one's
  // place.
  // `app` (may be missing) holds the preferences the appearance tab edits.
  SettingsPageView(SettingsHost* host, std::function<void(std::string)> push, std::function<void(std::string)> replace,
                   App* app, QWidget* parent = nullptr);
  ~SettingsPageView() override;

  // Draws the tab of the route's query; "kernels" hands over to the
  // kernels page instead.
  void Refresh(std::string_view tab, const KitStyle& style);
  // The window the uninstall confirmation covers.
  void SetDialogWindow(QWidget* window) { dialog_window_ = window; }

 private:
  QWidget* BuildComponents();
  QWidget* BuildUpdates();
  void RefreshGeo(const KitStyle& style);
  void RefreshUpdates(const KitStyle& style);
  void OpenGeoUninstall();
  void OpenReset();

  SettingsHost* host_;
  std::function<void(std::string)> push_;
  std::function<void(std::string)> replace_;
  App* app_;
  QWidget* dialog_window_ = nullptr;
  KitStyle style_;

  SegmentedControl* tab_strip_ = nullptr;
  Button* reset_ = nullptr;
  QStackedWidget* tabs_ = nullptr;
  BrowserIconView* browser_icon_ = nullptr;
  AppearanceView* appearance_ = nullptr;
  SectionCard* appearance_card_ = nullptr;
  CameraRuntimeCardView* camera_ = nullptr;
  std::unique_ptr<AppearanceResetDialog> reset_confirm_;

  // The GeoLite card.
  SectionCard* geo_card_ = nullptr;
  Badge* geo_installed_ = nullptr;
  Badge* geo_failed_ = nullptr;
  Badge* geo_update_ = nullptr;
  IconButton* geo_refresh_ = nullptr;
  IconButton* geo_uninstall_ = nullptr;
  QWidget* geo_progress_ = nullptr;
  QLabel* geo_progress_text_ = nullptr;
  QLabel* geo_speed_ = nullptr;
  QProgressBar* geo_bar_ = nullptr;
  QLabel* geo_bytes_ = nullptr;
  QLabel* geo_status_ = nullptr;
  QWidget* geo_versions_ = nullptr;
  QLabel* geo_installed_version_ = nullptr;
  QLabel* geo_latest_version_ = nullptr;
  QLabel* geo_note_ = nullptr;
  Button* geo_install_ = nullptr;
  Button* geo_update_button_ = nullptr;
  std::unique_ptr<ConfirmDialog> geo_confirm_;

  // The updates tab.
  QLabel* app_version_ = nullptr;
  QLabel* update_badge_ = nullptr;
  Button* check_updates_ = nullptr;
  QLabel* disabled_text_ = nullptr;
  QWidget* notes_section_ = nullptr;
  QLabel* notes_heading_ = nullptr;
  QLabel* no_notes_ = nullptr;
  QTextBrowser* notes_ = nullptr;
  QWidget* update_progress_ = nullptr;
  QLabel* update_percent_ = nullptr;
  QProgressBar* update_bar_ = nullptr;
  QLabel* update_bytes_ = nullptr;
  QLabel* update_message_ = nullptr;
  QWidget* update_actions_ = nullptr;
  QLabel* restart_hint_ = nullptr;
  Button* install_update_ = nullptr;
};

}  // namespace wrenmoor::gui

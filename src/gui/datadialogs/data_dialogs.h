// The traffic history and profile data dialogs over a window: thin views of
// their models, whose background jobs run on a pool with their completions
// queued back to the window's thread, with Qt's own file dialogs and the
// clipboard. One host per window keeps both dialogs; the pages open them
// through it.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/profile.h"
#include "db/proxy.h"
#include "gui/datadialogs/profile_data.h"
#include "gui/datadialogs/traffic_history.h"
#include "gui/kit/furniture.h"
#include "gui/kit/widgets.h"
#include "gui/proxies/local_dates.h"

class QLabel;
class QStackedWidget;
class QWidget;

namespace wrenmoor::services {
class BrowserService;
class CookieService;
}  // namespace wrenmoor::services

namespace wrenmoor::gui {

class AdaptiveDataTable;
class LoadingIndicator;
class PaginationBar;
class TrafficReading;
struct TableListState;

// The traffic history dialog (760 by 760 at most).
class TrafficHistoryDialog : public ShadedDialog {
 public:
  TrafficHistoryDialog(QWidget* window, datadialogs::TrafficHistory& model);
  ~TrafficHistoryDialog() override;

  // Draws the model's state (opens and closes with it).
  void Refresh();
  void Restyle(const KitStyle& style);

  AdaptiveDataTable* table() const noexcept { return table_; }
  PaginationBar* pagination() const noexcept { return pages_; }

 private:
  void Cell(QWidget* cell, int row, int column);
  bool Header(QWidget* cell, int column);
  void BuildTable();

  datadialogs::TrafficHistory& model_;
  KitStyle style_;
  std::unique_ptr<TableListState> list_;
  bool table_for_proxy_ = false;
  QLabel* title_;
  QLabel* subtitle_;
  IconButton* close_;
  QWidget* summary_;
  QLabel* sessions_;
  TrafficReading* total_rx_;
  TrafficReading* total_tx_;
  QStackedWidget* body_;
  QWidget* loading_;
  QWidget* failed_;
  QWidget* empty_;
  QWidget* table_box_;
  AdaptiveDataTable* table_ = nullptr;
  PaginationBar* pages_;
  // The start cells' formatter, made again for every page shown.
  std::optional<proxies::SkeletonFormatter> start_format_;
};

// The profile data dialog (980 wide at most) with its clear-cache
// confirmation.
class ProfileDataDialogView : public ShadedDialog {
 public:
  ProfileDataDialogView(QWidget* window, datadialogs::ProfileDataDialog& model);
  ~ProfileDataDialogView() override;

  void Refresh();
  void Restyle(const KitStyle& style);
  DeleteConfirmDialog* confirmation() const noexcept { return confirm_; }

 private:
  class Section;
  void Changed() { Refresh(); }

  datadialogs::ProfileDataDialog& model_;
  KitStyle style_;
  QLabel* title_;
  IconButton* close_;
  QLabel* missing_note_;
  QWidget* loading_row_;
  QLabel* total_;
  QLabel* cache_;
  QLabel* folder_;
  IconButton* copy_dir_;
  QLabel* no_folder_;
  Button* open_dir_;
  Button* refresh_;
  Button* clear_;
  Button* backup_;
  Button* import_;
  Button* export_;
  QLabel* cookie_description_;
  Button* copy_export_;
  QLabel* running_;
  QWidget* busy_row_;
  QLabel* busy_text_;
  QLabel* err_;
  QLabel* message_;
  std::vector<QWidget*> sections_;
  DeleteConfirmDialog* confirm_;
};

// Both dialogs of a window, with their models on the browser and cookie
// services.
class DataDialogsHost : public QObject {
 public:
  DataDialogsHost(QWidget* window, services::BrowserService* browser, services::CookieService* cookies);
  ~DataDialogsHost() override;

  void OpenProfileTraffic(const db::Profile& profile);
  void OpenProxyTraffic(const std::string& proxy_id, const std::string& name);
  void ShowProfileData(const db::Profile& profile, std::function<void()> on_imported = {});
  void Restyle(const KitStyle& style);
  // Waits for the jobs out (tests and teardown).
  void WaitForJobs();

  datadialogs::TrafficHistory& traffic() noexcept { return *traffic_; }
  datadialogs::ProfileDataDialog& data() noexcept { return *data_; }
  TrafficHistoryDialog& traffic_dialog() noexcept { return *traffic_view_; }
  ProfileDataDialogView& data_dialog() noexcept { return *data_view_; }

 private:
  class Jobs;
  void Changed();

  QPointer<QWidget> window_;
  std::unique_ptr<datadialogs::DataBackend> backend_;
  std::unique_ptr<Jobs> jobs_;
  std::unique_ptr<datadialogs::TrafficHistory> traffic_;
  std::unique_ptr<datadialogs::ProfileDataDialog> data_;
  std::unique_ptr<TrafficHistoryDialog> traffic_view_;
  std::unique_ptr<ProfileDataDialogView> data_view_;
};

}  // namespace wrenmoor::gui

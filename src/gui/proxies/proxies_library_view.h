// The proxy library tab: the toolbar (search, filters, the batch bar,
// refresh, view mode, "Test All", "New Proxy" with its import and export
// menu), the error banner, the body (first load, empty library, no
// results, the table or the cards), the pagination, the bulk import dialog
// and the delete confirmations. A thin view of gui/proxies/proxies.h: every
// Refresh rebuilds the controls from the page's state.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/kit/data_table.h"
#include "gui/kit/widgets.h"
#include "gui/proxies/proxies.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QStackedWidget;
class QGridLayout;
class QHBoxLayout;

namespace wrenmoor::gui {

class App;
class DeleteConfirmDialog;
class EmptyState;
class HeaderRow;
class ErrorBanner;
class LoadingState;
class PageToolbar;
class PaginationBar;
class SearchField;
class FloatingPopover;
class ProxyImportDialog;

// Background jobs on a pool of the view; each completion is queued to the
// view's thread and followed by `after`.
class QtJobRunner : public proxies::JobRunner {
 public:
  QtJobRunner(QObject* target, std::function<void()> after);
  ~QtJobRunner() override;
  void Start(std::function<std::function<void()>()> work) override;
  void Wait();

 private:
  struct Pool;
  QObject* target_;
  std::function<void()> after_;
  std::unique_ptr<Pool> pool_;
};

// Writes the clipboard on the GUI thread, from any thread.
base::Error WriteClipboard(std::string_view text);

// The shell's side of the proxies page's environment: toasts, preferences,
// texts, a clipboard reached through the GUI thread and the file dialogs.
proxies::PageEnv ProxiesPageEnv(App& app, QWidget* window);

// The toolbar each tab of the proxies page opens with, keyed
// "proxy-page-toolbar": a page toolbar without a title, its actions 6 px
// apart; the page puts its title and tab switch in front.
PageToolbar* ProxyPageToolbar(QWidget* parent);
// The toolbar's header row, or null when `bar` is not one.
HeaderRow* ProxyToolbarHeader(QWidget* bar);

class ProxyLibraryView : public QWidget, public Styled {
 public:
  ProxyLibraryView(proxies::ProxiesPage& page, QWidget* parent = nullptr);
  ~ProxyLibraryView() override;

  // Draws the current state (one frame).
  void Refresh();
  void Restyle(const KitStyle& style) override;
  // The table, when it is shown.
  AdaptiveDataTable* table() const noexcept { return table_; }
  // The view-mode preference ("card" shows cards).
  void SetViewMode(std::string mode);
  void SetPageSize(int size);
  // Runs when the user picks another view mode or page size.
  void OnPrefs(std::function<void(const std::string& mode, int page_size)> changed) {
    prefs_changed_ = std::move(changed);
  }
  // Runs after every redraw of the tab (the shell redraws the proxy
  // editor's dialog there).
  void OnRefreshed(std::function<void()> refreshed) { refreshed_ = std::move(refreshed); }
  // Runs when a row's diagnose button is clicked, with the proxy's id.
  void OnDiagnose(std::function<void(const std::string& id)> diagnose) { diagnose_ = std::move(diagnose); }
  // Runs when a proxy's traffic is clicked (the shell opens its history).
  void OnTraffic(std::function<void(const db::Proxy&)> open) { traffic_ = std::move(open); }
  // Its dialogs, the window's children, go now: a view replaced in another
  // language is deleted later, and an open dialog of it would stay shown.
  void DropDialogs();
  ProxyImportDialog* import_dialog() const noexcept { return import_; }
  int card_columns() const noexcept { return card_columns_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Build();
  QWidget* BuildToolbar();
  void RefreshToolbar(const std::vector<const db::Proxy*>& filtered);
  void RefreshBody(const std::vector<const db::Proxy*>& filtered, const std::vector<db::Proxy>& shown, int pages);
  void BuildCards(const std::vector<db::Proxy>& shown);
  void Cell(QWidget* cell, int row, int column);
  QWidget* NetworkCell(const db::Proxy& p, bool card, QWidget* parent);
  QWidget* Actions(const db::Proxy& p, bool card, QWidget* parent);
  QWidget* Health(const db::Proxy& p, bool card, QWidget* parent);
  QWidget* Traffic(const db::Proxy& p, bool card, QWidget* parent);
  QWidget* UpstreamLabel(const db::Proxy& p, QWidget* parent);
  QWidget* PageSelection(QWidget* parent);

  proxies::ProxiesPage& page_;
  KitStyle style_;
  std::string view_mode_ = "table";
  int page_size_ = 20;
  int card_columns_ = 1;
  bool refreshing_ = false;
  std::vector<db::Proxy> shown_;
  std::function<void(const std::string&, int)> prefs_changed_;
  std::function<void()> refreshed_;
  std::function<void(const std::string&)> diagnose_;
  std::function<void(const db::Proxy&)> traffic_;

  SearchField* search_ = nullptr;
  Select* protocol_ = nullptr;
  Select* source_ = nullptr;
  QWidget* batch_ = nullptr;
  QLabel* batch_count_ = nullptr;
  Button* batch_test_ = nullptr;
  Button* batch_delete_ = nullptr;
  IconButton* refresh_ = nullptr;
  SegmentedControl* view_toggle_ = nullptr;
  Button* test_all_ = nullptr;
  Button* new_proxy_ = nullptr;
  IconButton* new_menu_ = nullptr;
  FloatingPopover* menu_ = nullptr;
  ErrorBanner* banner_ = nullptr;
  QStackedWidget* body_ = nullptr;
  LoadingState* loading_ = nullptr;
  EmptyState* empty_ = nullptr;
  QWidget* no_results_ = nullptr;
  TableListState list_;
  AdaptiveDataTable* table_ = nullptr;
  QScrollArea* cards_ = nullptr;
  PaginationBar* pagination_ = nullptr;
  QPointer<ProxyImportDialog> import_;
  // The window's children: they go with the view.
  QPointer<DeleteConfirmDialog> delete_one_;
  QPointer<DeleteConfirmDialog> delete_many_;
};

// The bulk import dialog ("proxy-import").
class ProxyImportDialog : public QObject {
 public:
  ProxyImportDialog(QWidget* window, proxies::ProxiesPage& page, std::function<void()> changed);
  ~ProxyImportDialog() override;
  void Refresh();
  void Restyle(const KitStyle& style);
  QWidget* panel() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wrenmoor::gui

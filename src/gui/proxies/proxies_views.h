// Thin views of the proxies page's network settings tab, diagnostics
// dialog and subscriptions tab (with its form and nodes dialog). Every
// control is rebuilt from its model by Refresh, which also runs the
// model's per-frame rules; a control's change goes straight to the model.
#pragma once

#include <QPointer>
#include <QWidget>
#include <map>
#include <string>
#include <vector>

#include "gui/kit/data_table.h"
#include "gui/kit/widgets.h"
#include "gui/proxies/proxies_tab_host.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QStackedWidget;

namespace wrenmoor::gui {

class DeleteConfirmDialog;
class EmptyState;
class LoadingState;
class SearchField;
class FloatingModal;
class ShadedDialog;

class ProxySettingsView : public QWidget, public Styled {
 public:
  ProxySettingsView(ProxiesTabHost* host, QWidget* parent = nullptr);
  void Refresh();
  void Restyle(const KitStyle& style) override;

 private:
  void Build();
  proxies::ProxySettingsState& m() { return host_->settings(); }

  ProxiesTabHost* host_;
  bool refreshing_ = false;
  Button* save_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QLabel* load_error_ = nullptr;
  QLabel* scope_icon_ = nullptr;
  Select* mode_ = nullptr;
  QLabel* mode_hint_ = nullptr;
  QWidget* address_row_ = nullptr;
  QLineEdit* address_ = nullptr;
  QWidget* path_row_ = nullptr;
  Select* path_ = nullptr;
  Select* strategy_ = nullptr;
  QLineEdit* bootstrap_ = nullptr;
  CheckBox* cache_ = nullptr;
  CheckBox* enable_ = nullptr;
  QLineEdit* url_ = nullptr;
  IconButton* default_filter_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* status_description_ = nullptr;
  QLabel* status_error_ = nullptr;
  Button* update_ = nullptr;
  CheckBox* auto_update_ = nullptr;
  QWidget* interval_row_ = nullptr;
  Select* interval_ = nullptr;
};

// The diagnostics dialog: a shaded modal over the window that holds
// `parent`, min(width - 48, 1180) × min(height - 48, 860) of it, its log
// taking what the window leaves.
class ProxyDiagnosticsView : public QWidget, public Styled {
 public:
  ProxyDiagnosticsView(ProxiesTabHost* host, QWidget* parent = nullptr);
  void Refresh();
  void Restyle(const KitStyle& style) override;
  // The modal frame over the window; the window owns it, and it the view.
  FloatingModal* modal() const;
  ShadedDialog* frame() const;
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;

 private:
  class Frame;
  // Closes the dialog (its close button and the dismiss key).
  void Dismiss();
  void Build();
  // The dialog's texts in the interface language.
  void Translate();
  proxies::DiagnosticsState& m() { return host_->diagnostics(); }

  ProxiesTabHost* host_;
  KitStyle style_;
  bool refreshing_ = false;
  std::string language_;  // of the texts
  QLabel* title_ = nullptr;
  QLabel* description_ = nullptr;
  IconButton* close_ = nullptr;
  QLabel* node_ = nullptr;
  Select* target_ = nullptr;
  QLabel* endpoint_ = nullptr;
  std::map<std::string, Button*> modes_;
  QWidget* summary_row_ = nullptr;
  QLabel* summary_ = nullptr;
  QPlainTextEdit* output_ = nullptr;
  QLabel* empty_ = nullptr;
  QLabel* footer_ = nullptr;
  Button* copy_ = nullptr;
  Button* clear_ = nullptr;
  Button* stop_ = nullptr;
  QPointer<ShadedDialog> frame_;
  // What the log shows: the runs, the last one's id and its entries.
  struct Shown {
    std::size_t runs = 0;
    std::string run;
    std::size_t entries = 0;
  } shown_;
};

// The form's content; it shows in a shaded modal over the window that
// holds `parent`.
class SubscriptionFormView : public QWidget, public Styled {
 public:
  SubscriptionFormView(ProxiesTabHost* host, QWidget* parent = nullptr);
  ~SubscriptionFormView() override;
  void Refresh();
  void Restyle(const KitStyle& style) override;
  // The modal frame, once the form has been shown; the window owns it, and
  // it the form.
  FloatingModal* modal() const;
  ShadedDialog* frame() const;

 private:
  class Frame;
  void Build();
  // The form's texts in the interface language.
  void Translate();
  // Closes the form unless it is saving.
  void Dismiss();
  proxies::SubscriptionForm& f() { return host_->subscriptions().form; }

  ProxiesTabHost* host_;
  bool refreshing_ = false;
  std::string language_;  // of the texts
  QLabel* title_ = nullptr;
  IconButton* close_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* name_label_ = nullptr;
  QLabel* url_label_ = nullptr;
  QLabel* url_hint_ = nullptr;
  QLabel* interval_label_ = nullptr;
  QLabel* schedule_hint_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLabel* name_hint_ = nullptr;
  QLabel* name_error_ = nullptr;
  QPlainTextEdit* url_ = nullptr;
  QLabel* url_error_ = nullptr;
  QWidget* schedule_ = nullptr;
  Select* interval_ = nullptr;
  QLineEdit* custom_ = nullptr;
  CheckBox* enabled_ = nullptr;
  QLabel* interval_error_ = nullptr;
  Button* cancel_ = nullptr;
  Button* save_ = nullptr;
  QPointer<ShadedDialog> frame_;
  KitStyle style_;
};

// The nodes dialog: a modal over the window, drawn from the nodes state
// on every change.
class SubscriptionNodesView : public QWidget, public Styled {
 public:
  SubscriptionNodesView(ProxiesTabHost* host, QWidget* parent = nullptr);
  ~SubscriptionNodesView() override;
  void Refresh();
  // The removed nodes' delete confirmation.
  DeleteConfirmDialog* confirmation() const;
  // The modal frame, once the dialog was first shown.
  FloatingModal* modal() const;
  ShadedDialog* frame() const;
  void Restyle(const KitStyle& style) override;
  // min(window height - 48, 820) tall.
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;

 private:
  class Frame;
  void Build();
  // The dialog's texts in the interface language.
  void Translate();
  // 250 wide, or as wide as the search's placeholder needs.
  void FitSearch();
  void Cell(QWidget* cell, int row, int column);
  QWidget* Actions(const db::SubscriptionNode& node, QWidget* parent);
  QWidget* SelectFiltered(QWidget* parent);
  proxies::SubscriptionsState& s() { return host_->subscriptions(); }
  proxies::SubscriptionNodes& n() { return host_->subscriptions().nodes; }

  ProxiesTabHost* host_;
  bool refreshing_ = false;
  std::string language_;  // of the texts
  QLabel* title_ = nullptr;
  QLabel* count_ = nullptr;
  IconButton* close_ = nullptr;
  QLabel* alert_ = nullptr;
  QLabel* loading_ = nullptr;
  SearchField* search_ = nullptr;
  Select* protocol_ = nullptr;
  Select* state_ = nullptr;
  Button* refresh_ = nullptr;
  Button* delete_selected_ = nullptr;
  Button* clear_missing_ = nullptr;
  QLabel* progress_ = nullptr;
  Button* stop_ = nullptr;
  Button* check_ = nullptr;
  Button* speed_ = nullptr;
  Button* import_ = nullptr;
  TableListState list_;
  AdaptiveDataTable* table_ = nullptr;
  std::uint64_t sorted_for_ = 0;  // the generation the table's sort was set for
  KitStyle style_;
  QLabel* empty_ = nullptr;
  QLabel* selected_ = nullptr;
  Button* select_filtered_ = nullptr;
  Button* clear_selection_ = nullptr;
  QLabel* footer_count_ = nullptr;
  QLabel* binding_ = nullptr;
  QPointer<DeleteConfirmDialog> confirm_;
  QPointer<ShadedDialog> frame_;
};

class SubscriptionsView : public QWidget, public Styled {
 public:
  // Made again after a language change, the tab takes over the form and
  // the nodes dialog of the `previous` one, which stay open and relabel.
  SubscriptionsView(ProxiesTabHost* host, QWidget* parent = nullptr, SubscriptionsView* previous = nullptr);
  ~SubscriptionsView() override;
  void Refresh();
  void Restyle(const KitStyle& style) override;
  SubscriptionFormView* form() const { return form_.data(); }
  SubscriptionNodesView* nodes() const { return nodes_.data(); }
  // A record's delete confirmation, a dialog over the window.
  DeleteConfirmDialog* confirmation() const;

 private:
  void Build(SubscriptionsView* previous);
  // Draws one cell of the records table.
  void RecordCell(QWidget* cell, int row, int column);
  QWidget* RecordActions(const db::ProxySubscription& r, QWidget* parent);
  proxies::SubscriptionsState& s() { return host_->subscriptions(); }

  ProxiesTabHost* host_;
  KitStyle style_;
  QLabel* error_ = nullptr;
  LoadingState* loading_ = nullptr;
  EmptyState* empty_ = nullptr;
  TableListState list_;
  AdaptiveDataTable* table_ = nullptr;
  QPointer<DeleteConfirmDialog> confirm_;
  QPointer<SubscriptionFormView> form_;
  QPointer<SubscriptionNodesView> nodes_;
};

}  // namespace wrenmoor::gui

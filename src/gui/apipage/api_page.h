// The API page ("/api"): a thin view of the page model with its three tabs,
// Configuration (with the quick start and agent cards), Endpoints and Call
// Log. Every control is rebuilt from the model's state by Refresh, which
// also runs the tabs' timers; background jobs run on the page's own pool
// and come back to the event loop.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/apipage/call_log.h"
#include "gui/apipage/page.h"
#include "gui/kit/widgets.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QStackedWidget;
class QTableWidget;
class QTimer;
class QBoxLayout;
class QFrame;
class QScrollArea;
class QVBoxLayout;

namespace wrenmoor::services {
class APIService;
}

namespace wrenmoor::gui {

class SearchField;

class ApiPageView : public QWidget, public Styled {
 public:
  using Toast = std::function<void(std::string_view kind, std::string_view text)>;
  ApiPageView(services::APIService* service, Toast toast, QWidget* parent = nullptr);
  ~ApiPageView() override;

  apipage::ApiPage& model() noexcept { return *model_; }
  // Draws the current state (one frame).
  void Refresh();
  void Restyle(const KitStyle& style) override;
  // Waits for the background jobs (tests and teardown).
  void WaitForJobs();
  // The route shows the page; hidden, it stops its summary and timers.
  void SetShown(bool shown);
  // Asks where to save the document (on the event loop); an empty path
  // cancels. Defaults to the toolkit's save dialog.
  using SaveDialog = std::function<QString(QWidget* parent, const QString& suggested)>;
  void SetSaveDialog(SaveDialog dialog) { save_dialog_ = std::move(dialog); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Jobs;
  class Confirm;
  struct Banner {
    QFrame* frame = nullptr;
    QLabel* text = nullptr;
    Button* retry = nullptr;
  };
  Banner MakeBanner(QWidget* parent, const char* key, std::function<void()> retry);
  void ShowBanner(const Banner& banner, const std::string& text, bool with_retry, bool retry_disabled);
  void Build();
  QWidget* BuildConfiguration();
  QWidget* BuildReference();
  QWidget* BuildLogs();
  void RefreshConfiguration();
  void FinishConfiguration();
  void RefreshReference();
  void RefreshLogs();
  void RedrawAfter(std::chrono::milliseconds delay);
  void CopyButton(Button* button, const std::string& id, const QString& label, bool disabled);
  void Download();
  void RebuildEndpointList(const std::vector<const apipage::Endpoint*>& filtered, const apipage::BackendTexts& texts);
  void RebuildDetails(const apipage::Endpoint* shown, const std::string& base, const apipage::BackendTexts& texts);
  void RebuildLogDetails(bool stacked);
  void SyncConfirmations();
  Color Warning() const;
  Color ToneColor(apipage::LogTone tone) const;

  std::unique_ptr<Jobs> jobs_;
  std::unique_ptr<apipage::ApiPage> model_;
  KitStyle style_;
  QTimer* redraw_;
  bool refreshing_ = false;
  bool shown_ = true;
  bool styled_ = false;
  SaveDialog save_dialog_;

  SegmentedControl* tabs_ = nullptr;
  Button* copy_llms_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  // Configuration.
  QLabel* status_ = nullptr;
  QLabel* status_url_ = nullptr;
  SettingSwitch* enabled_ = nullptr;
  Banner runtime_error_;
  Banner summary_error_;
  QLabel* stats_[3] = {};
  SegmentedControl* scope_ = nullptr;
  QLineEdit* port_ = nullptr;
  Button* apply_ = nullptr;
  QLabel* invalid_port_ = nullptr;
  QLabel* endpoint_ = nullptr;
  Button* endpoint_copy_ = nullptr;
  QLabel* lan_ = nullptr;
  QLabel* token_ = nullptr;
  QFrame* token_box_ = nullptr;
  Button* reveal_ = nullptr;
  Button* token_copy_ = nullptr;
  Button* regenerate_ = nullptr;
  QPointer<Confirm> token_confirm_;
  SegmentedControl* language_ = nullptr;
  QPlainTextEdit* code_ = nullptr;
  Button* code_copy_ = nullptr;
  Button* code_reference_ = nullptr;
  Button* agent_copy_ = nullptr;
  QLabel* recent_ = nullptr;
  QWidget* recent_rows_ = nullptr;
  std::string recent_key_;
  QBoxLayout* grid_ = nullptr;
  // Endpoints.
  QLabel* reference_header_ = nullptr;
  QLabel* reference_base_ = nullptr;
  Button* download_ = nullptr;
  SearchField* reference_search_ = nullptr;
  QLabel* reference_count_ = nullptr;
  QListWidget* endpoint_list_ = nullptr;
  QWidget* reference_empty_ = nullptr;
  QScrollArea* details_ = nullptr;
  QWidget* details_body_ = nullptr;
  std::string details_key_;  // the endpoint and language the pane shows
  std::map<std::string, bool> expanded_;
  std::vector<std::pair<Button*, std::string>> copy_buttons_;  // the panes' copy buttons and their ids
  Banner reference_error_;
  QBoxLayout* panes_ = nullptr;
  QWidget* reference_body_ = nullptr;
  std::string reference_query_;
  std::string reference_selected_;
  std::vector<std::string> reference_rows_;  // keys of the rows listed, then the language
  bool downloading_ = false;
  // Call log.
  QLabel* counters_ = nullptr;
  Button* live_ = nullptr;
  Button* refresh_logs_ = nullptr;
  Button* clear_logs_ = nullptr;
  SearchField* log_search_ = nullptr;
  Select* log_method_ = nullptr;
  Select* log_status_ = nullptr;
  Banner log_banner_;
  QWidget* log_box_ = nullptr;
  QBoxLayout* log_split_ = nullptr;
  QTableWidget* log_table_ = nullptr;
  QFrame* log_details_ = nullptr;
  std::string log_details_key_;  // the request and form the panel shows
  bool selecting_rows_ = false;
  QLabel* log_empty_icon_ = nullptr;
  QLabel* log_empty_ = nullptr;
  QLabel* log_range_ = nullptr;
  QLabel* log_page_ = nullptr;
  Button* log_first_ = nullptr;
  Button* log_previous_ = nullptr;
  Button* log_next_ = nullptr;
  Button* log_last_ = nullptr;
  QPointer<Confirm> log_confirm_;
};

}  // namespace wrenmoor::gui

// The profile list page: the toolbar with the search, the group filter,
// the batch bar and the view switch, the error banner, the body (first
// load, no profiles, the table or the cards), the pagination and the delete
// confirmations. A thin view of gui/profiles/page.h: every frame (Refresh)
// rebuilds the controls from the page's state; the inline editors' open
// flags are the view's own.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gui/datadialogs/data_dialogs.h"
#include "gui/kit/data_table.h"
#include "gui/kit/prefs.h"
#include "gui/kit/widgets.h"
#include "gui/profiles/columns.h"
#include "gui/profiles/fingerprint_summary.h"
#include "gui/profiles/page.h"
#include "gui/profiles/tag_pickers_view.h"
#include "gui/shell/pages.h"

class QGridLayout;
class QLabel;
class QScrollArea;
class QStackedWidget;
class QTimer;

namespace wrenmoor::services {
class CookieService;
struct NetworkCheckResult;
}  // namespace wrenmoor::services

namespace wrenmoor::gui {

class App;
class DeleteConfirmDialog;
class EmptyState;
class ErrorBanner;
class FloatingPopover;
class LoadingState;
class PageToolbar;
class QtJobRunner;
class ProfilesLaunchDialog;
class PaginationBar;
class SearchField;
class Select;
class StatusLabel;
class TagEditorBody;
class TagFilterBody;
class TagFilterButton;
class TagManagerDialog;

// Background work of the profile list's models on a pool of the view's
// own; completions, posts and timers run on the target's thread and are
// followed by one coalesced `after`.
class ProfilesJobs : public profiles::JobRunner {
 public:
  ProfilesJobs(QObject* target, std::function<void()> after);
  ~ProfilesJobs() override;
  void Start(std::function<std::function<void()>()> work) override;
  void After(std::chrono::milliseconds delay, std::function<void()> op) override;
  void Post(std::function<void()> op) override;
  // Waits for the work started so far (tests and teardown).
  void Wait();

 private:
  QObject* target_;
  std::function<void()> after_;
  std::unique_ptr<QtJobRunner> runner_;
};

// The toolbar's group filter: the current choice's label, its profile
// count in a badge and a chevron; the accent border while a filter is set,
// its pop-over is open or the pointer is over it.
class GroupFilterButton : public Hovering<QAbstractButton>, public Styled, public HeaderInputParticipant {
 public:
  explicit GroupFilterButton(QWidget* parent = nullptr);
  // `all`: the number of all profiles (the header's width of the badge).
  void Set(const profiles::GroupFilterChoice& current, std::int64_t all, bool active, bool open);
  const QString& label() const noexcept { return label_; }
  std::int64_t count() const noexcept { return count_; }
  Color border() const;
  void Restyle(const KitStyle& style) override;
  double HeaderMinimum() const override;
  bool HeaderSearch() const override { return false; }
  QSize sizeHint() const override { return QSize(156, 32); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString label_;
  std::int64_t count_ = 0;
  std::int64_t all_ = 0;
  bool active_ = false;
  bool open_ = false;
  KitStyle style_;
};

// The count badge of group choices.
QLabel* GroupCountBadge(QWidget* parent, std::int64_t count, const KitStyle& style);

// What the page reads of the shell besides its environment.
struct ProfilesShell {
  // "table" or "card", and 10, 20, 50 or 100.
  std::function<std::string()> view_mode = [] { return std::string("table"); };
  std::function<int()> page_size = [] { return 20; };
  std::function<void(const std::string& mode, int page_size)> set_prefs = [](const std::string&, int) {};
  // The machine's own network (the direct profiles' exit), none when unknown.
  std::function<const services::NetworkCheckResult*()> network = [] {
    return static_cast<const services::NetworkCheckResult*>(nullptr);
  };
  std::function<bool()> network_checking = [] { return false; };
  std::function<void()> refresh_network = [] {};
  // The profile data dialog's cookie import and export.
  services::CookieService* cookies = nullptr;
  // After every completion, post and timer of the page's work: what else
  // shows the page's state (the tray panel) follows it.
  std::function<void()> changed = [] {};
};

// The shell's side of the page's environment: the App's services, toasts,
// preferences and texts, and its save dialog.
profiles::PageEnv ProfilesPageEnv(App& app, QWidget* window);
ProfilesShell ProfilesShellOf(App& app);

class ProfilesListView : public QWidget, public Styled {
 public:
  // `env` without jobs: the view runs them.
  ProfilesListView(profiles::PageEnv env, ProfilesShell shell, QWidget* parent = nullptr);
  ~ProfilesListView() override;

  profiles::ProfilesPage& page() noexcept { return *page_; }
  ProfilesJobs& jobs() noexcept { return *jobs_; }
  // One frame of the page.
  void Refresh();
  // A frame on the next pass of the event loop (one for many asks).
  void Schedule();
  void Restyle(const KitStyle& style) override;
  // One frame of the window: the shell's events (the epochs the App moves
  // on) reach the page, a changed theme restyles it, and the page draws a
  // frame while it is shown.
  void ShellFrame(const ProfileListState& shell, const KitStyle& style);
  // Called after each frame of the page (the shell reads its state).
  void OnFrame(std::function<void()> after) { on_frame_ = std::move(after); }

  AdaptiveDataTable* table() const noexcept { return table_; }
  QScrollArea* cards() const noexcept { return cards_; }
  // The launch check dialog, made on first use.
  ProfilesLaunchDialog* launch_dialog();
  // The traffic history and profile data dialogs of the page, made on
  // first use; none once their window has taken them down.
  DataDialogsHost* data_dialogs();
  int card_columns() const noexcept { return card_columns_; }
  // The profiles of the visible page, in order.
  const std::vector<db::Profile>& shown() const noexcept { return shown_; }
  // Widths of the table's tracks as last laid out.
  const profiles::ColumnWidths& column_widths() const noexcept { return widths_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Row;
  void Build();
  QWidget* BuildToolbar();
  void RefreshToolbar();
  void RefreshBody(std::size_t filtered, int pages);
  void BuildCards();
  std::vector<double> TrackWidths(double table_width);
  void Cell(QWidget* cell, int row, int column);
  Row RowOf(const db::Profile& p);
  // The state a row's cells read besides its profile, proxy and check.
  std::string RowState(const db::Profile& p);
  void StampRows();
  const profiles::FingerprintSummary& Summary(const db::Profile& p);
  const std::string& KernelMajor(const db::Profile& p);

  // The cells and the cards: made in `parent` when `into` is none, else
  // `into` (made before, in this style, for another profile) shows `p`.
  bool Reusable(const QWidget* made, const db::Profile& p) const;
  QWidget* SelectBox(const db::Profile& p, QWidget* parent, QWidget* into);
  QWidget* PageSelection(QWidget* parent);
  QWidget* NameCell(const db::Profile& p, bool locked, QWidget* parent, QWidget* into);
  QWidget* GroupCell(const db::Profile& p, bool locked, QWidget* parent, QWidget* into);
  QWidget* SystemCell(const db::Profile& p, bool compact, QWidget* parent, QWidget* into);
  QWidget* OsLabel(const db::Profile& p, QWidget* parent, QWidget* into);
  QWidget* BrowserLabel(const db::Profile& p, bool compact, QWidget* parent, QWidget* into);
  QWidget* FingerprintCell(const db::Profile& p, bool compact, QWidget* parent, QWidget* into);
  QWidget* ProxyCell(const db::Profile& p, bool locked, bool check_disabled, bool compact, QWidget* parent,
                     QWidget* into);
  QWidget* TrafficCell(const db::Profile& p, bool compact, QWidget* parent, QWidget* into);
  QWidget* TagsCell(const db::Profile& p, bool locked, int limit, QWidget* parent, QWidget* into);
  QWidget* NotesCell(const db::Profile& p, bool locked, bool compact, QWidget* parent, QWidget* into);
  void StatusCell(const Row& r, StatusLabel* label);
  QWidget* PrimaryAction(const Row& r, QWidget* parent, QWidget* into);
  QWidget* ActionsMenu(const db::Profile& p, bool compact, QWidget* parent, QWidget* into);
  // The row's "more" button, which opens the actions menu.
  QWidget* MoreButton(const db::Profile& p, bool compact, QWidget* parent, QWidget* into);
  QWidget* Card(const db::Profile& p, QWidget* parent, QWidget* into);
  QWidget* LaunchButton(const Row& r, QWidget* parent, QWidget* into);
  void OpenActionsMenu(const db::Profile& p, QWidget* anchor, bool locked);
  void OpenGroupMenu(const db::Profile& p, QWidget* anchor);
  void OpenNotesEditor(const db::Profile& p, QWidget* anchor);
  void OpenProxyPicker(const db::Profile& p, QWidget* anchor);
  void OpenTagEditor(const db::Profile& p, QWidget* anchor);
  void OpenTagFilter();
  void OpenGroupFilter();
  // After a change of the tag pickers' states: closed ones go, open ones
  // show the new state, and a frame follows.
  void TagsChanged();
  TagPickerHooks TagHooks();
  // An inline pop-over anchored to `anchor`, open for the profile `id` as
  // long as `open_for` holds it.
  FloatingPopover* Popover(QWidget* anchor, const char* key, int width, std::string& open_for, const std::string& id);
  void ClosePopover();
  double Base() const;
  QWidget* DialogWindow();
  // The delete confirmation in `made`, made first if none: `open` is the
  // flag it clears once confirmed or closed.
  DeleteConfirmDialog* DeleteDialog(DeleteConfirmDialog*& made, const char* name, DialogText title, DialogText confirm,
                                    bool& open, std::function<void()> remove);
  DeleteConfirmDialog* DeleteOne();
  DeleteConfirmDialog* DeleteMany();
  TagManagerDialog* TagManager();

  std::unique_ptr<ProfilesJobs> jobs_;
  std::unique_ptr<profiles::ProfilesPage> page_;
  ProfilesShell shell_;
  KitStyle style_;
  bool refreshing_ = false;
  bool scheduled_ = false;
  QTimer* schedule_timer_ = nullptr;
  QTimer* frame_timer_ = nullptr;
  std::string last_search_key_;
  std::vector<db::Profile> shown_;
  std::vector<profiles::RowTexts> row_texts_;
  // The fingerprint summaries and kernel majors of the recent pages, made
  // again only when a profile's fingerprint or device details change.
  // A profile's make-up for the widths of every row of the page, and its
  // whole summary once a row or card shows it; both from the texts kept.
  struct CachedSummary {
    std::string fingerprint;
    std::string device_details;
    profiles::ProfileMakeup makeup;
    profiles::FingerprintSummary summary;
    bool made = false;
    bool summarized = false;
  };
  CachedSummary& Cached(const db::Profile& p);
  const profiles::ProfileMakeup& Makeup(const db::Profile& p);
  std::map<std::string, CachedSummary> summaries_;
  // Advance widths of the texts measured in `measured_family_`, keyed by
  // the pixel size and the text.
  std::unordered_map<std::string, float> text_widths_;
  // What each visible row was last drawn from; its version moves on with
  // any change, and the table makes a row's cells again only then.
  struct RowStamp {
    db::Profile profile;
    std::optional<db::Proxy> proxy;
    std::optional<ProxyTestResult> result;
    std::string state;
    std::uint64_t version = 0;
  };
  std::map<std::string, RowStamp> stamps_;
  std::uint64_t stamp_version_ = 0;
  std::vector<std::string> row_keys_;
  std::string header_key_;
  // The texts (locale and back-end language) the cached rows were made in.
  std::string texts_key_;
  // Moves on with the style and the texts: cells and cards of an older
  // generation are made again rather than reused.
  std::uint64_t generation_ = 1;
  // The cards' places, each with the card it holds and where the grid has it.
  struct CardPlace {
    QWidget* card = nullptr;
    int row = -1;
    int column = -1;
  };
  std::vector<CardPlace> card_pool_;
  // Gives the rows in and near the view their cards.
  void BindCards();
  // Takes the place's card out of the grid until it shows a profile again.
  void Vacate(CardPlace& place);
  QWidget* cards_host_ = nullptr;
  QWidget* cards_grid_ = nullptr;
  QLabel* cards_empty_ = nullptr;
  int grid_columns_ = 0;
  // The track widths of the last measure and what they were worked out of.
  std::vector<profiles::RowTexts> measured_texts_;
  double measured_width_ = -1;
  double measured_base_ = 0;
  std::string measured_family_;
  profiles::ColumnWidths widths_ = profiles::kBaseColumnWidths;
  int card_columns_ = 1;
  // The inline editors: the profile each is open for ("" none).
  std::string editing_name_;
  std::string name_draft_;
  std::string name_input_;  // the profile whose rename input is shown
  std::string actions_menu_;
  std::string group_menu_;
  std::string notes_menu_;
  std::string proxy_menu_;
  std::string tag_menu_;
  QPointer<TagEditorBody> tag_body_;
  QPointer<TagFilterBody> tag_filter_body_;
  FloatingPopover* popover_ = nullptr;
  std::string delete_id_;
  bool delete_open_ = false;
  bool batch_delete_ = false;

  PageToolbar* toolbar_ = nullptr;
  SearchField* search_ = nullptr;
  GroupFilterButton* group_filter_ = nullptr;
  TagFilterButton* tag_filter_ = nullptr;
  std::unique_ptr<TagManagerDialog> tag_manager_;
  QPointer<DataDialogsHost> data_dialogs_;
  bool data_dialogs_made_ = false;
  QWidget* batch_ = nullptr;
  QLabel* batch_count_ = nullptr;
  QWidget* batch_select_ = nullptr;
  IconButton* refresh_ = nullptr;
  SegmentedControl* view_toggle_ = nullptr;
  Button* new_ = nullptr;
  ErrorBanner* banner_ = nullptr;
  QStackedWidget* body_ = nullptr;
  LoadingState* loading_ = nullptr;
  EmptyState* empty_ = nullptr;
  TableListState list_;
  AdaptiveDataTable* table_ = nullptr;
  QLabel* table_empty_ = nullptr;
  QWidget* table_box_ = nullptr;
  QScrollArea* cards_ = nullptr;
  PaginationBar* pagination_ = nullptr;
  DeleteConfirmDialog* delete_one_ = nullptr;
  DeleteConfirmDialog* delete_many_ = nullptr;
  ProfilesLaunchDialog* launch_dialog_ = nullptr;
  std::uint64_t groups_epoch_ = 0;
  std::uint64_t proxies_epoch_ = 0;
  bool styled_ = false;
  std::function<void()> on_frame_;
};

}  // namespace wrenmoor::gui

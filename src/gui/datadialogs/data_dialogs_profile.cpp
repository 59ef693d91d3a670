// The profile data dialog: the usage table, the actions, the backup and
// cookie sections, the status lines and the clear-cache confirmation; and
// the host that keeps both data dialogs of a window.
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QScrollArea>
#include <algorithm>
#include <cmath>

#include "gui/datadialogs/data_dialogs.h"
#include "gui/datadialogs/data_dialogs_parts.h"
#include "gui/kit/accessible_controls.h"
#include "gui/kit/glass.h"
#include "gui/kit/icons.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/runtime_text.h"
#include "gui/kit/scrolled.h"
#include "gui/proxies/proxies_library_view.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

namespace dd = datadialogs;

using data_parts::Base;
using data_parts::Colour;
using data_parts::Q;
using data_parts::Relabelled;
using data_parts::Sized;
using data_parts::Text;

// A row of the status lines: the spinning loader and a text.
QWidget* SpinnerRow(QWidget* parent, const char* key, QLabel** text) {
  // The label comes back through `text` because its words are set later: the loading row gets a
  // fixed message, the busy row gets the model's text on each Refresh. Both rows stay in the
  // layout and are shown or hidden there.
  auto* w = new QWidget(parent);
  w->setObjectName(key);
  auto* r = new QHBoxLayout(w);
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(8);
  r->addWidget(new LoadingIndicator(15, std::nullopt, w));
  *text = Text(w, QString(), "status-text");
  r->addWidget(*text, 1);
  return w;
}

// The dialog's action buttons, the clear-cache one in the soft danger look.
// Its label follows the interface language.
Button* DataButton(QWidget* parent, const char* key, std::function<std::string()> label, const icons::LineIcon& icon,
                   int kind = kButtonSecondary) {
  // `label` is called once here and again by the Relabel callback, so it may be a fixed message
  // or, as for the cookie export, a lambda that asks the model.
  auto* b = new Button(key, Q(label()), &icon, kind, parent);
  Relabel(b, [b, label] { b->SetLabel(Q(label())); });
  // Only the danger flag is captured; the style and the hover state come in with each call, so the
  // look follows a Restyle without setting the hook again.
  b->SetLookAdjust([danger = kind == kButtonDangerOutline](const KitStyle& style, ButtonLook look, bool hovered) {
    return data_parts::DataActionLook(style, std::move(look), hovered, danger);
  });
  return b;
}

// A file dialog of Qt's own, window-modal over `window`.
void OpenFileDialog(QWidget* window, const dd::FileDialog& d, std::function<void(dd::FileChoice)> done) {
  // Nothing waits here: open() returns at once and the answer arrives later through `done`. The
  // dialog deletes itself when it closes, so no pointer to it may be kept beyond that.
  auto* dialog = new QFileDialog(window, Q(d.title));
  dialog->setObjectName("data-file-dialog");
  // With Qt's own widgets the name field and the button box are children that can be found by
  // name, which the tests rely on.
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  switch (d.kind) {
    case dd::FileDialog::Kind::kFolder:
      dialog->setFileMode(QFileDialog::Directory);
      dialog->setOption(QFileDialog::ShowDirsOnly, true);
      break;
    case dd::FileDialog::Kind::kOpenFile:
      dialog->setFileMode(QFileDialog::ExistingFile);
      break;
    case dd::FileDialog::Kind::kSaveFile:
      // AnyFile admits a name that does not exist yet; the suggested name is filled in and can be
      // changed.
      dialog->setAcceptMode(QFileDialog::AcceptSave);
      dialog->setFileMode(QFileDialog::AnyFile);
      dialog->selectFile(Q(d.file_name));
      break;
  }
  if (!d.accept_label.empty()) dialog->setLabelText(QFileDialog::Accept, Q(d.accept_label));
  if (!d.filter_name.empty()) {
    // The extensions come without a dot. A filter named "Cookies" with json and txt becomes
    // "Cookies (*.json *.txt)".
    QStringList patterns;
    for (const auto& ext : d.extensions) patterns << "*." + Q(ext);
    dialog->setNameFilter(Q(d.filter_name) + " (" + patterns.join(' ') + ")");
  }
  // Accepting and rejecting both end in finished. A cancelled dialog answers with an empty string,
  // not an error, so callers must tell the two apart.
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    const QStringList files = dialog->selectedFiles();
    done(result == QDialog::Accepted && !files.isEmpty() ? files.front().toStdString() : std::string());
  });
  dialog->open();
}

}  // namespace

// A section of the dialog: title and description, then its buttons; laid
// out as a column in a window narrower than 820.
class ProfileDataDialogView::Section : public QWidget {
 public:
  // The title is a function so that it can be read again in another language. The description
  // label is handed back empty, as one section gives it a fixed message and the other a text from
  // the model. The buttons are made by the caller, move under this widget and stand in the order
  // of the list.
  Section(QWidget* parent, const char* key, std::string (*title)(), QLabel** description,
          std::initializer_list<Button*> buttons)
      : QWidget(parent) {
    setObjectName(key);
    box_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    box_->setContentsMargins(0, 22, 0, 22);
    box_->setSpacing(18);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    title_ = Relabelled(Text(this, QString(), "section-title"), [title] { return Q(title()); });
    *description = Text(this, QString(), "section-description", true);
    (*description)->setMaximumWidth(440);
    texts->addWidget(title_);
    texts->addWidget(*description);
    // The description is at most 440 wide: the room left over lies between
    // the texts and the buttons, not around the texts.
    box_->addLayout(texts, 1);
    box_->addStretch(1);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    for (Button* b : buttons) {
      b->setParent(this);
      row->addWidget(b);
    }
    box_->addLayout(row);
    // Kept because SetNarrow has to name this layout to align it within the box.
    row_ = row;
  }
  // The buttons centred beside the texts, or left below them. Only the
  // buttons are aligned: an aligned box would get its size hint's height,
  // one line of the wrapped description.
  void SetNarrow(bool narrow) {
    // Turning the direction keeps the same items, so switching back and forth builds nothing anew.
    box_->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    box_->setAlignment(row_, narrow ? Qt::AlignLeft : Qt::AlignVCenter);
  }
  // Read back from the layout, so there is no separate flag that could disagree with it.
  bool narrow() const { return box_->direction() == QBoxLayout::TopToBottom; }
  QLabel* title() const { return title_; }

 private:
  QBoxLayout* box_;
  QBoxLayout* row_;
  QLabel* title_;
};

ProfileDataDialogView::ProfileDataDialogView(QWidget* window, dd::ProfileDataDialog& model)
    : ShadedDialog(window, "environment-data-dialog", QString(), 980), model_(model) {
  modal_->SetPanelWidth(980, 0.97);
  modal_->OnDismiss([this] {
    const bool closed = model_.Close();
    Refresh();
    return closed;
  });
  QFrame* panel = modal_->panel();
  auto* c = modal_->content();

  auto* header = new QWidget(panel);
  header->setObjectName("data-header");
  auto* hr = new QHBoxLayout(header);
  hr->setContentsMargins(26, 20, 26, 20);
  hr->setSpacing(16);
  title_ = Text(header, QString(), "data-title");
  title_->setMinimumWidth(0);
  hr->addWidget(title_, 1);
  close_ = new IconButton("data-close", icons::X(), Q(locales::CommonClose()), 20, header);
  Relabel(close_, [b = close_] { b->SetLabel(Q(locales::CommonClose())); });
  close_->setFixedSize(30, 30);
  QObject::connect(close_, &QAbstractButton::clicked, this, [this] {
    model_.Close();
    Refresh();
  });
  hr->addWidget(close_);
  c->addWidget(header);

  auto* scroll = new QScrollArea(panel);
  scroll->setObjectName("data-body");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  FitContentToWidth(scroll);
  auto* body = new QWidget(scroll);
  auto* b = new QVBoxLayout(body);
  b->setContentsMargins(26, 24, 26, 28);
  b->setSpacing(0);
  scroll->setWidget(body);
  c->addWidget(scroll, 1);

  missing_note_ = Relabelled(Text(body, QString(), "data-missing", true),
                             [] { return Q(locales::DialogsDataTheLocalDataFolderWillBeCreatedWhenThe()); });
  b->addWidget(missing_note_);
  b->addSpacing(0);
  QLabel* loading_text = nullptr;
  loading_row_ = SpinnerRow(body, "data-loading", &loading_text);
  Relabelled(loading_text, [] { return Q(locales::DialogsDataCalculatingProfileDataUsage()); });
  b->addWidget(loading_row_);

  auto* usage = new QFrame(body);
  usage->setObjectName("data-usage");
  auto* u = new QVBoxLayout(usage);
  u->setContentsMargins(0, 0, 0, 0);
  u->setSpacing(0);
  auto add_row = [&](std::string (*label)(), QWidget* value) {
    // Every row but the first is ruled off the one above it.
    auto* row = new QFrame(usage);
    row->setObjectName(u->count() == 0 ? "usage-row" : "usage-row-below");
    Relabel(row, [row, label] { row->setAccessibleName(Q(label())); });
    row->setMinimumHeight(46);
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(0);
    auto* l = Relabelled(Text(row, QString(), "usage-label"), [label] { return Q(label()); });
    l->setFixedWidth(140);
    r->addWidget(l);
    value->setParent(row);
    value->setContentsMargins(14, 10, 14, 10);
    r->addWidget(value, 1);
    u->addWidget(row);
  };
  total_ = Text(nullptr, QString(), "data-total");
  cache_ = Text(nullptr, QString(), "data-cache");
  auto* folder = new QWidget;
  auto* fr = new QHBoxLayout(folder);
  fr->setContentsMargins(0, 0, 0, 0);
  fr->setSpacing(8);
  folder_ = Text(folder, QString(), "data-folder");
  folder_->setMinimumWidth(0);
  folder_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  copy_dir_ = new IconButton("copy-dir", icons::Copy(), Q(locales::DialogsDataCopyDataFolderPath()), 14, folder);
  Relabel(copy_dir_, [b = copy_dir_] { b->SetLabel(Q(locales::DialogsDataCopyDataFolderPath())); });
  copy_dir_->setFixedSize(26, 26);
  QObject::connect(copy_dir_, &QAbstractButton::clicked, this, [this] {
    model_.CopyDataFolder();
    Refresh();
  });
  no_folder_ =
      Relabelled(Text(folder, QString(), "data-no-folder"), [] { return Q(locales::DialogsDataCreatedAfterSaving()); });
  fr->addWidget(folder_, 1);
  fr->addWidget(copy_dir_);
  fr->addWidget(no_folder_, 1);
  add_row(&locales::DialogsDataTotalData, total_);
  add_row(&locales::DialogsDataClearableCache, cache_);
  add_row(&locales::DialogsDataDataFolder, folder);
  b->addWidget(usage);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(10);
  open_dir_ = DataButton(body, "open-dir", &locales::DialogsDataOpenDataFolder, icons::FolderOpen());
  refresh_ = DataButton(body, "refresh", &locales::DialogsDataRecalculateUsage, icons::RefreshCw());
  clear_ = DataButton(body, "clear-cache", &locales::DialogsDataClearCache, icons::Trash(), kButtonDangerOutline);
  for (Button* a : {open_dir_, refresh_, clear_}) actions->addWidget(a);
  actions->addStretch(1);
  b->addSpacing(18);
  b->addLayout(actions);
  QObject::connect(open_dir_, &QAbstractButton::clicked, this, [this] {
    model_.OpenFolder();
    Refresh();
  });
  QObject::connect(refresh_, &QAbstractButton::clicked, this, [this] {
    model_.Refresh();
    Refresh();
  });
  QObject::connect(clear_, &QAbstractButton::clicked, this, [this] {
    model_.AskClear();
    Refresh();
  });

  backup_ = DataButton(body, "backup", &locales::DialogsDataExportBackupFolder, icons::Download());
  QLabel* backup_description = nullptr;
  auto* backup = new Section(body, "data-backup", &locales::DialogsDataFullDataBackup, &backup_description, {backup_});
  Relabelled(backup_description,
             [] { return Q(locales::DialogsDataIncludesProfileSettingsAndBrowserDataWhichMayContain()); });
  b->addSpacing(20);
  b->addWidget(backup);
  QObject::connect(backup_, &QAbstractButton::clicked, this, [this] {
    model_.Backup();
    Refresh();
  });

  import_ = DataButton(body, "import-cookies", &locales::DialogsDataImportCookies, icons::Upload());
  export_ = DataButton(
      body, "export-cookies", [this] { return model_.ExportCookiesLabel(); }, icons::Download());
  auto* cookies =
      new Section(body, "data-cookies", &locales::DialogsDataCookieMigration, &cookie_description_, {import_, export_});
  b->addWidget(cookies);
  sections_ = {backup, cookies};
  QObject::connect(import_, &QAbstractButton::clicked, this, [this] {
    model_.ImportCookies();
    Refresh();
  });
  QObject::connect(export_, &QAbstractButton::clicked, this, [this] {
    model_.ExportCookies();
    Refresh();
  });

  copy_export_ =
      new Button("copy-export", Q(locales::DialogsDataCopyExportedFilePath()), &icons::Copy(), kButtonLink, body);
  Relabel(copy_export_, [b = copy_export_] { b->SetLabel(Q(locales::DialogsDataCopyExportedFilePath())); });
  QObject::connect(copy_export_, &QAbstractButton::clicked, this, [this] {
    model_.CopyExported();
    Refresh();
  });
  b->addWidget(copy_export_, 0, Qt::AlignLeft);
  running_ = Relabelled(Text(body, QString(), "data-running", true), [] {
    return Q(locales::DialogsDataCloseTheRunningBrowserBeforeClearingCacheCreatingBackups());
  });
  b->addWidget(running_);
  busy_row_ = SpinnerRow(body, "data-busy", &busy_text_);
  SetAccessibleRole(busy_row_, QAccessible::StatusBar);
  b->addWidget(busy_row_);
  err_ = Text(body, QString(), "data-error", true);
  err_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  b->addWidget(err_);
  message_ = Text(body, QString(), "data-message", true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  b->addWidget(message_);
  b->addStretch(1);

  confirm_ = new DeleteConfirmDialog(
      window, [] { return Q(locales::DialogsDataClearCache()); },
      [] { return Q(locales::DialogsDataClearRebuildableBrowserCacheCookiesSiteDataBookmarksAnd()); },
      [] { return Q(locales::DialogsDataClearCache()); }, false, 420,
      [this] {
        model_.ConfirmClear();
        Refresh();
      });
  confirm_->modal()->setObjectName("data-clear-cache");
  confirm_->setParent(this);
  QObject::connect(confirm_->cancel_button(), &QAbstractButton::clicked, this, [this] {
    model_.CancelClear();
    Refresh();
  });
  confirm_->modal()->OnDismiss([this] {
    if (!model_.state.busy.empty()) return false;
    model_.CancelClear();
    return true;
  });
  Restyle(style_);
  // The texts the model makes (the title, the status lines) are read again.
  Relabel(modal_, [this] {
    if (is_open()) Refresh();
  });
}

ProfileDataDialogView::~ProfileDataDialogView() = default;

// The one way from the model's state to the widgets. It opens, updates or closes the dialog as the
// state asks and may be called at any time, also when nothing has changed.
void ProfileDataDialogView::Refresh() {
  const auto& s = model_.state;
  if (!s.open) {
    // The confirmation lies over this dialog, so it goes first; left open it would stand alone
    // over the window.
    if (confirm_->is_open()) confirm_->modal()->Close();
    if (is_open()) modal_->Close();
    return;
  }
  if (!is_open()) {
    Open();
    // The extra shade of this dialog is drawn in the dark scheme only.
    shade_->setVisible(style_.theme.dark);
  }
  // The window's size is read only here, so a resize takes effect with the next Refresh.
  QWidget* window = modal_->parentWidget();
  if (window) {
    // At most 860 and at most 96% of the window's height: a window 900 high gives 860, one 800
    // high gives 768.
    modal_->panel()->setMaximumHeight(std::min(860, static_cast<int>(window->height() * 0.96)));
    // A window 760 wide stacks the sections; at exactly 820 they are still side by side.
    for (QWidget* section : sections_) static_cast<Section*>(section)->SetNarrow(window->width() < 820);
  }
  // The model works out what is allowed, and the view only applies it. A new rule for a button
  // belongs in Controls.
  const auto c = model_.Controls();
  const QString title = Q(model_.Title());
  title_->setText(title);
  modal_->panel()->setAccessibleName(title);
  close_->SetDisabled(!c.close);
  missing_note_->setVisible(c.missing_note);
  loading_row_->setVisible(s.loading);
  // The dash stands for figures not known yet, which keeps them apart from a measured "0 B".
  total_->setText(s.info ? Q(dd::FormatDataBytes(s.info->total_bytes)) : QStringLiteral("—"));
  cache_->setText(s.info ? Q(dd::FormatDataBytes(s.info->cache_bytes)) : QStringLiteral("—"));
  // Figures can be there without a directory, so both are checked before the path is used below.
  const bool has_dir = s.info && !s.info->data_dir.empty();
  folder_->setVisible(has_dir);
  copy_dir_->setVisible(has_dir);
  no_folder_->setVisible(!has_dir);
  if (has_dir) {
    folder_->setText(Q(s.info->data_dir));
    folder_->setToolTip(Q(s.info->data_dir));
  }
  copy_dir_->SetDisabled(!c.copy_dir);
  open_dir_->SetDisabled(!c.open_dir);
  refresh_->SetDisabled(!c.refresh);
  // Only a recalculation shows on its own button; an operation of any kind shows in the busy row
  // further down.
  refresh_->SetBusy(s.busy == dd::kDataRefresh);
  clear_->SetDisabled(!c.clear);
  backup_->SetDisabled(!c.backup);
  import_->SetDisabled(!c.import_cookies);
  export_->SetDisabled(!c.export_cookies);
  export_->SetLabel(Q(model_.ExportCookiesLabel()));
  cookie_description_->setText(Q(model_.CookieDescription()));
  copy_export_->setVisible(!s.exported.empty());
  running_->setVisible(c.running_warning);
  busy_row_->setVisible(!s.busy.empty());
  busy_text_->setText(Q(model_.BusyText()));
  err_->setVisible(!s.err.empty());
  // The state holds a function for the text, not the text itself; calling it on each Refresh gives
  // the words in the current language. The same holds for the message.
  err_->setText(Q(s.err()));
  message_->setVisible(!s.message.empty());
  message_->setText(Q(s.message()));
  // Passed on even while the confirmation is closed, so it has the right state when it opens.
  confirm_->SetBusy(!s.busy.empty());
  // Acts only where the state and the widget differ, so repeated refreshes neither reopen nor
  // close a confirmation that is already right.
  if (s.confirm_open && !confirm_->is_open()) {
    confirm_->Open();
  } else if (!s.confirm_open && confirm_->is_open()) {
    confirm_->modal()->Close();
  }
}

// May run while the dialog is closed. The style is kept because Refresh needs its dark flag for
// the extra shade.
void ProfileDataDialogView::Restyle(const KitStyle& style) {
  style_ = style;
  modal_->Restyle(style);
  const double f = Base(style);
  // The header and the body bring their own margins; without any around them the rule under the
  // header runs across the whole panel.
  modal_->content()->setContentsMargins(0, 0, 0, 0);
  modal_->content()->setSpacing(0);
  // The selectors go by object name, so renaming a widget in the constructor silently loses its
  // rule here. %2 is the border colour for all the lines.
  modal_->panel()->setStyleSheet(
      QStringLiteral("QFrame#modal-panel { background: %1; border: 1px solid %2; border-radius: 14px; }"
                     "QWidget#data-header { border-bottom: 1px solid %2; }"
                     "QFrame#data-usage { border: 1px solid %2; border-radius: 9px; }"
                     "QFrame#usage-row-below { border-top: 1px solid %2; }"
                     "QLabel#usage-label { background: %3; border-right: 1px solid %2; padding: 10px 14px; }"
                     "QWidget#data-backup, QWidget#data-cookies { border-top: 1px solid %2; }")
          .arg(Css(style.colors.elevated), Css(style.theme.border), Css(style.colors.control_muted)));
  // Sizes are written as fractions of a 14 base and scale with it: a base of 14 gives 18 here, a
  // base of 21 gives 27.
  title_->setFont(Sized(title_->font(), 18.0 / 14.0 * f, QFont::DemiBold));
  missing_note_->setFont(Sized(missing_note_->font(), 12.0 / 14.0 * f));
  Colour(missing_note_, style.theme.text_muted);
  // These labels have no members of their own and are found by the name they share, so a row added
  // later is styled without a change here.
  for (QLabel* l : modal_->panel()->findChildren<QLabel*>("usage-label")) {
    l->setFont(Sized(l->font(), 13.0 / 14.0 * f));
    Colour(l, style.theme.text_muted);
  }
  for (QLabel* l : {total_, cache_, folder_}) l->setFont(Sized(l->font(), 13.0 / 14.0 * f));
  no_folder_->setFont(Sized(no_folder_->font(), 11.5 / 14.0 * f));
  for (QLabel* l : modal_->panel()->findChildren<QLabel*>("section-title")) l->setFont(Sized(l->font(), f, 600));
  for (QLabel* l : modal_->panel()->findChildren<QLabel*>("section-description")) {
    l->setFont(Sized(l->font(), 12.0 / 14.0 * f));
    Colour(l, style.theme.text_muted);
  }
  for (QLabel* l : modal_->panel()->findChildren<QLabel*>("status-text")) {
    l->setFont(Sized(l->font(), 11.5 / 14.0 * f));
    Colour(l, style.theme.text_muted);
  }
  running_->setFont(Sized(running_->font(), 13.0 / 14.0 * f));
  Colour(running_, style.colors.accent_ink);
  err_->setFont(Sized(err_->font(), 11.5 / 14.0 * f));
  Colour(err_, style.theme.danger);
  message_->setFont(Sized(message_->font(), 13.0 / 14.0 * f));
  Colour(message_, style.colors.accent_ink);
  RestyleAll(modal_->panel(), style);
  // Built on the window and not inside this panel, so the pass over the panel's controls does not
  // stand in for this call.
  confirm_->Restyle(style);
}

// ---- DataDialogsHost

class DataDialogsHost::Jobs : public dd::JobRunner {
 public:
  // Fits QtJobRunner to the interface the models use and adds Wait, which only the host needs.
  // `after` is the host's hook for redrawing its dialogs.
  Jobs(QObject* target, std::function<void()> after) : runner_(target, std::move(after)) {}
  void Start(std::function<std::function<void()>()> work) override { runner_.Start(std::move(work)); }
  void Wait() { runner_.Wait(); }

 private:
  QtJobRunner runner_;
};

DataDialogsHost::DataDialogsHost(QWidget* window, services::BrowserService* browser, services::CookieService* cookies)
    : QObject(window),
      window_(window),
      backend_(std::make_unique<dd::DataBackend>(browser, cookies)),
      jobs_(std::make_unique<Jobs>(this, [this] { Changed(); })) {
  // The environment carries plain pointers to the backend and the job runner, both owned by the
  // host, so they must outlive the models made from it.
  dd::DataEnv env;
  env.backend = backend_.get();
  env.jobs = jobs_.get();
  // Becomes null when the window is destroyed, so a late request is answered with an error instead
  // of reaching a dead widget. `done` is called in that case as well.
  QPointer<QWidget> parent(window);
  env.file_dialog = [parent](const dd::FileDialog& d, std::function<void(dd::FileChoice)> done) {
    if (!parent) {
      done(base::Fail(base::Error::New("window closed")));
      return;
    }
    OpenFileDialog(parent, d, std::move(done));
  };
  env.clipboard = [](std::string_view text) {
    // A string view need not end in a null character, so its length is passed along.
    if (QClipboard* clipboard = QApplication::clipboard())
      clipboard->setText(QString::fromUtf8(text.data(), text.size()));
  };
  env.error_text = [](const base::Error& err) { return RuntimeError(err); };
  // Changed uses both views, so neither this hook nor the one given to the job runner may fire
  // before the end of this constructor.
  env.changed = [this] { Changed(); };
  // The models come before the views, which are built on references to them.
  traffic_ = std::make_unique<dd::TrafficHistory>(env);
  data_ = std::make_unique<dd::ProfileDataDialog>(env);
  traffic_view_ = std::make_unique<TrafficHistoryDialog>(window, *traffic_);
  data_view_ = std::make_unique<ProfileDataDialogView>(window, *data_);
}

DataDialogsHost::~DataDialogsHost() {
  // Waiting comes first, as a running job may still use the backend and the models. Then the views
  // go, before the models they refer to.
  jobs_->Wait();
  data_view_.reset();
  traffic_view_.reset();
}

void DataDialogsHost::OpenProfileTraffic(const db::Profile& profile) {
  // The model is set up first and the dialog drawn right after it, so it appears at once; rows
  // loaded later come in through Changed.
  traffic_->OpenForProfile(profile.id, profile.name);
  traffic_view_->Refresh();
}

void DataDialogsHost::OpenProxyTraffic(const std::string& proxy_id, const std::string& name) {
  traffic_->OpenForProxy(proxy_id, name);
  traffic_view_->Refresh();
}

void DataDialogsHost::ShowProfileData(const db::Profile& profile, std::function<void()> on_imported) {
  // The callback is handed on to the model, and the host keeps no copy of it.
  data_->Show(profile, std::move(on_imported));
  data_view_->Refresh();
}

void DataDialogsHost::Restyle(const KitStyle& style) {
  traffic_view_->Restyle(style);
  data_view_->Restyle(style);
}

// Blocks the calling thread. Results already handed to the event loop may still be pending
// afterwards, which is why the tests process events next.
void DataDialogsHost::WaitForJobs() { jobs_->Wait(); }

// It does not matter which model has changed: both views are refreshed, and for the data dialog
// that ends early while it is closed and meant to be.
void DataDialogsHost::Changed() {
  traffic_view_->Refresh();
  data_view_->Refresh();
}

}  // namespace wrenmoor::gui

#include "gui/editor/editor_languages_view.h"

#include <QAction>
#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>

#include "base/strings.h"
#include "gui/editor/editor_views.h"
#include "gui/kit/flyouts.h"
#include "gui/kit/glass.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/scrolled.h"
#include "locales/fingerprint_presets.h"
#include "locales/messages.h"

namespace wrenmoor::gui {

namespace l = locales;
namespace ed = editor;
using namespace editor_views;

namespace {

double FontSize(const KitStyle& style) { return style.theme.font_size > 0 ? style.theme.font_size : 13; }

const std::vector<l::FpPreset>& Presets() { return l::EmbeddedFingerprintPresets().Languages; }

// The rows go at once from view and later from memory: a row's own button
// may be the one whose click remakes them.
void ClearRows(QVBoxLayout* rows) {
  while (QLayoutItem* item = rows->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
}

}  // namespace

EditorLanguagesEditor::EditorLanguagesEditor(std::optional<ed::LanguageDialog>& kept,
                                             std::function<void(const std::string&)> changed, QWidget* parent,
                                             QPointer<LanguagesDialog>* kept_dialog)
    : QFrame(parent), kept_(kept), changed_(std::move(changed)) {
  if (kept_dialog) dialog_ = kept_dialog;
  setObjectName("languages-panel");
  setMaximumWidth(516);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 13, 24, 14);
  column->setSpacing(0);
  list_box_ = new QWidget(this);
  list_box_->setObjectName("language-list");
  list_box_->setAccessibleName(Q(l::FpwidgetsLanguagePriority()));
  rows_ = new QVBoxLayout(list_box_);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(0);
  column->addWidget(list_box_);
  add_ = EditorButton("add-language", l::FpwidgetsAddLanguage(), &icons::CirclePlus(), kButtonLink, this);
  add_->setMinimumHeight(40);
  add_->setFixedHeight(40);
  column->addWidget(add_, 0, Qt::AlignLeft);
  QObject::connect(add_, &QAbstractButton::clicked, this, [this] { OpenDialog(); });
}

EditorLanguagesEditor::~EditorLanguagesEditor() {
  delete own_dialog_.data();
  delete menu_.data();
}

void EditorLanguagesEditor::Refresh(const std::string& text, bool disabled, const KitStyle& style) {
  style_ = style;
  list_ = ed::LanguageList(text);
  const std::string built =
      base::Join(list_, ",") + (disabled ? "|locked" : "") + "|" + std::to_string(Px(FontSize(style)));
  disabled_ = disabled;
  if (built != built_) {
    built_ = built;
    Build();
  }
  add_->SetDisabled(disabled);
  setStyleSheet(QStringLiteral("QFrame#languages-panel { background: %1; border-radius: 8px; font-size: %2px; }")
                    .arg(Css(style.colors.control_muted))
                    .arg(Px(FontSize(style))));
  RestyleAll(this, style);
  // A draft without a dialog: this editor was made again (in another
  // language, or over another kernel) while the dialog was open.
  if (kept_ && !(*dialog_ && (*dialog_)->is_open())) {
    MakeDialog();
    (*dialog_)->Resume(disabled_, style_);
  }
}

void EditorLanguagesEditor::Build() {
  ClearRows(rows_);
  for (std::size_t i = 0; i < list_.size(); ++i) {
    const std::string& entry = list_[i];
    auto* row = new QFrame(list_box_);
    row->setObjectName(Q(base::ToLower(entry)));
    row->setMinimumHeight(40);
    row->setStyleSheet(
        QStringLiteral("QFrame#%1 { border-bottom: 1px solid %2; }").arg(row->objectName(), Css(style_.theme.border)));
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(12);
    const std::string shown = ed::LanguageLabel(entry, Presets());
    auto* text = new QLabel(Q(shown), row);
    text->setObjectName("text");
    // The kit's list rows: their labels a size below the body text.
    QFont label = text->font();
    label.setPixelSize(Px(FontSize(style_) * 13.0 / 14.0));
    text->setFont(label);
    r->addWidget(text, 1);
    auto* more = new PlainProfileIconButton("more", icons::EllipsisVertical(), Q(l::FpwidgetsOptions(shown)), disabled_,
                                            false, 16, row);
    more->setToolTip(Q(l::FpwidgetsOptions(shown)));
    more->setFixedSize(24, 30);
    QObject::connect(more, &QAbstractButton::clicked, this, [this, i, more] { OpenMenu(i, more); });
    r->addWidget(more);
    rows_->addWidget(row);
    row->show();
  }
}

void EditorLanguagesEditor::OpenMenu(std::size_t index, QWidget* anchor) {
  if (disabled_ || index >= list_.size()) return;
  if (menu_) {
    const bool same = menu_->property("language").toString() == Q(list_[index]);
    menu_->close();
    delete menu_.data();
    if (same) return;
  }
  const std::vector<std::string> list = list_;
  const std::string shown = ed::LanguageLabel(list[index], Presets());
  menu_ = new QMenu(this);
  menu_->setObjectName("language-menu");
  menu_->setProperty("language", Q(list[index]));
  menu_->setAccessibleName(Q(l::FpwidgetsOptions(shown)));
  menu_->setMinimumWidth(120);
  menu_->setFixedWidth(140);
  auto add = [&](const std::string& key, const std::string& text, bool enabled, std::function<void()> act) {
    QAction* a = menu_->addAction(Q(text));
    a->setObjectName(Q(key));
    a->setEnabled(enabled);
    QObject::connect(a, &QAction::triggered, this, [act = std::move(act)] { act(); });
  };
  const bool first = index == 0, last = index + 1 == list.size();
  add(l::FpwidgetsMoveToTop(), l::FpwidgetsMoveToTop(), !first,
      [=, this] { Commit(ed::MoveLanguage(list, index, 0)); });
  add(l::FpwidgetsMoveUp(), l::FpwidgetsMoveUp(), !first,
      [=, this] { Commit(ed::MoveLanguage(list, index, index - 1)); });
  add(l::FpwidgetsMoveDown(), l::FpwidgetsMoveDown(), !last,
      [=, this] { Commit(ed::MoveLanguage(list, index, index + 1)); });
  menu_->addSeparator();
  add("remove", l::CommonDelete(), true, [=, this] { Commit(ed::DeleteLanguage(list, index)); });
  menu_->setStyleSheet(
      QStringLiteral("QMenu { background: %1; border: 1px solid %2; border-radius: 7px; padding: 5px; }"
                     "QMenu::item { padding: 7px 11px; border-radius: 4px; color: %3; }"
                     "QMenu::item:disabled { color: %4; }"
                     "QMenu::item:selected { background: %5; }"
                     "QMenu::separator { height: 1px; margin: 4px 3px; background: %2; }")
          .arg(Css(style_.colors.elevated), Css(style_.theme.border), Css(style_.theme.text),
               Css(style_.theme.text_muted), Css(style_.colors.control_muted)));
  const FlyoutFit at = FitOnScreen(GlobalRect(anchor), anchor, "bottom-end", 4, 140, menu_->sizeHint().height());
  menu_->popup(QPoint(at.x, at.y));
}

void EditorLanguagesEditor::Commit(const std::vector<std::string>& list) {
  if (menu_) menu_->deleteLater();
  changed_(base::Join(list, ","));
}

void EditorLanguagesEditor::MakeDialog() {
  QPointer<LanguagesDialog>& dialog = *dialog_;
  if (dialog) return;
  // The dialog may outlive this editor: it writes through a copy.
  dialog = new LanguagesDialog(
      window(), kept_, [changed = changed_](const std::vector<std::string>& list) { changed(base::Join(list, ",")); });
}

void EditorLanguagesEditor::OpenDialog() {
  if (disabled_) return;
  MakeDialog();
  (*dialog_)->Open(list_, disabled_, style_);
}

// ---- The add-language dialog

LanguagesDialog::LanguagesDialog(QWidget* window, std::optional<ed::LanguageDialog>& kept,
                                 std::function<void(const std::vector<std::string>&)> confirmed)
    : ShadedDialog(window, "languages-dialog", Q(l::FpwidgetsAddLanguage()), 576),
      kept_(kept),
      confirmed_(std::move(confirmed)) {
  modal_->OnClosed([this] { kept_.reset(); });
  const DialogFrame frame = EditorDialogFrame(modal_, 576, QMargins(24, 21, 24, 18), QMargins(44, 24, 44, 24), 0,
                                              "close", [this] { Close(); });
  QVBoxLayout* c = frame.column;
  frame.header->setMinimumHeight(66);
  title_ = new QLabel(Q(l::FpwidgetsAddLanguage()), frame.header);
  title_->setObjectName("title");
  frame.header_row->insertWidget(0, title_, 1);
  QWidget* body = frame.body;
  QVBoxLayout* b = frame.body_column;
  auto* box = new QFrame(body);
  box->setObjectName("search-box");
  auto* bx = new QVBoxLayout(box);
  bx->setContentsMargins(0, 0, 0, 0);
  bx->setSpacing(0);
  search_ = new SearchField(SearchField::Kind::kInline, "search", Q(l::FpwidgetsSearchKeywords()), box);
  search_->setFixedHeight(41);
  search_->OnChanged([this](const std::string& text) {
    state_.query = text;
    if (kept_) kept_->query = text;
    Fill();
  });
  bx->addWidget(search_);
  auto* scroll = new QScrollArea(box);
  scroll->setObjectName("presets");
  scroll->setWidgetResizable(true);
  scroll->setMinimumHeight(100);
  scroll->setMaximumHeight(328);
  scroll->setFrameShape(QFrame::NoFrame);
  presets_ = new QWidget(scroll);
  preset_rows_ = new QVBoxLayout(presets_);
  preset_rows_->setContentsMargins(19, 13, 19, 8);
  preset_rows_->setSpacing(0);
  scroll->setWidget(presets_);
  ClearScrolledBackground(scroll);
  bx->addWidget(scroll);
  b->addWidget(box);
  notice_ = new QLabel(body);
  notice_->setObjectName("full");
  notice_->setText(Q(l::FpwidgetsSelectUpTo() + std::to_string(ed::kMaxLanguages) + " " + l::FpwidgetsLanguages()));
  b->addWidget(notice_);

  auto* footer = new QHBoxLayout();
  footer->setContentsMargins(0, 24, 0, 0);
  footer->setSpacing(22);
  confirm_ = EditorButton("confirm", l::FpwidgetsConfirm(), nullptr, kButtonPrimary, body);
  confirm_->setMinimumWidth(92);
  confirm_->setFixedHeight(40);
  QObject::connect(confirm_, &QAbstractButton::clicked, this, [this] {
    const std::vector<std::string> list = state_.Confirmed();
    Close();
    confirmed_(list);
  });
  footer->addWidget(confirm_);
  cancel_ = EditorButton("cancel", l::CommonCancel(), nullptr, kButtonLink, body);
  cancel_->setFixedHeight(40);
  QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] { Close(); });
  footer->addWidget(cancel_);
  footer->addStretch(1);
  b->addLayout(footer);
  c->addWidget(body, 1);
}

QWidget* LanguagesDialog::panel() const { return modal_->panel(); }

void LanguagesDialog::Open(const std::vector<std::string>& list, bool disabled, const KitStyle& style) {
  state_ = {};
  state_.list = list;
  Show(disabled, style);
}

void LanguagesDialog::Resume(bool disabled, const KitStyle& style) {
  if (kept_) state_ = *kept_;
  Show(disabled, style);
}

void LanguagesDialog::Show(bool disabled, const KitStyle& style) {
  kept_ = state_;
  disabled_ = disabled;
  style_ = style;
  search_->SetText(state_.query);
  search_->SetDisabled(disabled);
  confirm_->SetDisabled(disabled);
  Fill();
  Restyle();
  if (!is_open()) ShadedDialog::Open();
  search_->input()->setFocus();
}

void LanguagesDialog::Close() {
  if (is_open()) modal_->Close();
}

void LanguagesDialog::Fill() {
  ClearRows(preset_rows_);
  boxes_.clear();
  const bool full = state_.Full();
  for (const l::FpPreset& p : Presets()) {
    if (!state_.Matches(p)) continue;
    auto* row = new QWidget(presets_);
    row->setObjectName(Q(p.Value));
    row->setMinimumHeight(32);
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(9);
    auto* check = new CheckBox(Q(p.DisplayLabel()), row);
    check->setObjectName("check");
    // The kit's list rows: 32 high, their labels a size below the body text.
    QFont label = check->font();
    label.setPixelSize(Px(FontSize(style_) * 13.0 / 14.0));
    check->setFont(label);
    check->setAccessibleName(Q(p.DisplayLabel()));
    check->setCheckable(true);
    check->setChecked(state_.Checked(p.Value));
    check->setEnabled(!state_.RowDisabled(p.Value, disabled_));
    QObject::connect(check, &QAbstractButton::clicked, this, [this, value = p.Value] {
      state_.Toggle(value);
      if (kept_) kept_ = state_;
      QMetaObject::invokeMethod(
          this, [this] { Fill(); }, Qt::QueuedConnection);
    });
    r->addWidget(check, 1);
    if (state_.Added(p.Value)) {
      auto* added = new QLabel(Q(l::FpwidgetsAdded()), row);
      added->setObjectName("added");
      added->setStyleSheet(QStringLiteral("font-size: %1px; color: %2;")
                               .arg(Px(FontSize(style_) * 0.78571427))
                               .arg(Css(style_.theme.text_muted)));
      r->addWidget(added);
    }
    preset_rows_->addWidget(row);
    row->show();
    boxes_[p.Value] = check;
  }
  if (boxes_.empty()) {
    auto* none = new QLabel(Q(l::FpwidgetsNoMatchingLanguages()), presets_);
    none->setObjectName("no-results");
    none->setAlignment(Qt::AlignCenter);
    none->setStyleSheet(
        QStringLiteral("padding: 24px 0; font-size: 13px; color: %1;").arg(Css(style_.theme.text_muted)));
    preset_rows_->addWidget(none);
    none->show();
  }
  preset_rows_->addStretch(1);
  notice_->setVisible(full);
  RestyleAll(presets_, style_);
}

void LanguagesDialog::Restyle() {
  modal_->Restyle(style_);
  RestyleAll(modal_->panel(), style_);
  const double base = FontSize(style_);
  modal_->panel()->setStyleSheet(
      QStringLiteral("QFrame#modal-panel { background: %1; border-radius: 16px; }"
                     "QFrame#header { border-bottom: 1px solid %2; }"
                     "QFrame#search-box { border: 1px solid %3; border-radius: 9px; }")
          .arg(Css(style_.colors.elevated), Css(style_.theme.border), Css(style_.theme.accent)));
  title_->setStyleSheet(
      QStringLiteral("font-size: %1px; font-weight: 600; color: %2;").arg(Px(base * 1.5)).arg(Css(style_.theme.text)));
  notice_->setStyleSheet(
      QStringLiteral("margin-top: 10px; font-size: 12px; color: %1;").arg(Css(style_.theme.text_muted)));
}

}  // namespace wrenmoor::gui

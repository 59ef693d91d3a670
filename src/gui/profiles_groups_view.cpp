/*
 * Shows the profile groups as a paged grid of cards, with a search field, a create or edit form
 * and a delete confirmation. The state lives in the page object: handlers change it and call
 * Schedule, which merges requests into one Refresh on a later turn of the event loop. Refresh lets
 * the page compute its layout, builds the visible cards anew and brings the footer and both
 * dialogs in line with the state. The form works on the same page state through its reference to
 * the view, so it must be destroyed before that state.
 */
#include "gui/profiles_groups_view.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "gui/furniture.h"
#include "gui/glass.h"
#include "gui/group_icons.h"
#include "gui/icons.h"
#include "gui/inline_controls.h"
#include "gui/profiles_list_view.h"
#include "gui/qt_colors.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

namespace pf = profiles;

// Passes the length along because a string_view need not end in a null character.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A card of 260 × 74 in a column of 272 and a row of 86.
constexpr int kCardWidth = 260;
constexpr int kCardHeight = 74;
constexpr int kGap = 12;

}  // namespace

// The create or edit form: the name and the colour swatches.
class GroupsPageView::Form : public ShadedDialog {
 public:
  Form(QWidget* window, GroupsPageView& view)
      : ShadedDialog(window, "group-form", Q(locales::GroupsNew()), 420), view_(view) {
    modal_->OnDismiss([this] {
      pf::GroupsPage& page = view_.page();
      // While a save runs the dismissal is turned down and the state stays open, so the form is
      // still there to show the outcome.
      if (page.form && page.form->saving) return false;
      if (page.form) page.form->open = false;
      view_.Schedule();
      return true;
    });
    auto* c = modal_->content();
    c->setSpacing(12);
    title_ = new QLabel(modal_->panel());
    title_->setObjectName("form-title");
    c->addWidget(title_);
    name_ = new QLineEdit(modal_->panel());
    name_->setObjectName("group-name");
    name_->setPlaceholderText(Q(locales::GroupsPlaceholder()));
    name_->setAccessibleName(Q(locales::CommonName()));
    // textEdited fires for the user's typing but not for setText, so filling the field in Refresh
    // does not write back into the state.
    QObject::connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
      if (view_.page().form) view_.page().form->group.Name = text.toStdString();
    });
    c->addWidget(name_);
    swatches_ = new QWidget(modal_->panel());
    swatches_->setObjectName("swatches");
    auto* row = new QHBoxLayout(swatches_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    c->addWidget(swatches_);
    error_ = new QLabel(modal_->panel());
    error_->setObjectName("form-error");
    error_->setWordWrap(true);
    c->addWidget(error_);
    auto* footer = new QHBoxLayout();
    footer->setSpacing(8);
    footer->addStretch(1);
    cancel_ = new Button("cancel", Q(locales::CommonCancel()), nullptr, kButtonSecondary, modal_->panel());
    save_ = new Button("save", Q(locales::CommonSave()), nullptr, kButtonPrimary, modal_->panel());
    // Changes the state alone; the scheduled Refresh then closes the modal.
    QObject::connect(cancel_, &QAbstractButton::clicked, this, [this] {
      if (view_.page().form && !view_.page().form->saving) view_.page().form->open = false;
      view_.Schedule();
    });
    QObject::connect(save_, &QAbstractButton::clicked, this, [this] {
      view_.page().Save();
      view_.Schedule();
    });
    footer->addWidget(cancel_);
    footer->addWidget(save_);
    c->addLayout(footer);
  }

  // Brings the dialog in line with the page's form state, opening or closing it as needed. Closing
  // forgets the shown group and colour, so the next opening fills the fields again even for the
  // same group.
  void Refresh(const KitStyle& style) {
    const auto& form = view_.page().form;
    if (!form || !form->open) {
      if (is_open()) modal_->Close();
      shown_id_.reset();
      swatch_color_.reset();
      return;
    }
    if (!is_open()) Open();
    // The name is written only when the form turns to another group; doing so on each refresh
    // would disturb the caret during typing. A new group has an empty ID, which still differs from
    // an unset shown_id_, so it is filled too.
    if (shown_id_ != form->group.ID) {
      shown_id_ = form->group.ID;
      name_->setText(Q(form->group.Name));
      // Focus waits for the event loop, after the dialog has been opened; with name_ as context
      // the call is dropped if the field is gone.
      QTimer::singleShot(0, name_, [this] { name_->setFocus(); });
    }
    title_->setText(Q(form->group.ID.empty() ? locales::GroupsNew() : locales::GroupsEdit()));
    // Rebuilt only on a change of colour, so typing a name leaves the buttons alone.
    if (swatch_color_ != form->group.Color) Swatches(form->group.Color, style);
    error_->setVisible(!form->err.empty());
    error_->setText(Q(form->err));
    save_->SetBusy(form->saving);
    cancel_->SetDisabled(form->saving);
  }
  // The swatches of the form's colour, the chosen one ringed.
  void Swatches(const std::string& chosen, const KitStyle& style) {
    swatch_color_ = chosen;
    for (QWidget* old : swatches_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      // Deletion is put off to the event loop, so the old swatches are hidden at once and do not
      // show beside the new ones.
      old->hide();
      old->deleteLater();
    }
    for (const std::string& color : pf::GroupSwatches(chosen)) {
      auto* swatch = new QPushButton(swatches_);
      swatch->setObjectName(Q(color));
      swatch->setAccessibleName(Q(locales::CommonColor() + " " + color));
      swatch->setCheckable(true);
      swatch->setChecked(pf::SameColor(color, chosen));
      // Half of 20 is the radius of 10 below, which makes the square a circle.
      swatch->setFixedSize(20, 20);
      swatch->setStyleSheet(
          QStringLiteral("QPushButton { background: %1; border-radius: 10px; border: 2px solid %2; }")
              .arg(Q(color), swatch->isChecked() ? Css(style.theme.text) : QStringLiteral("transparent")));
      // `color` is captured by value, as the loop's list is gone by the time of a click.
      QObject::connect(swatch, &QAbstractButton::clicked, this, [this, color] {
        if (view_.page().form) view_.page().form->group.Color = color;
        view_.Schedule();
      });
      swatches_->layout()->addWidget(swatch);
    }
  }
  void Restyle(const KitStyle& style) { RestyleAll(modal_.data(), style); }

 private:
  GroupsPageView& view_;
  // Unset means no form is shown; an empty string means the form for a new group.
  std::optional<std::string> shown_id_;
  std::optional<std::string> swatch_color_;
  QLabel* title_;
  QLineEdit* name_;
  QWidget* swatches_;
  QLabel* error_;
  Button* cancel_;
  Button* save_;
};

// The job runner is made first and put into `env` before `env` is moved into the page. The dialogs
// come last, since their callbacks use the page.
GroupsPageView::GroupsPageView(profiles::PageEnv env, QWidget* parent) : QWidget(parent) {
  setObjectName("groups-page");
  // With the size hint ignored, the content does not dictate the size of the surrounding window.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  jobs_ = std::make_unique<ProfilesJobs>(this, [this] { Schedule(); });
  env.jobs = jobs_.get();
  page_ = std::make_unique<pf::GroupsPage>(std::move(env));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  toolbar_ = new PageToolbar(Q(locales::GroupsTitle()), 8, this);
  search_ = new SearchField(SearchField::Kind::kCatalog, "search", QString(), toolbar_);
  search_->setMaximumWidth(240);
  search_->OnChanged([this](const std::string& text) {
    page_->SetQuery(text);
    Schedule();
  });
  toolbar_->actions()->row()->addWidget(search_);
  toolbar_->actions()->row()->addStretch(1);
  auto* create = new Button("new", Q(locales::GroupsNew()), &icons::Plus(), kButtonCreate, toolbar_);
  connect(create, &QAbstractButton::clicked, this, [this] {
    page_->OpenNew();
    Schedule();
  });
  toolbar_->actions()->row()->addWidget(create);
  column->addWidget(toolbar_);
  grid_ = new QWidget(this);
  grid_->setObjectName("groups-grid");
  grid_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  column->addWidget(grid_, 1);
  auto* footer = new QWidget(this);
  footer->setObjectName("groups-footer");
  auto* fr = new QHBoxLayout(footer);
  fr->setContentsMargins(24, 8, 24, 8);
  range_ = new QLabel(footer);
  range_->setObjectName("groups-range");
  fr->addWidget(range_);
  fr->addStretch(1);
  previous_ = new IconButton("previous", icons::ChevronLeft(), QString(), 14, footer);
  next_ = new IconButton("next", icons::ChevronRight(), QString(), 14, footer);
  connect(previous_, &QAbstractButton::clicked, this, [this] {
    // Pages count from 1, so this stops there; the upper end is kept by Refresh, which disables
    // the next button on the last page.
    page_->page = std::max(1, page_->page - 1);
    Schedule();
  });
  connect(next_, &QAbstractButton::clicked, this, [this] {
    ++page_->page;
    Schedule();
  });
  fr->addWidget(previous_);
  fr->addWidget(next_);
  column->addWidget(footer);
  // The dialogs belong to the whole window rather than to this page; a view without a parent is
  // its own window.
  QWidget* window = parentWidget() ? parentWidget()->window() : this;
  form_ = std::make_unique<Form>(window, *this);
  delete_ = new DeleteConfirmDialog(window, Q(locales::GroupsDelete()), Q(locales::GroupsDeleteBody()),
                                    Q(locales::CommonDelete()), false, 384, [this] {
                                      page_->Remove();
                                      Schedule();
                                    });
  // Without this the state would still ask for the dialog, and the next Refresh would open it
  // again.
  delete_->modal()->OnClosed([this] { page_->delete_open = false; });
}

// The dialogs go first because their callbacks reach into the page. The page goes before the job
// runner, to which it was given a raw pointer, and Wait is called while the runner still exists.
GroupsPageView::~GroupsPageView() {
  delete delete_;
  form_.reset();
  page_.reset();
  jobs_->Wait();
}

// Several calls in one turn lead to a single Refresh. The delay also matters for clicks on a
// card's buttons: Refresh replaces the cards, which should not happen inside the button's own
// handler. With `this` as context, a pending call is dropped when the view is destroyed.
void GroupsPageView::Schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  QTimer::singleShot(0, this, [this] { Refresh(); });
}

void GroupsPageView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The grid's size decides which cards fit, so the layout has to be worked out again.
  Schedule();
}

void GroupsPageView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Schedule();
}

void GroupsPageView::Restyle(const KitStyle& style) {
  style_ = style;
  for (QWidget* child : findChildren<QWidget*>()) {
    if (auto* s = dynamic_cast<Styled*>(child)) s->Restyle(style);
  }
  // The dialogs are parented to the window, so the walk over this view's children does not
  // normally reach them.
  form_->Restyle(style);
  delete_->Restyle(style);
  Schedule();
}

QWidget* GroupsPageView::Card(const db::Group& group, QWidget* parent) {
  const ThemeRecord& t = style_.theme;
  auto* card = new QFrame(parent);
  card->setObjectName(Q(group.ID));
  card->setProperty("group-card", true);
  card->setAccessibleName(Q(group.Name));
  card->setFixedSize(kCardWidth, kCardHeight);
  // The selector names this one card because QLabel is a QFrame too: a plain QFrame rule would
  // draw the border and background around the labels as well.
  card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
                          .arg(Q(group.ID), Css(style_.colors.card), Css(style_.colors.card_border)));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(14, 12, 10, 12);
  row->setSpacing(12);
  auto* icon = new GroupIconTile(36, card);
  icon->Set(t, style_.colors, group.Icon, group.Color);
  row->addWidget(icon);
  auto* text = new QVBoxLayout();
  text->setSpacing(2);
  auto* name = new QLabel(Q(group.Name), card);
  name->setObjectName("group-name");
  // Keeps a name such as "<b>x</b>" as typed; QLabel would otherwise detect it as rich text.
  name->setTextFormat(Qt::PlainText);
  name->setMinimumWidth(0);
  // A long name gives way to the buttons instead of claiming its full width.
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  text->addWidget(name);
  // A group without an entry in the counts shows zero profiles.
  const auto count = page_->counts.contains(group.ID) ? page_->counts.at(group.ID) : 0;
  auto* profiles = new QLabel(Q(locales::GroupsProfileCount(count)), card);
  profiles->setObjectName("group-count");
  QPalette p = profiles->palette();
  p.setColor(QPalette::WindowText, ToQColor(t.text_muted));
  profiles->setPalette(p);
  text->addWidget(profiles);
  row->addLayout(text, 1);
  auto* edit = new IconButton("edit", icons::Pencil(), Q(locales::GroupsEdit()), 14, card);
  // The group is captured by value, so the button does not depend on the page's list staying
  // unchanged.
  connect(edit, &QAbstractButton::clicked, this, [this, group] {
    page_->OpenEdit(group);
    Schedule();
  });
  auto* remove = new IconButton("delete", icons::Trash(), Q(locales::GroupsDelete()), 14, card);
  connect(remove, &QAbstractButton::clicked, this, [this, group] {
    page_->AskDelete(group);
    Schedule();
  });
  row->addWidget(edit);
  row->addWidget(remove);
  return card;
}

void GroupsPageView::Refresh() {
  // Cleared before any work, so that a Schedule made during this pass gets a pass of its own.
  scheduled_ = false;
  if (refreshing_) return;
  refreshing_ = true;
  page_->Frame();
  // Takes off the margins, 24 at each side and 16 above and below: a grid of 1160 by 700 gives
  // 1112 by 668.
  layout_ = page_->Layout(grid_->width() - 2 * 24, grid_->height() - 2 * 16);
  for (QWidget* old : grid_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    old->hide();
    old->deleteLater();
  }
  const auto groups = page_->Filtered();
  // Waits for `loaded`, so the message does not appear before the first answer; it also shows when
  // a search matches nothing.
  if (groups.empty() && page_->loaded) {
    auto* empty = new QLabel(Q(locales::GroupsEmpty()), grid_);
    empty->setObjectName("groups-empty");
    empty->setGeometry(24, 16, std::max(0, grid_->width() - 48), 40);
    empty->show();
  }
  // Builds just the current page's cards; the second bound keeps the index inside the filtered
  // list.
  for (std::size_t i = layout_.first; i < layout_.end && i < groups.size(); ++i) {
    const int at = static_cast<int>(i - layout_.first);
    QWidget* card = Card(*groups[i], grid_);
    // Positions count from the page's first card. With 4 columns, `at` 5 is column 1 of row 1: x
    // is 24 + 272 = 296 and y is 16 + 86 = 102. The column count must be at least 1.
    card->move(24 + (at % layout_.columns) * (kCardWidth + kGap), 16 + (at / layout_.columns) * (kCardHeight + kGap));
    // A new card missed the last Restyle, so it gets the current style here.
    RestyleAll(card, style_);
    // Qt keeps a child added to an already visible parent hidden until it is shown.
    card->show();
  }
  range_->setText(Q(page_->RangeText()));
  // Counts all the groups, not just those the search left.
  search_->input()->setPlaceholderText(Q(locales::GroupsSearch(static_cast<std::int64_t>(page_->groups.size()))));
  previous_->SetDisabled(layout_.page <= 1);
  next_->SetDisabled(layout_.page >= layout_.pages);
  form_->Refresh(style_);
  delete_->SetBusy(page_->deleting);
  // The is_open check keeps later passes from opening the dialog a second time.
  if (page_->delete_open && !delete_->is_open()) delete_->Open();
  refreshing_ = false;
  // The layout can ask for another pass. At zero width, as before the first sizing, that is left
  // to the resize or show event, so the passes do not go round without end.
  if (layout_.again && grid_->width() > 0) Schedule();
}

}  // namespace wrenmoor::gui

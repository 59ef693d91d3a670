#include "gui/editor/editor_extensions_view.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <algorithm>

#include "base/strings.h"
#include "gui/editor/editor_views.h"
#include "gui/editor/extensions_tab.h"
#include "gui/editor/profile_form.h"
#include "gui/extensions/extension_icon.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/scrolled.h"
#include "locales/messages.h"

namespace wrenmoor::gui {

namespace l = locales;
namespace ed = editor;
using namespace editor_views;

namespace {

// A card that can be chosen: surface and border, the accent border, fill
// and ring while chosen, the accent border while hovered.
class ChoiceCard : public Hovering<QAbstractButton> {
 public:
  // The checked state is fixed here from the form's choice. The Ignored width policy and zero
  // minimum let the grid's column stretch decide the width, so a long name cannot widen its
  // column.
  ChoiceCard(const std::string& key, const KitStyle& style, bool selected, bool disabled, QWidget* parent)
      : Hovering<QAbstractButton>(parent), style_(style) {
    setObjectName(Q(key));
    setCheckable(true);
    setChecked(selected);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ProfileDisabled(this, disabled);
    row_ = new QHBoxLayout(this);
    row_->setSpacing(10);
  }
  QHBoxLayout* row() const noexcept { return row_; }
  // The chosen state wins over hovering, and a disabled card shows no hover border, so it does not
  // look clickable.
  Color Border() const {
    if (isChecked()) return style_.theme.accent;
    if (hovered() && isEnabled()) return style_.colors.accent_border;
    return style_.theme.border;
  }
  // Reports no width of its own, only the height its row of contents needs.
  QSize sizeHint() const override { return {0, layout()->sizeHint().height()}; }

 protected:
  // QAbstractButton would flip a checkable button on click; doing nothing here keeps the card's
  // look unchanged until it is rebuilt from the form.
  void nextCheckState() override {}  // the form holds the choice
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The inset of 1 leaves room for the thickest border: a pen of 2 is centred on the path and
    // reaches 1 beyond it, just to the widget's edge.
    path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 9, 9);
    p.fillPath(path, ToQColor(isChecked() ? style_.colors.accent_softer : style_.theme.surface));
    p.setPen(QPen(ToQColor(Border()), isChecked() ? 2 : 1));
    p.drawPath(path);
  }

 private:
  KitStyle style_;
  QHBoxLayout* row_;
};

// The 18 × 18 tick box of an extension card.
class TickBox : public QWidget {
 public:
  TickBox(const KitStyle& style, bool on, QWidget* parent) : QWidget(parent), style_(style), on_(on) {
    setObjectName("tick");
    setFixedSize(18, 18);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Half-pixel offsets put the 1-wide pen on whole pixels: the path runs from 0.5 to 17.5, so
    // the stroke covers 0 to 18, the full box.
    path.addRoundedRect(QRectF(0.5, 0.5, 17, 17), 5, 5);
    if (on_) p.fillPath(path, ToQColor(style_.theme.accent));
    p.setPen(QPen(ToQColor(on_ ? style_.theme.accent : style_.colors.control_border), 1));
    p.drawPath(path);
    // 3 + 12 + 3 = 18, which centres the tick in the box.
    if (on_) p.drawPixmap(3, 3, icons::Check().Pixmap(QSize(12, 12), ToQColor(style_.theme.accent_text)));
  }

 private:
  KitStyle style_;
  bool on_;
};

// Like the cards, the label takes an Ignored width, so long text is cut off at the space available
// instead of pushing the layout wider.
QLabel* Text(QWidget* parent, const std::string& text, double size, int weight, Color color, const char* key) {
  auto* label = new QLabel(Q(text), parent);
  label->setObjectName(key);
  label->setMinimumWidth(0);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  label->setStyleSheet(
      QStringLiteral("font-size: %1px; font-weight: %2; color: %3;").arg(Px(size)).arg(weight).arg(Css(color)));
  return label;
}

// Gives the host a vertical layout with the card grid as its first item and returns only the grid.
// Callers get the outer layout back through host->layout() to add blocks and a stretch below the
// cards.
QGridLayout* Grid(QWidget* host, int columns) {
  auto* col = new QVBoxLayout(host);
  col->setContentsMargins(2, 2, 2, 2);
  col->setSpacing(10);
  auto* grid = new QGridLayout();
  grid->setSpacing(10);
  // Equal stretch keeps the columns equally wide, also when the last row is not full.
  for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
  col->addLayout(grid);
  return grid;
}

}  // namespace

// Builds the widgets that live as long as the tab and connects them to the form. Selection,
// locking and the cards themselves are left to Refresh, so the tab needs a Refresh before it shows
// the form's state.
EditorExtensionsTab::EditorExtensionsTab(ed::ProfileForm& form, App* app, std::function<void()> changed,
                                         QWidget* parent)
    : QWidget(parent), f_(form), app_(app), changed_(std::move(changed)) {
  setObjectName("extensions-tab");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* toolbar = new QHBoxLayout();
  toolbar->setSpacing(12);
  mode_ = new SegmentedControl("ext-mode", {Q(l::ExtensionsSelectIndividual()), Q(l::ExtensionsSelectGroup())},
                               Q(l::ExtensionsSelectionMode()), this);
  // Segment 0 is the individual mode and segment 1 the group mode, the same order Refresh uses in
  // SetSelected. Both modes share one search text, so it is cleared on a switch; the chosen ids
  // and the chosen group are kept.
  mode_->OnPicked([this](int index) {
    if (f_.Disabled()) return;
    f_.ext_mode = index == 1 ? "groups" : "extensions";
    f_.ext_search.clear();
    changed_();
  });
  toolbar->addWidget(mode_, 0, Qt::AlignVCenter);
  search_ = new SearchField(SearchField::Kind::kCatalog, "ext-search", Q(l::ExtensionsSearch()), this);
  search_->setMinimumWidth(160);
  search_->setFixedHeight(34);
  search_->OnChanged([this](const std::string& text) {
    f_.ext_search = text;
    changed_();
  });
  toolbar->addWidget(search_, 1);
  column->addLayout(toolbar);
  column->addSpacing(12);

  selection_ = new QWidget(this);
  selection_->setObjectName("ext-selection");
  auto* sr = new QHBoxLayout(selection_);
  sr->setContentsMargins(0, 0, 0, 12);
  sr->setSpacing(14);
  select_all_ = new PageCheckBox(Q(l::ExtensionsSelectFiltered()), selection_);
  select_all_->setObjectName("select-all");
  // The visible list is worked out again at click time, so the toggle is given just the extensions
  // that match the current search.
  QObject::connect(select_all_, &QAbstractButton::clicked, this, [this] {
    if (f_.Disabled()) return;
    ed::ToggleFiltered(f_.ext_ids, ed::VisibleExtensions(f_.extensions, f_.ext_search));
    changed_();
  });
  sr->addWidget(select_all_);
  sr->addStretch(1);
  clear_ = EditorButton("clear", l::ExtensionsClearSelection(), nullptr, kButtonLink, selection_);
  QObject::connect(clear_, &QAbstractButton::clicked, this, [this] {
    if (f_.Disabled()) return;
    f_.ext_ids.clear();
    changed_();
  });
  sr->addWidget(clear_);
  column->addWidget(selection_);

  cards_ = new QScrollArea(this);
  cards_->setObjectName("ext-cards");
  cards_->setWidgetResizable(true);
  cards_->setFrameShape(QFrame::NoFrame);
  cards_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  cards_->setMinimumHeight(0);
  Transparent(cards_);
  column->addWidget(cards_, 1);

  description_ = new QLabel(this);
  description_->setObjectName("ext-description");
  description_->setContentsMargins(0, 10, 0, 0);
  column->addWidget(description_);
}

void EditorExtensionsTab::Refresh(const KitStyle& style, int columns) {
  style_ = style;
  const bool locked = f_.Disabled();
  const bool individual = f_.ext_mode == "extensions";
  mode_->SetSelected(individual ? 0 : 1);
  mode_->setEnabled(!locked);
  if (search_->text() != f_.ext_search) search_->SetText(f_.ext_search);
  search_->input()->setPlaceholderText(Q(individual ? l::ExtensionsSearch() : l::ExtensionsSearchGroups()));
  search_->SetDisabled(locked);
  selection_->setVisible(individual);
  const QString muted =
      QStringLiteral("color: %1; font-size: %2px;").arg(Css(style_.theme.text_muted)).arg(Px(style_.font(11.0 / 14)));
  description_->setText(Q(ed::ExtensionDescription(f_.ext_mode, f_.ext_ids, f_.ext_group_id, f_.ext_groups)));
  description_->setStyleSheet(
      QStringLiteral("color: %1; font-size: %2px;").arg(Css(style_.theme.text_muted)).arg(Px(style_.font(12.0 / 14))));

  std::string signature = f_.ext_mode + "|" + f_.ext_search + "|" + (locked ? "l" : "") + (f_.loading ? "w" : "") +
                          std::to_string(columns) + "|" + f_.ext_group_id;
  std::vector<const db::Extension*> visible;
  std::vector<const db::ExtensionGroup*> groups;
  if (individual) {
    visible = ed::VisibleExtensions(f_.extensions, f_.ext_search);
    const ed::FilteredSelection s = ed::FilteredSelectionOf(visible, f_.ext_ids);
    select_all_->setChecked(s.checked);
    select_all_->SetMixed(s.mixed);
    select_all_->setEnabled(s.enabled && !locked);
    select_all_->setStyleSheet(muted);
    clear_->SetDisabled(locked || f_.ext_ids.empty());
    for (const db::Extension* e : visible) {
      const bool on = std::find(f_.ext_ids.begin(), f_.ext_ids.end(), e->id) != f_.ext_ids.end();
      signature += "|" + e->id + e->name + e->version + e->description + (on ? "+" : "");
    }
  } else {
    groups = ed::VisibleGroups(f_.ext_groups, f_.ext_search);
    for (const db::ExtensionGroup* g : groups) {
      signature += "|" + g->id + g->name + ed::GroupMembersText(*g);
    }
  }
  if (signature == signature_) return;
  signature_ = signature;
  columns_ = columns;
  QWidget* host = individual ? ExtensionCards(visible, locked) : GroupCards(groups, locked);
  RestyleAll(host, style_);
  ReplaceScrolled(cards_, host);
}

QWidget* EditorExtensionsTab::ExtensionCards(const std::vector<const db::Extension*>& visible, bool locked) {
  auto* host = new QWidget();
  host->setObjectName("extensions-cards");
  QGridLayout* grid = Grid(host, columns_);
  const Color muted = style_.theme.text_muted;
  int index = 0;
  for (const db::Extension* e : visible) {
    const bool on = std::find(f_.ext_ids.begin(), f_.ext_ids.end(), e->id) != f_.ext_ids.end();
    auto* card = new ChoiceCard(e->id, style_, on, locked, host);
    card->setAccessibleName(Q(e->name));
    card->row()->setContentsMargins(12, 12, 12, 12);
    auto* tile = new ExtensionIconTile(38, card);
    tile->setObjectName("icon");
    const ExtensionIconSource source{.id = e->id,
                                     .version = e->version,
                                     .path = e->path,
                                     .icon_path = e->icon_path,
                                     .manifest_version = e->manifest_version};
    if (app_) tile->Set(*app_, style_.theme, style_.colors, source);
    card->row()->addWidget(tile, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    QLabel* name = Text(card, e->name, style_.font(12.0 / 14), 500, style_.theme.text, "name");
    name->setToolTip(Q(e->name));
    texts->addWidget(name);
    texts->addWidget(Text(card, ExtensionsVersion(source), style_.font(10.0 / 14), 400, muted, "version"));
    if (!e->description.empty()) {
      QLabel* d = Text(card, e->description, style_.font(11.0 / 14), 400, muted, "description");
      d->setToolTip(Q(e->description));
      texts->addWidget(d);
    }
    card->row()->addLayout(texts, 1);
    card->row()->addWidget(new TickBox(style_, on, card), 0, Qt::AlignVCenter);
    QObject::connect(card, &QAbstractButton::clicked, this, [this, id = e->id] {
      if (f_.Disabled()) return;
      ed::ToggleExtension(f_.ext_ids, id);
      changed_();
    });
    grid->addWidget(card, index / columns_, index % columns_);
    ++index;
  }
  auto* col = static_cast<QVBoxLayout*>(host->layout());
  if (f_.loading) {
    col->addWidget(Block(host, "ext-loading", l::CommonLoading(), true));
  } else if (visible.empty()) {
    col->addWidget(
        Block(host, "ext-empty", f_.ext_search.empty() ? l::ExtensionsEmpty() : l::ExtensionsNoResults(), false));
  }
  col->addStretch(1);
  return host;
}

// Builds the group cards. Here the choice is a single id, so picking a card replaces the previous
// group rather than toggling it.
QWidget* EditorExtensionsTab::GroupCards(const std::vector<const db::ExtensionGroup*>& shown, bool locked) {
  auto* host = new QWidget();
  host->setObjectName("extension-groups");
  QGridLayout* grid = Grid(host, columns_);
  int index = 0;
  // The key names the widget and group_id is the value stored in the form. They differ only for
  // the "no group" card, whose key is "none" and whose value is the empty string, so it shows as
  // chosen while no group is set.
  const auto card_of = [&](const std::string& key, const std::string& title, const std::string& subtitle,
                           const std::string& group_id) {
    const bool on = f_.ext_group_id == group_id;
    auto* card = new ChoiceCard(key, style_, on, locked, host);
    card->setAccessibleName(Q(title));
    card->row()->setContentsMargins(14, 14, 14, 14);
    auto* icon = new QLabel(card);
    icon->setPixmap(icons::FolderOpen().Pixmap(QSize(20, 20), ToQColor(style_.theme.text_muted)));
    card->row()->addWidget(icon, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(6);
    texts->addWidget(Text(card, title, style_.font(12.0 / 14), 500, style_.theme.text, "title"));
    if (!subtitle.empty()) {
      QLabel* s = Text(card, subtitle, style_.font(11.0 / 14), 400, style_.theme.text_muted, "subtitle");
      s->setToolTip(Q(subtitle));
      texts->addWidget(s);
    }
    card->row()->addLayout(texts, 1);
    if (on) {
      auto* check = new QLabel(card);
      check->setObjectName("check");
      check->setPixmap(icons::Check().Pixmap(QSize(15, 15), ToQColor(style_.theme.accent)));
      card->row()->addWidget(check, 0, Qt::AlignVCenter);
    }
    // group_id is captured by value: the parameter is a reference, and for the "no group" card it
    // refers to a temporary that is gone once card_of returns.
    QObject::connect(card, &QAbstractButton::clicked, this, [this, group_id] {
      if (f_.Disabled()) return;
      f_.ext_group_id = group_id;
      changed_();
    });
    grid->addWidget(card, index / columns_, index % columns_);
    ++index;
  };
  // Offered only without a search, so that search results hold nothing but matching groups.
  if (f_.ext_search.empty()) card_of("none", l::ExtensionsNoGroupSelection(), "", "");
  for (const db::ExtensionGroup* g : shown) card_of(g->id, g->name, ed::GroupMembersText(*g), g->id);
  auto* col = static_cast<QVBoxLayout*>(host->layout());
  if (f_.loading) {
    col->addWidget(Block(host, "ext-loading", l::CommonLoading(), true));
  } else if (!f_.ext_search.empty() && shown.empty()) {
    col->addWidget(Block(host, "ext-empty", l::ExtensionsNoResults(), false));
  }
  col->addStretch(1);
  return host;
}

// The loading and empty blocks: centred in a column at least 140 high.
QWidget* EditorExtensionsTab::Block(QWidget* parent, const char* key, const std::string& text, bool spinning) {
  // The stretches on both sides centre the spinner and the text together across the width.
  auto* box = new QWidget(parent);
  box->setObjectName(key);
  box->setMinimumHeight(140);
  auto* r = new QHBoxLayout(box);
  r->setSpacing(8);
  r->addStretch(1);
  if (spinning) r->addWidget(new LoadingIndicator(18, std::nullopt, box));
  auto* label = new QLabel(Q(text), box);
  label->setObjectName("text");
  label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                           .arg(Css(style_.theme.text_muted))
                           .arg(Px(spinning ? 12 : style_.font(12.0 / 14))));
  r->addWidget(label);
  r->addStretch(1);
  return box;
}

}  // namespace wrenmoor::gui

#include "gui/extensions/extensions_views.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "gui/extensions/extension_icon.h"
#include "gui/kernels/kernels_view_kit.h"
#include "gui/kit/accessible_controls.h"
#include "gui/kit/furniture.h"
#include "gui/kit/icons.h"
#include "gui/kit/label_paint.h"
#include "gui/kit/painted_lines.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/scrolled.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

namespace kn = kernels;
using namespace kernelviews;

// The first of each pair is the value the model stores and compares, and the second is the
// translated text the user sees. Only the second may change with the language.
std::vector<SelectOption> Options(std::initializer_list<std::pair<const char*, std::string>> items) {
  std::vector<SelectOption> out;
  for (const auto& [value, label] : items) out.push_back({QString::fromUtf8(value), Q(label)});
  return out;
}

ExtensionIconSource IconOf(const db::Extension& e) {
  return {.id = e.id,
          .version = e.version,
          .path = e.path,
          .icon_path = e.icon_path,
          .manifest_version = e.manifest_version};
}

// Without an App the tile is never given a source and keeps its placeholder. The parent owns the
// returned tile.
QWidget* Icon(App* app, const KitStyle& style, const db::Extension& e, int size, QWidget* parent) {
  auto* tile = new ExtensionIconTile(size, parent);
  tile->setObjectName("icon");
  if (app) tile->Set(*app, style.theme, style.colors, IconOf(e));
  return tile;
}

// The selector names one object, so the border and background stay on the card and are not
// inherited by the labels inside it, which are QFrames too. The name passed in must equal the
// card's objectName or the sheet matches nothing.
QString CardSheet(const char* name, const KitStyle& style) {
  return QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 10px; background: %3; }")
      .arg(QString::fromUtf8(name), Css(style.theme.border), Css(style.theme.surface));
}

}  // namespace

// ---- page ----

ExtensionsPageView::ExtensionsPageView(KernelsHost* host, App* app, QWidget* parent)
    : QWidget(parent), host_(host), app_(app) {
  setObjectName("extensions-page");
  // The window may be narrower than the page's content.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  kn::ExtensionsPage& m = host_->extensions();

  auto* toolbar = new QWidget(this);
  toolbar->setObjectName("toolbar");
  auto* th = new QHBoxLayout(toolbar);
  th->setContentsMargins(24, 16, 24, 8);
  th->setSpacing(12);
  auto* title = new QLabel(toolbar);
  title->setObjectName("title");
  Relabel(title, [title] { title->setText(Q(locales::ExtensionsTitle())); });
  th->addWidget(title);
  tabs_ = new SegmentedControl("extensions-tabs", {Q(locales::ExtensionsTabAll()), Q(locales::ExtensionsTabGroups())},
                               Q(locales::ExtensionsTitle()), toolbar);
  tabs_->setObjectName("extensions-tabs");
  tabs_->SetTabs();
  Relabel(tabs_, [tabs = tabs_] {
    tabs->SetLabels({Q(locales::ExtensionsTabAll()), Q(locales::ExtensionsTabGroups())});
    tabs->setAccessibleName(Q(locales::ExtensionsTitle()));
  });
  // The tab index goes to the model, and Refresh then shows or hides the controls that belong to
  // that tab. The segmented control never switches the content itself.
  tabs_->OnPicked([this](int index) {
    host_->extensions().SetTab(index);
    Refresh();
  });
  th->addWidget(tabs_);
  th->addStretch(1);
  refresh_ = KeyedIcon("extensions-refresh", icons::RefreshCw(), locales::CommonRefresh(), 14, toolbar);
  // Refresh follows at once, so if Load has set the loading flag the button turns busy and the
  // loading state replaces the cards without waiting for the result.
  connect(refresh_, &QAbstractButton::clicked, this, [this] {
    host_->extensions().Load();
    Refresh();
  });
  Relabel(refresh_, [b = refresh_] {
    b->SetLabel(Q(locales::CommonRefresh()));
    b->setToolTip(Q(locales::CommonRefresh()));
  });
  th->addWidget(refresh_);
  new_group_ = Keyed("extensions-new-group", locales::ExtensionsNewGroup(), &icons::Plus(), 2, toolbar);
  connect(new_group_, &QAbstractButton::clicked, this, [this] {
    host_->extensions().OpenNewGroup();
    Refresh();
  });
  Relabel(new_group_, [b = new_group_] { b->SetLabel(Q(locales::ExtensionsNewGroup())); });
  th->addWidget(new_group_);
  store_ = Keyed("extensions-store", locales::ExtensionsInstallChromeStore(), &icons::ExternalLink(), 1, toolbar);
  connect(store_, &QAbstractButton::clicked, this, [this] { host_->extensions().OpenStore(); });
  Relabel(store_, [b = store_] { b->SetLabel(Q(locales::ExtensionsInstallChromeStore())); });
  th->addWidget(store_);
  install_ = Keyed("extensions-install", locales::ExtensionsInstallLocal(), &icons::Folder(), 2, toolbar);
  connect(install_, &QAbstractButton::clicked, this, [this] {
    host_->extensions().Install();
    Refresh();
  });
  Relabel(install_, [b = install_] { b->SetLabel(Q(locales::ExtensionsInstallLocal())); });
  th->addWidget(install_);
  column->addWidget(toolbar);

  auto* filters = new QWidget(this);
  filters->setObjectName("filters");
  auto* fh = new QHBoxLayout(filters);
  fh->setContentsMargins(16, 12, 16, 12);
  fh->setSpacing(10);
  // The kit's search field, as on the profile and proxy lists.
  search_ = new SearchField(SearchField::Kind::kInline, "extensions-search", QString(), filters);
  search_->setFixedWidth(300);
  // Each change of the search text is stored in the model before the cards are rebuilt, since the
  // visible lists are read from the model.
  search_->OnChanged([this](const std::string& text) {
    host_->extensions().search = text;
    Refresh();
  });
  fh->addWidget(search_);
  // The choices and the name come from the catalog each time the language
  // changes.
  auto select = [&](const char* key, std::function<std::vector<SelectOption>()> options,
                    std::string kn::ExtensionsPage::*field, std::function<std::string()> label) {
    auto* s = new Select(Select::Kind::kPage, key, {}, QString(), true, filters);
    s->setObjectName(key);
    // The two callbacks are moved into the Relabel closure because they are parameters of this
    // lambda and would be gone when the language changes later.
    Relabel(s, [s, options = std::move(options), label = std::move(label)] {
      s->SetOptions(options());
      s->setAccessibleName(Q(label()));
    });
    s->setFixedWidth(150);
    // The member pointer tells one shared handler which filter to write. Picking "local_file" in
    // the source filter, for example, stores that string in the model's source field and rebuilds
    // the cards. It is captured by value because the handler outlives the constructor.
    s->OnChanged([this, field](const QVariant& value) {
      host_->extensions().*field = value.toString().toStdString();
      Refresh();
    });
    fh->addWidget(s);
    return s;
  };
  source_ = select(
      "sourceFilter",
      [] {
        return Options({{"all", locales::ExtensionsAllSources()},
                        {"chrome_web_store", locales::ExtensionsInstallChromeStore()},
                        {"local_file", locales::ExtensionsInstallLocal()}});
      },
      &kn::ExtensionsPage::source, &locales::ExtensionsSourceFilter);
  manifest_ = select(
      "manifestFilter",
      [] {
        return Options({{"all", locales::ExtensionsAllManifests()},
                        {"3", locales::LabelManifestV3()},
                        {"2", locales::LabelManifestV2()}});
      },
      &kn::ExtensionsPage::manifest, &locales::ExtensionsManifestFilter);
  membership_ = select(
      "membershipFilter",
      [] {
        return Options({{"all", locales::ExtensionsAllMemberships()},
                        {"grouped", locales::ExtensionsInGroup()},
                        {"ungrouped", locales::ExtensionsUngrouped()}});
      },
      &kn::ExtensionsPage::membership, [] { return std::string("membershipFilter"); });
  contents_ = select(
      "groupContents",
      [] {
        return Options({{"all", locales::ExtensionsAllGroups()},
                        {"populated", locales::ExtensionsPopulatedGroups()},
                        {"empty", locales::ExtensionsEmptyGroups()}});
      },
      &kn::ExtensionsPage::group_contents, [] { return std::string("groupContents"); });
  reset_ = Keyed("extensions-reset", locales::ExtensionsResetFilters(), nullptr, 3, filters);
  Relabel(reset_, [b = reset_] { b->SetLabel(Q(locales::ExtensionsResetFilters())); });
  connect(reset_, &QAbstractButton::clicked, this, [this] {
    host_->extensions().Reset();
    Refresh();
  });
  fh->addWidget(reset_);
  fh->addStretch(1);
  column->addWidget(filters);

  // This holder stays for the life of the page while its single child is replaced by each Refresh.
  // It takes all the height left under the filter bar.
  content_holder_ = new QWidget(this);
  content_holder_->setObjectName("extensions-content");
  auto* holder = new QVBoxLayout(content_holder_);
  holder->setContentsMargins(0, 0, 0, 0);
  column->addWidget(content_holder_, 1);
  // Both dialogs are created once and stay children of the page. Refresh decides from the model
  // whether they are open, so no button handler opens them directly.
  form_ = new ExtensionGroupFormDialog(host_, app_, this);
  delete_ = new ExtensionDeleteDialog(host_, this);
  (void)m;
}

// A full Refresh is needed, as the cards write theme colours straight into their style sheets when
// they are built.
void ExtensionsPageView::Restyle(const KitStyle& style) {
  style_ = style;
  Refresh();
}

void ExtensionsPageView::resizeEvent(QResizeEvent* event) {
  // The number of columns depends on the width of the content area, so a resize means rebuilding
  // the cards. The timer has this view as its context, which cancels the call if the view is
  // destroyed first.
  QWidget::resizeEvent(event);
  // The grid settles in the next frame after a resize.
  QTimer::singleShot(1, this, [this] { Refresh(); });
}

void ExtensionsPageView::Refresh() {
  // Setting a control's value below may set off its handler, which would call Refresh again. The
  // flag turns such a nested call into a no-op, so the content is not replaced halfway through.
  // Any early return added later must clear the flag, or the page stops updating.
  if (refreshing_) return;
  refreshing_ = true;
  kn::ExtensionsPage& m = host_->extensions();
  // Shown runs before anything is read from the model, so whatever it changes there is drawn in
  // this same pass.
  m.Shown();
  const ThemeRecord& t = style_.theme;
  findChild<QLabel*>("title")->setStyleSheet(
      QStringLiteral("color: %1; font-size: 18px; font-weight: 600;").arg(Css(t.text)));
  tabs_->SetSelected(m.tab);
  // Tab 0 lists the extensions and the other tab lists the groups. The flag picks the toolbar
  // buttons, the filters and the search placeholder that go with the list.
  const bool all = m.tab == 0;
  refresh_->SetBusy(m.loading);
  refresh_->SetDisabled(m.loading);
  new_group_->setVisible(!all);
  store_->setVisible(all);
  install_->setVisible(all);
  install_->SetBusy(m.installing);
  install_->SetDisabled(m.installing);
  // The text is written only when the model differs from the field, so typing is not overwritten
  // by its own change.
  if (search_->text() != m.search) search_->SetText(m.search);
  search_->SetPlaceholder(Q(all ? locales::ExtensionsSearch() : locales::ExtensionsSearchGroups()));
  source_->setVisible(all);
  manifest_->setVisible(all);
  membership_->setVisible(all);
  contents_->setVisible(!all);
  source_->SetValue(Q(m.source));
  manifest_->SetValue(Q(m.manifest));
  membership_->SetValue(Q(m.membership));
  contents_->SetValue(Q(m.group_contents));
  reset_->setVisible(m.Filtered());

  // The old content must not be deleted on the spot. Refresh is often called from a click on a
  // button inside it, such as a card's delete button, and that button is still emitting its
  // signal. deleteLater waits until control is back in the event loop.
  if (QLayoutItem* item = content_holder_->layout()->takeAt(0)) {
    // Hidden at once: the old content shows no more while it waits to go.
    if (QWidget* old = item->widget()) {
      old->hide();
      old->deleteLater();
    }
    // takeAt hands the layout item over to the caller, and deleting the item does not delete its
    // widget. That is why the two are disposed of separately.
    delete item;
  }
  content_holder_->layout()->addWidget(BuildContent());
  // Styling comes after the new content is in place, so that it reaches the fresh widgets as well
  // as the lasting ones.
  RestyleAll(this, style_);
  form_->Refresh(style_);
  delete_->Refresh(style_);
  refreshing_ = false;
}

// Returns the one widget for the content area, chosen in this order: the loading state, the empty
// state, then the scrolling card grid. Loading comes first, so a reload hides the current cards
// and an unfinished load is not shown as an empty list.
QWidget* ExtensionsPageView::BuildContent() {
  kn::ExtensionsPage& m = host_->extensions();
  const ThemeRecord& t = style_.theme;
  const bool all = m.tab == 0;
  if (m.loading) {
    auto* loading = new LoadingState(content_holder_);
    loading->setObjectName("loading");
    loading->setFixedHeight(280);
    return loading;
  }
  // Only the list of the current tab is asked for, and the other stays empty. Both are local
  // copies that end with this method, which is why the card handlers capture their own copy of the
  // item.
  const std::vector<db::Extension> visible_extensions = all ? m.VisibleExtensions() : std::vector<db::Extension>{};
  const std::vector<db::ExtensionGroup> visible_groups = all ? std::vector<db::ExtensionGroup>{} : m.VisibleGroups();
  if ((all && visible_extensions.empty()) || (!all && visible_groups.empty())) {
    const bool filtered = m.Filtered();
    QWidget* action = nullptr;
    // An empty list has two meanings. With a filter active there may be items that it hides, so
    // the text says there are no results and a reset button is offered; without one, the text is
    // the tab's own hint.
    if (filtered) {
      auto* reset = Keyed("extensions-empty-reset", locales::ExtensionsResetFilters(), nullptr, 2, nullptr);
      connect(reset, &QAbstractButton::clicked, this, [this] {
        host_->extensions().Reset();
        Refresh();
      });
      action = reset;
    }
    const icons::LineIcon& icon = all ? icons::Puzzle() : icons::Layers();
    std::string title = all ? locales::ExtensionsEmpty() : locales::ExtensionsNoGroups();
    std::string hint = all ? locales::ExtensionsHint() : locales::ExtensionsNoGroupsHint();
    if (filtered) {
      title = locales::ExtensionsNoResults();
      hint = locales::ExtensionsResetFilters();
    }
    auto* empty = new EmptyState(icon, Q(title), Q(hint), action, content_holder_);
    empty->setObjectName("empty");
    return empty;
  }
  cards_ = new QScrollArea(content_holder_);
  cards_->setObjectName("extensions-cards");
  cards_->setWidgetResizable(true);
  cards_->setFrameShape(QFrame::NoFrame);
  auto* grid_box = new QWidget(cards_);
  grid_box->setObjectName("grid");
  auto* grid = new QGridLayout(grid_box);
  grid->setContentsMargins(16, 4, 16, 16);
  grid->setSpacing(14);
  double width = content_holder_->width();
  // Before the first layout the holder may have no width yet, so the window's width less 200
  // serves as an estimate. A later resize rebuilds the grid with the real width.
  if (width <= 0 && window()) width = window()->width() - 200;
  // The result is used as a divisor just below, so it must be at least 1.
  columns_ = kn::ExtensionGridColumns(width);
  std::size_t i = 0;
  if (all) {
    for (const auto& e : visible_extensions) {
      // Cards fill the grid row by row. With 3 columns the card at index 4 goes to row 4 / 3 = 1
      // and column 4 % 3 = 1.
      grid->addWidget(ExtensionCard(e), static_cast<int>(i / columns_), static_cast<int>(i % columns_));
      ++i;
    }
  } else {
    for (const auto& g : visible_groups) {
      grid->addWidget(GroupCard(g), static_cast<int>(i / columns_), static_cast<int>(i % columns_));
      ++i;
    }
  }
  for (int c = 0; c < columns_; ++c) grid->setColumnStretch(c, 1);
  // The first unused row takes the spare height, which keeps the cards at the top. Seven cards in
  // 3 columns use rows 0 to 2, and (7 + 2) / 3 = 3 is the row after them; six cards give (6 + 2) /
  // 3 = 2.
  grid->setRowStretch(static_cast<int>((i + columns_ - 1) / columns_), 1);
  cards_->setWidget(grid_box);
  (void)t;
  return cards_;
}

QWidget* ExtensionsPageView::ExtensionCard(const db::Extension& e) {
  const ThemeRecord& t = style_.theme;
  // The card is made without a parent and gets one when the grid layout takes it. Its object name
  // is the extension's id, and the style sheet below selects by the same id.
  auto* card = new QFrame();
  card->setObjectName(Q(e.id));
  card->setStyleSheet(CardSheet(e.id.c_str(), style_));
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(14, 14, 14, 0);
  v->setSpacing(8);
  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  header->addWidget(Icon(app_, style_, e, 38, card));
  auto* names = new QVBoxLayout();
  names->setSpacing(5);
  auto* name = Text(card, e.name, 13, t.text, 600, "name");
  name->setToolTip(Q(e.name));
  names->addWidget(name);
  // Any install source other than "chrome_web_store" is labelled as a local install, including an
  // empty or unknown one.
  const std::string source = e.install_source == "chrome_web_store" ? locales::ExtensionsInstallChromeStore()
                                                                    : locales::ExtensionsInstallLocal();
  names->addWidget(Text(card, ExtensionsVersion(IconOf(e)) + " · " + source, 12, t.text_muted, 400, "version"));
  header->addLayout(names, 1);
  auto* remove = KeyedIcon("delete", icons::Trash(), locales::ExtensionsDeleteAriaLabel() + " · " + e.name, 14, card);
  // The extension is captured by value, since the reference points into a list that is gone by the
  // time of the click. AskDelete goes to the model, and the following Refresh lets the delete
  // dialog follow it.
  connect(remove, &QAbstractButton::clicked, this, [this, e] {
    host_->extensions().AskDelete(e);
    Refresh();
  });
  header->addWidget(remove, 0, Qt::AlignTop);
  v->addLayout(header);
  // A description of nothing but spaces counts as missing and shows a dash. The same rule is used
  // for the author in the footer.
  const std::string description = base::TrimSpace(e.description).empty() ? "—" : e.description;
  auto* text = Text(card, description, 12, t.text_muted, 400, "description");
  text->setWordWrap(true);
  text->setMinimumHeight(36);
  // The height is capped at two lines of text plus 4 pixels, so a line spacing of 17 gives 38.
  // Longer descriptions are cut off, and the tooltip carries the full text.
  text->setMaximumHeight(2 * text->fontMetrics().lineSpacing() + 4);
  text->setToolTip(Q(e.description));
  v->addWidget(text);
  auto* badges = new QHBoxLayout();
  badges->setSpacing(5);
  for (const std::string& group : host_->extensions().GroupsOf(e.id)) {
    auto* badge = new QLabel(Q(group), card);
    badge->setObjectName("group-badge");
    badge->setToolTip(Q(group));
    badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 4px; padding: 2px 6px;")
                             .arg(Css(style_.colors.accent_ink), Css(style_.colors.accent_softer)));
    badges->addWidget(badge);
  }
  badges->addStretch(1);
  v->addLayout(badges);
  // The stretch pushes the footer to the bottom edge, so footers line up across a row even when
  // the cards hold different amounts of text.
  v->addStretch(1);
  auto* footer = new QWidget(card);
  footer->setObjectName("footer");
  footer->setMinimumHeight(36);
  auto* fh = new QHBoxLayout(footer);
  fh->setContentsMargins(0, 0, 0, 0);
  const std::string author = base::TrimSpace(e.author).empty() ? "—" : e.author;
  auto* by = Text(footer, author, 12, t.text_muted, 400, "author");
  by->setToolTip(Q(e.author));
  fh->addWidget(by, 1);
  // The link button exists only for an address that HomepageOpenable accepts; other cards show
  // just the author.
  if (kn::HomepageOpenable(e.homepage_url)) {
    auto* home = KeyedIcon("homepage", icons::ExternalLink(), locales::ExtensionsHomepage(), 12, footer);
    home->setFixedSize(18, 18);
    connect(home, &QAbstractButton::clicked, this, [this, e] { host_->extensions().OpenHomepage(e); });
    fh->addWidget(home);
  }
  v->addWidget(footer);
  return card;
}

QWidget* ExtensionsPageView::GroupCard(const db::ExtensionGroup& g) {
  const ThemeRecord& t = style_.theme;
  auto* card = new QFrame();
  card->setObjectName(Q(g.id));
  card->setStyleSheet(CardSheet(g.id.c_str(), style_));
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(14, 14, 14, 0);
  v->setSpacing(8);
  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  auto* names = new QVBoxLayout();
  auto* name = Text(card, g.name, 13, t.text, 600, "name");
  name->setToolTip(Q(g.name));
  names->addWidget(name);
  // The count covers the whole group, although the rows below stop at six.
  names->addWidget(Text(card, locales::ExtensionsMemberCount(static_cast<std::int64_t>(g.extensions.size())), 12,
                        t.text_muted, 400, "count"));
  header->addLayout(names, 1);
  auto* edit = KeyedIcon("edit", icons::Pencil(), locales::ExtensionsEditGroup() + " · " + g.name, 14, card);
  connect(edit, &QAbstractButton::clicked, this, [this, g] {
    host_->extensions().OpenGroup(g);
    Refresh();
  });
  header->addWidget(edit, 0, Qt::AlignTop);
  auto* remove = KeyedIcon("delete", icons::Trash(), locales::CommonDelete() + " · " + g.name, 14, card);
  connect(remove, &QAbstractButton::clicked, this, [this, g] {
    host_->extensions().AskDeleteGroup(g);
    Refresh();
  });
  header->addWidget(remove, 0, Qt::AlignTop);
  v->addLayout(header);
  if (g.extensions.empty()) {
    v->addWidget(Text(card, locales::ExtensionsEmptyGroup(), 12, t.text_muted, 400, "no-members"));
  }
  // A group of nine shows its first six members here. The rest are reached through the button
  // under the list, which opens the group form just as the edit button does.
  for (std::size_t i = 0; i < g.extensions.size() && i < 6; ++i) {
    const db::Extension& e = g.extensions[i];
    auto* row = new QWidget(card);
    row->setObjectName(Q(e.id));
    auto* rh = new QHBoxLayout(row);
    rh->setContentsMargins(0, 0, 0, 0);
    rh->addWidget(Icon(app_, style_, e, 22, row));
    auto* member = Text(row, e.name, 12, t.text, 400, "name");
    member->setToolTip(Q(e.name));
    rh->addWidget(member, 1);
    rh->addWidget(Text(row, "v" + e.version, 12, t.text_muted));
    v->addWidget(row);
  }
  v->addStretch(1);
  auto* members = Keyed("members", locales::ExtensionsShowMembers(), nullptr, 3, card);
  connect(members, &QAbstractButton::clicked, this, [this, g] {
    host_->extensions().OpenGroup(g);
    Refresh();
  });
  v->addWidget(members, 0, Qt::AlignLeft);
  return card;
}

// ---- group form ----

ExtensionChoice::ExtensionChoice(App* app, const db::Extension& extension, QWidget* parent)
    : Hovering<QAbstractButton>(parent), app_(app), extension_(extension) {
  setObjectName(Q(extension.id));
  setCheckable(true);
  setAccessibleName(Q(extension.name));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12 + 18 + 10, 12);
  row->setSpacing(10);
  auto* icon = new ExtensionIconTile(38, this);
  icon->setObjectName("icon");
  icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  icon_ = icon;
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  texts_ = new PaintedLines(this);
  texts_->setObjectName("texts");
  // The two columns share the form's width whatever the texts ask.
  texts_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(texts_, 1, Qt::AlignVCenter);
  connect(this, &QAbstractButton::toggled, this, [this] { update(); });
  Restyle(KitStyle{});
}

void ExtensionChoice::Restyle(const KitStyle& style) {
  style_ = style;
  auto* icon = static_cast<ExtensionIconTile*>(icon_);
  if (app_) {
    icon->Set(*app_, style.theme, style.colors, IconOf(extension_));
  } else {
    icon->SetLook(style.theme, style.colors);
  }
  const QFont base = font();
  const auto line = [&](const std::string& text, QFont::Weight weight, Color color, int above) {
    PaintedLine l;
    l.items.push_back(PaintedItem{.text = Q(text),
                                  .font = SizedFont(base, weight == QFont::Medium ? 13 : 12, weight),
                                  .color = ToQColor(color),
                                  .shrink = 1});
    l.space_above = above;
    l.tooltip = Q(text);
    return l;
  };
  std::vector<PaintedLine> lines{line(extension_.name, QFont::Medium, style.theme.text, 0),
                                 line(ExtensionsVersion(IconOf(extension_)), QFont::Normal, style.theme.text_muted, 4)};
  lines.back().tooltip.clear();
  if (!extension_.description.empty())
    lines.push_back(line(extension_.description, QFont::Normal, style.theme.text_muted, 4));
  texts_->SetLines(std::move(lines));
  update();
}

ExtensionChoice::Look ExtensionChoice::CurrentLook() const {
  const ThemeRecord& t = style_.theme;
  if (isChecked()) return {t.accent, style_.colors.accent_softer, t.accent};
  const bool active = isEnabled() && (hovered() || isDown());
  return {active ? style_.colors.accent_border : t.border, t.surface, Color{}};
}

void ExtensionChoice::paintEvent(QPaintEvent*) {
  const Look look = CurrentLook();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(ToQColor(look.border), 1));
  p.setBrush(ToQColor(look.background));
  p.drawRoundedRect(box, 9, 9);
  if (look.ring.a > 0) {
    p.setPen(QPen(ToQColor(look.ring), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 8, 8);
  }
  // The check box at the end, 18 square.
  const QRectF check(width() - 12 - 18 + 0.5, (height() - 18) / 2.0 + 0.5, 17, 17);
  const ThemeRecord& t = style_.theme;
  if (isChecked()) {
    p.setPen(QPen(ToQColor(t.accent), 1));
    p.setBrush(ToQColor(t.accent));
    p.drawRoundedRect(check, 5, 5);
    p.drawPixmap(QPointF(check.x() + 2.5, check.y() + 2.5),
                 icons::Check().Pixmap(QSize(12, 12), ToQColor(t.accent_text), devicePixelRatioF()));
  } else {
    p.setPen(QPen(ToQColor(style_.colors.control_border), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(check, 5, 5);
  }
  if (hasFocus()) {
    p.setPen(QPen(ToQColor(t.focus.a > 0 ? t.focus : t.accent), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 9, 9);
  }
}

ExtensionGroupFormDialog::ExtensionGroupFormDialog(KernelsHost* host, App* app, QWidget* parent)
    : PageDialog(host, "extension-group-form", 740, parent), app_(app) {}

void ExtensionGroupFormDialog::reject() {
  kn::ExtensionsPage& m = host_->extensions();
  // The model is asked first and may refuse to close. Cancel, the close icon and Qt's own Escape
  // handling all come through reject, so this one check covers them. Changed is called last, once
  // the dialog has closed.
  m.CloseForm();
  if (m.form && m.form->open) return;  // kept while saving
  Close();
  host_->Changed();
}

bool ExtensionGroupFormDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && modal() && watched == modal()->parentWidget()) FitHeight();
  return PageDialog::eventFilter(watched, event);
}

void ExtensionGroupFormDialog::FitHeight() {
  if (!modal()) return;
  QWidget* window = modal()->parentWidget();
  if (!window) return;
  const int panel = std::min({640, static_cast<int>(0.94 * window->height()), modal()->AvailableHeight()});
  // The panel's 1-px border lies around the form.
  const int tall = std::max(0, panel - 2);
  if (minimumHeight() != tall || maximumHeight() != tall) setFixedHeight(tall);
}

void ExtensionGroupFormDialog::Refresh(const KitStyle& style) {
  kn::ExtensionsPage& m = host_->extensions();
  if (!Follow(m.form && m.form->open, style)) {
    built_ = false;
    return;
  }
  kn::ExtensionGroupForm& f = *m.form;
  const ThemeRecord& t = style.theme;
  setWindowTitle(Q(f.Title()));
  setAccessibleName(Q(f.Title()));
  if (modal() && modal()->parentWidget()) modal()->parentWidget()->installEventFilter(this);
  FitHeight();
  if (!built_) {
    // A fresh form: the inputs take its values and the name the focus.
    Rebuild();
    auto* v = static_cast<QVBoxLayout*>(content_->layout());
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* header_box = new QFrame(content_);
    header_box->setObjectName("form-header");
    auto* header = new QHBoxLayout(header_box);
    header->setContentsMargins(20, 16, 20, 16);
    header->addWidget(Text(header_box, f.Title(), 15, t.text, 600, "title"), 1);
    auto* close = KeyedIcon("close", icons::X(), locales::CommonClose(), 14, header_box);
    connect(close, &QAbstractButton::clicked, this, [this] { reject(); });
    header->addWidget(close);
    v->addWidget(header_box);
    // The header's and the footer's borders, in the theme's border colour.
    const auto rule = [&] {
      auto* line = new QWidget(content_);
      line->setObjectName("form-rule");
      line->setFixedHeight(1);
      line->setAutoFillBackground(true);
      v->addWidget(line);
    };
    rule();
    auto* body = new QVBoxLayout();
    body->setContentsMargins(20, 16, 20, 12);
    body->setSpacing(14);
    auto* name_row = new QHBoxLayout();
    name_row->setSpacing(12);
    auto* label = Text(content_, locales::ExtensionsGroupName(), 12, t.text);
    label->setFixedWidth(90);
    name_row->addWidget(label);
    name_ = new QLineEdit(Q(f.name), content_);
    name_->setObjectName("name");
    name_->setAccessibleName(Q(locales::ExtensionsGroupName()));
    name_->setFixedHeight(34);
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
      kn::ExtensionsPage& page = host_->extensions();
      if (!page.form) return;
      page.form->SetName(text.toStdString());
      if (name_->text().toStdString() != page.form->name) name_->setText(Q(page.form->name));
      host_->Changed();
    });
    connect(name_, &QLineEdit::returnPressed, this, [this] {
      host_->extensions().SaveForm();
      host_->Changed();
    });
    name_row->addWidget(name_, 1);
    body->addLayout(name_row);
    auto* search_row = new QHBoxLayout();
    search_row->setSpacing(12);
    search_ = new SearchField(SearchField::Kind::kCatalog, "search", Q(locales::ExtensionsSearch()), content_);
    search_->SetPreferredWidth(300);
    search_->setMinimumWidth(180);
    search_->setMaximumWidth(300);
    search_->SetText(f.search);
    search_->OnChanged([this](const std::string& text) {
      if (host_->extensions().form) host_->extensions().form->search = text;
      host_->Changed();
    });
    search_row->addWidget(search_, 1);
    search_row->addStretch(0);
    auto* select = new PageCheckBox(Q(locales::ExtensionsSelectFiltered()), content_);
    select->setObjectName("select-filtered");
    select->setCheckable(true);
    connect(select, &QAbstractButton::clicked, this, [this](bool checked) {
      host_->extensions().SetFormSelectFiltered(checked);
      host_->Changed();
    });
    search_row->addWidget(select);
    body->addLayout(search_row);
    v->addLayout(body);
    auto* scroll = new QScrollArea(content_);
    scroll->setObjectName("choices");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumHeight(0);
    ClearScrolledBackground(scroll);
    v->addWidget(scroll, 1);
    rule();
    auto* footer_box = new QFrame(content_);
    footer_box->setObjectName("form-footer");
    auto* footer = new QHBoxLayout(footer_box);
    footer->setContentsMargins(20, 12, 20, 12);
    footer->setSpacing(8);
    auto* status = Text(footer_box, "", 12, t.text_muted, 400, "status");
    footer->addWidget(status, 1);
    auto* cancel = Keyed("cancel", locales::CommonCancel(), nullptr, 2, footer_box);
    connect(cancel, &QAbstractButton::clicked, this, [this] { reject(); });
    footer->addWidget(cancel);
    auto* save = Keyed("save", locales::CommonSave(), nullptr, 1, footer_box);
    connect(save, &QAbstractButton::clicked, this, [this] {
      host_->extensions().SaveForm();
      host_->Changed();
    });
    footer->addWidget(save);
    for (Button* b : {cancel, save}) b->SetSize(kButtonLarge);
    v->addWidget(footer_box);
    name_->setFocus();
    built_ = true;
  }
  name_->setEnabled(!f.saving);
  search_->setEnabled(!f.saving);
  auto* select = content_->findChild<PageCheckBox*>("select-filtered");
  const kn::SelectFilteredState state = m.FormSelectState();
  select->setChecked(state.checked);
  select->SetMixed(state.mixed);
  select->setEnabled(!state.disabled);
  auto* scroll = content_->findChild<QScrollArea*>("choices");
  auto* grid_box = new QWidget(scroll);
  grid_box->setObjectName("choice-grid");
  auto* grid = new QGridLayout(grid_box);
  grid->setContentsMargins(20, 4, 20, 16);
  grid->setSpacing(10);
  const std::vector<db::Extension> choices = m.FormChoices();
  if (choices.empty()) {
    grid->addWidget(Text(grid_box, locales::ExtensionsNoResults(), 12, t.text_muted, 400, "no-results"), 0, 0, 1, 2,
                    Qt::AlignCenter);
  }
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const db::Extension& e = choices[i];
    auto* tile = new ExtensionChoice(app_, e, grid_box);
    tile->setChecked(f.selected.contains(e.id));
    tile->setEnabled(!f.saving);
    connect(tile, &QAbstractButton::clicked, this, [this, id = e.id] {
      host_->extensions().ToggleChoice(id);
      host_->Changed();
    });
    grid->addWidget(tile, static_cast<int>(i / 2), static_cast<int>(i % 2));
  }
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(static_cast<int>((choices.size() + 1) / 2), 1);
  ReplaceScrolled(scroll, grid_box);
  auto* status = content_->findChild<QLabel*>("status");
  status->setText(
      Q(f.err.empty() ? locales::ExtensionsSelectedCount(static_cast<std::int64_t>(f.selected.size())) : f.err));
  SetSheet(status, QStringLiteral("color: %1; font-size: 12px; background: transparent;")
                       .arg(Css(f.err.empty() ? t.text_muted : t.danger)));
  content_->findChild<Button*>("cancel")->SetDisabled(f.saving);
  content_->findChild<IconButton*>("close")->SetDisabled(f.saving);
  auto* save = content_->findChild<Button*>("save");
  save->SetLabel(Q(f.saving ? locales::CommonSaving() : locales::CommonSave()));
  save->SetBusy(f.saving);
  save->SetDisabled(!m.CanSave());
  for (QWidget* rule : content_->findChildren<QWidget*>("form-rule")) {
    QPalette palette = rule->palette();
    palette.setColor(QPalette::Window, ToQColor(t.border));
    rule->setPalette(palette);
  }
  SetSheet(name_,
           QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 6px; padding: 0 10px;"
                          " color: %3; font-size: 13px; }")
               .arg(Css(style.colors.control_muted), Css(style.colors.control_border), Css(t.text)));
  RestyleAll(content_, style);
}

// ---- delete ----

ExtensionDeleteDialog::ExtensionDeleteDialog(KernelsHost* host, QWidget* parent)
    : PageDialog(host, "extension-delete", 420, parent) {}

void ExtensionDeleteDialog::reject() {
  // The model may keep the dialog open here too, so the flag is read again after CloseDelete and
  // the window closes only if it was cleared.
  host_->extensions().CloseDelete();
  if (host_->extensions().delete_open) return;
  Close();
  host_->Changed();
}

void ExtensionDeleteDialog::Refresh(const KitStyle& style) {
  kn::ExtensionsPage& m = host_->extensions();
  if (!Follow(m.delete_open, style)) return;
  const ThemeRecord& t = style.theme;
  setWindowTitle(Q(m.DeleteTitle()));
  // Everything is rebuilt on each Refresh. That costs nothing here because the dialog has no input
  // whose text or cursor would be lost.
  Rebuild();
  auto* v = static_cast<QVBoxLayout*>(content_->layout());
  v->setContentsMargins(20, 20, 20, 20);
  v->setSpacing(16);
  v->addWidget(Text(content_, m.DeleteTitle(), 15, t.text, 600, "title"));
  auto* body = Text(content_, m.DeleteBody(), 12, t.text_muted, 400, "body");
  body->setWordWrap(true);
  v->addWidget(body);
  auto* footer = new QHBoxLayout();
  footer->addStretch(1);
  auto* cancel = Keyed("cancel", locales::CommonCancel(), nullptr, 2, content_);
  cancel->SetDisabled(m.deleting);
  connect(cancel, &QAbstractButton::clicked, this, [this] { reject(); });
  footer->addWidget(cancel);
  auto* remove = Keyed("delete", locales::CommonDelete(), nullptr, 4, content_);
  remove->SetBusy(m.deleting);
  remove->SetDisabled(m.deleting);
  // The handler does not close the dialog. It stays until a later Refresh finds delete_open
  // cleared, and meanwhile the deleting flag keeps both buttons disabled.
  connect(remove, &QAbstractButton::clicked, this, [this] {
    host_->extensions().Remove();
    host_->Changed();
  });
  footer->addWidget(remove);
  v->addLayout(footer);
  RestyleAll(content_, style);
}

}  // namespace wrenmoor::gui

#include "gui/shell/tray_panel.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "gui/kit/icons.h"
#include "gui/kit/labels.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/runtime_text.h"
#include "gui/kit/widgets.h"
#include "gui/shell/app.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

QLabel* OneLine(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setWordWrap(false);
  label->setMinimumWidth(0);
  // With the width hint ignored, a long name is cut off at the space the layout gives it and
  // cannot widen the panel.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  return label;
}

// Declarations without a selector, meant for a single widget's own sheet. `size` holds the digits
// of a pixel size, and weight 0 leaves the weight out.
QString Style(const char* size, Color color, bool mono = false, int weight = 0) {
  QString out = QStringLiteral("color: %1; font-size: %2px;").arg(Css(color), QString::fromLatin1(size));
  if (mono) out += QStringLiteral(" font-family: monospace;");
  if (weight > 0) out += QStringLiteral(" font-weight: %1;").arg(weight);
  return out;
}

// Further running profiles get no card and are only counted on the "more" button.
constexpr int kMaxCards = 5;

// The colours of received and sent traffic figures.
Color TrafficColor(const Theme& theme, bool received) {
  const bool dark = theme.record().dark;
  if (received) return dark ? Hex("#59cea7") : Hex("#137b5e");
  return dark ? Hex("#7eaafa") : Hex("#346db5");
}

}  // namespace

// One running profile.
struct TrayPanelView::Card {
  // The widgets belong to Qt through `box`. Card holds plain pointers, so destroying a Card does
  // not delete them; RefreshProfiles has to dispose of `box` itself.
  QWidget* box = nullptr;
  QLabel* name = nullptr;
  QLabel* number = nullptr;
  Button* stop = nullptr;
  // Index order in both arrays: CPU, memory, received, sent. RefreshProfiles fills them in that
  // order.
  QLabel* labels[4] = {};
  QLabel* values[4] = {};
};

// The running profiles' list: as high as its cards, at most its maximum
// height (QScrollArea keeps the first size hint of its content).
class ProfileListScroll : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  QSize sizeHint() const override {
    const QWidget* content = widget();
    if (!content) return QScrollArea::sizeHint();
    const int frame = 2 * frameWidth();
    return QSize(content->sizeHint().width(), content->sizeHint().height()).boundedTo(maximumSize()) +
           QSize(frame, frame);
  }
  QSize minimumSizeHint() const override { return {QScrollArea::minimumSizeHint().width(), 0}; }
};

// Strips all leading v's before adding one, so "1.2", "v1.2" and "Vv1.2" each give "v1.2"; an
// empty version gives "v" alone.
QString VersionLabel(QString version) {
  while (version.startsWith(QLatin1Char('v')) || version.startsWith(QLatin1Char('V'))) version.remove(0, 1);
  return QStringLiteral("v") + version;
}

TrayPanelView::TrayPanelView(App& app, TrayActions actions, QWidget* parent)
    : QWidget(parent), app_(app), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("tray-root"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  panel_ = new QWidget(this);
  panel_->setObjectName(QStringLiteral("tray-panel"));
  panel_->setAttribute(Qt::WA_StyledBackground);
  // As wide as the window, up to 340.
  panel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  panel_->setMaximumWidth(340);
  panel_->setMaximumHeight(600);
  root->addWidget(panel_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout(panel_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget(panel_);
  header->setObjectName(QStringLiteral("tray-header"));
  auto* header_row = new QHBoxLayout(header);
  header_row->setContentsMargins(16, 16, 16, 16);
  header_row->setSpacing(8);
  logo_ = new QLabel(header);
  logo_->setObjectName(QStringLiteral("tray-logo"));
  logo_->setFixedSize(32, 32);
  logo_->setAttribute(Qt::WA_StyledBackground);
  header_row->addWidget(logo_);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  title_ = OneLine(header, "tray-title");
  version_ = OneLine(header, "tray-version");
  names->addWidget(title_);
  names->addWidget(version_);
  header_row->addLayout(names, 1);
  column->addWidget(header);

  auto* body = new QWidget(panel_);
  body->setObjectName(QStringLiteral("tray-body"));
  auto* body_column = new QVBoxLayout(body);
  body_column->setContentsMargins(16, 0, 16, 12);
  body_column->setSpacing(12);
  body_column->addWidget(BuildStats(body));
  body_column->addWidget(BuildNetwork(body));
  caption_ = OneLine(body, "tray-caption");
  body_column->addWidget(caption_);
  auto* scroll = list_scroll_ = new ProfileListScroll(body);
  scroll->setObjectName(QStringLiteral("tray-profiles"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMaximumHeight(312);
  auto* list = new QWidget(scroll);
  list->setObjectName(QStringLiteral("tray-profile-list"));
  auto* list_column = new QVBoxLayout(list);
  list_column->setContentsMargins(0, 0, 0, 0);
  list_column->setSpacing(8);
  list_note_ = new QLabel(list);
  list_note_->setObjectName(QStringLiteral("tray-list-note"));
  list_note_->setWordWrap(true);
  list_column->addWidget(list_note_);
  cards_ = new QVBoxLayout;
  cards_->setSpacing(8);
  list_column->addLayout(cards_);
  more_ = new Button("tray-more", QString(), nullptr, kButtonLink, list);
  connect(more_, &QAbstractButton::clicked, this, [this] {
    app_.PushRoute("/profiles");
    Wrapped(actions_.open)();
  });
  list_column->addWidget(more_, 0, Qt::AlignLeft);
  list_column->addStretch(1);
  scroll->setWidget(list);
  body_column->addWidget(scroll);
  column->addWidget(body);

  divider_ = new QWidget(panel_);
  divider_->setObjectName(QStringLiteral("tray-divider"));
  divider_->setAttribute(Qt::WA_StyledBackground);
  divider_->setFixedHeight(1);
  column->addWidget(divider_);

  auto* footer = new QWidget(panel_);
  footer->setObjectName(QStringLiteral("tray-footer"));
  auto* footer_row = new QHBoxLayout(footer);
  footer_row->setContentsMargins(12, 12, 12, 12);
  footer_row->setSpacing(8);
  const locales::Messages m(AppLocale());
  open_ = new Button("tray-open", Q(m.MenuOpen()), &icons::ExternalLink(), kButtonSecondary, footer);
  open_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  open_->setMinimumWidth(0);
  open_->setFixedHeight(34);
  connect(open_, &QAbstractButton::clicked, this, [this] { Wrapped(actions_.open)(); });
  footer_row->addWidget(open_, 1);
  struct Footer {
    IconButton*& button;
    const char* key;
    const icons::LineIcon& icon;
    std::function<void()> TrayActions::*action;
  };
  for (const Footer& f : {Footer{settings_, "tray-settings", icons::Settings(), &TrayActions::settings},
                          Footer{updates_, "tray-updates", icons::Download(), &TrayActions::check_updates},
                          Footer{quit_, "tray-quit", icons::Power(), &TrayActions::quit}}) {
    f.button = new IconButton(f.key, f.icon, QString(), 15, footer);
    f.button->setFixedSize(34, 34);
    connect(f.button, &QAbstractButton::clicked, this, [this, action = f.action] { Wrapped(actions_.*action)(); });
    footer_row->addWidget(f.button);
  }
  column->addWidget(footer);
  redraw_ = new QTimer(this);
  redraw_->setSingleShot(true);
  connect(redraw_, &QTimer::timeout, this, [this] { Refresh(); });
  Refresh();
}

QWidget* TrayPanelView::BuildStats(QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("tray-stats"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  // The order is shared with RefreshStats, which fills the tiles by index: running count, CPU,
  // memory.
  static constexpr const char* kKeys[] = {"tray-stat-running", "tray-stat-cpu", "tray-stat-memory"};
  for (int i = 0; i < 3; ++i) {
    auto* tile = new QWidget(row);
    tile->setObjectName(QString::fromLatin1(kKeys[i]));
    tile->setAttribute(Qt::WA_StyledBackground);
    auto* tile_column = new QVBoxLayout(tile);
    tile_column->setContentsMargins(12, 10, 12, 10);
    tile_column->setSpacing(5);
    stat_labels_[i] = OneLine(tile, "tray-stat-label");
    tile_column->addWidget(stat_labels_[i]);
    auto* figures = new QHBoxLayout;
    figures->setSpacing(3);
    stat_values_[i] = new QLabel(tile);
    stat_values_[i]->setObjectName(QStringLiteral("tray-stat-value"));
    stat_units_[i] = new QLabel(tile);
    stat_units_[i]->setObjectName(QStringLiteral("tray-stat-unit"));
    figures->addWidget(stat_values_[i], 0, Qt::AlignBottom);
    figures->addWidget(stat_units_[i], 0, Qt::AlignBottom);
    figures->addStretch(1);
    tile_column->addLayout(figures);
    layout->addWidget(tile, 1);
  }
  return row;
}

// Makes the dot, address, place and refresh button without their contents. RefreshNetwork fills
// them, so it can run only after this.
QWidget* TrayPanelView::BuildNetwork(QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("tray-network"));
  row->setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(10, 6, 10, 6);
  layout->setSpacing(6);
  network_dot_ = new QWidget(row);
  network_dot_->setObjectName(QStringLiteral("tray-network-dot"));
  network_dot_->setAttribute(Qt::WA_StyledBackground);
  network_dot_->setFixedSize(6, 6);
  layout->addWidget(network_dot_);
  network_ip_ = new QLabel(row);
  network_ip_->setObjectName(QStringLiteral("tray-network-ip"));
  layout->addWidget(network_ip_);
  network_place_ = OneLine(row, "tray-network-place");
  layout->addWidget(network_place_, 1);
  network_refresh_ = new IconButton("tray-network-refresh", icons::RefreshCw(), QString(), 13, row);
  network_refresh_->setFixedSize(24, 24);
  connect(network_refresh_, &QAbstractButton::clicked, this, [this] {
    app_.RefreshNetwork();
    // Redraws at once, so a check that is now marked as running shows as a busy, disabled button
    // without waiting for the timer.
    Refresh();
  });
  layout->addWidget(network_refresh_);
  return row;
}

void TrayPanelView::RefreshStats(const TrayProfiles& list) {
  const locales::Messages m(AppLocale());
  // The ids of all running profiles go into the sum, not just those with a card: with 7 running,
  // the tiles stand for 7 while the list shows 5.
  std::vector<std::string> ids;
  for (const TrayProfileRow& row : list.running) ids.push_back(row.id);
  const TrayTotals totals = SumTray(app_.tray.sample(), ids);
  const TileValue tiles[] = {
      {std::to_string(list.running.size()), m.TrayProfilesUnit()},
      CPUTile(TrayCPUText(totals.cpu, totals.cpu_ready)),
      MemoryTile(TrayMemoryText(totals.memory, totals.memory_ready)),
  };
  const std::string labels[] = {m.ProfilesStatusRunning(), m.TrayCPU(), m.TrayMemory()};
  for (int i = 0; i < 3; ++i) {
    stat_labels_[i]->setText(Q(labels[i]));
    stat_values_[i]->setText(Q(tiles[i].value));
    stat_units_[i]->setText(Q(tiles[i].unit));
    // A hidden label takes no room in the row, so a figure without a unit leaves no gap.
    stat_units_[i]->setVisible(!tiles[i].unit.empty());
  }
}

void TrayPanelView::RefreshNetwork() {
  const NetworkState& net = app_.network;
  const std::string tone = net.Tone();
  const Color color = App::NetworkColor(app_.theme(), tone);
  network_dot_->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;").arg(Css(color)));
  // The tone is also given as words, so that the state does not depend on seeing the dot's colour.
  network_dot_->setAccessibleName(Q(NetworkToneLabel(tone)));
  const std::string ip = net.DisplayIP();
  network_ip_->setText(Q(ip));
  // An address in the code font; a word ("Not checked") in the interface's.
  const bool address = net.result && !net.result->CurrentIP.empty();
  SetSheet(network_ip_, address ? QStringLiteral("font-family: monospace;") : QString());
  network_ip_->setToolTip(Q(ip));
  std::string names;
  for (const LocationRow& row : net.Locations()) {
    // The region is left out; the other values are joined with a space, so "A" and "B" give "A B".
    if (row.kind == "region") continue;
    if (!names.empty()) names += ' ';
    names += row.value;
  }
  // Names that are empty or only blanks fall back to the "unavailable" text. Trimming serves this
  // test alone: otherwise the line shows `names` as joined.
  const std::string place =
      std::string(base::TrimSpace(names)).empty() ? locales::Messages(AppLocale()).DashboardGeoUnavailable() : names;
  network_place_->setText(Q("· " + place));
  network_place_->setToolTip(Q(names));
  network_refresh_->SetLabel(Q(locales::Messages(AppLocale()).DashboardNetworkRefresh()));
  network_refresh_->SetBusy(net.checking);
  network_refresh_->SetDisabled(net.checking);
}

void TrayPanelView::RefreshProfiles(const TrayProfiles& list) {
  const locales::Messages m(AppLocale());
  const ThemeRecord& t = app_.theme().record();
  const DesignColors colors = Colors(app_.theme());
  QString note;
  Color note_color = t.text_muted;
  if (list.loading) {
    note = Q(m.CommonLoading());
  } else if (!list.error.empty()) {
    note = Q(list.error);
    note_color = t.danger;
  } else if (list.running.empty()) {
    note = Q(m.TrayNoRunningProfiles());
  }
  list_note_->setText(note);
  list_note_->setStyleSheet(Style("11", note_color));
  list_note_->setVisible(!note.isEmpty());

  std::map<std::string, std::unique_ptr<Card>> kept;
  const std::size_t shown = std::min<std::size_t>(list.running.size(), kMaxCards);
  for (std::size_t i = 0; i < shown; ++i) {
    const TrayProfileRow& row = list.running[i];
    std::unique_ptr<Card>& slot = card_by_id_[row.id];
    if (!slot) {
      slot = std::make_unique<Card>();
      Card* card = slot.get();
      card->box = new QWidget;
      card->box->setObjectName(QStringLiteral("tray-profile"));
      card->box->setAttribute(Qt::WA_StyledBackground);
      auto* column = new QVBoxLayout(card->box);
      column->setContentsMargins(12, 12, 12, 12);
      column->setSpacing(10);
      auto* top = new QHBoxLayout;
      top->setSpacing(6);
      card->name = OneLine(card->box, "tray-profile-name");
      card->number = new QLabel(card->box);
      card->number->setObjectName(QStringLiteral("tray-profile-number"));
      card->stop = new Button("tray-stop-" + row.id, QString(), nullptr, kButtonDangerOutline, card->box);
      card->stop->setFixedHeight(24);
      connect(card->stop, &QAbstractButton::clicked, this, [this, id = row.id] { app_.StopTrayProfile(id); });
      top->addWidget(card->name, 1);
      top->addWidget(card->number);
      top->addSpacing(2);
      top->addWidget(card->stop);
      column->addLayout(top);
      auto* figures = new QHBoxLayout;
      figures->setSpacing(4);
      for (int k = 0; k < 4; ++k) {
        auto* cell = new QVBoxLayout;
        cell->setSpacing(5);
        card->labels[k] = OneLine(card->box, "tray-profile-label");
        card->values[k] = OneLine(card->box, "tray-profile-value");
        cell->addWidget(card->labels[k]);
        cell->addWidget(card->values[k]);
        figures->addLayout(cell, 1);
      }
      column->addLayout(figures);
    }
    Card* card = slot.get();
    if (cards_->indexOf(card->box) != static_cast<int>(i)) {
      cards_->removeWidget(card->box);
      cards_->insertWidget(static_cast<int>(i), card->box);
    }
    card->box->setStyleSheet(
        QStringLiteral("QWidget#tray-profile { background: %1; border-radius: 10px; }").arg(Css(colors.control_muted)));
    card->name->setText(Q(row.name));
    card->name->setToolTip(Q(row.name));
    card->name->setStyleSheet(Style("12", t.text, false, 500));
    card->number->setText(row.number ? QStringLiteral("#%1").arg(*row.number) : QStringLiteral("—"));
    card->number->setStyleSheet(Style("11", t.text_muted));
    card->stop->SetLabel(Q(row.ui_status == "stopping" ? m.ProfilesStatusStopping() : m.ProfilesStop()));
    card->stop->SetBusy(!row.ui_status.empty());
    const TraySample& sample = app_.tray.sample();
    auto resources = sample.resources.find(row.id);
    const browser::ProfileResources r =
        resources == sample.resources.end() ? browser::ProfileResources{} : resources->second;
    auto traffic = sample.traffic.find(row.id);
    const std::optional<services::ProxyTrafficStats> stats =
        traffic == sample.traffic.end() ? std::nullopt : std::optional(traffic->second);
    const std::string labels[] = {m.TrayCPU(), m.TrayMemory(), m.TrafficColRx(), m.TrafficColTx()};
    const std::string values[] = {TrayCPUText(r.CPUPercent, r.CPUReady), TrayMemoryText(r.MemoryBytes, r.MemoryReady),
                                  TrayRate(stats, true), TrayRate(stats, false)};
    const Color value_colors[] = {t.text, t.text, TrafficColor(app_.theme(), true), TrafficColor(app_.theme(), false)};
    for (int k = 0; k < 4; ++k) {
      card->labels[k]->setText(Q(labels[k]));
      card->labels[k]->setStyleSheet(Style("11", t.text_muted));
      card->values[k]->setText(Q(values[k]));
      card->values[k]->setToolTip(Q(values[k]));
      card->values[k]->setStyleSheet(Style("12", value_colors[k], true));
    }
  }
  for (std::size_t i = 0; i < shown; ++i) {
    const std::string& id = list.running[i].id;
    kept[id] = std::move(card_by_id_[id]);
  }
  for (auto& [id, card] : card_by_id_) {
    if (!card) continue;
    card->box->hide();
    card->box->setParent(nullptr);
    card->box->deleteLater();
  }
  card_by_id_ = std::move(kept);
  const std::size_t more = list.running.size() > kMaxCards ? list.running.size() - kMaxCards : 0;
  more_->setVisible(more > 0);
  if (more > 0) more_->SetLabel(Q(m.TrayMoreProfiles(static_cast<int>(more))));
  // The list's height follows its content, so the panel window fits again
  // when a card comes or goes.
  list_scroll_->widget()->layout()->activate();
  list_scroll_->updateGeometry();
}

// Defaulted here because destroying card_by_id_ needs the complete Card, which is defined in this
// source file.
TrayPanelView::~TrayPanelView() = default;

// The returned function holds copies of both callbacks, so running it reads no member of the view.
// The panel closes first, then the action runs; an empty callback is skipped, because calling an
// empty std::function throws.
std::function<void()> TrayPanelView::Wrapped(const std::function<void()>& action) const {
  return [close = actions_.close, action] {
    if (close) close();
    if (action) action();
  };
}

// The one redraw for every cause: construction, the timer and the network button. It sets texts as
// well as colours, so a changed language or theme shows with the next call and needs no
// rebuilding.
void TrayPanelView::Refresh() {
  const Theme& theme = app_.theme();
  const ThemeRecord& t = theme.record();
  const DesignColors colors = Colors(theme);
  const locales::Messages m(AppLocale());
  // A size of 0 or less falls back to 13; others are rounded, because setPixelSize takes whole
  // pixels.
  const int font = static_cast<int>(std::lround(t.font_size > 0 ? t.font_size : 13));

  QFont base = QWidget::font();
  base.setPixelSize(font);
  // The theme's font is a list such as "A, B", which becomes two families tried in that order.
  if (!t.font.empty()) base.setFamilies(QString::fromStdString(t.font).split(QStringLiteral(", ")));
  setFont(base);
  // Replaces the whole sheet of the previous refresh. The second part below appends to this text,
  // so the sheet does not grow from call to call.
  setStyleSheet(
      QStringLiteral("QWidget#tray-root { background: transparent; color: %1; }"
                     "QWidget#tray-panel { background: %2; border-radius: 14px; }"
                     "QLabel#tray-logo { background: %3; border-radius: 9px; }"
                     "QLabel#tray-title { color: %1; font-weight: 500; }"
                     "QLabel#tray-version { color: %4; font-size: 11px; }"
                     "QWidget#tray-divider { background: %5; }")
          .arg(Css(t.text), Css(colors.popover), Css(colors.control_muted), Css(t.text_muted), Css(t.border)));
  if (!app_.logo().isNull()) {
    // Size 32 and radius 9 repeat the logo label's fixed size and the border radius in the sheet
    // above; change them together.
    logo_->setPixmap(icons::RoundedImage(app_.logo(), 32, 9, devicePixelRatioF()));
  } else {
    // Clears a logo set earlier, leaving the label's plain rounded background.
    logo_->setPixmap(QPixmap());
  }
  // The placeholders are numbered anew: %1 is the muted text colour here but the normal text
  // colour in the first part.
  setStyleSheet(styleSheet() +
                QStringLiteral("QLabel#tray-caption { color: %1; font-size: 11px; }"
                               "QWidget#tray-stats > QWidget { background: %2; border-radius: 10px; }"
                               "QLabel#tray-stat-label, QLabel#tray-stat-unit { color: %1; font-size: 11px; }"
                               "QLabel#tray-stat-value { color: %3; font-size: 20px; font-weight: 500; }"
                               "QWidget#tray-network { background: %2; border-radius: 10px; }"
                               "QLabel#tray-network-ip { color: %3; font-size: 12px; }"
                               "QLabel#tray-network-place { color: %1; font-size: 11px; }"
                               "QScrollArea#tray-profiles, QWidget#tray-profile-list { background: transparent; }")
                    .arg(Css(t.text_muted), Css(colors.control_muted), Css(t.text)));
  title_->setText(Q(m.AppTitle()));
  version_->setText(VersionLabel(QCoreApplication::applicationVersion()));
  open_->SetLabel(Q(m.MenuOpen()));
  settings_->SetLabel(Q(m.NavSettings()));
  updates_->SetLabel(Q(m.MenuCheckUpdates()));
  quit_->SetLabel(Q(m.MenuQuit()));
  caption_->setText(Q(m.TrayRunningProfiles()));
  // One list for both the tiles and the cards, so the running count agrees with the rows shown.
  const TrayProfiles list = app_.TrayProfileList();
  RefreshStats(list);
  RefreshNetwork();
  RefreshProfiles(list);
  // Comes after RefreshProfiles, so that cards made in this pass are already part of the tree
  // being restyled.
  RestyleAll(this, KitStyle::Of(theme, app_.system_appearance().high_contrast));
  // While attached, the figures follow the sampling schedule.
  if (app_.tray_panel() == this) {
    // The callback receives the delay until the next redraw. Starting a single-shot timer that is
    // already running restarts it, so several refreshes close together leave one redraw pending.
    // Once the App names another panel or none, no new poll is requested and the cycle ends.
    app_.PollTrayResources(
        [this](std::chrono::milliseconds after) { redraw_->start(static_cast<int>(after.count())); });
  }
}

}  // namespace wrenmoor::gui

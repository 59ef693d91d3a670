#include "gui/settings/settings_page_view.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/strings.h"
#include "gui/kit/accessible_controls.h"
#include "gui/kit/formats.h"
#include "gui/kit/furniture.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/runtime_text.h"
#include "gui/kit/scrolled.h"
#include "gui/settings/release_notes.h"
#include "gui/settings/settings_appearance_view.h"
#include "gui/settings/settings_component_cards.h"
#include "gui/settings/settings_host.h"
#include "gui/shell/app.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

namespace st = settings;

constexpr std::string_view kTabIds[] = {st::kTabAppearance, st::kTabEngines, st::kTabUpdates};

QString Q(const std::string& s) { return QString::fromStdString(s); }

QLabel* Label(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromUtf8(name));
  label->setWordWrap(true);
  return label;
}

// The release notes in their own theme (sizes in px over a base of 13):
// text 13 with a line height of 1.75, headings of weight 600 at 13 (the
// first two levels) or 12, 18 above and 8 below, paragraphs 8 apart, list
// items 5 apart and indented 20, links in AccentInk, inline code at 0.92 on
// ControlMuted.
void StyleReleaseNotes(QTextDocument& doc, const KitStyle& style) {
  const ThemeRecord& t = style.theme;
  const DesignColors& c = style.colors;
  QFont base = doc.defaultFont();
  base.setPixelSize(13);
  doc.setDefaultFont(base);
  doc.setIndentWidth(20);
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    QTextBlockFormat format = block.blockFormat();
    const int level = format.headingLevel();
    format.setLineHeight(175, QTextBlockFormat::ProportionalHeight);
    format.setTopMargin(level > 0 ? 18 : 0);
    format.setBottomMargin(level > 0 ? 8 : block.textList() ? 5 : 8);
    QTextCursor cursor(block);
    cursor.setBlockFormat(format);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      QTextCharFormat chars = fragment.charFormat();
      const bool code = chars.fontFixedPitch() || chars.fontFamilies().toStringList().contains("monospace");
      int px = level == 0 ? 13 : level <= 2 ? 13 : 12;
      if (code && level == 0) {
        px = static_cast<int>(std::lround(13 * 0.92));
        chars.setBackground(ToQColor(c.control_muted));
      }
      chars.setProperty(QTextFormat::FontPixelSize, px);
      if (level > 0 || chars.fontWeight() > QFont::Normal) chars.setFontWeight(600);
      chars.setForeground(ToQColor(chars.isAnchor() ? c.accent_ink : t.text));
      QTextCursor span(&doc);
      span.setPosition(fragment.position());
      span.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
      span.setCharFormat(chars);
    }
  }
}

void Paint(QLabel* label, Color color, double size, bool mono = false) {
  label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;%3")
                           .arg(Css(color))
                           .arg(std::max(1, static_cast<int>(std::lround(size))))
                           .arg(mono ? QStringLiteral(" font-family: monospace;") : QString()));
}

void StyleBar(QProgressBar* bar, Color track, Color fill) {
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  bar->setRange(0, 1000);
  bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                                    "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                         .arg(Css(track), Css(fill)));
}

QString ByteLine(std::int64_t downloaded, std::int64_t total) {
  std::string line = FmtBytes(downloaded);
  if (total > 0) line += " / " + FmtBytes(total);
  return Q(line);
}

// The appearance tab's card: a section card on the surface colour.
class AppearanceCard : public SectionCard {
 public:
  explicit AppearanceCard(QWidget* parent) : SectionCard("appearance-card", parent) {}
  void Restyle(const KitStyle& style) override {
    const QString css =
        QStringLiteral("QFrame#appearance-card { background: %1; border: 1px solid %2; border-radius: 12px; }")
            .arg(Css(style.theme.surface), Css(style.colors.card_border));
    if (styleSheet() != css) setStyleSheet(css);
  }
};

}  // namespace

SettingsPageView::SettingsPageView(SettingsHost* host, std::function<void(std::string)> push,
                                   std::function<void(std::string)> replace, App* app, QWidget* parent)
    : QWidget(parent), host_(host), push_(std::move(push)), replace_(std::move(replace)), app_(app) {
  setObjectName(QStringLiteral("settings-page"));
  // The window's size is its own: a narrow one clips the page.
  setMinimumSize(1, 1);
  const locales::Messages m(AppLocale());
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* toolbar = new QWidget(this);
  toolbar->setObjectName(QStringLiteral("settings-toolbar"));
  auto* bar = new QHBoxLayout(toolbar);
  bar->setContentsMargins(0, 12, 0, 12);
  bar->setSpacing(12);
  tab_strip_ = new SegmentedControl(
      "settings-tabs", {Q(m.SettingsTabAppearance()), Q(m.SettingsTabEngines()), Q(m.SettingsTabUpdates())},
      Q(m.SettingsTitle()), toolbar);
  tab_strip_->SetTabs();
  Relabel(tab_strip_, [strip = tab_strip_] {
    const locales::Messages m(AppLocale());
    strip->SetLabels({Q(m.SettingsTabAppearance()), Q(m.SettingsTabEngines()), Q(m.SettingsTabUpdates())});
    strip->setAccessibleName(Q(m.SettingsTitle()));
  });
  tab_strip_->OnPicked([this](int index) { push_(st::TabLocation(kTabIds[std::clamp(index, 0, 2)])); });
  bar->addWidget(tab_strip_, 0, Qt::AlignVCenter);
  bar->addStretch(1);
  reset_ = new Button("reset-appearance", QString(), &icons::RotateCcw(), kButtonSecondary, toolbar);
  reset_->setObjectName(QStringLiteral("reset-appearance"));
  connect(reset_, &QAbstractButton::clicked, this, [this] { OpenReset(); });
  bar->addWidget(reset_);
  column->addWidget(toolbar);

  tabs_ = new QStackedWidget(this);
  tabs_->setObjectName(QStringLiteral("settings-body"));
  auto* appearance = new QWidget(tabs_);
  appearance->setObjectName(QStringLiteral("appearance"));
  auto* appearance_column = new QVBoxLayout(appearance);
  appearance_column->setContentsMargins(16, 16, 16, 16);
  if (app_) {
    // One card: the header, then the rows in a scroll area that follows
    // the card's width (what does not fit is cut at the card's edge).
    appearance_card_ = new AppearanceCard(appearance);
    QVBoxLayout* card = appearance_card_->content();
    card->setContentsMargins(0, 0, 0, 0);
    card->setSpacing(0);
    auto* header = new SectionHeader(QString(), &icons::Monitor(), appearance_card_);
    Relabel(header, [header] { header->SetTitle(Q(locales::Messages(AppLocale()).AppearanceTitle())); });
    card->addWidget(header);
    auto* scroll = new QScrollArea(appearance_card_);
    scroll->setObjectName(QStringLiteral("appearance-content"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ClearScrolledBackground(scroll);
    appearance_ = new AppearanceView(*app_, host_, scroll);
    scroll->setWidget(appearance_);
    card->addWidget(scroll, 1);
    appearance_column->addWidget(appearance_card_, 1);
  } else {
    browser_icon_ = new BrowserIconView(host_, appearance);
    appearance_column->addWidget(browser_icon_);
    appearance_column->addStretch(1);
  }
  tabs_->addWidget(appearance);
  tabs_->addWidget(BuildComponents());
  tabs_->addWidget(BuildUpdates());
  column->addWidget(tabs_, 1);
}

SettingsPageView::~SettingsPageView() = default;

QWidget* SettingsPageView::BuildComponents() {
  const locales::Messages m(AppLocale());
  auto* scroll = new QScrollArea(tabs_);
  scroll->setObjectName(QStringLiteral("components"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(16, 16, 16, 16);
  auto* column = new QVBoxLayout;
  column->setSpacing(12);
  auto* holder = new QWidget(page);
  holder->setMaximumWidth(624);
  holder->setLayout(column);
  outer->addWidget(holder, 0, Qt::AlignLeft | Qt::AlignTop);
  outer->addStretch(1);
  scroll->setWidget(page);
  PlaceScrollBarsOnResize(scroll);

  auto* geo_section = new QLabel(holder);
  Relabel(geo_section, [geo_section] { geo_section->setText(Q(locales::SettingsGeoipSection())); });
  column->addWidget(geo_section);
  geo_card_ = new SectionCard("geo-card", holder);
  geo_card_->setObjectName(QStringLiteral("geo-card"));
  QVBoxLayout* card = geo_card_->content();
  card->setContentsMargins(20, 20, 20, 20);
  card->setSpacing(16);
  column->addWidget(geo_card_);

  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  auto* tile = new QLabel(QStringLiteral("🌍"), geo_card_);
  tile->setFixedSize(32, 32);
  tile->setAlignment(Qt::AlignCenter);
  header->addWidget(tile, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(8);
  auto* geo_title = new QLabel(geo_card_);
  Relabel(geo_title, [geo_title] { geo_title->setText(Q(locales::SettingsGeoLite2City())); });
  title_row->addWidget(geo_title);
  geo_installed_ = new Badge(Q(m.SettingsBadgeInstalled()), Color{}, true, geo_card_);
  geo_installed_->setObjectName(QStringLiteral("badge-installed"));
  geo_failed_ = new Badge(Q(m.SettingsBadgeRequestFailed()), Color{}, true, geo_card_);
  geo_failed_->setObjectName(QStringLiteral("badge-failed"));
  geo_update_ = new Badge(Q(m.SettingsBadgeUpdateAvail()), Color{}, true, geo_card_);
  geo_update_->setObjectName(QStringLiteral("badge-update"));
  Relabel(geo_installed_, [b = geo_installed_] { b->setText(Q(locales::SettingsBadgeInstalled())); });
  Relabel(geo_failed_, [b = geo_failed_] { b->setText(Q(locales::SettingsBadgeRequestFailed())); });
  Relabel(geo_update_, [b = geo_update_] { b->setText(Q(locales::SettingsBadgeUpdateAvail())); });
  title_row->addWidget(geo_installed_);
  title_row->addWidget(geo_failed_);
  title_row->addWidget(geo_update_);
  title_row->addStretch(1);
  titles->addLayout(title_row);
  auto* description = Label(geo_card_, "geo-description");
  Relabel(description, [description] { description->setText(Q(locales::SettingsGeoipDesc())); });
  titles->addWidget(description);
  header->addLayout(titles, 1);
  geo_refresh_ = new IconButton("refresh-geo", icons::RefreshCw(), Q(m.SettingsCheckForUpdates()), 14, geo_card_);
  geo_refresh_->setObjectName(QStringLiteral("refresh-geo"));
  Relabel(geo_refresh_, [b = geo_refresh_] {
    b->SetLabel(Q(locales::SettingsCheckForUpdates()));
    b->setToolTip(Q(locales::SettingsCheckForUpdates()));
  });
  connect(geo_refresh_, &QAbstractButton::clicked, this, [this] { host_->geo().Refresh(); });
  geo_uninstall_ = new IconButton("uninstall-geo", icons::Trash(), Q(m.GeoUninstall()), 14, geo_card_);
  geo_uninstall_->setObjectName(QStringLiteral("uninstall-geo"));
  Relabel(geo_uninstall_, [b = geo_uninstall_] {
    b->SetLabel(Q(locales::GeoUninstall()));
    b->setToolTip(Q(locales::GeoUninstall()));
  });
  connect(geo_uninstall_, &QAbstractButton::clicked, this, [this] { OpenGeoUninstall(); });
  header->addWidget(geo_refresh_, 0, Qt::AlignTop);
  header->addWidget(geo_uninstall_, 0, Qt::AlignTop);
  card->addLayout(header);

  auto* sources = new QHBoxLayout;
  sources->setSpacing(16);
  const st::GeoMirror mirror = st::GeoLiteMirror(geo::GeoLiteSettings{});
  for (auto [label, value, url] :
       {std::tuple{&locales::SettingsGeoipDataSource, std::string(st::kGeoLitePublisherName),
                   std::string(st::kGeoLitePublisherURL)},
        std::tuple{&locales::SettingsGeoipDownloadSource, mirror.owner_and_name, mirror.url}}) {
    auto* line = new SourceLine(host_, geo_card_);
    Relabel(line, [line, label, value, url] { line->Set(Q(label()), Q(value), url); });
    sources->addWidget(line);
  }
  sources->addStretch(1);
  card->addLayout(sources);

  geo_progress_ = new QWidget(geo_card_);
  geo_progress_->setObjectName(QStringLiteral("geo-progress"));
  auto* progress = new QVBoxLayout(geo_progress_);
  progress->setContentsMargins(0, 0, 0, 0);
  progress->setSpacing(6);
  auto* progress_row = new QHBoxLayout;
  geo_progress_text_ = Label(geo_progress_, "geo-progress-text");
  geo_speed_ = Label(geo_progress_, "geo-speed");
  progress_row->addWidget(geo_progress_text_, 1);
  progress_row->addWidget(geo_speed_);
  progress->addLayout(progress_row);
  geo_bar_ = new QProgressBar(geo_progress_);
  geo_bar_->setObjectName(QStringLiteral("geo-progress-bar"));
  Relabel(geo_bar_, [bar = geo_bar_] { bar->setAccessibleName(Q(locales::AppUpdateDownloading())); });
  progress->addWidget(geo_bar_);
  geo_bytes_ = Label(geo_progress_, "geo-bytes");
  progress->addWidget(geo_bytes_);
  card->addWidget(geo_progress_);

  geo_status_ = Label(geo_card_, "geo-status");
  card->addWidget(geo_status_);
  geo_versions_ = new QWidget(geo_card_);
  geo_versions_->setObjectName(QStringLiteral("geo-versions"));
  auto* versions = new QHBoxLayout(geo_versions_);
  versions->setContentsMargins(0, 0, 0, 0);
  versions->setSpacing(16);
  geo_installed_version_ = Label(geo_versions_, "geo-installed-version");
  geo_installed_version_->setWordWrap(false);
  geo_installed_version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  geo_latest_version_ = Label(geo_versions_, "geo-latest-version");
  geo_latest_version_->setWordWrap(false);
  geo_latest_version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  versions->addWidget(geo_installed_version_);
  versions->addWidget(geo_latest_version_);
  versions->addStretch(1);
  card->addWidget(geo_versions_);
  geo_note_ = Label(geo_card_, "geo-note");
  card->addWidget(geo_note_);
  geo_install_ = new Button("install-geo", Q(m.SettingsInstall()), &icons::Download(), kButtonSecondary, geo_card_);
  geo_install_->setObjectName(QStringLiteral("install-geo"));
  Relabel(geo_install_, [b = geo_install_] { b->SetLabel(Q(locales::SettingsInstall())); });
  geo_update_button_ = new Button("update-geo", QString(), &icons::CircleArrowUp(), kButtonPrimary, geo_card_);
  geo_update_button_->setObjectName(QStringLiteral("update-geo"));
  for (Button* b : {geo_install_, geo_update_button_}) {
    connect(b, &QAbstractButton::clicked, this, [this] { host_->geo().Download(); });
    card->addWidget(b, 0, Qt::AlignLeft);
  }
  camera_ = new CameraRuntimeCardView(host_, holder);
  column->addWidget(camera_);
  column->addStretch(1);
  return scroll;
}

QWidget* SettingsPageView::BuildUpdates() {
  const locales::Messages m(AppLocale());
  auto* page = new QWidget(tabs_);
  page->setObjectName(QStringLiteral("updates"));
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(16, 16, 16, 16);
  auto* card = new SectionCard("updates-card", page);
  card->setObjectName(QStringLiteral("updates-card"));
  card->setMaximumWidth(760);
  QVBoxLayout* content = card->content();
  content->setContentsMargins(20, 20, 20, 20);
  content->setSpacing(0);
  // As wide as the page allows up to its maximum, at its left edge.
  outer->addWidget(card, 1, Qt::AlignTop);

  auto* header = new QHBoxLayout;
  header->setSpacing(16);
  auto* names = new QVBoxLayout;
  names->setSpacing(4);
  auto* app_title = new QLabel(card);
  Relabel(app_title, [app_title] { app_title->setText(Q(locales::AppTitle())); });
  names->addWidget(app_title);
  app_version_ = Label(card, "app-version");
  names->addWidget(app_version_);
  header->addLayout(names);
  header->addStretch(1);
  update_badge_ = Label(card, "update-status");
  update_badge_->setWordWrap(false);
  header->addWidget(update_badge_);
  check_updates_ =
      new Button("check-updates", Q(m.SettingsCheckForUpdates()), &icons::RefreshCw(), kButtonSecondary, card);
  check_updates_->setObjectName(QStringLiteral("check-updates"));
  Relabel(check_updates_, [b = check_updates_] { b->SetLabel(Q(locales::SettingsCheckForUpdates())); });
  connect(check_updates_, &QAbstractButton::clicked, this, [this] { host_->updates().Check(); });
  header->addWidget(check_updates_);
  content->addLayout(header);

  disabled_text_ = Label(card, "updates-disabled");
  Relabel(disabled_text_, [t = disabled_text_] { t->setText(Q(locales::AppUpdateDisabledDescription())); });
  disabled_text_->setContentsMargins(0, 16, 0, 0);
  content->addWidget(disabled_text_);

  notes_section_ = new QWidget(card);
  notes_section_->setObjectName(QStringLiteral("release"));
  Relabel(notes_section_, [w = notes_section_] { w->setAccessibleName(Q(locales::AppUpdateNotes())); });
  auto* notes = new QVBoxLayout(notes_section_);
  notes->setContentsMargins(0, 38, 0, 0);
  auto* notes_header = new QHBoxLayout;
  auto* notes_title = new QLabel(notes_section_);
  Relabel(notes_title, [notes_title] { notes_title->setText(Q(locales::AppUpdateNotes())); });
  notes_header->addWidget(notes_title);
  notes_header->addStretch(1);
  notes_heading_ = Label(notes_section_, "notes-heading");
  notes_heading_->setWordWrap(false);
  notes_header->addWidget(notes_heading_);
  notes->addLayout(notes_header);
  no_notes_ = Label(notes_section_, "no-notes");
  Relabel(no_notes_, [t = no_notes_] { t->setText(Q(locales::AppUpdateNoNotes())); });
  notes->addWidget(no_notes_);
  notes_ = new QTextBrowser(notes_section_);
  notes_->setObjectName(QStringLiteral("release-notes"));
  notes_->setOpenLinks(false);
  notes_->setOpenExternalLinks(false);
  connect(notes_, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
    const std::string url = st::ReleaseNoteURL(link.toString().toStdString(), host_->update_origin());
    if (!url.empty()) host_->OpenURL(url);
  });
  notes->addWidget(notes_, 1);
  content->addWidget(notes_section_, 1);

  update_progress_ = new QWidget(card);
  update_progress_->setObjectName(QStringLiteral("download-progress"));
  auto* progress = new QVBoxLayout(update_progress_);
  progress->setContentsMargins(0, 18, 0, 0);
  progress->setSpacing(8);
  auto* progress_row = new QHBoxLayout;
  auto* downloading = new QLabel(update_progress_);
  Relabel(downloading, [downloading] { downloading->setText(Q(locales::AppUpdateDownloading())); });
  progress_row->addWidget(downloading, 1);
  update_percent_ = Label(update_progress_, "update-percent");
  progress_row->addWidget(update_percent_);
  progress->addLayout(progress_row);
  update_bar_ = new QProgressBar(update_progress_);
  Relabel(update_bar_, [bar = update_bar_] { bar->setAccessibleName(Q(locales::AppUpdateDownloading())); });
  progress->addWidget(update_bar_);
  update_bytes_ = Label(update_progress_, "update-bytes");
  progress->addWidget(update_bytes_);
  content->addWidget(update_progress_);

  update_message_ = Label(card, "update-message");
  update_message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  content->addWidget(update_message_);

  update_actions_ = new QWidget(card);
  update_actions_->setObjectName(QStringLiteral("actions"));
  auto* actions = new QHBoxLayout(update_actions_);
  actions->setContentsMargins(0, 34, 0, 0);
  actions->setSpacing(16);
  restart_hint_ = Label(update_actions_, "restart-hint");
  Relabel(restart_hint_, [t = restart_hint_] { t->setText(Q(locales::AppUpdateRestartHint())); });
  actions->addWidget(restart_hint_, 1);
  install_update_ = new Button("install-update", QString(), &icons::Download(), kButtonPrimary, update_actions_);
  install_update_->setObjectName(QStringLiteral("install-update"));
  connect(install_update_, &QAbstractButton::clicked, this, [this] {
    if (host_->updates().state() == "ready") {
      host_->updates().Restart();
    } else {
      host_->updates().Install();
    }
  });
  actions->addWidget(install_update_);
  content->addWidget(update_actions_);
  return page;
}

void SettingsPageView::Refresh(std::string_view tab, const KitStyle& style) {
  style_ = style;
  if (const std::string redirect = st::TabRedirect(tab); !redirect.empty()) {
    replace_(redirect);
    return;
  }
  host_->EnterTab(tab);
  const std::string_view shown = st::TabFor(tab);
  const locales::Messages m(AppLocale());
  tab_strip_->SetLabels({Q(m.SettingsTabAppearance()), Q(m.SettingsTabEngines()), Q(m.SettingsTabUpdates())});
  tab_strip_->SetSelected(static_cast<int>(std::ranges::find(kTabIds, shown) - std::begin(kTabIds)) % 3);
  reset_->SetLabel(Q(m.CommonResetDefaults()));
  reset_->setVisible(shown == st::kTabAppearance);
  if (shown != st::kTabAppearance && reset_confirm_ && reset_confirm_->is_open()) reset_confirm_->modal()->Close();
  if (shown == st::kTabAppearance) {
    if (appearance_) appearance_->Refresh(style);
    if (browser_icon_) browser_icon_->Refresh(style);
  } else if (appearance_) {
    appearance_->CloseAccentPopover();
  }
  // After the block, whose first drawing starts its load: the reset stays
  // off for as long as the loading line shows.
  const bool icon_busy = host_->browser_icon().loading() || host_->browser_icon().saving();
  reset_->SetDisabled(icon_busy);
  if (reset_confirm_) reset_confirm_->reset_button()->SetDisabled(icon_busy);
  tabs_->setCurrentIndex(shown == st::kTabEngines ? 1 : shown == st::kTabUpdates ? 2 : 0);
  if (shown == st::kTabEngines) {
    RefreshGeo(style);
    camera_->Refresh(style, dialog_window_);
  }
  if (shown == st::kTabUpdates) RefreshUpdates(style);
  RestyleAll(this, style);
  // The components' bars for their content as it now is, before the
  // toolkit's next turn.
  if (auto* area = qobject_cast<QScrollArea*>(tabs_->widget(1)); area && shown == st::kTabEngines && area->widget()) {
    if (QLayout* layout = area->widget()->layout()) layout->activate();
    PlaceScrollBars(area);
  }
}

void SettingsPageView::RefreshGeo(const KitStyle& style) {
  const locales::Messages m(AppLocale());
  st::GeoCard& geo = host_->geo();
  const st::GeoCardLook look = geo.Look();
  const ThemeRecord& t = style.theme;
  for (QLabel* label : geo_card_->findChildren<QLabel*>(QStringLiteral("source-label"))) {
    Paint(label, t.text_muted, style.font(0.75));
  }
  for (QLabel* label : geo_card_->findChildren<QLabel*>(QStringLiteral("source-value"))) {
    Paint(label, t.text, style.font(0.75));
  }
  Paint(geo_card_->findChild<QLabel*>(QStringLiteral("geo-description")), t.text_muted, style.font(0.75));
  geo_installed_->SetColor(t.success);
  geo_failed_->SetColor(t.danger);
  geo_update_->SetColor(t.warning);
  geo_installed_->setVisible(look.installed_badge);
  geo_failed_->setVisible(look.failed_badge);
  geo_update_->setVisible(look.update_badge);
  geo_refresh_->SetBusy(look.refresh_spinning);
  geo_refresh_->SetDisabled(!look.refresh_enabled);
  geo_uninstall_->SetBusy(look.uninstall_spinning);
  geo_uninstall_->SetDisabled(!look.uninstall_enabled);

  const bool progress = look.status == st::GeoCardLook::Status::kProgress;
  geo_progress_->setVisible(progress);
  geo_status_->setVisible(false);
  geo_versions_->setVisible(false);
  geo_note_->setVisible(false);
  geo_install_->setVisible(false);
  geo_update_button_->setVisible(false);
  const double small = style.font(0.75);
  if (progress) {
    const st::GeoProgressLook p = geo.ProgressLook();
    const bool downloading = p.phase == st::GeoProgressLook::Phase::kDownloading;
    geo_speed_->setVisible(downloading && p.speed > 0);
    geo_bar_->setVisible(downloading);
    geo_bytes_->setVisible(downloading && p.bytes);
    if (downloading) {
      QString text = Q(m.AppUpdateDownloading());
      if (p.percent > 0) text += QStringLiteral(" %1%").arg(p.percent);
      geo_progress_text_->setText(text);
      Paint(geo_progress_text_, t.text_muted, small);
      geo_speed_->setText(Q(FmtRate(static_cast<std::int64_t>(p.speed))));
      Paint(geo_speed_, t.text_muted, small);
      geo_bar_->setValue(static_cast<int>(std::lround(p.bar * 1000)));
      StyleBar(geo_bar_, WithAlpha(t.text, 0.08), t.accent);
      geo_bytes_->setText(ByteLine(p.downloaded, p.total));
      Paint(geo_bytes_, t.text_muted, small, true);
    } else if (p.phase == st::GeoProgressLook::Phase::kDone) {
      QString text = Q(m.KernelProgressDone());
      if (!p.message.empty()) text += QStringLiteral(" · ") + Q(p.message);
      geo_progress_text_->setText(text);
      Paint(geo_progress_text_, t.success, small);
    } else {
      geo_progress_text_->setText(Q(p.message));
      Paint(geo_progress_text_, t.danger, small);
    }
    return;
  }
  if (look.status == st::GeoCardLook::Status::kUninstalling) {
    geo_status_->setText(Q(m.GeoUninstallRemoving()));
    Paint(geo_status_, t.text_muted, small);
    geo_status_->show();
    return;
  }
  if (!look.uninstall_failure.empty()) {
    geo_status_->setText(Q(look.uninstall_failure));
    Paint(geo_status_, t.danger, small);
    geo_status_->show();
  } else if (look.checking) {
    geo_status_->setText(Q(m.SettingsChecking()));
    Paint(geo_status_, t.text_muted, small);
    geo_status_->show();
  }
  if (look.versions) {
    geo_installed_version_->setText(Q(m.SettingsLabelInstalled() + " " + look.installed_version));
    Paint(geo_installed_version_, t.text_muted, small, true);
    geo_latest_version_->setText(Q(m.SettingsLabelLatest() + " " + look.latest_version));
    Paint(geo_latest_version_, style.colors.accent_ink, small, true);
    geo_versions_->show();
  }
  switch (look.action) {
    case st::GeoCardLook::Action::kFetchFailed:
      geo_note_->setText(Q(m.SettingsFetchFailed()));
      Paint(geo_note_, t.danger, small);
      geo_note_->show();
      break;
    case st::GeoCardLook::Action::kInstall:
      geo_install_->SetDisabled(!look.action_enabled);
      geo_install_->show();
      break;
    case st::GeoCardLook::Action::kUpdate:
      geo_update_button_->SetLabel(Q(m.SettingsUpdateTo(geo.info()->LatestVersion)));
      geo_update_button_->SetDisabled(!look.action_enabled);
      geo_update_button_->show();
      break;
    case st::GeoCardLook::Action::kUpToDate:
      geo_note_->setText(Q(m.SettingsUpToDate()));
      Paint(geo_note_, t.success, small);
      geo_note_->show();
      break;
    case st::GeoCardLook::Action::kNone:
      break;
  }
}

void SettingsPageView::OpenGeoUninstall() {
  const locales::Messages m(AppLocale());
  host_->geo().uninstall_open = true;
  geo_confirm_ = std::make_unique<ConfirmDialog>(
      dialog_window_ ? dialog_window_ : window(), [] { return Q(locales::Messages(AppLocale()).GeoUninstallTitle()); },
      [] { return Q(locales::Messages(AppLocale()).GeoUninstallDescription()); },
      [] { return Q(locales::Messages(AppLocale()).GeoUninstallConfirm()); }, true,
      [this] { host_->geo().Uninstall(); });
  geo_confirm_->modal()->OnClosed([this] { host_->geo().uninstall_open = false; });
  geo_confirm_->Restyle(style_);
  geo_confirm_->Open();
}

void SettingsPageView::OpenReset() {
  reset_confirm_ = std::make_unique<AppearanceResetDialog>(dialog_window_ ? dialog_window_ : window(), [this] {
    if (app_) app_->ResetPrefs();
    host_->browser_icon().Persist("teal");
  });
  reset_confirm_->Restyle(style_);
  reset_confirm_->Open();
}

void SettingsPageView::RefreshUpdates(const KitStyle& style) {
  const locales::Messages m(AppLocale());
  st::AppUpdates& updates = host_->updates();
  updates.Initialize();
  const ThemeRecord& t = style.theme;
  const DesignColors& c = style.colors;
  const double small = style.font(0.75);
  const std::string version = st::ShownVersion(QCoreApplication::applicationVersion().toStdString());
  app_version_->setText(Q(m.AppUpdateCurrent(version)));
  Paint(app_version_, t.text_muted, small);
  const std::string& state = updates.state();
  Color ink = t.text_muted;
  Color back = c.control_muted;
  if (state == "error") {
    ink = c.latency_slow;
    back = WithAlpha(c.latency_slow, 0.1);
  } else if (state == "ready" || state == "up-to-date") {
    ink = c.latency_fast;
    back = WithAlpha(c.latency_fast, 0.1);
  } else if (state == "available") {
    ink = c.accent_ink;
    back = c.accent_softer;
  }
  const QString label = Q(updates.Label());
  update_badge_->setText(QStringLiteral("● ") + label);
  update_badge_->setAccessibleName(label);
  update_badge_->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 6px; padding: 4px 8px;"
                                              " font-size: 11px;")
                                   .arg(Css(ink), Css(back)));
  check_updates_->SetBusy(state == "checking");
  check_updates_->SetDisabled(!updates.CheckEnabled());
  disabled_text_->setVisible(state == "disabled");
  Paint(disabled_text_, t.text_muted, small);

  const bool notes = updates.ShowsNotes();
  notes_section_->setVisible(notes);
  if (notes) {
    const std::string& text = updates.update() ? updates.notes() : updates.current_notes();
    notes_heading_->setText(
        Q(updates.update() ? m.AppUpdateAvailable(updates.update()->version) : m.AppUpdateCurrent(version)));
    Paint(notes_heading_, t.text_muted, 12);
    const bool blank = base::TrimSpace(text).empty();
    no_notes_->setVisible(blank);
    Paint(no_notes_, t.text_muted, small);
    notes_->setVisible(!blank);
    // Made again when the text or the theme changes.
    const QString shown = Q(text) + Css(t.text) + Css(c.accent_ink);
    if (!blank && notes_->property("markdown").toString() != shown) {
      notes_->setProperty("markdown", shown);
      notes_->document()->setMarkdown(Q(text), QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                                               QTextDocument::MarkdownNoHTML));
      StyleReleaseNotes(*notes_->document(), style);
    }
    SetSheet(notes_, QStringLiteral("QTextBrowser#release-notes { background: %1; border: none; padding-right: 8px; }")
                         .arg(Css(c.elevated)));
  }
  update_progress_->setVisible(state == "downloading");
  if (state == "downloading") {
    update_percent_->setText(QStringLiteral("%1%").arg(updates.percent()));
    StyleBar(update_bar_, c.control_muted, t.accent);
    update_bar_->setRange(0, 100);
    update_bar_->setValue(updates.percent());
    update_bytes_->setText(ByteLine(updates.downloaded(), updates.total()));
    Paint(update_bytes_, t.text_muted, small, true);
  }
  update_message_->setVisible(!updates.message().empty());
  update_message_->setText(Q(updates.message()));
  update_message_->setAccessibleName(Q(updates.message()));
  update_message_->setStyleSheet(
      QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 7px; padding: 10px 12px;")
          .arg(Css(c.latency_slow), Css(WithAlpha(c.latency_slow, 0.06)), Css(WithAlpha(c.latency_slow, 0.25))));
  const bool actions = updates.update().has_value() && state != "disabled";
  update_actions_->setVisible(actions);
  if (actions) {
    restart_hint_->setVisible(state == "ready");
    Paint(restart_hint_, t.text_muted, small);
    install_update_->SetLabel(Q(updates.InstallLabel()));
    install_update_->SetBusy(updates.busy());
    install_update_->SetDisabled(updates.busy());
  }
}

}  // namespace wrenmoor::gui

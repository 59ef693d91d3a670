#include "gui/shell/main_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "gui/apipage/api_page.h"
#include "gui/editor/camera_check.h"
#include "gui/editor/editor_host.h"
#include "gui/extensions/extensions_views.h"
#include "gui/kernels/kernels_host.h"
#include "gui/kernels/kernels_views.h"
#include "gui/kit/flyouts.h"
#include "gui/kit/icons.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/runtime_text.h"
#include "gui/kit/theme_palette.h"
#include "gui/kit/toast_view.h"
#include "gui/profiles/filters.h"
#include "gui/profiles/page.h"
#include "gui/profiles/profiles_groups_view.h"
#include "gui/profiles/profiles_list_view.h"
#include "gui/proxies/proxies_page.h"
#include "gui/settings/settings_host.h"
#include "gui/settings/settings_page_view.h"
#include "gui/settings/settings_startup_panel.h"
#include "gui/shell/app.h"
#include "gui/shell/nav_item.h"
#include "gui/shell/network_status_view.h"
#include "gui/shell/routes.h"
#include "gui/shell/tray_profiles.h"
#include "locales/catalog.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

// One row of the sidebar. The icon is kept as a function, called when BuildSidebar makes the item,
// and the label as a catalog key, looked up again in each frame so that a language switch reaches
// it.
struct NavEntry {
  std::string_view path;
  const icons::LineIcon& (*icon)();
  std::string_view label_key;
};

// The order is a contract: BuildSidebar fills nav_items_ in it, and ShowListCounts and Refresh
// address the items by number, 0 to 2 for the list counts, 3 for extensions, 4 for kernels and 5
// for the API's dot. Moving or inserting a row means changing those numbers too.
const NavEntry kNavEntries[] = {
    {"/profiles", &icons::Monitor, "navProfiles"}, {"/proxies", &icons::Globe, "navProxies"},
    {"/groups", &icons::Users, "navGroups"},       {"/extensions", &icons::Puzzle, "navExtensions"},
    {"/kernels", &icons::Cpu, "navKernels"},       {"/api", &icons::Zap, "navApi"},
};

QString Text(std::string_view key) { return QString::fromStdString(locales::Registered().Format(AppLocale(), key)); }

// Drops the leading slash, so "/profiles" gives "nav-profiles". The path must not be empty:
// substr(1) throws on an empty view.
QString ObjectNameForPath(std::string_view path) {
  return QStringLiteral("nav-") + QString::fromUtf8(path.substr(1).data(), static_cast<qsizetype>(path.size() - 1));
}

}  // namespace

// The order of construction matters. The sidebar comes before the pages because the count
// callbacks write to nav_items_, and nothing may call Refresh until flyouts_ exists near the end,
// since a frame starts by dereferencing it.
MainWindow::MainWindow(App& app, QWidget* parent) : QWidget(parent), app_(app) {
  setObjectName(QStringLiteral("main-window"));
  toast_frame_.setSingleShot(true);
  // Qt's default coarse timer may fire some percent early or late; an early frame would find the
  // toast not yet due and have to ask again.
  toast_frame_.setTimerType(Qt::PreciseTimer);
  connect(&toast_frame_, &QTimer::timeout, this, [this] { Refresh(); });
  toast_root_ = std::make_unique<ToastRoot>([this] { return app_.Now(); },
                                            [this](ToastDuration after) { ScheduleRefresh(after); });
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(BuildTitleBar());
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(BuildSidebar());
  page_column_ = new QWidget(this);
  page_column_->setObjectName(QStringLiteral("page-column"));
  page_column_->setAttribute(Qt::WA_StyledBackground);
  auto* page_layout = new QVBoxLayout(page_column_);
  page_layout->setContentsMargins(0, 0, 0, 0);
  pages_ = new QStackedWidget(page_column_);
  pages_->setObjectName(QStringLiteral("pages"));
  // Each pass must add exactly one title to page_titles_ and one page to pages_, also on the
  // branches that continue early. Refresh uses the Page value as the stack index and the position
  // in kRoutes for the title, so a missed or doubled push would shift the pages after it.
  for (const RouteEntry& route : kRoutes) {
    auto* page = new QWidget(pages_);
    // mid(4) cuts the "nav-" off again: "/proxies" becomes "nav-proxies", then "proxies", and the
    // page is named "page-proxies".
    page->setObjectName(QStringLiteral("page-") + ObjectNameForPath(route.path).mid(4));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* title = new QLabel(page);
    title->setObjectName(QStringLiteral("page-title"));
    layout->addWidget(title);
    if (route.page == Page::kProxies) {
      // The proxies page draws its own title and fills the column.
      title->hide();
      layout->setContentsMargins(0, 0, 0, 0);
      proxies_page_ = new ProxiesPageView(app_, page);
      layout->addWidget(proxies_page_, 1);
      page_titles_.push_back(title);
      pages_->addWidget(page);
      continue;
    }
    if (route.page == Page::kApi) {
      // The API page draws its own title; it scrolls rather than holding
      // the window wider than its column.
      title->hide();
      layout->setContentsMargins(0, 0, 0, 0);
      auto* scroll = new QScrollArea(page);
      scroll->setObjectName(QStringLiteral("api-page-scroll"));
      scroll->setFrameShape(QFrame::NoFrame);
      scroll->setWidgetResizable(true);
      api_view_ = new ApiPageView(
          app_.services().api, [this](std::string_view kind, std::string_view text) { app_.Notify(kind, text); },
          scroll);
      scroll->setWidget(api_view_);
      // The sidebar reads the page's state.
      app_.AttachApiPage(&api_view_->model());
      layout->addWidget(scroll, 1);
      page_titles_.push_back(title);
      pages_->addWidget(page);
      continue;
    }
    if (route.page == Page::kGroups) {
      // The groups page draws its own title and fills the column.
      title->hide();
      layout->setContentsMargins(0, 0, 0, 0);
      groups_view_ = new GroupsPageView(ProfilesPageEnv(app_, this), page);
      layout->addWidget(groups_view_, 1);
      page_titles_.push_back(title);
      pages_->addWidget(page);
      continue;
    }
    // Unlike the branches above, this one does not continue: it falls through to the shared pushes
    // at the end of the loop, and the last else-if leaves these two pages out so that no stretch
    // takes room from their views.
    if (route.page == Page::kKernels || route.page == Page::kExtensions) {
      // The page draws its own title.
      title->hide();
      KernelsHost& host = app_.kernels();
      host.SetDialogParent(this);
      layout->setContentsMargins(0, 0, 0, 0);
      if (route.page == Page::kKernels) {
        kernels_view_ = new KernelsPageView(&host, page);
        layout->addWidget(kernels_view_, 1);
      } else {
        extensions_view_ = new ExtensionsPageView(&host, &app_, page);
        layout->addWidget(extensions_view_, 1);
      }
    }
    if (route.page == Page::kSettings) {
      layout->addWidget(BuildSettingsPage(page), 1);
    } else if (route.page == Page::kProfiles) {
      // The profile list fills its page.
      title->hide();
      layout->setContentsMargins(0, 0, 0, 0);
      // The profile editor opens from the list's New Profile and a row's edit action.
      profiles::PageEnv env = ProfilesPageEnv(app_, this);
      // The editor is attached before the list exists, so it gets a function that reads
      // profiles_view_ when called, not the pointer, which is still null here. It also has to come
      // before env is moved into the list view.
      editor_ = AttachProfileEditor(
          app_, this, env, [this] { return profiles_view_; }, [this] { Refresh(); });
      profiles_view_ = new ProfilesListView(std::move(env), ProfilesShellOf(app_), page);
      layout->addWidget(profiles_view_, 1);
      // The tray panel lists the running profiles of this page.
      app_.SetTrayProfileSource(PageTrayProfiles(profiles_view_->page()));
      // The kernels page counts the profiles of each major from this list.
      kernels::PageEnv& kernels = app_.kernels().env();
      kernels.profiles_loaded = [this] { return profiles_view_ && profiles_view_->page().loaded; };
      // Both this and the revision callback synchronize first, so the kernels page gets matching
      // answers whichever it asks for first.
      kernels.profile_kernel_majors = [this] {
        SyncKernelUse();
        return majors_;
      };
      kernels.profiles_revision = [this] {
        SyncKernelUse();
        return kernel_use_revision_;
      };
    } else if (route.page != Page::kKernels && route.page != Page::kExtensions) {
      layout->addStretch(1);
    }
    page_titles_.push_back(title);
    pages_->addWidget(page);
  }
  page_layout->addWidget(pages_);
  // The sidebar counts what the two pages hold as soon as they change.
  profiles_view_->OnFrame([this] { ShowListCounts(); });
  groups_view_->OnFrame([this] { ShowListCounts(); });
  row->addWidget(page_column_, 1);
  column->addLayout(row, 1);
  toasts_ = new ToastViewport(*toast_root_, this);
  toasts_->hide();
  // Hovering pauses the toasts, and no expiry frame is scheduled during the pause. This frame at
  // the end of the hover is what starts the countdown again.
  toasts_->OnHoverChanged([this] { Refresh(); });
  // The host is built on the port, so the port is made first; being declared earlier in the class,
  // it is also destroyed after the host.
  flyout_port_ = std::make_unique<QtFlyoutPort>(this);
  flyouts_ = std::make_unique<FlyoutHost>(*flyout_port_);
  // Repeats the fixed height set in BuildTitleBar; the two have to change together.
  setProperty("titleBarHeight", 48);
  resize(1200, 800);
}

// Passing null clears the slot. The slots are QPointers, so a layer deleted elsewhere empties its
// own. When called from inside a frame, the Refresh at the end returns at once, and the change
// shows in the rest of that frame or in the next one.
void MainWindow::SetGlobalLayer(GlobalLayer which, QWidget* layer) {
  QPointer<QWidget>& slot = layers_[static_cast<std::size_t>(which)];
  // The layer it replaces no longer covers the column.
  if (slot && slot != layer) slot->hide();
  slot = layer;
  // Qt hides a widget when its parent changes, so a layer that was already visible has to be shown
  // again after this.
  if (layer && layer->parentWidget() != this) layer->setParent(this);
  Refresh();
}

std::vector<QWidget*> MainWindow::GlobalLayers() const {
  std::vector<QWidget*> out;
  for (const QPointer<QWidget>& layer : layers_) {
    if (layer) out.push_back(layer);
  }
  return out;
}

// After the window has painted, flyouts whose anchor was not drawn close.
void MainWindow::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // Several paints before the event loop turns share one check. The zero timer runs it after the
  // current paint, and with this window as its context it is dropped if the window is destroyed
  // first.
  if (anchors_check_queued_) return;
  anchors_check_queued_ = true;
  QTimer::singleShot(0, this, [this] {
    anchors_check_queued_ = false;
    flyouts_->CheckAnchors();
  });
}

// The child widgets die later, in the QWidget destructor, after the members of this class are
// gone. Callbacks that capture this are therefore cut here, while everything they reach still
// exists.
MainWindow::~MainWindow() {
  profiles_view_->OnFrame(nullptr);
  groups_view_->OnFrame(nullptr);
  if (app_.attached()) app_.Attach(nullptr);
  app_.AttachApiPage(nullptr);
  if (profiles_view_) app_.SetTrayProfileSource({});
  app_.settings.geo_progress_sink = nullptr;
  kernels::PageEnv& kernels = app_.kernels().env();
  // Replaced by functions with empty answers instead of being cleared, so that a caller that still
  // holds this env can go on calling them.
  kernels.profiles_loaded = [] { return false; };
  kernels.profile_kernel_majors = [] { return std::vector<std::string>(); };
  kernels.profiles_revision = [] { return std::uint64_t{0}; };
}

// Works in two stages: an unchanged epoch and loaded state return at once, otherwise the majors
// are collected again, one per profile with duplicates kept, and compared. If the epoch goes from
// 7 to 8 but the majors stay "140", "141", only majors_epoch_ moves and the revision stays, so
// users of the revision see no change.
void MainWindow::SyncKernelUse() {
  const profiles::ProfilesPage& list = profiles_view_->page();
  if (majors_epoch_ == list.epoch() && majors_loaded_ == list.loaded) return;
  majors_epoch_ = list.epoch();
  std::vector<std::string> majors;
  majors.reserve(list.profiles.size());
  for (const db::Profile& p : list.profiles) majors.push_back(profiles::ProfileKernelMajor(p));
  // The loaded state is compared as well: a list that finishes loading with no profiles has the
  // same empty majors as before, yet must count as a change.
  if (majors == majors_ && majors_loaded_ == list.loaded) return;
  majors_ = std::move(majors);
  majors_loaded_ = list.loaded;
  ++kernel_use_revision_;
}

profiles::ProfilesPage* MainWindow::profiles_page() const { return profiles_view_ ? &profiles_view_->page() : nullptr; }

void MainWindow::ShowListCounts() {
  // "groups:changed" and "profiles:changed" move the App's groups epoch.
  if (groups_epoch_ != app_.groups.epoch) {
    // Recorded before the page is invalidated. The groups page's frames lead back to this
    // function, and with the old epoch still stored each of them would invalidate the page again.
    groups_epoch_ = app_.groups.epoch;
    groups_view_->page().Invalidate();
    groups_view_->Schedule();
  }
  // A page that has not loaded yet leaves what the App holds as it is.
  if (const profiles::ProfilesPage& list = profiles_view_->page(); list.loaded) {
    ProfileListState& shell = app_.profiles;
    // The list holds its proxies and groups along with its profiles, so one loaded list vouches
    // for the three counts.
    shell.loaded = shell.proxies_loaded = shell.groups_loaded = true;
    shell.profile_count = std::ssize(list.profiles);
    shell.proxy_count = std::ssize(list.proxy_list);
    shell.group_count = std::ssize(list.group_list);
  }
  if (const profiles::GroupsPage& groups = groups_view_->page(); groups.loaded) {
    app_.groups.loaded = true;
    app_.groups.group_count = std::ssize(groups.groups);
  }
  nav_items_[0]->SetCount(app_.ProfileCount());
  nav_items_[1]->SetCount(app_.ProxyCount());
  nav_items_[2]->SetCount(app_.GroupCount());
}

void MainWindow::Attached() { settings_host_->startup().Start(); }

// The settings page and the start-up checks' panel over their models.
SettingsPageView* MainWindow::BuildSettingsPage(QWidget* page) {
  SettingsHost::Hooks hooks;
  hooks.notify = [this](std::string_view kind, std::string_view text) { app_.Notify(kind, text); };
  hooks.show_toast = [this](const settings::ToastSpec& t) {
    app_.ShowToast(Toast{.id = t.id, .title = t.title, .description = {}, .type = t.kind, .timeout = t.timeout});
  };
  hooks.snoozed_on = [this] { return app_.prefs().startup_snoozed_on; };
  hooks.snooze = [this](const std::string& date) { app_.SetPrefs([&](Prefs& p) { p.startup_snoozed_on = date; }); };
  hooks.editor_open = [this] { return editor_ && editor_->is_open(); };
  hooks.return_to_editor = [this] {
    if (!editor_) return;
    // The editor asks for the runtime again when its draft shows.
    editor_->camera().Invalidate();
    app_.PushRoute("/profiles");
    Refresh();
  };
  // Kernel rows install through the kernels page's one job.
  KernelsHost& kernels = app_.kernels();
  hooks.kernels = &kernels.startup_installer();
  hooks.update_origin = app_.update_origin();
  hooks.changelog = app_.changelog();
  hooks.changelog_chinese = app_.changelog_chinese();
  hooks.version = settings::ShownVersion(QCoreApplication::applicationVersion().toStdString());
  settings_host_ = std::make_unique<SettingsHost>(app_.services(), std::move(hooks));
  kernels.install().AddListener(
      [host = QPointer<SettingsHost>(settings_host_.get())](const std::string& version, bool) {
        if (host) host->startup().KernelInstalled(version);
      });
  settings_host_->OnChange([this] { Refresh(); });
  app_.settings.geo_progress_sink = [this](const std::any& payload) { settings_host_->geo().HandleProgress(payload); };
  auto go = [this](bool replace) {
    return [this, replace](std::string location) {
      RouterState& router = app_.router();
      if (replace && !router.history.empty()) router.history.pop_back();
      app_.PushRoute(std::move(location));
      QTimer::singleShot(0, this, [this] { Refresh(); });
    };
  };
  settings_view_ = new SettingsPageView(settings_host_.get(), go(false), go(true), &app_, page);
  settings_view_->SetDialogWindow(this);
  startup_panel_ = std::make_unique<StartupChecksPanel>(this, settings_host_.get());
  return settings_view_;
}

QWidget* MainWindow::BuildTitleBar() {
  title_bar_ = new QWidget(this);
  title_bar_->setObjectName(QStringLiteral("title-bar"));
  title_bar_->setAttribute(Qt::WA_StyledBackground);
  title_bar_->setFixedHeight(48);
  auto* outer = new QHBoxLayout(title_bar_);
  outer->setContentsMargins(0, 0, 0, 0);
  // This stretch and the one after the title share the free width equally, which centers logo and
  // title.
  outer->addStretch(1);
  logo_ = new QLabel(title_bar_);
  logo_->setObjectName(QStringLiteral("title-logo"));
  logo_->setFixedSize(22, 22);
  title_ = new QLabel(title_bar_);
  title_->setObjectName(QStringLiteral("app-title"));
  outer->addWidget(logo_);
  outer->addSpacing(8);
  outer->addWidget(title_);
  outer->addStretch(1);
  return title_bar_;
}

QWidget* MainWindow::BuildSidebar() {
  sidebar_ = new QWidget(this);
  sidebar_->setObjectName(QStringLiteral("sidebar"));
  sidebar_->setAttribute(Qt::WA_StyledBackground);
  sidebar_->setFixedWidth(200);
  auto* column = new QVBoxLayout(sidebar_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* upper = new QWidget(sidebar_);
  upper->setObjectName(QStringLiteral("sidebar-upper"));
  auto* upper_layout = new QVBoxLayout(upper);
  upper_layout->setContentsMargins(0, 0, 0, 0);
  upper_layout->setSpacing(0);
  auto* navigation = new QWidget(upper);
  navigation->setObjectName(QStringLiteral("navigation"));
  // Less the top margin of 12 and five gaps of 2, this leaves 204, or 34 for each of the six
  // items. A seventh entry needs a greater height, or the items get squeezed.
  navigation->setFixedHeight(226);
  auto* nav_layout = new QVBoxLayout(navigation);
  nav_layout->setContentsMargins(8, 12, 8, 0);
  nav_layout->setSpacing(2);
  for (const NavEntry& entry : kNavEntries) {
    auto* item = new NavItem(std::string(entry.path), entry.icon(), navigation);
    item->setObjectName(ObjectNameForPath(entry.path));
    // The click only changes the route; the selected item and the visible page follow when Refresh
    // reads the route back. The path is captured as a string of its own.
    connect(item, &NavItem::clicked, this, [this, path = std::string(entry.path)] {
      app_.PushRoute(path);
      Refresh();
    });
    nav_layout->addWidget(item);
    nav_items_.push_back(item);
  }
  upper_layout->addWidget(navigation);
  upper_layout->addStretch(1);
  network_box_ = new QWidget(upper);
  network_box_->setObjectName(QStringLiteral("network-status"));
  network_box_->setAttribute(Qt::WA_StyledBackground);
  network_box_->setMinimumHeight(1);
  auto* network_layout = new QVBoxLayout(network_box_);
  network_layout->setContentsMargins(0, 0, 0, 0);
  network_ = new NetworkStatusView(app_, network_box_);
  network_layout->addWidget(network_);
  upper_layout->addSpacing(16);
  upper_layout->addWidget(network_box_);
  column->addWidget(upper, 1);

  settings_box_ = new QWidget(sidebar_);
  settings_box_->setObjectName(QStringLiteral("settings-navigation"));
  settings_box_->setAttribute(Qt::WA_StyledBackground);
  settings_box_->setFixedHeight(52);
  auto* settings_layout = new QVBoxLayout(settings_box_);
  settings_layout->setContentsMargins(8, 0, 8, 0);
  // Kept out of nav_items_, whose positions must match kNavEntries, so Refresh updates this item
  // separately.
  settings_item_ = new NavItem("/settings", icons::Settings(), settings_box_);
  settings_item_->setObjectName(QStringLiteral("nav-settings"));
  connect(settings_item_, &NavItem::clicked, this, [this] {
    app_.PushRoute("/settings");
    Refresh();
  });
  settings_layout->addWidget(settings_item_, 0, Qt::AlignVCenter);
  column->addWidget(settings_box_);
  return sidebar_;
}

// Every frame asks again for the toasts' next one: a timer of its own for
// each request would make each frame two more, without end.
void MainWindow::ScheduleRefresh(ToastDuration after) {
  // Rounded up so that the frame does not come before the toast is due: 1.2 ms becomes 2. A time
  // already past, such as -5 ms, becomes 0 and fires on the next turn of the event loop.
  const auto ms =
      static_cast<int>(std::max<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(after).count(), 0));
  // The earlier request wins. With 300 ms left, a request for 500 is dropped and one for 100
  // restarts the timer at 100.
  if (!toast_frame_.isActive() || toast_frame_.remainingTime() > ms) toast_frame_.start(ms);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Refresh();
}

void MainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Other changes are left out on purpose of the loop they would make: setting the palette and
  // font in Refresh sends change events here too.
  if (event->type() == QEvent::ActivationChange) Refresh();
}

void MainWindow::Refresh() {
  // Work done in a frame, such as setting the font or running a callback, can call Refresh again.
  // Such a call is dropped, not queued. The flag is cleared only on the last line, so a return
  // added in between would stop the window from updating for good.
  if (refreshing_) return;
  refreshing_ = true;
  flyouts_->BeginFrame();
  const Theme& theme = app_.ApplyTheme();
  const ThemeRecord& t = theme.record();
  const DesignColors colors = Colors(theme);
  const locales::Messages m(AppLocale());

  const QPalette palette = ThemePalette(t, colors);
  InstallThemePalette(palette);
  InstallThemeScrollBars(t);
  // Set only when different, as is the font below: setting either passes change events down to the
  // child widgets, too much for a step that runs in each frame.
  if (this->palette() != palette) setPalette(palette);
  setAutoFillBackground(true);
  QFont base_font = font();
  // A size that is zero or negative falls back to 13; others are rounded to whole pixels, so 13.5
  // gives 14.
  base_font.setPixelSize(qRound(t.font_size > 0 ? t.font_size : 13));
  if (!t.font.empty()) base_font.setFamilies(QString::fromStdString(t.font).split(QStringLiteral(", ")));
  if (base_font != font()) setFont(base_font);
  // After the window's own, so that a widget that takes its font again as
  // the application's changes finds its parent's already changed.
  InstallThemeFont(base_font);

  SetSheet(title_bar_, QStringLiteral("QWidget#title-bar { background: %1; border-bottom: 1px solid %2; }")
                           .arg(Css(t.surface), Css(t.border)));
  const Color title_color = t.dark ? Color{255, 255, 255, 179} : Hex("#475569");
  // Style sheets take whole pixels only.
  SetSheet(title_, QStringLiteral("color: %1; font-size: %2px; font-weight: 600;")
                       .arg(Css(title_color))
                       .arg(std::max(1, static_cast<int>(std::lround(FontMultiple(t, 13.0 / 14.0))))));
  title_->setText(QString::fromStdString(m.AppTitle()));
  if (!app_.logo().isNull()) {
    logo_->setPixmap(icons::RoundedImage(app_.logo(), 22, 6, devicePixelRatioF()));
    logo_->show();
  } else {
    logo_->hide();
  }
  SetSheet(sidebar_, QStringLiteral("QWidget#sidebar { background: %1; border-right: 1px solid %2; }"
                                    "QWidget#network-status, QWidget#settings-navigation"
                                    " { border-top: 1px solid %2; }")
                         .arg(Css(colors.sidebar), Css(t.border)));
  SetSheet(page_column_, QStringLiteral("QWidget#page-column { background: %1; }").arg(Css(t.background)));

  const std::string location = app_.router().location();
  // A view, so location must stay alive as a named local, and shown_path_ below takes a copy.
  const std::string_view path = LocationPath(location);
  for (std::size_t i = 0; i < nav_items_.size(); ++i) {
    NavItem* item = nav_items_[i];
    item->SetState(theme, Text(kNavEntries[i].label_key), item->path() == path);
  }
  ShowListCounts();
  nav_items_[3]->SetCount(app_.ExtensionCount());
  nav_items_[4]->SetCount(app_.KernelCount());
  const std::optional<bool> api = app_.ApiStatus();
  // With no status known the text is the stopped one, but the dot still receives the empty
  // optional and can tell unknown from stopped.
  nav_items_[5]->SetStatusDot(api, QString::fromStdString(api && *api ? m.ApiRunning() : m.ApiStopped()));
  settings_item_->SetState(theme, Text("navSettings"), path == "/settings");

  network_->Refresh();
  const ResolvedRoute route = ResolveRoute(location);
  // The editor's draft is drawn over the profile list only.
  if (editor_ && shown_path_ != path) editor_->Schedule();
  shown_path_ = std::string(path);
  pages_->setCurrentIndex(static_cast<int>(route.page));
  if (proxies_page_) proxies_page_->Refresh();
  for (std::size_t i = 0; i < page_titles_.size(); ++i) {
    page_titles_[i]->setText(Text(kRoutes[i].title_key));
    SetSheet(page_titles_[i], QStringLiteral("color: %1; font-size: 18px; font-weight: 600;").arg(Css(t.text)));
  }
  const KitStyle kit = KitStyle::Of(theme, app_.system_appearance().high_contrast);
  if (route.page == Page::kSettings) settings_view_->Refresh(route.tab, kit);
  startup_panel_->Refresh(kit);
  if (profiles_view_) profiles_view_->ShellFrame(app_.profiles, kit);
  if (route.page == Page::kKernels) {
    kernels_view_->Restyle(kit);
  } else {
    // A kernel job that ends while another page is shown updates its dialog.
    kernels_view_->RefreshDialogs(kit);
  }
  if (route.page == Page::kExtensions) extensions_view_->Restyle(kit);
  // The last style applied is remembered, so the page is restyled only for a new one. A theme
  // changed while the page is hidden is caught when it is next shown, because the stored style
  // then differs; the empty start value makes the first showing apply it.
  if (route.page == Page::kGroups && groups_style_ != kit) {
    groups_style_ = kit;
    groups_view_->Restyle(kit);
  }
  // Hidden, the API page stops its summary and drops the call log's reads.
  api_view_->SetShown(route.page == Page::kApi);
  if (route.page == Page::kApi) api_view_->Restyle(kit);

  toast_root_->BeginFrame();
  // Read once, so that advancing the list and deciding on the next timer agree about the pause.
  const bool paused = toasts_->interacting();
  toast_root_->list().Advance(toast_root_->frame_time(), paused);
  // After Advance and before NextExpiry, so that a toast handed over in this frame is counted when
  // the next due time is worked out.
  app_.FlushToasts(*toast_root_);
  // The list's own timer: a frame when its next toast is due, unless the
  // pause holds it (leaving the pause brings a frame of its own).
  if (auto due = toast_root_->list().NextExpiry(); due && !paused) ScheduleRefresh(*due);
  toasts_->Refresh(theme, app_.prefs().toast_position,
                   ToastViewportStyle{colors.popover, colors.control_border, QString::fromStdString(m.CommonClose()),
                                      QString::fromStdString(m.CommonLoading())});
  // The global dialogs over the column, in their order; toasts stay on top.
  // Raised only when out of that order: each raise repaints what the
  // raised widget covers.
  std::vector<QObject*> order;
  for (const QPointer<QWidget>& layer : layers_) {
    if (layer && layer->parentWidget() == this) order.push_back(layer);
  }
  if (toasts_->parentWidget() == this) order.push_back(toasts_);
  const QObjectList& stacked = children();
  // The size is tested first, since stepping back further than the list is long would leave it.
  if (order.size() > static_cast<std::size_t>(stacked.size()) ||
      !std::equal(order.begin(), order.end(), stacked.end() - static_cast<qsizetype>(order.size()))) {
    for (const QPointer<QWidget>& layer : layers_) {
      if (layer) layer->raise();
    }
    toasts_->raise();
  }
  // Must come between BeginFrame and EndFrame, as EndFrame closes what was not declared in the
  // frame.
  if (declare_flyouts_) declare_flyouts_(*flyouts_);
  flyouts_->EndFrame();
  refreshing_ = false;
}

}  // namespace wrenmoor::gui

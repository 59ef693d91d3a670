#include "gui/proxies/proxies_page.h"

#include <QBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <algorithm>
#include <cmath>

#include "appevents/events.h"
#include "gui/kit/accessible_controls.h"
#include "gui/kit/furniture.h"
#include "gui/kit/glass.h"
#include "gui/kit/runtime_text.h"
#include "gui/proxies/proxies.h"
#include "gui/proxies/proxies_library_view.h"
#include "gui/proxies/proxies_tab_host.h"
#include "gui/proxies/proxies_views.h"
#include "gui/proxies/proxy_editor_dialog.h"
#include "gui/proxies/proxy_form.h"
#include "gui/shell/app.h"
#include "gui/shell/routes.h"
#include "locales/messages.h"
#include "services/diagnostic_service.h"

namespace wrenmoor::gui {
namespace {

namespace px = proxies;

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The tabs in the order of the switch, as the preference names them.
constexpr std::string_view kTabs[] = {"proxies", "subscriptions", "settings"};

int TabIndex(std::string_view tab) {
  for (int i = 0; i < 3; ++i) {
    if (kTabs[i] == tab) return i;
  }
  return 0;
}

// The switch's labels in the interface language.
std::vector<QString> TabLabels() {
  return {Q(locales::ProxiesTabProxies()), Q(locales::ProxiesTabSubscriptions()), Q(locales::ProxiesTabSettings())};
}

}  // namespace

ProxiesPageView::ProxiesPageView(App& app, QWidget* parent) : QWidget(parent), app_(app) {
  setObjectName("proxies-page");
  // The window's minimum size is the shell's: a narrow window clips the page.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  QWidget* window = this->window();
  jobs_ = std::make_unique<QtJobRunner>(this, [this] { Changed(); });
  backend_ = std::make_unique<px::ProxyBackend>(app.services().proxy);
  px::PageEnv env = ProxiesPageEnv(app, window);
  env.proxy = app.services().proxy ? backend_.get() : nullptr;
  env.jobs = jobs_.get();
  page_ = std::make_unique<px::ProxiesPage>(env);
  editor_ = std::make_unique<px::ProxyEditor>(env);
  page_->SetEditor(editor_.get());
  host_ = std::make_unique<ProxiesTabHost>(app.services(), env, this);
  host_->env().reload_library = [this] { page_->Reload(); };
  // Node tests run while the route is this page on its subscriptions tab,
  // also with the window hidden to the tray.
  host_->env().subscriptions_shown = [this] {
    return ResolveRoute(app_.router().location()).page == Page::kProxies && app_.prefs().proxies_tab == "subscriptions";
  };
  host_->OnChange([this] { Changed(); });

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The title and the tab switch open the toolbar of the tab shown; they
  // wait here, hidden, until the tabs are made.
  nav_ = new QWidget(this);
  nav_->setObjectName("proxy-page-navigation");
  nav_->hide();
  auto* row = new QHBoxLayout(nav_);
  row->setContentsMargins(0, 0, 6, 0);
  row->setSpacing(6);
  title_ = new QLabel(nav_);
  title_->setObjectName("page-title");
  title_->setTextFormat(Qt::PlainText);
  row->addWidget(title_, 0, Qt::AlignVCenter);
  BuildTabSwitch();
  stack_ = new QStackedWidget(this);
  stack_->setObjectName("proxy-tab-body");
  column->addWidget(stack_, 1);

  diagnostics_ = new ProxyDiagnosticsView(host_.get(), window);
  editor_dialog_ = std::make_unique<ProxyEditorDialog>(window, *editor_, [this] { Changed(); });
  app_.proxies.events = [this](std::string_view name, const std::any& payload) { HandleEvent(name, payload); };
  app_.proxies.open_editor = [this](const db::Proxy* draft, const std::vector<db::Proxy>& upstreams,
                                    std::function<void(const db::Proxy&)> saved) {
    editor_->Reset(draft, upstreams, std::move(saved));
    Changed();
  };
}

ProxiesPageView::~ProxiesPageView() {
  app_.proxies.events = nullptr;
  app_.proxies.open_editor = nullptr;
  jobs_->Wait();
  host_->WaitForJobs();
  // The views read the models: they go first.
  // The diagnostics live in their frame over the window: it goes with them.
  delete diagnostics_->frame();
  delete stack_;
  editor_dialog_.reset();
}

void ProxiesPageView::BuildTabSwitch() {
  locale_ = AppLocale();
  tabs_ = new SegmentedControl("proxy-tabs", TabLabels(), Q(locales::ProxiesTitle()), nav_);
  tabs_->SetTabs();
  tabs_->OnPicked([this](int index) {
    const std::string_view tab = kTabs[std::clamp(index, 0, 2)];
    if (tab == app_.prefs().proxies_tab) return;
    app_.SetPrefs([tab](Prefs& p) { p.proxies_tab = std::string(tab); });
    // Back on the library: a plain load once it has loaded.
    if (tab == "proxies" && page_->loaded) page_->Load(false);
    Refresh();
  });
  static_cast<QHBoxLayout*>(nav_->layout())->addWidget(tabs_, 0, Qt::AlignVCenter);
}

// Moves the title and the tab switch to the front of `tab`'s toolbar.
void ProxiesPageView::PlaceNavigation(QWidget* tab) {
  HeaderRow* header = ProxyToolbarHeader(tab->findChild<QFrame*>("proxy-page-toolbar"));
  if (!header || nav_->parentWidget() == header) return;
  auto* old = dynamic_cast<HeaderRow*>(nav_->parentWidget());
  if (QWidget* from = nav_->parentWidget(); from && from->layout()) from->layout()->removeWidget(nav_);
  header->row()->insertWidget(0, nav_, 0, Qt::AlignVCenter);
  nav_->show();
  if (old) old->Refresh();
  header->Refresh();
}

// The tabs are made on the page's first draw, so nothing loads before.
void ProxiesPageView::BuildTabs(SubscriptionsView* previous) {
  library_ = new ProxyLibraryView(*page_, stack_);
  subscriptions_ = new SubscriptionsView(host_.get(), stack_, previous);
  settings_ = new ProxySettingsView(host_.get(), stack_);
  for (QWidget* tab :
       {static_cast<QWidget*>(library_), static_cast<QWidget*>(subscriptions_), static_cast<QWidget*>(settings_)}) {
    // A hidden tab's size does not hold the page open.
    tab->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    stack_->addWidget(tab);
  }
  library_->OnRefreshed([this] { editor_dialog_->Refresh(); });
  library_->OnDiagnose([this](const std::string& id) {
    host_->diagnostics().OpenProxies(id, page_->proxies);
    diagnostics_->Refresh();
  });
  library_->OnPrefs([this](const std::string& mode, int page_size) {
    app_.SetPrefs([&](Prefs& p) {
      p.proxies_view_mode = mode;
      p.proxies_page_size = page_size;
    });
  });
  if (styled_) ApplyStyle(style_);
}

// The tabs in the new interface language: made again over the same models.
void ProxiesPageView::RebuildTabs() {
  // The title and the switch outlive them.
  if (QWidget* from = nav_->parentWidget(); from != this) {
    if (from->layout()) from->layout()->removeWidget(nav_);
    nav_->hide();
    nav_->setParent(this);
  }
  library_->DropDialogs();
  const std::initializer_list<QWidget*> old{library_, subscriptions_, settings_};
  for (QWidget* tab : old) {
    stack_->removeWidget(tab);
    tab->hide();
  }
  // The subscription form and the nodes dialog stay open across.
  BuildTabs(subscriptions_);
  for (QWidget* tab : old) tab->deleteLater();
}

void ProxiesPageView::WaitForJobs() {
  jobs_->Wait();
  host_->WaitForJobs();
}

void ProxiesPageView::Restyle(const KitStyle& style) {
  ApplyStyle(style);
  Refresh();
}

void ProxiesPageView::ApplyStyle(const KitStyle& style) {
  style_ = style;
  styled_ = true;
  for (Styled* s : std::initializer_list<Styled*>{library_, subscriptions_, settings_, diagnostics_, tabs_}) {
    if (s) s->Restyle(style);
  }
  editor_dialog_->Restyle(style);
  QFont font = title_->font();
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(style.font(0.875)))));
  font.setWeight(QFont::DemiBold);
  title_->setFont(font);
}

void ProxiesPageView::HandleEvent(std::string_view name, const std::any& payload) {
  if (name == appevents::kSubscriptionsChanged) {
    host_->subscriptions().HandleEvent(name, payload);
    // The library listens from its first draw on.
    if (page_->watching) page_->SubscriptionsChanged();
  } else if (name == appevents::kSubscriptionProbeProgress) {
    host_->subscriptions().HandleEvent(name, payload);
  } else if (name == appevents::kProxyDiagnosticProgress) {
    if (const auto* progress = std::any_cast<services::DiagnosticProgress>(&payload)) {
      host_->diagnostics().HandleProgress(*progress);
    }
  }
}

void ProxiesPageView::Changed() {
  SyncCount();
  // One redraw of the window, which draws this page while it is shown.
  app_.Update([] {});
}

void ProxiesPageView::SyncCount() {
  app_.proxies.loaded = page_->loaded;
  app_.proxies.proxy_count = static_cast<std::int64_t>(page_->proxies.size());
}

void ProxiesPageView::Refresh() {
  if (refreshing_) return;
  refreshing_ = true;
  // The window's theme of this frame.
  const KitStyle style = KitStyle::Of(app_.theme(), app_.system_appearance().high_contrast);
  if (!styled_ || style.theme != style_.theme || style.colors != style_.colors ||
      style.high_contrast != style_.high_contrast) {
    ApplyStyle(style);
  }
  const Prefs& prefs = app_.prefs();
  const int index = TabIndex(prefs.proxies_tab);
  title_->setText(Q(locales::ProxiesTitle()));
  if (AppLocale() != locale_) {
    locale_ = AppLocale();
    tabs_->SetLabels(TabLabels());
    tabs_->setAccessibleName(Q(locales::ProxiesTitle()));
    if (library_) RebuildTabs();
  }
  tabs_->SetSelected(index);
  if (isVisible() && !library_) BuildTabs();
  stack_->setCurrentIndex(index);
  if (library_) PlaceNavigation(stack_->currentWidget());
  if (isVisible()) {
    page_->watching = true;
    page_->FirstDraw();
    library_->SetViewMode(prefs.proxies_view_mode);
    library_->SetPageSize(prefs.proxies_page_size);
    if (index == 0) library_->Refresh();
    if (index == 1) subscriptions_->Refresh();
    if (index == 2) settings_->Refresh();
  }
  editor_dialog_->Refresh();
  diagnostics_->Refresh();
  SyncCount();
  refreshing_ = false;
}

}  // namespace wrenmoor::gui

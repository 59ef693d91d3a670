#include "gui/proxies/proxies_views.h"

#include <QBoxLayout>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <cmath>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/kit/button_style.h"
#include "gui/kit/furniture.h"
#include "gui/kit/glass.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/runtime_text.h"
#include "gui/proxies/display.h"
#include "gui/proxies/proxies_library_view.h"
#include "gui/proxies/proxy_display.h"

namespace wrenmoor::gui {
namespace {

namespace px = proxies;

// The length is passed on explicitly, so the view needs no terminating null. Text is UTF-8 on the
// standard string side in both directions, as toStdString also yields UTF-8, so a round trip
// through Q and S keeps non-ASCII names intact.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string S(const QString& s) { return s.toStdString(); }

// The key becomes the object name, which style sheets and child lookups use: "last-error", for
// instance, is matched by the selector in SubscriptionNodesView::Restyle. Without a key the label
// stays unnamed. Labels that share a toolbar or a table cell pass wrap = false, so that they stay
// on one line.
QLabel* Label(QWidget* parent, const char* key = nullptr, bool wrap = true) {
  auto* label = new QLabel(parent);
  if (key) label->setObjectName(key);
  label->setWordWrap(wrap);
  return label;
}

// The size is in points, while the table cells set theirs in pixels. At 96 dpi a point is 4/3 of a
// pixel, so the 8.25 used for a node's host comes to 11 pixels, the size of the label font it
// replaces.
QFont Mono(double size) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPointSizeF(size);
  return f;
}

// A labelled form row: the label column of `width`, then the content.
QWidget* Row(QWidget* parent, const char* key, const QString& label, QWidget* content, int width = 120,
             QLabel** description = nullptr) {
  // The content is reparented to the row, so callers can create it without a parent. The name
  // column has a fixed width and sits at the top, which keeps the labels of several rows aligned
  // even when a content is tall. The caller gets the whole row back and can hide label and content
  // together.
  auto* row = new QWidget(parent);
  row->setObjectName(key);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(16);
  auto* name = Label(row, nullptr, true);
  name->setText(label);
  name->setFixedWidth(width);
  h->addWidget(name, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(4);
  content->setParent(row);
  column->addWidget(content);
  // The description label starts empty. The caller either fills it once through a local pointer,
  // for a fixed hint, or keeps the pointer as a member when Refresh has to change the text, as
  // with mode_hint_.
  if (description) {
    *description = Label(row);
    column->addWidget(*description);
  }
  h->addLayout(column, 1);
  return row;
}

QFrame* Card(QWidget* parent, const char* key, const icons::LineIcon* icon, const QString& title, QWidget* trailing,
             QVBoxLayout** body) {
  // The card is a header above a content widget. The return value is the frame to put in a layout,
  // and body receives the layout the caller adds its rows to, so body must point to a real
  // variable even if the caller has little to add.
  auto* card = new QFrame(parent);
  card->setObjectName(key);
  card->setFrameShape(QFrame::StyledPanel);
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* head = new QWidget(card);
  auto* h = new QHBoxLayout(head);
  h->setContentsMargins(20, 16, 20, 16);
  h->addWidget(new SectionHeader(title, icon, head), 1);
  // An optional control at the right end of the header, reparented here. The ad block card passes
  // its enable check box this way, so that box is created without a parent.
  if (trailing) {
    trailing->setParent(head);
    h->addWidget(trailing);
  }
  v->addWidget(head);
  auto* content = new QWidget(card);
  *body = new QVBoxLayout(content);
  (*body)->setContentsMargins(20, 20, 20, 20);
  (*body)->setSpacing(18);
  v->addWidget(content);
  return card;
}

// Writing only on a difference matters while the user types. QLineEdit::setText moves the cursor
// to the end and drops the undo history, and Refresh runs after each edit. When a character is
// inserted in the middle of an address, the handler stores the new text first, the comparison then
// finds both sides equal, and the cursor stays where it was.
void SetText(QLineEdit* edit, const std::string& text) {
  if (S(edit->text()) != text) edit->setText(Q(text));
}

// Handlers in these views listen to clicked, which Qt emits for the user's action but not for
// setChecked. Setting a box from the state therefore does not run its handler, and no refreshing_
// test is needed there.
void SetChecked(QAbstractButton* b, bool on) {
  if (b->isChecked() != on) b->setChecked(on);
}

// The kit controls below `root` (a view restyles itself).
void RestyleChildren(QWidget* root, const KitStyle& style) {
  // findChildren searches the whole subtree but leaves out root itself. Plain Qt widgets fail the
  // cast and are skipped, so labels and line edits need their colours set by the view's own
  // Restyle.
  for (QWidget* child : root->findChildren<QWidget*>()) {
    if (auto* s = dynamic_cast<Styled*>(child)) s->Restyle(style);
  }
}

// A kit button whose object name is its key.
Button* KeyedButton(const char* key, const QString& label, const icons::LineIcon* icon, int kind, QWidget* parent) {
  auto* b = new Button(key, label, icon, kind, parent);
  b->setObjectName(key);
  return b;
}

// The tab's column and its toolbar row, its controls after a spacer.
QHBoxLayout* TabToolbar(QWidget* page, QVBoxLayout** column) {
  *column = new QVBoxLayout(page);
  (*column)->setContentsMargins(0, 0, 0, 0);
  (*column)->setSpacing(0);
  PageToolbar* bar = ProxyPageToolbar(page);
  QHBoxLayout* toolbar = bar->actions()->row();
  toolbar->addStretch(1);
  (*column)->addWidget(bar);
  return toolbar;
}

// A row's delete: the kit's icon button, in the danger colour on hover.
IconButton* DangerIconButton(const char* key, const icons::LineIcon& icon, const QString& label, double size,
                             QWidget* parent) {
  auto* button = new IconButton(key, icon, label, size, parent);
  // The adjuster receives the look the kit worked out and may replace it. Without hover the pair
  // is returned unchanged; with hover it becomes the theme's danger colour at 10 percent opacity
  // paired with the full danger colour. The theme is read from the style passed in, so a theme
  // change needs no new adjuster.
  button->SetLookAdjust([](const KitStyle& style, std::pair<Color, Color> look, bool hovered) {
    if (!hovered) return look;
    return std::pair{WithAlpha(style.theme.danger, 0.10), style.theme.danger};
  });
  return button;
}

// The order given here is the order of the list. The type inside each QVariant should match what
// the view later passes to SetValue: strings for the DNS mode, a bool for the query path.
std::vector<SelectOption> Options(std::initializer_list<std::pair<QVariant, QString>> items) {
  std::vector<SelectOption> out;
  for (const auto& [value, label] : items) out.push_back({value, label});
  return out;
}

}  // namespace

// ---- network settings ----

ProxySettingsView::ProxySettingsView(ProxiesTabHost* host, QWidget* parent) : QWidget(parent), host_(host) {
  // Build has to come first because Refresh dereferences the widgets at once. The fixed labels
  // take their text during Build and this view has no Translate, so another language reaches them
  // only through a new view.
  setObjectName("proxy-settings-content");
  Build();
  Refresh();
}

void ProxySettingsView::Build() {
  const px::TabEnv& env = host_->env();
  auto T = [&](const char* key) { return Q(env.Text(key)); };
  QVBoxLayout* v = nullptr;
  QHBoxLayout* toolbar = TabToolbar(this, &v);
  save_ = KeyedButton("save", T("commonSave"), &icons::Save(), kButtonPrimary, this);
  // Refresh follows the request directly, so the button shows the busy state that Save left behind
  // without waiting for another update.
  connect(save_, &QAbstractButton::clicked, this, [this] {
    m().Save();
    Refresh();
  });
  toolbar->addWidget(save_);

  // The pages are selected by index in Refresh, so the order of the addWidget calls is fixed: 0 is
  // the loading text, 1 the error with its retry button, 2 the scrolling form. A page inserted
  // between them would shift those numbers.
  stack_ = new QStackedWidget(this);
  v->addWidget(stack_, 1);
  auto* loading = Label(stack_);
  loading->setText(T("commonLoading"));
  loading->setAlignment(Qt::AlignCenter);
  stack_->addWidget(loading);

  auto* failed = new QWidget(stack_);
  auto* fv = new QVBoxLayout(failed);
  fv->addStretch(1);
  load_error_ = Label(failed, "load-error");
  load_error_->setAlignment(Qt::AlignCenter);
  fv->addWidget(load_error_);
  auto* retry = KeyedButton("retry", T("commonRetry"), nullptr, kButtonSecondary, failed);
  connect(retry, &QAbstractButton::clicked, this, [this] {
    m().Load();
    Refresh();
  });
  fv->addWidget(retry, 0, Qt::AlignCenter);
  fv->addStretch(1);
  stack_->addWidget(failed);

  // The cards keep their height and the tab scrolls; the column is at
  // most 960 wide, at the start.
  auto* scroll = new QScrollArea(stack_);
  scroll->setObjectName("proxy-settings-scroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  scroll->setMinimumHeight(0);
  auto* content = new QWidget(scroll);
  content->setObjectName("proxy-settings-column");
  // The maximum width includes the layout's margins: 960 + 2 * 16 = 992 for the widget, which
  // leaves 960 for the cards. If the margins below change, this sum has to change with them.
  content->setMaximumWidth(960 + 2 * 16);
  auto* cv = new QVBoxLayout(content);
  cv->setContentsMargins(16, 16, 16, 16);
  cv->setSpacing(18);
  auto* scope_row = new QHBoxLayout();
  scope_row->setSpacing(8);
  // Only the size is set here. The picture depends on the theme's muted colour, so Restyle draws
  // it and draws it again on a theme change.
  scope_icon_ = new QLabel(content);
  scope_icon_->setObjectName("scope-icon");
  scope_icon_->setFixedSize(15, 15);
  scope_row->addWidget(scope_icon_, 0, Qt::AlignTop);
  auto* scope = Label(content, "scope");
  scope->setText(T("proxySettingsScope"));
  scope_row->addWidget(scope, 1);
  cv->addLayout(scope_row);

  QVBoxLayout* dns = nullptr;
  cv->addWidget(Card(content, "dns", &icons::Globe(), T("proxySettingsDns"), nullptr, &dns));
  // The option values are the strings stored in settings.DNSMode, and Refresh compares against
  // "system" to choose which rows are visible. The select is made without a parent because Row
  // adopts it.
  mode_ = new Select(Select::Kind::kPage, "mode-select",
                     Options({{"system", T("proxySettingsSystem")},
                              {"https", T("labelDNSOverHTTPSDoH")},
                              {"tls", T("labelDNSOverTLSDoT")},
                              {"tcp", T("labelDNSOverTCP")},
                              {"udp", T("labelDNSOverUDP")}}),
                     T("proxySettingsDnsMode"), false);
  mode_->setObjectName("mode-select");
  // Refresh calls SetValue on this select. Should that report a change, the flag makes the handler
  // return, so a value on its way from the state to the widget is not taken for the user's choice
  // and written back.
  mode_->OnChanged([this](const QVariant& v) {
    if (refreshing_) return;
    m().ChangeMode(S(v.toString()));
    Refresh();
  });
  dns->addWidget(Row(content, "mode", T("proxySettingsDnsMode"), mode_, 120, &mode_hint_));
  address_ = new QLineEdit();
  address_->setObjectName("dns-address");
  address_->setAccessibleName(T("proxySettingsAddress"));
  // textEdited fires for typing but not for setText, so this handler needs no refreshing_ test.
  // The Refresh after it updates what depends on the text, such as whether the settings count as
  // changed and can be saved.
  connect(address_, &QLineEdit::textEdited, this, [this](const QString& t) {
    m().settings.DNSAddress = S(t);
    Refresh();
  });
  // The row is kept as a member because Refresh hides it as a whole, label included, in system
  // mode. path_row_ and interval_row_ are kept for the same reason.
  address_row_ = Row(content, "address", T("proxySettingsAddress"), address_);
  dns->addWidget(address_row_);
  path_ = new Select(Select::Kind::kPage, "path-select",
                     Options({{true, T("proxySettingsFollowProxy")}, {false, T("proxySettingsDirect")}}),
                     T("proxySettingsQueryPath"), false);
  path_->setObjectName("path-select");
  path_->OnChanged([this](const QVariant& v) {
    if (refreshing_) return;
    m().settings.DNSProxy = v.toBool();
    Refresh();
  });
  QLabel* path_hint = nullptr;
  path_row_ = Row(content, "path", T("proxySettingsQueryPath"), path_, 120, &path_hint);
  path_hint->setText(T("proxySettingsQueryHint"));
  dns->addWidget(path_row_);
  strategy_ = new Select(Select::Kind::kPage, "strategy-select",
                         Options({{"prefer_ipv4", T("proxySettingsIpv4First")},
                                  {"prefer_ipv6", T("proxySettingsIpv6First")},
                                  {"ipv4_only", T("proxySettingsIpv4Only")},
                                  {"ipv6_only", T("proxySettingsIpv6Only")}}),
                         T("proxySettingsStrategy"), false);
  strategy_->setObjectName("strategy-select");
  strategy_->OnChanged([this](const QVariant& v) {
    if (refreshing_) return;
    m().settings.DNSStrategy = S(v.toString());
    Refresh();
  });
  dns->addWidget(Row(content, "strategy", T("proxySettingsStrategy"), strategy_));
  bootstrap_ = new QLineEdit();
  bootstrap_->setObjectName("bootstrap-address");
  bootstrap_->setPlaceholderText(T("proxySettingsBootstrapPlaceholder"));
  bootstrap_->setAccessibleName(T("proxySettingsBootstrap"));
  connect(bootstrap_, &QLineEdit::textEdited, this, [this](const QString& t) {
    m().settings.DNSBootstrap = S(t);
    Refresh();
  });
  QLabel* bootstrap_hint = nullptr;
  dns->addWidget(Row(content, "bootstrap", T("proxySettingsBootstrap"), bootstrap_, 120, &bootstrap_hint));
  bootstrap_hint->setText(T("proxySettingsBootstrapHint"));
  cache_ = new CheckBox(T("proxySettingsEnableCache"));
  cache_->setObjectName("dns-cache");
  // For a checkable button, clicked carries the state after the toggle, so the value can be stored
  // as it is.
  connect(cache_, &QAbstractButton::clicked, this, [this](bool on) {
    m().settings.DNSCache = on;
    Refresh();
  });
  dns->addWidget(Row(content, "cache", T("proxySettingsCache"), cache_));

  QVBoxLayout* ad = nullptr;
  enable_ = new CheckBox(T("proxySettingsEnableAdBlock"));
  enable_->setObjectName("enable-filter");
  connect(enable_, &QAbstractButton::clicked, this, [this](bool on) {
    m().settings.AdBlockEnabled = on;
    Refresh();
  });
  cv->addWidget(Card(content, "adblock", &icons::ShieldCheck(), T("proxySettingsAdBlock"), enable_, &ad));
  auto* ad_hint = Label(content);
  ad_hint->setText(T("proxySettingsAdBlockHint"));
  ad->addWidget(ad_hint);
  auto* url_box = new QWidget();
  auto* uh = new QHBoxLayout(url_box);
  uh->setContentsMargins(0, 0, 0, 0);
  uh->setSpacing(8);
  url_ = new QLineEdit(url_box);
  url_->setObjectName("filter-url");
  url_->setAccessibleName(T("proxySettingsRuleURL"));
  connect(url_, &QLineEdit::textEdited, this, [this](const QString& t) {
    m().settings.AdBlockURL = S(t);
    Refresh();
  });
  uh->addWidget(url_, 1);
  default_filter_ = new IconButton("default-filter", icons::RotateCcw(), T("proxySettingsDefaultRule"), 15, url_box);
  default_filter_->setObjectName("default-filter");
  connect(default_filter_, &QAbstractButton::clicked, this, [this] {
    m().UseDefaultFilter();
    Refresh();
  });
  uh->addWidget(default_filter_);
  QLabel* url_hint = nullptr;
  ad->addWidget(Row(content, "url", T("proxySettingsRuleURL"), url_box, 120, &url_hint));
  url_hint->setText(T("proxySettingsFilterHint"));
  // Holds the rule status as up to three stacked labels next to the update button. Refresh fills
  // them and hides the description and the error when their text is empty, so that no blank lines
  // remain.
  auto* status_box = new QWidget();
  auto* sh = new QHBoxLayout(status_box);
  sh->setContentsMargins(0, 0, 0, 0);
  sh->setSpacing(12);
  auto* status_column = new QVBoxLayout();
  status_ = Label(status_box, "rule-status");
  status_column->addWidget(status_);
  status_description_ = Label(status_box, "rule-status-description");
  status_column->addWidget(status_description_);
  status_error_ = Label(status_box, "rule-status-error");
  status_column->addWidget(status_error_);
  sh->addLayout(status_column, 1);
  update_ = KeyedButton("update", T("proxySettingsUpdate"), &icons::Download(), kButtonSecondary, status_box);
  connect(update_, &QAbstractButton::clicked, this, [this] {
    m().UpdateRules();
    Refresh();
  });
  sh->addWidget(update_, 0, Qt::AlignTop);
  ad->addWidget(Row(content, "status", T("proxySettingsRuleStatus"), status_box));
  auto_update_ = new CheckBox(T("proxySettingsEnableAutoUpdate"));
  auto_update_->setObjectName("auto-update-check");
  connect(auto_update_, &QAbstractButton::clicked, this, [this](bool on) {
    m().settings.AdBlockAutoUpdate = on;
    Refresh();
  });
  QLabel* auto_hint = nullptr;
  ad->addWidget(Row(content, "auto-update", T("proxySettingsAutoUpdate"), auto_update_, 120, &auto_hint));
  auto_hint->setText(T("proxySettingsAutoUpdateHint"));
  // The hours travel as qlonglong in all three places: the option value here, toLongLong in the
  // handler and fromValue in Refresh. Keeping one type lets the stored number be matched with its
  // option.
  std::vector<SelectOption> hours;
  for (const auto& [h, label] : px::UpdateIntervalChoices(env)) {
    hours.push_back({QVariant::fromValue<qlonglong>(h), Q(label)});
  }
  interval_ =
      new Select(Select::Kind::kPage, "interval-select", std::move(hours), T("proxySettingsUpdateInterval"), false);
  interval_->setObjectName("interval-select");
  interval_->OnChanged([this](const QVariant& v) {
    if (refreshing_) return;
    m().settings.AdBlockUpdateHours = v.toLongLong();
    Refresh();
  });
  interval_row_ = Row(content, "interval", T("proxySettingsUpdateInterval"), interval_);
  ad->addWidget(interval_row_);
  cv->addStretch(1);
  scroll->setWidget(content);
  stack_->addWidget(scroll);
}

// Copies the state into the widgets. Frame runs before anything is read, so the rest of the pass
// sees the state it leaves. There is no return between setting and clearing refreshing_; one added
// in between would have to clear the flag too, or later calls would return at the first line.
void ProxySettingsView::Refresh() {
  if (refreshing_) return;
  refreshing_ = true;
  px::ProxySettingsState& s = m();
  s.Frame();
  const px::TabEnv& env = host_->env();
  save_->SetBusy(s.busy == "save");
  // Saving needs both loaded settings and a difference to save. An unchanged form keeps the button
  // disabled, and so does a form whose settings have not been loaded.
  save_->SetDisabled(!s.Dirty() || !s.ready);
  // The order of the tests decides what is shown. Loading comes first, so a retry replaces the old
  // error at once. After that an error wins even if settings are ready. With ready false and an
  // empty loadError, the error page still appears and uses the general "proxySettingsLoadFailed"
  // text.
  if (s.loading) {
    stack_->setCurrentIndex(0);
  } else if (!s.ready || !s.loadError.empty()) {
    stack_->setCurrentIndex(1);
    load_error_->setText(Q(s.loadError.empty() ? env.Text("proxySettingsLoadFailed") : s.loadError));
  } else {
    stack_->setCurrentIndex(2);
  }
  const proxy::NetworkSettings& n = s.settings;
  const bool locked = s.Locked();
  // In system mode the hint is visible and the address and query path rows are hidden; in the
  // other modes it is the reverse. The hidden fields are still filled below, so switching back
  // shows the stored values.
  mode_->SetValue(Q(n.DNSMode));
  mode_hint_->setText(n.DNSMode == "system" ? Q(env.Text("proxySettingsSystemHint")) : QString());
  mode_hint_->setVisible(n.DNSMode == "system");
  address_row_->setVisible(n.DNSMode != "system");
  path_row_->setVisible(n.DNSMode != "system");
  SetText(address_, n.DNSAddress);
  // The placeholder is the default for the chosen mode, so it changes with the mode while the
  // address field itself stays empty.
  address_->setPlaceholderText(Q(px::DnsModeDefault(n.DNSMode)));
  path_->SetValue(n.DNSProxy);
  strategy_->SetValue(Q(n.DNSStrategy));
  SetText(bootstrap_, n.DNSBootstrap);
  SetChecked(cache_, n.DNSCache);
  SetChecked(enable_, n.AdBlockEnabled);
  SetText(url_, n.AdBlockURL);
  status_->setText(Q(s.StatusText()));
  status_description_->setText(Q(s.StatusDescription()));
  status_description_->setVisible(!s.StatusDescription().empty());
  status_error_->setText(Q(s.StatusErrorText()));
  status_error_->setVisible(!s.StatusErrorText().empty());
  update_->SetBusy(s.busy == "update");
  // The URL is trimmed before the test, so a field holding three spaces counts as empty and there
  // is nothing to update from.
  update_->SetDisabled(locked || base::TrimSpace(n.AdBlockURL).empty());
  SetChecked(auto_update_, n.AdBlockAutoUpdate);
  interval_row_->setVisible(n.AdBlockAutoUpdate);
  interval_->SetValue(QVariant::fromValue<qlonglong>(n.AdBlockUpdateHours));
  // The element type is written out because the pointers have different classes and no common type
  // could be deduced. The save and update buttons are left out: each has its own rule above, and
  // setting them here would override it.
  for (QWidget* w : std::initializer_list<QWidget*>{mode_, address_, path_, strategy_, bootstrap_, cache_, enable_,
                                                    url_, default_filter_, auto_update_, interval_}) {
    w->setEnabled(!locked);
  }
  refreshing_ = false;
}

// The view's palette is read before the children are restyled and put back at the end, so the view
// keeps the palette it came with.
void ProxySettingsView::Restyle(const KitStyle& style) {
  QPalette p = palette();
  status_->setStyleSheet(m().StatusReady() ? QStringLiteral("color: #10b981") : QString());
  status_error_->setStyleSheet("color: " + Css(style.theme.danger));
  load_error_->setStyleSheet("color: " + Css(style.theme.danger));
  // The label is 15 by 15 in logical pixels. Passing the device pixel ratio lets the icon be drawn
  // at the screen's real resolution, so it stays sharp on a scaled display.
  scope_icon_->setPixmap(icons::Info().Pixmap(QSize(15, 15), ToQColor(style.theme.text_muted), devicePixelRatioF()));
  RestyleChildren(this, style);
  setPalette(p);
}

// ---- diagnostics ----

class ProxyDiagnosticsView::Frame : public ShadedDialog {
 public:
  // The width given here equals the cap in ProxyDiagnosticsView::sizeHint; the two have to change
  // together.
  explicit Frame(QWidget* window) : ShadedDialog(window, "proxy-diagnostics", QString(), 1180) {}
};

// The order matters. The window is looked up through the original parent, because setParent then
// moves this view into the modal's panel. Build leaves the texts empty, so Translate runs once the
// widgets and the frame exist, and Restyle comes last because it also styles the frame. The dialog
// is not opened here; Refresh does that when the state says it is open.
ProxyDiagnosticsView::ProxyDiagnosticsView(ProxiesTabHost* host, QWidget* parent) : QWidget(parent), host_(host) {
  setObjectName("proxy-diagnostics-content");
  Build();
  QWidget* window = parentWidget() ? parentWidget()->window() : this->window();
  frame_ = new Frame(window);
  FloatingModal* modal = frame_->modal();
  modal->OnDismiss([this] {
    m().Close();
    return true;
  });
  setParent(modal->panel());
  modal->content()->addWidget(this);
  Translate();
  Restyle(style_);
}

FloatingModal* ProxyDiagnosticsView::modal() const { return frame_ ? frame_->modal() : nullptr; }

ShadedDialog* ProxyDiagnosticsView::frame() const { return frame_.data(); }

int ProxyDiagnosticsView::heightForWidth(int) const { return sizeHint().height(); }

// Leaves 48 pixels of the window free in each direction and caps the result at 1180 by 860. A
// window of 1000 by 700 gives 952 by 652, one of 1920 by 1080 gives the full 1180 by 860, and a
// window narrower than 48 gives 0 instead of a negative size.
QSize ProxyDiagnosticsView::sizeHint() const {
  const QWidget* w = frame_ ? frame_->modal()->parentWidget() : window();
  return {std::max(0, std::min(w->width() - 48, 1180)), std::max(0, std::min(w->height() - 48, 860))};
}

// Lays out the header, target row, mode buttons, summary, log and footer, with labels and buttons
// mostly left without text. Translate fills them, so a change of language needs no rebuild.
void ProxyDiagnosticsView::Build() {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* header = new QWidget(this);
  auto* hh = new QHBoxLayout(header);
  hh->setContentsMargins(24, 16, 24, 16);
  hh->setSpacing(20);
  auto* titles = new QVBoxLayout();
  title_ = Label(header, "title");
  QFont tf = title_->font();
  tf.setWeight(QFont::DemiBold);
  title_->setFont(tf);
  titles->addWidget(title_);
  description_ = Label(header, "description");
  titles->addWidget(description_);
  hh->addLayout(titles, 1);
  close_ = new IconButton("close", icons::X(), QString(), 17, header);
  close_->setObjectName("close");
  connect(close_, &QAbstractButton::clicked, this, [this] { Dismiss(); });
  hh->addWidget(close_, 0, Qt::AlignTop);
  v->addWidget(header);

  auto* controls = new QWidget(this);
  auto* cv = new QVBoxLayout(controls);
  cv->setContentsMargins(24, 16, 24, 16);
  cv->setSpacing(12);
  auto* pick = new QHBoxLayout();
  pick->setSpacing(12);
  node_ = Label(controls, nullptr, false);
  pick->addWidget(node_);
  target_ = new Select(Select::Kind::kPage, "target", {}, QString(), false, controls);
  target_->setObjectName("target");
  target_->setMaximumWidth(620);
  target_->OnChanged([this](const QVariant& value) {
    if (refreshing_) return;
    m().Choose(S(value.toString()));
    Refresh();
  });
  pick->addWidget(target_, 1);
  endpoint_ = Label(controls, "endpoint", false);
  endpoint_->setFont(Mono(8.5));
  pick->addWidget(endpoint_);
  cv->addLayout(pick);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  // This map needs an entry for each mode in kDiagnosticModes: the lookup below uses at(), which
  // throws for an absent key. A new mode therefore needs an icon here as well.
  const std::map<std::string_view, const icons::LineIcon*> icon_of = {{"tcp", &icons::Zap()},
                                                                      {"udp", &icons::Radio()},
                                                                      {"nat", &icons::Network()},
                                                                      {"download", &icons::ArrowDown()},
                                                                      {"upload", &icons::ArrowUp()}};
  for (std::string_view mode : px::kDiagnosticModes) {
    // The key is copied into a string that the click handler captures by value, since the handler
    // runs long after the loop has ended. The same string indexes modes_, through which Translate
    // and Refresh find the button again.
    const std::string key(mode);
    auto* b = new Button(key, QString(), icon_of.at(mode), kButtonSecondary, controls);
    b->setObjectName(Q(key));
    connect(b, &QAbstractButton::clicked, this, [this, key] {
      m().Start(key);
      Refresh();
    });
    modes_[key] = b;
    buttons->addWidget(b);
  }
  buttons->addStretch(1);
  cv->addLayout(buttons);
  v->addWidget(controls);

  summary_row_ = new QWidget(this);
  summary_row_->setObjectName("summary");
  auto* sh = new QHBoxLayout(summary_row_);
  sh->setContentsMargins(24, 11, 24, 11);
  summary_ = Label(summary_row_, "summary-text");
  // Rich text allows a colour for each part of the summary. In return, Refresh has to escape the
  // texts it puts in.
  summary_->setTextFormat(Qt::RichText);
  sh->addWidget(summary_);
  v->addWidget(summary_row_);

  // Page 0 is the empty notice and page 1 the log. The stack is not kept as a member; Refresh gets
  // back to it through the parent of output_.
  auto* log = new QStackedWidget(this);
  empty_ = Label(log, "diagnostic-empty");
  empty_->setAlignment(Qt::AlignCenter);
  log->addWidget(empty_);
  output_ = new QPlainTextEdit(log);
  output_->setObjectName("diagnostic-output");
  output_->setReadOnly(true);
  output_->setFont(Mono(9));
  // Zero means no limit. With a limit Qt would drop lines from the top, and the text would no
  // longer correspond to the entry count kept in shown_.
  output_->setMaximumBlockCount(0);
  log->addWidget(output_);
  v->addWidget(log, 1);

  auto* footer = new QWidget(this);
  auto* fh = new QHBoxLayout(footer);
  fh->setContentsMargins(24, 12, 24, 12);
  fh->setSpacing(10);
  footer_ = Label(footer, "footer-status");
  fh->addWidget(footer_, 1);
  copy_ = KeyedButton("copy-logs", QString(), &icons::Copy(), kButtonSecondary, footer);
  connect(copy_, &QAbstractButton::clicked, this, [this] {
    m().Copy();
    Refresh();
  });
  fh->addWidget(copy_);
  clear_ = KeyedButton("clear-logs", QString(), &icons::Eraser(), kButtonSecondary, footer);
  connect(clear_, &QAbstractButton::clicked, this, [this] {
    m().Clear();
    Refresh();
  });
  fh->addWidget(clear_);
  stop_ = KeyedButton("stop", QString(), &icons::Square(), kButtonSecondary, footer);
  connect(stop_, &QAbstractButton::clicked, this, [this] { m().Stop(); });
  fh->addWidget(stop_);
  v->addWidget(footer);
}

// Sets the texts and remembers their language, which Refresh compares with the current one to
// decide whether to call this again.
void ProxyDiagnosticsView::Translate() {
  const px::TabEnv& env = host_->env();
  language_ = env.Language();
  auto T = [&](const char* key) { return Q(env.Text(key)); };
  setAccessibleName(T("diagnosticsTitle"));
  setWindowTitle(accessibleName());
  if (frame_) frame_->modal()->panel()->setAccessibleName(accessibleName());
  title_->setText(T("diagnosticsTitle"));
  description_->setText(T("diagnosticsDescription"));
  close_->SetLabel(T("commonClose"));
  node_->setText(T("diagnosticsNode"));
  target_->setAccessibleName(T("diagnosticsNode"));
  for (auto& [mode, button] : modes_) button->SetLabel(Q(px::DiagnosticModeLabel(env, mode)));
  summary_row_->setAccessibleName(T("diagnosticsSummary"));
  empty_->setText(T("diagnosticsEmpty"));
  output_->setAccessibleName(T("diagnosticsLogs"));
  copy_->SetLabel(T("diagnosticsCopy"));
  clear_->SetLabel(T("diagnosticsClear"));
  stop_->SetLabel(T("diagnosticsStop"));
  // The log's headings and messages in the new language.
  m().newOutput = true;
  // With the run count back at zero, the test for a growing run in Refresh cannot succeed while
  // there are runs to show. Together with newOutput this rebuilds the whole log, so older lines
  // change language too instead of only the new ones.
  shown_ = {};
}

// Closing goes through the state. Refresh then closes the modal if the state is no longer open, so
// the button does not act on the frame directly.
void ProxyDiagnosticsView::Dismiss() {
  m().Close();
  Refresh();
}

// Brings the dialog in line with the state, opening or closing the frame first. A change of
// language is handled before the log, because Translate sets newOutput and the log step below then
// picks it up in the same pass. The early return for a closed dialog clears refreshing_ itself.
void ProxyDiagnosticsView::Refresh() {
  if (refreshing_) return;
  refreshing_ = true;
  px::DiagnosticsState& d = m();
  const px::TabEnv& env = host_->env();
  if (env.Language() != language_) Translate();
  if (!d.open) {
    if (frame_->is_open()) frame_->modal()->Close();
    refreshing_ = false;
    return;
  }
  if (!frame_->is_open()) frame_->Open();
  // The panel's height follows its content's height for its width: the
  // dialog's own height is its minimum, within what the window leaves.
  const int tall = std::min(sizeHint().height(), frame_->modal()->AvailableHeight() - 2);
  // The size is applied only when it differs, so an ordinary refresh does not lay the panel out
  // again. If AvailableHeight() were 700 and the hint 860, tall would be 698.
  if (minimumHeight() != tall || frame_->modal()->panel()->width() != sizeHint().width()) {
    setMinimumHeight(std::max(0, tall));
    frame_->modal()->SetPanelWidth(sizeHint().width(), 1.0);
  }
  std::vector<SelectOption> options;
  for (const auto& t : d.targets) options.push_back({Q(t.id), Q(t.name), nullptr, !t.active});
  target_->SetOptions(std::move(options));
  target_->SetValue(Q(d.selected));
  target_->setEnabled(d.busy.empty());
  const px::ProxyDiagnosticTarget* chosen = d.SelectedTarget();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes. A protocol "socks5" is shown as
  // "SOCKS5", followed by the endpoint.
  std::string upper = chosen ? chosen->protocol : "";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  endpoint_->setText(chosen ? Q(upper + " · " + chosen->endpoint) : QString());
  // The running mode's button shows as busy, while CanStart decides for the whole row whether
  // another test may begin.
  for (auto& [mode, button] : modes_) {
    button->SetBusy(d.busy == mode);
    button->SetDisabled(!d.CanStart());
  }
  const auto parts = d.Summary();
  summary_row_->setVisible(!parts.empty());
  // Each part is escaped before it enters the markup, so "a<b" appears literally instead of
  // opening a tag. The name "muted" is not a CSS colour and is turned into gray. A part without a
  // colour gets no span, and three non-breaking spaces separate the parts because HTML would
  // collapse ordinary ones.
  QString html;
  for (const auto& p : parts) {
    QString color = p.color == "muted" ? QStringLiteral("gray") : Q(p.color);
    html += color.isEmpty()
                ? Q(p.text).toHtmlEscaped() + "&nbsp;&nbsp;&nbsp;"
                : "<span style='color:" + color + "'>" + Q(p.text).toHtmlEscaped() + "</span>&nbsp;&nbsp;&nbsp;";
  }
  summary_->setText(html);
  // Adding a page to a QStackedWidget makes the stack the page's parent, which is what this cast
  // relies on. Wrapping output_ in another widget would break it.
  auto* log = static_cast<QStackedWidget*>(output_->parentWidget());
  log->setCurrentIndex(d.runs.empty() ? 0 : 1);
  if (d.newOutput || d.jumpToEnd) {
    QScrollBar* bar = output_->verticalScrollBar();
    // Has to be measured before the text changes, since new lines move the maximum. The view
    // follows the end if a jump was asked for or the bar is within 40 steps of it: with a maximum
    // of 500, a value of 470 follows, and a value of 400 keeps the reader's place.
    const bool follow = d.jumpToEnd || bar->maximum() - bar->value() <= 40;
    auto line = [&](const proxy::DiagnosticEntry& e) {
      return px::ProxyDiagnosticTime(e.Time) + "  " + env.Translate(e.Message);
    };
    // The last run decides between appending and rebuilding. Appending requires the same number of
    // runs and the same last id as shown, no result or error yet, no fewer entries than shown, and
    // a log that is not blank. Anything else, such as an error that adds a line below the entries,
    // goes through the full rebuild.
    const px::ProxyDiagnosticRun* last = d.runs.empty() ? nullptr : &d.runs.back();
    // A live run only adds entries: they go at the end of what is shown.
    const bool growing = !d.jumpToEnd && last && d.runs.size() == shown_.runs && last->id == shown_.run &&
                         !last->result && last->err.empty() && last->entries.size() >= shown_.entries &&
                         !output_->document()->isEmpty();
    if (growing) {
      // Continues after the entries already on screen: with 12 shown and 15 present, indexes 12,
      // 13 and 14 are appended. The text above them is not touched, so a long run does not cost a
      // rewrite at each new entry.
      for (std::size_t i = shown_.entries; i < last->entries.size(); ++i) {
        output_->appendPlainText(Q(line(last->entries[i])));
      }
    } else {
      // Each run's block as the copy shows it, with the mode's label.
      std::string text;
      // A run's block is a heading of target name and mode label, one line for each entry with its
      // time, and the error if there is one. A blank line separates the blocks. A run whose target
      // can no longer be found keeps its block, with an empty name in the heading.
      for (const auto& r : d.runs) {
        const px::ProxyDiagnosticTarget* t = d.Target(r.targetID);
        if (!text.empty()) text += "\n\n";
        text += (t ? t->name : std::string()) + " · " + px::DiagnosticModeLabel(env, r.mode);
        for (const auto& e : r.entries) text += "\n" + line(e);
        if (!r.err.empty()) text += "\n" + env.Translate(r.err);
      }
      // setPlainText sends the scroll bar back to the start, so the position is saved first and
      // restored unless the view follows the end. If the new text is shorter, the bar limits the
      // value to its own range.
      const int offset = bar->value();
      output_->setPlainText(Q(text));
      if (!follow) bar->setValue(offset);
    }
    if (follow) bar->setValue(bar->maximum());
    // Records what is now displayed, which is what the next call compares against. It is updated
    // along with the text and before the flags are cleared; if it fell behind, the next append
    // would repeat or skip entries.
    shown_ = {d.runs.size(), last ? last->id : std::string(), last ? last->entries.size() : 0};
    d.newOutput = false;
    d.jumpToEnd = false;
  } else if (d.runs.empty() && !output_->document()->isEmpty()) {
    // Reached when the runs are gone but neither flag asked for a new log. Without it the old text
    // would remain in the hidden page, and the test for a blank document would no longer describe
    // the shown runs.
    output_->clear();
  }
  footer_->setText(Q(env.Text(d.busy.empty() ? "diagnosticsReady" : "diagnosticsRunning")));
  copy_->SetDisabled(d.runs.empty());
  copy_->SetIcon(d.Copied() ? &icons::Check() : &icons::Copy());
  // The log cannot be cleared while a test is running, because that test still adds entries to its
  // run. Copying stays possible as soon as there is a run.
  clear_->SetDisabled(!d.busy.empty() || d.runs.empty());
  stop_->setVisible(!d.busy.empty());
  refreshing_ = false;
}

// The style is kept because the constructor calls this with style_. The background of the log
// depends only on whether the theme is dark.
void ProxyDiagnosticsView::Restyle(const KitStyle& style) {
  style_ = style;
  if (frame_) {
    FloatingModal* modal = frame_->modal();
    modal->Restyle(style);
    // The dialog lays out its own padding.
    modal->content()->setContentsMargins(0, 0, 0, 0);
    // Margins and spacing are zeroed after modal->Restyle, so that these values are the last ones
    // set.
    modal->content()->setSpacing(0);
    // The selector names the panel's object, so the border and the rounded corners do not spread
    // to other frames inside the dialog.
    modal->panel()->setStyleSheet(QStringLiteral("QFrame#modal-panel { background: %1; border: 1px solid %2; "
                                                 "border-radius: 16px; }")
                                      .arg(Css(style.colors.elevated), Css(style.theme.border)));
  }
  output_->setStyleSheet(style.theme.dark ? "background: #111111" : "background: #f6f8fb");
  RestyleChildren(this, style);
}

// ---- the subscription form ----

class SubscriptionFormView::Frame : public ShadedDialog {
 public:
  explicit Frame(QWidget* window) : ShadedDialog(window, "subscription-form", QString(), 640) {
    modal_->SetPanelWidth(640, 0.96);
  }
};

SubscriptionFormView::SubscriptionFormView(ProxiesTabHost* host, QWidget* parent) : QWidget(parent), host_(host) {
  setObjectName("subscription-form-content");
  // Until the form is first opened it waits as a hidden child of the tab. An explicit hide also
  // stops Qt from showing it together with its parent, which is why Refresh has to call show()
  // after moving it into the frame.
  hide();
  Build();
  Translate();
}

SubscriptionFormView::~SubscriptionFormView() = default;

// Null until the form has been opened for the first time, because Refresh creates the frame only
// then. SubscriptionsView uses frame() to tell whether the view still belongs to the tab or
// already lives over the window.
FloatingModal* SubscriptionFormView::modal() const { return frame_ ? frame_->modal() : nullptr; }

ShadedDialog* SubscriptionFormView::frame() const { return frame_.data(); }

void SubscriptionFormView::Build() {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(24, 24, 24, 24);
  v->setSpacing(18);
  auto* head = new QHBoxLayout();
  title_ = Label(this, "title");
  head->addWidget(title_, 1);
  close_ = new IconButton("close", icons::X(), QString(), 17, this);
  close_->setObjectName("close");
  connect(close_, &QAbstractButton::clicked, this, [this] { Dismiss(); });
  head->addWidget(close_);
  v->addLayout(head);
  hint_ = Label(this, "hint");
  v->addWidget(hint_);

  name_ = new QLineEdit();
  name_->setObjectName("name");
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& t) {
    f().EditName(S(t));
    Refresh();
  });
  // Enter in the name field does the same as the save button. The URL field is a multi-line
  // editor, where Enter starts a new line. The callback given to Save reloads the list of
  // subscriptions.
  connect(name_, &QLineEdit::returnPressed, this, [this] {
    f().Save([this] { host_->subscriptions().Load(true); });
    Refresh();
  });
  auto* name_box = new QWidget(this);
  auto* nv = new QVBoxLayout(name_box);
  nv->setContentsMargins(0, 0, 0, 0);
  name_label_ = Label(name_box);
  nv->addWidget(name_label_);
  name_->setParent(name_box);
  nv->addWidget(name_);
  name_hint_ = Label(name_box, "name-hint");
  nv->addWidget(name_hint_);
  name_error_ = Label(name_box, "name-error");
  nv->addWidget(name_error_);
  v->addWidget(name_box);

  auto* url_box = new QWidget(this);
  auto* uv = new QVBoxLayout(url_box);
  uv->setContentsMargins(0, 0, 0, 0);
  url_label_ = Label(url_box);
  uv->addWidget(url_label_);
  url_hint_ = Label(url_box);
  uv->addWidget(url_hint_);
  url_ = new QPlainTextEdit(url_box);
  url_->setObjectName("url");
  // Tab moves on to the next field. By default a plain text editor would insert a tab character
  // and hold the keyboard focus.
  url_->setTabChangesFocus(true);
  url_->setFixedHeight(88);
  url_->setFont(Mono(9));
  // Unlike QLineEdit::textEdited, textChanged also fires when the program sets the text. Without
  // the test, the setPlainText call in Refresh would come back here and write to the record.
  connect(url_, &QPlainTextEdit::textChanged, this, [this] {
    if (refreshing_) return;
    f().record.URL = S(url_->toPlainText());
    Refresh();
  });
  uv->addWidget(url_);
  url_error_ = Label(url_box, "url-error");
  uv->addWidget(url_error_);
  v->addWidget(url_box);

  // Interval, custom value, switch and hint share one widget, so Refresh can hide the entire
  // schedule in one call when the form is in surge mode.
  schedule_ = new QWidget(this);
  schedule_->setObjectName("schedule");
  auto* sv = new QVBoxLayout(schedule_);
  sv->setContentsMargins(0, 0, 0, 0);
  auto* row = new QHBoxLayout();
  row->setSpacing(18);
  auto* interval_box = new QVBoxLayout();
  interval_label_ = Label(schedule_);
  interval_box->addWidget(interval_label_);
  interval_ = new Select(Select::Kind::kPage, "interval", {}, QString(), false, schedule_);
  interval_->setObjectName("interval");
  interval_->OnChanged([this](const QVariant& value) {
    if (refreshing_) return;
    f().ChooseInterval(S(value.toString()));
    Refresh();
  });
  interval_box->addWidget(interval_);
  // Visible only while the interval select stands at "custom". The typed text goes to form.custom
  // as it is, and a problem with it is shown by interval_error_ below.
  custom_ = new QLineEdit(schedule_);
  custom_->setObjectName("custom");
  connect(custom_, &QLineEdit::textEdited, this, [this](const QString& t) {
    f().custom = S(t);
    Refresh();
  });
  interval_box->addWidget(custom_);
  interval_error_ = Label(schedule_, "interval-error");
  interval_box->addWidget(interval_error_);
  row->addLayout(interval_box, 1);
  enabled_ = new CheckBox(QString(), schedule_);
  enabled_->setObjectName("enabled");
  connect(enabled_, &QAbstractButton::clicked, this, [this](bool on) {
    f().record.Enabled = on;
    Refresh();
  });
  row->addWidget(enabled_, 0, Qt::AlignTop);
  sv->addLayout(row);
  schedule_hint_ = Label(schedule_);
  sv->addWidget(schedule_hint_);
  v->addWidget(schedule_);
  v->addStretch(1);

  auto* footer = new QHBoxLayout();
  footer->addStretch(1);
  cancel_ = KeyedButton("cancel", QString(), nullptr, kButtonSecondary, this);
  connect(cancel_, &QAbstractButton::clicked, this, [this] { Dismiss(); });
  footer->addWidget(cancel_);
  save_ = KeyedButton("save", QString(), nullptr, kButtonPrimary, this);
  connect(save_, &QAbstractButton::clicked, this, [this] {
    f().Save([this] { host_->subscriptions().Load(true); });
    Refresh();
  });
  footer->addWidget(save_);
  v->addLayout(footer);
}

void SubscriptionFormView::Translate() {
  const px::TabEnv& env = host_->env();
  language_ = env.Language();
  auto T = [&](const char* key) { return Q(env.Text(key)); };
  close_->SetLabel(T("commonClose"));
  name_label_->setText(T("commonName"));
  name_->setAccessibleName(T("commonName"));
  name_hint_->setText(T("subscriptionsSurgeNameHint"));
  url_label_->setText(T("subscriptionsUrl"));
  url_hint_->setText(T("subscriptionsUrlHint"));
  url_->setAccessibleName(T("subscriptionsUrl"));
  url_->setPlaceholderText(T("subscriptionformHttps"));
  interval_label_->setText(T("subscriptionsInterval"));
  std::vector<SelectOption> options;
  // The option values are minutes written as decimal strings, because form.interval is text that
  // can also hold "custom". A preset of 60 would have the value "60" and a label with 60 filled
  // in; a preset of 0 is labelled as manual refresh.
  for (const std::int64_t minutes : px::kIntervalPresets) {
    options.push_back(
        {Q(std::to_string(minutes)), Q(minutes == 0 ? env.Text("subscriptionsManualRefresh")
                                                    : env.Text("subscriptionsMinutes", {{"n", minutes}}))});
  }
  options.push_back({QStringLiteral("custom"), T("subscriptionsCustomInterval")});
  interval_->SetOptions(std::move(options));
  interval_->setAccessibleName(T("subscriptionsInterval"));
  custom_->setAccessibleName(T("subscriptionsCustomInterval"));
  enabled_->setText(T("subscriptionsEnableSchedule"));
  enabled_->setAccessibleName(enabled_->text());
  // The new text can be longer or shorter than the old one, so the layout has to ask the box for
  // its size again.
  enabled_->updateGeometry();
  schedule_hint_->setText(T("subscriptionsScheduleHint"));
  cancel_->SetLabel(T("commonCancel"));
  save_->SetLabel(T("commonSave"));
}

void SubscriptionFormView::Dismiss() {
  f().Close();
  Refresh();
}

// Opens, fills or closes the form according to the state. The frame is made on the first opening
// and then kept, so later openings reuse the same widgets. Both the early return and the end clear
// refreshing_.
void SubscriptionFormView::Refresh() {
  if (refreshing_) return;
  refreshing_ = true;
  px::SubscriptionForm& form = f();
  const px::TabEnv& env = host_->env();
  if (env.Language() != language_) Translate();
  if (!form.open) {
    if (frame_ && frame_->is_open()) frame_->modal()->Close();
    refreshing_ = false;
    return;
  }
  if (!frame_) {
    // The window has to be found before setParent moves the view into the panel, because it is
    // reached through the parent the view has now.
    QWidget* window = parentWidget() ? parentWidget()->window() : this->window();
    frame_ = new Frame(window);
    FloatingModal* modal = frame_->modal();
    // The answer is read from the state after Dismiss has run, so it reports whether the form
    // really closed. If Close leaves the form open, the handler returns false.
    modal->OnDismiss([this] {
      Dismiss();
      return !f().open;
    });
    setParent(modal->panel());
    modal->content()->addWidget(this);
    // Undoes the explicit hide of the constructor. The Restyle after it is needed because an
    // earlier one could not reach a frame that did not exist yet.
    show();
    Restyle(style_);
  }
  // Taken before Open, since afterwards the frame counts as open. It limits setting the focus to
  // the moment of opening; done on each refresh, it would pull the cursor out of the URL field
  // while the user types there.
  const bool opening = !frame_->is_open();
  if (opening) frame_->Open();
  // A record without an ID has not been stored yet, so the form presents itself as adding; with an
  // ID it is editing. Surge mode is separate: it locks the name, shows the name hint and hides the
  // schedule.
  const bool editing = !form.record.ID.empty();
  const bool surge = form.SurgeMode();
  title_->setText(Q(env.Text(editing ? "subscriptionsEdit" : "subscriptionsAdd")));
  frame_->modal()->panel()->setAccessibleName(title_->text());
  hint_->setText(Q(env.Text(editing ? "subscriptionsFormHint" : "subscriptionsSurgeInputHint")));
  SetText(name_, form.record.Name);
  name_->setEnabled(!form.saving && !surge);
  if (opening) name_->setFocus();
  name_hint_->setVisible(surge);
  // Compared first for the same reason as in SetText: setPlainText would reset the cursor and the
  // undo history on each keystroke.
  if (S(url_->toPlainText()) != form.record.URL) url_->setPlainText(Q(form.record.URL));
  url_->setEnabled(!form.saving);
  schedule_->setVisible(!surge);
  interval_->SetValue(Q(form.interval));
  interval_->setEnabled(!form.saving);
  custom_->setVisible(form.interval == "custom");
  SetText(custom_, form.custom);
  custom_->setEnabled(!form.saving);
  SetChecked(enabled_, form.ScheduleChecked());
  enabled_->setEnabled(!form.ScheduleDisabled());
  // The state holds one error and the name of the field it belongs to. With errorField "url" and a
  // message, the label below the URL is shown and the other two are emptied and hidden.
  for (auto [label, field] : {std::pair{name_error_, "name"}, {url_error_, "url"}, {interval_error_, "interval"}}) {
    const bool shown = form.errorField == field && !form.err.empty();
    label->setText(shown ? Q(form.err) : QString());
    label->setVisible(shown);
  }
  cancel_->SetDisabled(form.saving);
  save_->SetBusy(form.saving);
  save_->SetDisabled(form.saving);
  refreshing_ = false;
}

void SubscriptionFormView::Restyle(const KitStyle& style) {
  style_ = style;
  if (frame_) {
    frame_->modal()->Restyle(style);
    // The form brings its own padding.
    frame_->modal()->content()->setContentsMargins(0, 0, 0, 0);
    frame_->modal()->content()->setSpacing(0);
  }
  for (QLabel* l : {name_error_, url_error_, interval_error_}) l->setStyleSheet("color: " + Css(style.theme.danger));
  RestyleChildren(this, style);
}

// ---- the nodes dialog ----

namespace {

// The nodes table's columns, in order.
std::vector<TableColumn> NodeColumns(const px::TabEnv& env) {
  // The position of a column is its identity: Cell switches on these indexes, and the header draws
  // its own box for column 0. The fixed widths add up to 1084, and the name's minimum of 180 makes
  // 1264, which fits the table's minimum width of 1280. Inserting or moving a column means
  // changing Cell as well.
  auto T = [&](const char* key) { return env.Text(key); };
  const auto fixed = [](std::string title, const char* id, double width, bool sortable) {
    TableColumn c{.title = std::move(title), .id = id, .width = width};
    c.sortable = sortable;
    return c;
  };
  std::vector<TableColumn> columns{
      fixed("", "select", 44, false),
      TableColumn{.title = T("commonName"), .id = "name", .width = 0, .min_width = 180, .sortable = true},
      fixed(T("commonProtocol"), "protocol", 140, true),
      fixed(T("proxiesColHost"), "host", 212, true),
      fixed(T("proxiesColIP") + " / " + T("proxiesColCountry"), "ip", 196, true),
      fixed(T("subscriptionsLatency"), "latency", 84, true),
      fixed(T("subscriptionsSpeedColumn"), "speed", 100, true),
      fixed(T("subscriptionsStatus"), "status", 96, true),
      fixed(T("subscriptionsImportState"), "imported", 100, true),
      fixed(T("proxiesColActions"), "actions", 112, false),
  };
  // Relies on the actions being the last column.
  columns.back().align = ColumnAlign::kEnd;
  return columns;
}

}  // namespace

class SubscriptionNodesView::Frame : public ShadedDialog {
 public:
  explicit Frame(QWidget* window) : ShadedDialog(window, "subscription-nodes-dialog", QString(), 1560) {
    modal_->SetPanelWidth(1560, 1.0);
  }
};

SubscriptionNodesView::SubscriptionNodesView(ProxiesTabHost* host, QWidget* parent) : QWidget(parent), host_(host) {
  setObjectName("subscription-nodes");
  hide();
  Build();
  Translate();
}

// The confirmation is created with the window as its parent, so it would outlive this view while
// its callbacks still capture it. Deleting a null pointer is harmless, which covers a dialog that
// was not opened.
SubscriptionNodesView::~SubscriptionNodesView() { delete confirm_.data(); }

DeleteConfirmDialog* SubscriptionNodesView::confirmation() const { return confirm_.data(); }

FloatingModal* SubscriptionNodesView::modal() const { return frame_ ? frame_->modal() : nullptr; }

ShadedDialog* SubscriptionNodesView::frame() const { return frame_.data(); }

int SubscriptionNodesView::heightForWidth(int) const { return sizeHint().height(); }

// The width comes from the layout, while the height is the window's less 48, at most 820. A window
// 700 high gives 652 and one 1000 high gives 820.
QSize SubscriptionNodesView::sizeHint() const {
  const QWidget* w = frame_ ? frame_->modal()->parentWidget() : window();
  return {QWidget::sizeHint().width(), std::max(0, std::min(w->height() - 48, 820))};
}

void SubscriptionNodesView::Build() {
  const px::TabEnv& env = host_->env();
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* head = new QWidget(this);
  head->setObjectName("nodes-header");
  auto* header = new QHBoxLayout(head);
  header->setContentsMargins(16, 16, 16, 16);
  header->setSpacing(16);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(4);
  title_ = Label(head, "title", false);
  titles->addWidget(title_);
  count_ = Label(head, "count", false);
  titles->addWidget(count_);
  header->addLayout(titles, 1);
  close_ = new IconButton("close", icons::X(), QString(), 17, head);
  close_->setObjectName("close");
  connect(close_, &QAbstractButton::clicked, this, [this] {
    // The close button only hides the dialog; a running test goes on.
    n().open = false;
    Refresh();
  });
  header->addWidget(close_, 0, Qt::AlignTop);
  v->addWidget(head);
  alert_ = Label(this, "last-error");
  alert_->setContentsMargins(16, 10, 16, 10);
  v->addWidget(alert_);
  loading_ = Label(this, "loading");
  loading_->setContentsMargins(16, 8, 16, 8);
  v->addWidget(loading_);

  auto* tools = new QHBoxLayout();
  tools->setContentsMargins(16, 14, 16, 12);
  tools->setSpacing(8);
  search_ = new SearchField(SearchField::Kind::kCatalog, "search", QString(), this);
  search_->setMinimumWidth(160);
  // Has no refreshing_ test of its own. If Refresh sets the text and that is reported here, the
  // same text is stored again and the nested Refresh returns at once.
  search_->OnChanged([this](const std::string& text) {
    n().search = text;
    Refresh();
  });
  tools->addWidget(search_);
  protocol_ = new Select(Select::Kind::kPage, "protocol", {}, QString(), true, this);
  protocol_->setObjectName("protocol");
  protocol_->OnChanged([this](const QVariant& value) {
    if (refreshing_) return;
    n().protocol = S(value.toString());
    Refresh();
  });
  tools->addWidget(protocol_);
  state_ = new Select(Select::Kind::kPage, "state", {}, QString(), true, this);
  state_->setObjectName("state");
  state_->OnChanged([this](const QVariant& value) {
    if (refreshing_) return;
    n().state = S(value.toString());
    Refresh();
  });
  tools->addWidget(state_);
  // The filters keep their width however many buttons the row holds.
  for (Select* filter : {protocol_, state_}) filter->setFixedWidth(124);
  refresh_ = KeyedButton("refresh", QString(), &icons::RefreshCw(), kButtonSecondary, this);
  connect(refresh_, &QAbstractButton::clicked, this, [this] {
    s().Refresh(n().sourceID);
    Refresh();
  });
  tools->addWidget(refresh_);
  tools->addStretch(1);
  delete_selected_ = KeyedButton("delete-selected", QString(), &icons::Trash(), kButtonSecondary, this);
  connect(delete_selected_, &QAbstractButton::clicked, this, [this] {
    // This only asks; the deletion happens when the confirmation calls DeleteMissingNodes. An
    // empty id with false stands for the selected nodes, an empty id with true for all missing
    // ones, and a node's own id for that single row, as Actions passes it.
    s().ConfirmMissingDeletion("", false);
    Refresh();
  });
  tools->addWidget(delete_selected_);
  clear_missing_ = KeyedButton("clear-missing", QString(), &icons::Trash(), kButtonSecondary, this);
  connect(clear_missing_, &QAbstractButton::clicked, this, [this] {
    s().ConfirmMissingDeletion("", true);
    Refresh();
  });
  tools->addWidget(clear_missing_);
  progress_ = Label(this, "progress", false);
  tools->addWidget(progress_);
  stop_ = KeyedButton("stop", QString(), &icons::Square(), kButtonSecondary, this);
  connect(stop_, &QAbstractButton::clicked, this, [this] { s().StopTests(); });
  tools->addWidget(stop_);
  check_ = KeyedButton("check", QString(), &icons::Zap(), kButtonSecondary, this);
  connect(check_, &QAbstractButton::clicked, this, [this] {
    // An empty id runs the test on the selected nodes, and Refresh disables the button when none
    // of them is active. The row buttons in Actions pass a node's id instead. ImportNodes takes
    // its argument the same way.
    s().TestNodes("connect", "");
    Refresh();
  });
  tools->addWidget(check_);
  speed_ = KeyedButton("speed", QString(), &icons::Gauge(), kButtonSecondary, this);
  connect(speed_, &QAbstractButton::clicked, this, [this] {
    s().TestNodes("speed", "");
    Refresh();
  });
  tools->addWidget(speed_);
  import_ = KeyedButton("import", QString(), &icons::Upload(), kButtonPrimary, this);
  connect(import_, &QAbstractButton::clicked, this, [this] {
    s().ImportNodes("");
    Refresh();
  });
  tools->addWidget(import_);
  v->addLayout(tools);

  AdaptiveTableStyle ts;
  ts.min_width = 1280;
  ts.cell_padding = 12;
  ts.header_height = 40;
  ts.row_height = 44;
  ts.sticky = true;
  // The row number refers to the filtered list, which can shrink between two refreshes, so it is
  // checked before use. Selection is kept by node ID, not by row, and so it survives sorting and
  // filtering.
  ts.chosen = [this](int row) {
    const auto& nodes = n().filtered;
    return row < static_cast<int>(nodes.size()) && n().selected.contains(nodes[static_cast<std::size_t>(row)].ID);
  };
  // Returns true for the one column it fills itself, the selection box, and false for the rest.
  ts.header = [this](QWidget* cell, int column) {
    if (column != 0) return false;
    if (QLayout* l = cell->layout()) l->addWidget(SelectFiltered(cell));
    return true;
  };
  // list_ is shared with the table: the table stores a clicked column in it, OnSorted reads it
  // from there, and Refresh writes the order in effect back.
  list_.sort = SortOrder{};
  table_ = new AdaptiveDataTable(
      list_, NodeColumns(env), ts, [this](QWidget* cell, int row, int column) { Cell(cell, row, column); }, this);
  table_->setObjectName("node-list");
  // A click on a header is handed to the dialog's state as tableSort instead of sorting rows here.
  // Refresh then derives the filtered list again and takes the resulting order from the state.
  table_->OnSorted([this] {
    if (list_.sort) n().tableSort = px::TableSort{list_.sort->column, list_.sort->descending};
    Refresh();
  });
  v->addWidget(table_, 1);
  empty_ = Label(this, "no-results");
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setMinimumHeight(160);
  v->addWidget(empty_, 1);

  auto* foot = new QWidget(this);
  foot->setObjectName("nodes-footer");
  auto* footer = new QHBoxLayout(foot);
  footer->setContentsMargins(16, 12, 16, 12);
  footer->setSpacing(12);
  selected_ = Label(foot, "selected-count", false);
  footer->addWidget(selected_);
  select_filtered_ = KeyedButton("select-filtered", QString(), nullptr, kButtonLink, this);
  connect(select_filtered_, &QAbstractButton::clicked, this, [this] {
    n().ToggleFiltered();
    Refresh();
  });
  footer->addWidget(select_filtered_);
  clear_selection_ = KeyedButton("clear-selection", QString(), nullptr, kButtonLink, this);
  connect(clear_selection_, &QAbstractButton::clicked, this, [this] {
    n().selected.clear();
    Refresh();
  });
  footer->addWidget(clear_selection_);
  footer_count_ = Label(foot, "filtered-count", false);
  footer->addWidget(footer_count_);
  binding_ = Label(foot, "binding-hint", false);
  binding_->setMinimumWidth(0);
  footer->addWidget(binding_, 1, Qt::AlignRight);
  v->addWidget(foot);
}

void SubscriptionNodesView::Translate() {
  const px::TabEnv& env = host_->env();
  language_ = env.Language();
  auto T = [&](const char* key) { return Q(env.Text(key)); };
  close_->SetLabel(T("commonClose"));
  search_->SetPlaceholder(T("subscriptionsSearch"));
  FitSearch();
  protocol_->setAccessibleName(T("commonProtocol"));
  // The values are the filter words kept in n().state. They mix three questions, whether a node is
  // imported, how its last test ended and whether it is still offered, so one choice covers one of
  // them at a time.
  state_->SetOptions(Options({{"all", T("subscriptionsAllStates")},
                              {"new", T("subscriptionsNotImported")},
                              {"imported", T("subscriptionsImported")},
                              {"ok", T("subscriptionsAvailable")},
                              {"fail", T("subscriptionsFailed")},
                              {"idle", T("subscriptionsUntested")},
                              {"missing", T("subscriptionsMissing")}}));
  state_->setAccessibleName(T("subscriptionsStatus"));
  refresh_->SetLabel(T("commonRefresh"));
  stop_->SetLabel(T("subscriptionsStop"));
  check_->SetLabel(T("subscriptionsCheck"));
  speed_->SetLabel(T("subscriptionsSpeed"));
  speed_->setToolTip(T("subscriptionsSpeedHint"));
  std::vector<std::string> titles;
  // Reuses NodeColumns so that the titles come in the same order as when the table was built. Only
  // the titles are taken; the widths keep their values.
  for (const TableColumn& column : NodeColumns(env)) titles.push_back(column.title);
  table_->Retitle(titles);
  table_->setAccessibleName(T("subscriptionsNodes"));
  empty_->setText(T("subscriptionsNoResults"));
  select_filtered_->SetLabel(T("subscriptionsSelectFiltered"));
  clear_selection_->SetLabel(T("subscriptionsClearSelection"));
  binding_->setText(T("subscriptionsBindingHint"));
}

// Makes the field wide enough for its placeholder plus 64 pixels, but at least 250. A text of 150
// pixels gives 250 and one of 220 gives 284. It depends on both text and font, so Translate and
// Restyle each call it.
void SubscriptionNodesView::FitSearch() {
  const QFontMetrics metrics(search_->input()->font());
  search_->setFixedWidth(std::max(250, metrics.horizontalAdvance(search_->input()->placeholderText()) + 64));
}

// The header's box of the filtered nodes: checked when all are selected,
// mixed when some are.
QWidget* SubscriptionNodesView::SelectFiltered(QWidget* parent) {
  auto* box = new PageCheckBox(QString(), parent);
  box->setObjectName("select-filtered");
  box->setAccessibleName(Q(host_->env().Text("subscriptionsSelectFiltered")));
  // The box is made anew whenever the header is reloaded, so its state is set once here and not
  // updated later. An empty filter result leaves it unchecked and disabled, even if the selection
  // is reported as "all".
  const std::string chosen = n().FilteredSelection();
  box->setChecked(chosen == "all" && !n().filtered.empty());
  box->SetMixed(chosen == "some");
  box->setEnabled(n().busy.empty() && !n().filtered.empty());
  connect(box, &QAbstractButton::clicked, this, [this] {
    n().ToggleFiltered();
    Refresh();
  });
  // A widget made after the last Restyle has not seen the theme, so it is styled on creation. Cell
  // does the same for what it builds.
  RestyleAll(box, style_);
  return box;
}

// Builds the content of one cell from the filtered node at that row. The bounds check leaves the
// cell empty if the list has become shorter than the table expects. The case numbers follow the
// order in NodeColumns.
void SubscriptionNodesView::Cell(QWidget* cell, int row, int column) {
  const auto& nodes = n().filtered;
  if (row >= static_cast<int>(nodes.size())) return;
  const db::SubscriptionNode& node = nodes[static_cast<std::size_t>(row)];
  const px::TabEnv& env = host_->env();
  const ThemeRecord& t = style_.theme;
  const bool active = node.Status == db::kNodeActive;
  const auto text = [&](const std::string& value, const char* key, int size = 12, bool muted = false) {
    auto* label = Label(cell, key, false);
    label->setText(Q(value));
    label->setMinimumWidth(0);
    QFont f = label->font();
    f.setPixelSize(size);
    label->setFont(f);
    if (muted) label->setStyleSheet("color: " + Css(t.text_muted));
    return label;
  };
  QWidget* w = nullptr;
  switch (column) {
    case 0: {
      auto* check = new PageCheckBox(QString(), cell);
      check->setObjectName("select");
      check->setAccessibleName(Q(env.Text("proxiesSelectProxy") + " · " + node.Proxy.Name));
      check->setChecked(n().selected.contains(node.ID));
      check->setEnabled(n().busy.empty());
      // The ID is copied into the handler, since the node reference belongs to a list that Refresh
      // derives again. That Refresh also updates the counts, the header box and the buttons that
      // depend on the selection.
      connect(check, &QAbstractButton::clicked, this, [this, id = node.ID](bool on) {
        if (on) {
          n().selected.insert(id);
        } else {
          n().selected.erase(id);
        }
        Refresh();
      });
      w = check;
      break;
    }
    case 1: {
      auto* name = text(node.Proxy.Name, "name-info");
      QFont f = name->font();
      f.setWeight(QFont::Medium);
      name->setFont(f);
      name->setToolTip(name->text());
      w = name;
      break;
    }
    case 2:
      w = new ProtocolBadge(node.Proxy.Protocol, true, cell);
      break;
    case 3: {
      auto* host = text(px::FormatProxyEndpoint(node.Proxy.Host, node.Proxy.Port), "host", 11, true);
      // Replaces the font that text() has just set, so the 11 passed above has no lasting effect.
      // The tooltip carries the full endpoint for when the column is too narrow.
      host->setFont(Mono(8.25));
      host->setToolTip(host->text());
      w = host;
      break;
    }
    case 4: {
      auto* network = new NetworkContent(cell);
      network->setObjectName("network-info");
      const px::GeoInfo geo = px::ProxyGeo(&node.Proxy, nullptr);
      std::string location = px::ProxyLocationLabel(&node.Proxy, nullptr, env.Language());
      if (location.empty()) location = env.Text("profilesProxyUnknownGeo");
      network->Set(geo.IP, geo.CountryCode, location, 0, false, false);
      w = network;
      break;
    }
    case 5:
      w = new LatencyText(node.LatencyMs, cell);
      break;
    case 6:
      // Zero or less means there is no measured speed and shows a dash; 12.5 becomes "12.50 Mbps".
      w = text(node.DownloadMbps > 0 ? base::Sprintf("%.2f Mbps", node.DownloadMbps) : std::string("—"), "speed");
      break;
    case 7: {
      // The first match wins. A node that is no longer active reads as missing even if its last
      // test succeeded, and a running test hides the earlier result. A status other than "ok" or
      // "fail", including an empty one, counts as untested.
      std::string status;
      QString colour = Css(t.text_muted);
      if (!active) {
        status = env.Text("subscriptionsMissing");
      } else if (n().testing.contains(node.ID)) {
        status = env.Text("proxiesTestingState");
        colour = "#818cf8";
      } else if (node.LastStatus == "ok") {
        status = env.Text("subscriptionsAvailable");
        colour = "#34d399";
      } else if (node.LastStatus == "fail") {
        status = env.Text("subscriptionsFailed");
        colour = "#f87171";
      } else {
        status = env.Text("subscriptionsUntested");
      }
      auto* label = text(status, "status");
      label->setStyleSheet("color: " + colour);
      if (!node.TestError.empty()) label->setToolTip(Q(env.Translate(node.TestError)));
      w = label;
      break;
    }
    case 8: {
      const bool imported = !node.ImportedProxyID.empty();
      auto* label = text(env.Text(imported ? "subscriptionsImported" : "subscriptionsNotImported"), "import-state");
      label->setStyleSheet("color: " + Css(imported ? t.accent : t.text_muted));
      w = label;
      break;
    }
    default:
      w = Actions(node, cell);
  }
  RestyleAll(w, style_);
  // A removed node's cells are drawn faded, its actions are not.
  if (!active && column != 9 && column != 0) {
    auto* fade = new QGraphicsOpacityEffect(w);
    fade->setOpacity(0.55);
    w->setGraphicsEffect(fade);
  }
  if (QLayout* l = cell->layout()) l->addWidget(w);
}

// Gives a missing node a single delete button, and other nodes the test, diagnostics and import
// buttons. Status and ID are copied up front because the handlers run after the node reference may
// have gone.
QWidget* SubscriptionNodesView::Actions(const db::SubscriptionNode& node, QWidget* parent) {
  const px::TabEnv& env = host_->env();
  const std::string id = node.ID;
  const bool active = node.Status == db::kNodeActive;
  const bool busy = !n().busy.empty();
  auto* bar = new QWidget(parent);
  bar->setObjectName("node-actions");
  bar->setAccessibleName(Q(env.Text("proxiesColActions")));
  auto* h = new QHBoxLayout(bar);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(4);
  // Creates one button and connects it so that its action is followed by Refresh. The action is
  // moved into the handler, which keeps it alive as long as the button.
  auto add = [&](const char* key, const icons::LineIcon& icon, const std::string& label, double size, bool disabled,
                 std::function<void()> act) {
    auto* b = new IconButton(key, icon, Q(label), size, bar);
    b->setObjectName(key);
    b->setFixedSize(26, 28);
    b->SetDisabled(disabled);
    connect(b, &QAbstractButton::clicked, this, [this, act = std::move(act)] {
      act();
      Refresh();
    });
    h->addWidget(b);
    return b;
  };
  if (node.Status == db::kNodeMissing) {
    auto* remove = DangerIconButton("delete", icons::Trash(), Q(env.Text("subscriptionsDeleteNodesTitle")), 14, bar);
    remove->setObjectName("delete");
    remove->setFixedSize(26, 28);
    remove->SetDisabled(busy);
    connect(remove, &QAbstractButton::clicked, this, [this, id] {
      s().ConfirmMissingDeletion(id, false);
      Refresh();
    });
    h->addWidget(remove);
    bar->setFixedWidth(26);
  } else {
    IconButton* test = add("test", icons::Zap(), env.Text("proxiesTest"), 13, !active || busy,
                           [this, id] { s().TestNodes("connect", id); });
    test->SetBusy(n().testing.contains(id));
    // Stays enabled while the dialog is busy, as diagnostics has its own state; only an inactive
    // node blocks it. The nodes are passed from the cache of this subscription, with this one as
    // the starting choice.
    add("diagnostic", icons::Cable(), env.Text("diagnosticsTitle"), 14, !active, [this, id] {
      host_->diagnostics().OpenNodes(n().sourceID, id, s().Cache(n().sourceID).nodes);
      // The page draws the diagnostics dialog.
      host_->Changed();
    });
    const bool imported = !node.ImportedProxyID.empty();
    add("import", icons::Upload(), env.Text(imported ? "subscriptionsImported" : "proxiesImport"), 13,
        !active || imported || busy, [this, id] { s().ImportNodes(id); });
    // Three buttons of 26 and two gaps of 4 make 86. The delete variant above has one button and
    // is 26 wide. Another button needs this number raised by 30.
    bar->setFixedWidth(86);
  }
  bar->setFixedHeight(28);
  return bar;
}

// Brings the dialog in line with the state: frame first, then the derived node list, then the
// widgets that read it. While NodesFrame() is false the frame is closed and nothing else is
// touched, and refreshing_ is cleared before that return.
void SubscriptionNodesView::Refresh() {
  if (refreshing_) return;
  refreshing_ = true;
  const px::TabEnv& env = host_->env();
  px::SubscriptionsState& st = s();
  if (env.Language() != language_) Translate();
  if (!st.NodesFrame()) {
    if (frame_ && frame_->is_open()) frame_->modal()->Close();
    refreshing_ = false;
    return;
  }
  if (!frame_) {
    QWidget* window = parentWidget() ? parentWidget()->window() : this->window();
    frame_ = new Frame(window);
    FloatingModal* modal = frame_->modal();
    modal->OnDismiss([this] {
      s().CloseNodes();
      // Queued, so Refresh runs from the event loop after the modal has finished dismissing.
      // Called directly, it would act on the frame from inside the frame's own closing.
      QMetaObject::invokeMethod(
          this, [this] { Refresh(); }, Qt::QueuedConnection);
      return true;
    });
    setParent(modal->panel());
    modal->content()->addWidget(this);
    show();
    // The confirmation takes its texts as functions, so they are looked up through this pointer
    // when needed and follow the current language. The message is different: it contains a count,
    // so Refresh sets it.
    const px::TabEnv* e = &env;
    // Over the nodes dialog.
    confirm_ = new DeleteConfirmDialog(
        window, [e] { return Q(e->Text("subscriptionsDeleteNodesTitle")); }, QString(),
        [e] { return Q(e->Text("commonDelete")); }, false, 460,
        [this] {
          s().DeleteMissingNodes();
          Refresh();
        });
    confirm_->modal()->setObjectName("delete-missing-nodes");
    // Keeps the state in step when the dialog is closed in some other way than by the state.
    // Without it deleteOpen would stay true and the next Refresh would open the confirmation
    // again.
    confirm_->modal()->OnClosed([this] { n().deleteOpen = false; });
    Restyle(style_);
  }
  if (!frame_->is_open()) {
    frame_->Open();
  }
  // The panel's height follows its content's height for its width: the
  // dialog's own height is its minimum, within what the window leaves.
  const int tall = std::min(sizeHint().height(), frame_->modal()->AvailableHeight() - 2);
  if (minimumHeight() != tall) {
    setMinimumHeight(tall);
    frame_->modal()->SetPanelWidth(1560, 1.0);
  }
  const db::ProxySubscription* record = st.Record(n().sourceID);
  px::SubscriptionNodeCache& cache = st.Cache(n().sourceID);
  title_->setText(Q(record->Name));
  frame_->modal()->panel()->setAccessibleName(title_->text());
  count_->setText(Q(env.Text("subscriptionsCandidateCount", {{"n", record->NodeCount}})));
  alert_->setText(Q(env.Translate(record->LastError)));
  alert_->setVisible(!record->LastError.empty());
  // True before a first load has produced either nodes or an error, including the moment before
  // loading starts. The label then has three uses: an error comes first, then the first-load text,
  // and a reload over ready nodes shows the short loading text while the table stays visible.
  const bool placeholder = !cache.ready && (cache.loading || cache.err.empty());
  loading_->setVisible(placeholder || cache.loading || !cache.err.empty());
  loading_->setText(Q(!cache.err.empty() ? cache.err
                      : placeholder      ? env.Text("subscriptionsLoadingNodes")
                                         : env.Text("commonLoading")));
  if (sorted_for_ != n().generation) {
    // The table's sort starts from the dialog's at each opening.
    sorted_for_ = n().generation;
    list_.sort = SortOrder{n().sort, n().descending};
  }
  // Derive has to precede each use of filtered and protocols below, as both come from this step.
  // The order in effect is then copied back to list_, so the header marks the column by which the
  // rows are really sorted.
  n().Derive(cache, env.Language());
  list_.sort = SortOrder{n().sort, n().descending};
  std::vector<SelectOption> protocols = {{QStringLiteral("all"), Q(env.Text("subscriptionsAllProtocols"))}};
  // The option keeps the protocol as stored, because n().protocol is compared in that form, and
  // only the label is put in capitals.
  for (const auto& p : n().protocols) {
    std::string upper = p;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    protocols.push_back({Q(p), Q(upper)});
  }
  protocol_->SetOptions(std::move(protocols));
  protocol_->SetValue(Q(n().protocol));
  state_->SetValue(Q(n().state));
  if (search_->text() != n().search) search_->SetText(n().search);
  // Any operation counts as busy and blocks the actions that would change the nodes. Testing is
  // the narrower case: it swaps the two test buttons for the progress text and the stop button.
  const bool busy = !n().busy.empty();
  const bool testing = n().busy == "connect" || n().busy == "speed";
  refresh_->SetBusy(st.refreshing.contains(n().sourceID));
  refresh_->SetDisabled(st.refreshing.contains(n().sourceID) || cache.loading || busy);
  const std::size_t selected_missing = st.SelectedMissing();
  delete_selected_->setVisible(selected_missing > 0);
  delete_selected_->SetLabel(Q(env.Text("subscriptionsDeleteSelected", {{"n", selected_missing}})));
  delete_selected_->SetDisabled(busy);
  clear_missing_->setVisible(st.Missing() > 0);
  clear_missing_->SetLabel(Q(env.Text("subscriptionsClearMissing", {{"n", st.Missing()}})));
  // The delete operation is shared by both buttons, so the busy mark appears here only if the
  // deletion covers all missing nodes.
  clear_missing_->SetBusy(n().busy == "delete" && n().deleteAll);
  clear_missing_->SetDisabled(busy);
  progress_->setVisible(testing);
  progress_->setText(Q(env.Text("subscriptionsProgress", {{"done", n().done}, {"total", n().total}})));
  stop_->setVisible(testing);
  check_->setVisible(!testing);
  speed_->setVisible(!testing);
  check_->SetDisabled(busy || st.SelectedActive() == 0);
  speed_->SetDisabled(busy || st.SelectedActive() == 0);
  const std::size_t importable = st.SelectedImportable();
  import_->SetLabel(Q(env.Text("subscriptionsImportSelected", {{"n", importable}})));
  import_->SetBusy(n().busy == "import");
  import_->SetDisabled(busy || importable == 0);
  // Before the cache is ready both are hidden and the loading label stands alone. After that
  // exactly one of them is visible, depending on whether the filter left any nodes.
  table_->setVisible(!n().filtered.empty() && cache.ready);
  empty_->setVisible(n().filtered.empty() && cache.ready);
  // A one-time request. The remembered position and the live scroll bar are both reset, so the old
  // offset is not restored later, and the flag is cleared so that further refreshes leave the
  // user's scrolling alone.
  if (n().scrollToTop) {
    list_.memory.scroll = QPoint();
    table_->rows()->verticalScrollBar()->setValue(0);
    n().scrollToTop = false;
  }
  table_->SetRowCount(static_cast<int>(n().filtered.size()));
  // The rows in view follow the dialog's height, which the frame sets once
  // it is shown.
  table_->Remeasure();
  // Rebuilds the header cells, which is how the selection box there gets its checked, mixed or
  // disabled state.
  table_->ReloadHeader();
  selected_->setText(Q(env.Text("subscriptionsSelected", {{"n", n().selected.size()}})));
  select_filtered_->SetDisabled(busy || n().filtered.empty());
  clear_selection_->setVisible(!n().selected.empty());
  clear_selection_->SetDisabled(busy);
  // Shows how many nodes pass the filter out of the whole cache, for example "12 / 340" followed
  // by the translated word.
  footer_count_->setText(
      Q(base::Sprintf("%d / %d %s", n().filtered.size(), cache.nodes.size(), env.Text("subscriptionsNodes"))));
  confirm_->SetMessage(Q(env.Text("subscriptionsDeleteNodesHint", {{"n", n().deleteIDs.size()}})));
  // The two tests let the dialog follow the flag in both directions and do nothing when they
  // already agree. The message above is set first, so the dialog opens with the right count.
  if (n().deleteOpen && !confirm_->is_open()) confirm_->Open();
  if (!n().deleteOpen && confirm_->is_open()) confirm_->modal()->Close();
  refreshing_ = false;
}

void SubscriptionNodesView::Restyle(const KitStyle& style) {
  style_ = style;
  const ThemeRecord& t = style.theme;
  alert_->setStyleSheet(QStringLiteral("QLabel#last-error { color: %1; background: %2; }")
                            .arg(Css(t.danger), Css(Color{t.danger.r, t.danger.g, t.danger.b,
                                                          static_cast<std::uint8_t>(t.danger.a / 20)})));
  if (frame_) {
    FloatingModal* modal = frame_->modal();
    modal->Restyle(style);
    // The dialog lays out its own padding.
    modal->content()->setContentsMargins(0, 0, 0, 0);
    modal->content()->setSpacing(0);
    modal->panel()->setStyleSheet(QStringLiteral("QFrame#modal-panel { background: %1; border: 1px solid %2; "
                                                 "border-radius: 16px; }")
                                      .arg(Css(style.colors.elevated), Css(t.border)));
  }
  QFont title = title_->font();
  title.setPixelSize(static_cast<int>(std::lround(t.font_size > 0 ? t.font_size * 1.0714 : 13.93)));
  title.setWeight(QFont::DemiBold);
  title_->setFont(title);
  for (QLabel* muted : {count_, loading_, progress_, selected_, footer_count_, binding_}) {
    muted->setStyleSheet("color: " + Css(t.text_muted));
  }
  for (auto* line : {findChild<QWidget*>("nodes-header"), findChild<QWidget*>("nodes-footer")}) {
    line->setStyleSheet(
        QStringLiteral("QWidget#%1 { border-%2: 1px solid %3; }")
            .arg(line->objectName(), line->objectName() == "nodes-header" ? "bottom" : "top", Css(t.border)));
    line->setAttribute(Qt::WA_StyledBackground, true);
  }
  RestyleChildren(this, style);
  table_->Restyle(style);
  FitSearch();
  QFont small = footer_count_->font();
  small.setPixelSize(12);
  for (QLabel* l : findChild<QWidget*>("nodes-footer")->findChildren<QLabel*>()) l->setFont(small);
  if (confirm_) confirm_->Restyle(style);
}

// ---- the subscriptions tab ----

SubscriptionsView::SubscriptionsView(ProxiesTabHost* host, QWidget* parent, SubscriptionsView* previous)
    : QWidget(parent), host_(host) {
  setObjectName("subscriptions-content");
  Build(previous);
  Refresh();
}

// The delete confirmation, and a form or nodes dialog shown once, live in
// their frames over the window: they go with the tab.
SubscriptionsView::~SubscriptionsView() {
  delete confirm_.data();
  // Deleting a frame also deletes the view inside it, since the view is a child of the frame's
  // panel. A view that has no frame yet is a child of the tab and goes with it. The pointers are
  // null here if a newer tab has taken the dialogs over.
  if (form_ && form_->frame()) delete form_->frame();
  if (nodes_ && nodes_->frame()) delete nodes_->frame();
}

DeleteConfirmDialog* SubscriptionsView::confirmation() const { return confirm_.data(); }

void SubscriptionsView::Build(SubscriptionsView* previous) {
  const px::TabEnv& env = host_->env();
  auto T = [&](const char* key) { return Q(env.Text(key)); };
  QVBoxLayout* v = nullptr;
  QHBoxLayout* toolbar = TabToolbar(this, &v);
  auto* add = KeyedButton("add", T("subscriptionsAdd"), &icons::Plus(), kButtonCreate, this);
  connect(add, &QAbstractButton::clicked, this, [this] {
    s().form.Show(std::nullopt);
    Refresh();
  });
  toolbar->addWidget(add);
  error_ = Label(this, "records-error");
  v->addWidget(error_);
  // The first load's spinner, and the empty state: centred columns at
  // least 160 high.
  StateMeasures measures;
  measures.gap = 12;
  measures.padding = QMargins(24, 36, 24, 36);
  measures.min_height = 160;
  measures.icon = 20;
  measures.text_size = 12;
  loading_ = new LoadingState(this);
  loading_->SetMeasures(measures);
  v->addWidget(loading_, 1);
  auto* empty_add = KeyedButton("empty-add", T("subscriptionsAdd"), &icons::Plus(), kButtonCreate, this);
  connect(empty_add, &QAbstractButton::clicked, this, [this] {
    s().form.Show(std::nullopt);
    Refresh();
  });
  empty_ = new EmptyState(icons::RefreshCw(), T("subscriptionsEmpty"), T("subscriptionsEmptyHint"), empty_add, this);
  empty_->setObjectName("empty");
  measures.icon = 26;
  measures.tile = 26 + 2 * 18;
  measures.title_size = 15;
  measures.title_weight = 500;
  measures.title_muted = false;
  empty_->SetMeasures(measures);
  v->addWidget(empty_, 1);
  AdaptiveTableStyle ts;
  ts.first_padding = 22;
  ts.min_width = 1100;
  ts.cell_padding = 12;
  ts.header_height = 38;
  ts.row_height = 64;
  ts.padding_y = 11;
  ts.sticky = true;
  ts.chosen = [this](int row) {
    const auto& records = s().records;
    return s().nodes.open && row < static_cast<int>(records.size()) &&
           s().nodes.sourceID == records[static_cast<std::size_t>(row)].ID;
  };
  // A column is at least as wide as the widest text it shows in this
  // language (a date with two-digit day and hour, "Imported" with a count),
  // and the table's minimum grows with it.
  const auto fits = [&](const std::string& text, int pixels, double minimum) {
    QFont f = font();
    f.setPixelSize(pixels);
    const double need = QFontMetricsF(f).horizontalAdvance(Q(text)) + 2 * ts.cell_padding + 2;
    return std::max(minimum, std::ceil(need));
  };
  const std::string widest_date = px::SubscriptionDate(base::Time::Unix(1798462799), env.locale());
  const double nodes_min = fits(base::Sprintf("%s %d", env.Text("subscriptionsImported"), 9999), 10, 65);
  const double date_min = fits(widest_date, 12, 124);
  ts.min_width += (nodes_min - 65) + 3 * (date_min - 124);
  std::vector<TableColumn> columns{
      {S(T("commonName")), "name", 0, 210},
      {S(T("subscriptionsNodes")), "nodes", 0, nodes_min},
      {S(T("subscriptionsUsage")), "usage", 0, 174},
      {S(T("subscriptionsExpiry")), "expiry", 0, date_min},
      {S(T("subscriptionsInterval")), "interval", 0, 114},
      {S(T("subscriptionsLastRefresh")), "last", 0, date_min},
      {S(T("subscriptionsNextRefresh")), "next", 0, date_min},
      {S(T("proxiesColActions")), "actions", 165, 0, ColumnAlign::kEnd},
  };
  table_ = new AdaptiveDataTable(
      list_, std::move(columns), ts, [this](QWidget* cell, int row, int column) { RecordCell(cell, row, column); },
      this);
  table_->setObjectName("subscription-records");
  table_->setAccessibleName(T("subscriptionsTitle"));
  v->addWidget(table_, 1);

  QWidget* window = parentWidget() ? parentWidget()->window() : this->window();
  const px::TabEnv* e = &env;
  confirm_ = new DeleteConfirmDialog(
      window, [e] { return Q(e->Text("subscriptionsDeleteTitle")); },
      [e] { return Q(e->Text("subscriptionsDeleteHint")); }, [e] { return Q(e->Text("commonDelete")); }, false, 384,
      [this] {
        s().Remove();
        Refresh();
      });
  confirm_->modal()->setObjectName("delete-subscription");
  confirm_->modal()->OnClosed([this] { s().deleteOpen = false; });

  if (previous) {
    // Once shown, they live in their frames over the window; until then
    // they wait in the tab.
    form_ = std::exchange(previous->form_, nullptr);
    nodes_ = std::exchange(previous->nodes_, nullptr);
    if (form_ && !form_->frame()) form_->setParent(this);
    if (nodes_ && !nodes_->frame()) nodes_->setParent(this);
  }
  if (!form_) form_ = new SubscriptionFormView(host_, this);
  if (!nodes_) nodes_ = new SubscriptionNodesView(host_, this);
}

void SubscriptionsView::Refresh() {
  px::SubscriptionsState& st = s();
  st.Frame();
  error_->setText(Q(st.err));
  error_->setVisible(!st.err.empty());
  const bool loading = !st.ready && st.loading;
  loading_->setVisible(loading);
  empty_->setVisible(!loading && st.records.empty());
  table_->setVisible(!loading && !st.records.empty());
  table_->SetRowCount(static_cast<int>(st.records.size()));
  table_->Reload();
  confirm_->SetBusy(st.deleting);
  if (st.deleteOpen && !confirm_->is_open()) confirm_->Open();
  if (!st.deleteOpen && confirm_->is_open()) confirm_->modal()->Close();
  if (form_) form_->Refresh();
  if (nodes_) nodes_->Refresh();
}

void SubscriptionsView::RecordCell(QWidget* cell, int row, int column) {
  const auto& records = s().records;
  if (row >= static_cast<int>(records.size())) return;
  const db::ProxySubscription& r = records[static_cast<std::size_t>(row)];
  const px::TabEnv& env = host_->env();
  const ThemeRecord& t = style_.theme;
  const auto text = [&](const std::string& value, const char* key, int size = 12, int weight = QFont::Normal,
                        bool muted = false) {
    auto* label = Label(cell, key, false);
    label->setText(Q(value));
    label->setMinimumWidth(0);
    QFont f = label->font();
    f.setPixelSize(size);
    f.setWeight(static_cast<QFont::Weight>(weight));
    label->setFont(f);
    if (muted) label->setStyleSheet("color: " + Css(t.text_muted));
    return label;
  };
  const auto stacked = [&](std::initializer_list<QWidget*> items, int gap) {
    auto* box = new QWidget(cell);
    auto* c = new QVBoxLayout(box);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(gap);
    for (QWidget* w : items) {
      w->setParent(box);
      c->addWidget(w);
    }
    return box;
  };
  QWidget* w = nullptr;
  switch (column) {
    case 0: {
      auto* name = text(r.Name, "record-name", 13, QFont::DemiBold);
      name->setToolTip(name->text());
      auto* url = text(r.URL, "record-url", 10, QFont::Normal, true);
      QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      mono.setPixelSize(10);
      url->setFont(mono);
      url->setToolTip(url->text());
      w = stacked({name, url}, 4);
      break;
    }
    case 1:
      w = stacked({text(std::to_string(r.NodeCount), "record-nodes"),
                   text(base::Sprintf("%s %d", env.Text("subscriptionsImported"), r.ImportedCount), "record-imported",
                        10, QFont::Normal, true)},
                  3);
      break;
    case 2:
      w = text(r.TotalBytes >= 1 ? px::SubscriptionBytes(r.UploadBytes + r.DownloadBytes) + " / " +
                                       px::SubscriptionBytes(r.TotalBytes)
                                 : env.Text("subscriptionsNoQuota"),
               "record-usage");
      break;
    case 3:
      w = text(r.ExpiresAt != 0 ? px::SubscriptionDate(base::Time::Unix(r.ExpiresAt), env.locale()) : "—",
               "record-expiry");
      break;
    case 4:
      w = text(!r.Enabled                      ? env.Text("subscriptionsPaused")
               : r.RefreshIntervalMinutes <= 0 ? env.Text("subscriptionsManualRefresh")
                                               : env.Text("subscriptionsMinutes", {{"n", r.RefreshIntervalMinutes}}),
               "record-interval");
      break;
    case 5: {
      auto* box = new QWidget(cell);
      auto* h = new QHBoxLayout(box);
      h->setContentsMargins(0, 0, 0, 0);
      h->setSpacing(5);
      auto* last = text(px::SubscriptionStoredDate(r.LastRefreshAt, env.Text("subscriptionsNever"), env.locale()),
                        "record-last");
      last->setParent(box);
      h->addWidget(last);
      if (!r.LastError.empty()) {
        auto* alert = new QLabel(box);
        alert->setObjectName("record-error");
        alert->setPixmap(icons::CircleAlert().Pixmap(QSize(13, 13), ToQColor(t.danger)));
        alert->setToolTip(Q(env.Text("subscriptionsRefreshFailed") + " · " + RuntimeText(r.LastError)));
        h->addWidget(alert);
      }
      w = box;
      break;
    }
    case 6:
      w = text(px::SubscriptionStoredDate(r.NextRefreshAt, "—", env.locale()), "record-next");
      break;
    default:
      w = RecordActions(r, cell);
  }
  RestyleAll(w, style_);
  if (QLayout* l = cell->layout()) l->addWidget(w);
}

QWidget* SubscriptionsView::RecordActions(const db::ProxySubscription& r, QWidget* parent) {
  px::SubscriptionsState& st = s();
  const px::TabEnv& env = host_->env();
  auto* actions = new QWidget(parent);
  actions->setObjectName("record-actions");
  actions->setAccessibleName(Q(env.Text("proxiesColActions")));
  auto* ah = new QHBoxLayout(actions);
  ah->setContentsMargins(0, 0, 0, 0);
  ah->setSpacing(2);
  // The handlers capture this copy, because the record reference may no longer be valid when a
  // button is clicked. Edit and schedule capture the whole record instead, so they work on the
  // values the row was drawn with.
  const std::string id = r.ID;
  auto* nodes = new IconButton("nodes", icons::List(), Q(env.Text("subscriptionsDetails")), 14, actions);
  nodes->setObjectName("nodes");
  connect(nodes, &QAbstractButton::clicked, this, [this, id] {
    s().OpenNodes(id);
    Refresh();
  });
  ah->addWidget(nodes);
  auto* refresh = new IconButton("refresh", icons::RefreshCw(), Q(env.Text("commonRefresh")), 14, actions);
  refresh->setObjectName("refresh");
  refresh->SetBusy(st.refreshing.contains(id));
  refresh->SetDisabled(st.refreshing.contains(id));
  connect(refresh, &QAbstractButton::clicked, this, [this, id] {
    s().Refresh(id);
    Refresh();
  });
  ah->addWidget(refresh);
  auto* edit = new IconButton("edit", icons::Pencil(), Q(env.Text("subscriptionsEdit")), 14, actions);
  edit->setObjectName("edit");
  connect(edit, &QAbstractButton::clicked, this, [this, record = r] {
    s().form.Show(record);
    Refresh();
  });
  ah->addWidget(edit);
  auto* schedule = new IconButton("schedule", r.Enabled ? icons::Pause() : icons::Play(),
                                  Q(env.Text(r.Enabled ? "subscriptionsPause" : "subscriptionsResume")), 13, actions);
  schedule->setObjectName("schedule");
  // Without an interval there is nothing to pause or resume. The second test blocks further clicks
  // while a change for this record is still under way.
  schedule->SetDisabled(r.RefreshIntervalMinutes == 0 || st.scheduling.contains(id));
  connect(schedule, &QAbstractButton::clicked, this, [this, record = r] {
    s().ToggleSchedule(record);
    Refresh();
  });
  ah->addWidget(schedule);
  auto* remove = new IconButton("delete", icons::Trash(), Q(env.Text("commonDelete")), 14, actions);
  remove->setObjectName("delete");
  // Disabled in all rows while a deletion runs, whichever record it concerns, unlike refresh,
  // which is tracked for each record.
  remove->SetDisabled(st.deleting);
  connect(remove, &QAbstractButton::clicked, this, [this, id] {
    s().AskRemove(id);
    Refresh();
  });
  ah->addWidget(remove);
  return actions;
}

// The style is kept for cells that are built later. The confirmation and any dialog already in its
// frame are no longer below this widget, so RestyleChildren misses them and they are restyled by
// name.
void SubscriptionsView::Restyle(const KitStyle& style) {
  style_ = style;
  error_->setStyleSheet("color: " + Css(style.theme.danger));
  RestyleChildren(this, style);
  if (confirm_) confirm_->Restyle(style);
  if (form_) form_->Restyle(style);
  if (nodes_) nodes_->Restyle(style);
}

}  // namespace wrenmoor::gui

#include "gui/apipage/api_page.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableWidget>
#include <QThreadPool>
#include <QTimer>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/apipage/call_log.h"
#include "gui/apipage/texts.h"
#include "gui/editor/editor_views.h"
#include "gui/kit/accessible_controls.h"
#include "gui/kit/file_dialogs.h"
#include "gui/kit/frame_paint.h"
#include "gui/kit/furniture.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/labels.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/runtime_text.h"
#include "gui/kit/scrolled.h"
#include "locales/messages.h"
#include "services/api_service.h"

namespace wrenmoor::gui {
namespace {

using namespace std::chrono_literals;
namespace ap = apipage;

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string S(const QString& s) { return s.toStdString(); }

// The token's box, painted rather than styled: a style sheet here would
// reach its scroll bar and give it the toolkit's own arrowed look.
class TokenBox : public QFrame {
 public:
  using QFrame::QFrame;
  void SetColors(Color fill, Color border) {
    fill_ = fill;
    border_ = border;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    PaintRoundedFrame(painter, QRectF(rect()), 7, fill_, border_);
  }

 private:
  Color fill_{};
  Color border_{};
};

QLabel* Text(QWidget* parent, const char* key = nullptr) {
  auto* label = new QLabel(parent);
  if (key) label->setObjectName(key);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  return label;
}

// The text roles of the page: a size of k times the theme font size, in the
// code font or the interface font. A text widget without a role of its own
// takes the body role; one whose style sheet gives a size keeps that.
constexpr double kBody = 13.0 / 14;
constexpr double kSmall = 6.0 / 7;
constexpr double kCaption = 0.7857;
constexpr double kPageTitle = 18.0 / 14;

void Role(QWidget* w, double k, bool mono = false) {
  w->setProperty("apiFont", k);
  w->setProperty("apiMono", mono);
}
void Mono(QWidget* w, double k) { Role(w, k, true); }

// Gives every text widget below `root` the font of its role.
void ApplyFontRoles(QWidget* root, const KitStyle& style) {
  static const QString fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!qobject_cast<QLabel*>(w) && !qobject_cast<QLineEdit*>(w) && !qobject_cast<QPlainTextEdit*>(w)) continue;
    if (w->styleSheet().contains(QLatin1String("font-size"))) continue;
    const QVariant k = w->property("apiFont");
    const bool mono = w->property("apiMono").toBool();
    const int px = std::max(1, static_cast<int>(std::lround(style.font(k.isValid() ? k.toDouble() : kBody))));
    QFont f = w->font();
    if (f.pixelSize() == px && (!mono || f.family() == fixed)) continue;
    if (mono) f.setFamily(fixed);
    f.setPixelSize(px);
    w->setFont(f);
  }
}

// Style sheets take translucent colours as rgba().
QString Hex(Color c) { return Css(c); }

QString TextCss(Color color, double size, int weight = 400) {
  return QStringLiteral("color: %1; font-size: %2px; font-weight: %3;")
      .arg(Css(color))
      .arg(std::max(1, static_cast<int>(std::lround(size))))
      .arg(weight);
}

QLabel* Line(QWidget* parent, const QString& text, const char* key = nullptr) {
  QLabel* label = Text(parent, key);
  label->setText(text);
  label->setWordWrap(false);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

Color MethodColor(std::string_view method, bool pill, bool dark) {
  struct Row {
    std::string_view method;
    const char* dark;
    const char* light;
    const char* pill;
  };
  static constexpr Row kRows[] = {{"GET", "#79acd1", "#306d96", "#4592ca"},
                                  {"POST", "#c5a064", "#8b6427", "#b88a38"},
                                  {"PUT", "#aea5da", "#6d589f", "#8980d3"},
                                  {"PATCH", "#aea5da", "#6d589f", "#8980d3"},
                                  {"DELETE", "#d6969a", "#a74d56", "#ce7373"}};
  for (const Row& r : kRows) {
    if (r.method == method) return *ParseHexColor(pill ? r.pill : dark ? r.dark : r.light);
  }
  return *ParseHexColor(dark ? "#9aa3b2" : "#5b6472");
}

// The method of an endpoint: a 44-wide list badge or a 53 x 21 pill.
QLabel* MethodBadge(QWidget* parent, const std::string& method, bool pill, const KitStyle& style) {
  auto* badge = new QLabel(Q(method), parent);
  badge->setObjectName(pill ? "api-method-pill" : "api-method");
  badge->setAlignment(Qt::AlignCenter);
  badge->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  const Color c = MethodColor(method, pill, style.theme.dark);
  const int size = std::max(1, static_cast<int>(std::lround(style.font(5.0 / 7.0))));
  if (pill) {
    badge->setFixedSize(53, 21);
    badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 1px solid %1; border-radius: 5px;"
                                        " font-size: %3px; font-weight: 600;")
                             .arg(Css(c), Css(WithAlpha(c, 0.08)))
                             .arg(size));
  } else {
    badge->setFixedWidth(44);
    badge->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: 600;").arg(Css(c)).arg(size));
  }
  return badge;
}

// A muted field label, or a wrapping hint.
QLabel* Muted(QWidget* parent, const QString& text, bool hint = false) {
  auto* label = new QLabel(text, parent);
  label->setProperty("apiMuted", hint ? 2 : 1);
  label->setWordWrap(hint);
  if (hint) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// A catalog text, read in the interface language of the moment.
using CatalogText = std::string (*)();

// A muted label or hint whose text follows the interface language.
QLabel* Muted(QWidget* parent, CatalogText text, bool hint = false) {
  QLabel* label = Muted(parent, QString(), hint);
  Relabel(label, [label, text] { label->setText(Q(text())); });
  return label;
}

// A plain label whose text follows the interface language.
QLabel* Label(QWidget* parent, CatalogText text) {
  auto* label = new QLabel(parent);
  Relabel(label, [label, text] { label->setText(Q(text())); });
  return label;
}

SectionHeader* Header(CatalogText title, const icons::LineIcon* icon, QWidget* parent) {
  auto* header = new SectionHeader(QString(), icon, parent);
  Relabel(header, [header, title] { header->SetTitle(Q(title())); });
  return header;
}

ap::BackendTexts Texts() {
  return {BackendLanguage(), [](std::string_view s) { return RuntimeText(s); }};
}

}  // namespace

// Background jobs on a pool of the page; completions are queued to the
// page, which redraws after each.
class ApiPageView::Jobs : public ap::JobRunner {
 public:
  explicit Jobs(ApiPageView* view) : view_(view) { pool_.setMaxThreadCount(4); }
  ~Jobs() override { pool_.waitForDone(); }
  void Start(std::function<std::function<void()>()> work) override {
    pool_.start([view = view_, work = std::move(work)] {
      std::function<void()> done = work();
      QMetaObject::invokeMethod(
          view,
          [view, done = std::move(done)] {
            done();
            view->Refresh();
          },
          Qt::QueuedConnection);
    });
  }
  void Wait() { pool_.waitForDone(); }

 private:
  ApiPageView* view_;
  QThreadPool pool_;
};

// The page's two floating confirmations over the window: the shade, then
// a modal with a title, a message, Cancel and a danger button. While busy
// it cannot be dismissed and its buttons are disabled.
class ApiPageView::Confirm : public ShadedDialog {
 public:
  Confirm(QWidget* window, const char* key, DialogText title, DialogText message, int width, const char* cancel_key,
          const char* confirm_key, DialogText confirm_label)
      : ShadedDialog(window, key, title(), width) {
    modal_->SetPanelWidth(width, width == 420 ? 0.92 : 0.94);
    QVBoxLayout* content = modal_->content();
    content->setSpacing(0);
    title_ = new QLabel(modal_->panel());
    content->addWidget(title_);
    message_ = new QLabel(modal_->panel());
    message_->setWordWrap(true);
    // The gaps are the layout's: a style sheet margin on the wrapped
    // message set its text 3 px right of the title.
    content->addSpacing(12);
    content->addWidget(message_);
    content->addSpacing(20);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    cancel_ = new Button(cancel_key, QString(), nullptr, kButtonSecondary, modal_->panel());
    confirm_ = new Button(confirm_key, QString(), nullptr, kButtonDanger, modal_->panel());
    buttons->addWidget(cancel_);
    buttons->addWidget(confirm_);
    content->addLayout(buttons);
    Relabel(modal_,
            [this, title = std::move(title), message = std::move(message), confirm_label = std::move(confirm_label)] {
              title_->setText(title());
              modal_->panel()->setAccessibleName(title_->text());
              message_->setText(message());
              cancel_->SetLabel(Q(locales::CommonCancel()));
              confirm_->SetLabel(confirm_label());
            });
    modal_->OnDismiss([this] { return !busy_; });
    modal_->OnClosed([this] {
      shade_->hide();
      if (closed_) closed_();
    });
  }
  Button* cancel() const noexcept { return cancel_; }
  Button* confirm() const noexcept { return confirm_; }
  void OnClosed(std::function<void()> closed) { closed_ = std::move(closed); }
  void SetBusy(bool busy, bool confirm_busy) {
    busy_ = busy;
    cancel_->SetDisabled(busy);
    confirm_->SetDisabled(busy);
    confirm_->SetBusy(confirm_busy);
  }
  void Close() { modal_->Close(); }
  void Restyle(const KitStyle& style) {
    const ThemeRecord& t = style.theme;
    modal_->Restyle(style);
    modal_->content()->setContentsMargins(20, 20, 20, 20);
    modal_->panel()->setStyleSheet(
        QStringLiteral("QFrame#modal-panel { background: %1; border: 1px solid %2; border-radius: 12px; }")
            .arg(Css(style.colors.elevated), Css(style.colors.control_border)));
    title_->setStyleSheet(TextCss(t.text, t.font_size > 0 ? t.font_size : 13, 600));
    message_->setStyleSheet(TextCss(t.text_muted, style.font(0.857)));
    for (Button* b : {cancel_, confirm_}) {
      b->Restyle(style);
      b->setFixedHeight(32);
    }
  }

 private:
  QLabel* title_;
  QLabel* message_;
  Button* cancel_;
  Button* confirm_;
  bool busy_ = false;
  std::function<void()> closed_;
};

ApiPageView::ApiPageView(services::APIService* service, Toast toast, QWidget* parent)
    : QWidget(parent), jobs_(std::make_unique<Jobs>(this)), redraw_(new QTimer(this)) {
  setObjectName("api-page");
  redraw_->setSingleShot(true);
  connect(redraw_, &QTimer::timeout, this, [this] { Refresh(); });
  ap::PageEnv env;
  env.service = service;
  env.jobs = jobs_.get();
  env.redraw_after = [this](std::chrono::milliseconds d) { RedrawAfter(d); };
  env.toast = std::move(toast);
  env.write_text = [](const std::string& text) {
    QApplication::clipboard()->setText(Q(text));
    return base::Error();
  };
  env.read_text = [] { return S(QApplication::clipboard()->text()); };
  env.texts = Texts();
  model_ = std::make_unique<ap::ApiPage>(std::move(env));
  Build();
  for (int i = 1; i < stack_->count(); ++i)
    stack_->widget(i)->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  Refresh();
}

ApiPageView::~ApiPageView() {
  jobs_.reset();
  // The dialogs live on the window; they go with the page.
  delete token_confirm_.data();
  delete log_confirm_.data();
}

void ApiPageView::SetShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  if (!shown) {
    model_->SetConfigVisible(false);
    SyncConfirmations();
  }
}

ApiPageView::Banner ApiPageView::MakeBanner(QWidget* parent, const char* key, std::function<void()> retry) {
  Banner b;
  b.frame = new QFrame(parent);
  b.frame->setObjectName(key);
  auto* row = new QHBoxLayout(b.frame);
  row->setContentsMargins(12, 8, 8, 8);
  b.text = Text(b.frame, (std::string(key) + "-text").c_str());
  row->addWidget(b.text, 1);
  b.retry =
      new Button(std::string(key) + "-retry", Q(locales::ApiRetry()), &icons::RefreshCw(), kButtonSecondary, b.frame);
  b.retry->setObjectName(QString::fromLatin1(key) + "-retry");
  Relabel(b.retry, [retry = b.retry] { retry->SetLabel(Q(locales::ApiRetry())); });
  connect(b.retry, &QAbstractButton::clicked, this, [this, retry = std::move(retry)] {
    retry();
    Refresh();
  });
  row->addWidget(b.retry, 0, Qt::AlignVCenter);
  b.frame->hide();
  return b;
}

void ApiPageView::ShowBanner(const Banner& b, const std::string& text, bool with_retry, bool retry_disabled) {
  b.frame->setVisible(!text.empty());
  if (text.empty()) return;
  const Color danger = style_.theme.danger;
  b.frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 8px; }")
                             .arg(b.frame->objectName(), Css(WithAlpha(danger, 0.08)), Css(WithAlpha(danger, 0.3))));
  b.text->setText(Q(RuntimeText(text)));
  b.text->setStyleSheet("color: " + Css(danger));
  b.retry->setVisible(with_retry);
  b.retry->SetDisabled(retry_disabled);
}

// The confirmations follow the model: open while it asks, closed else.
void ApiPageView::SyncConfirmations() {
  ap::ApiPage& m = *model_;
  const bool token_wanted = shown_ && m.regenerate_confirm;
  if (token_wanted && !token_confirm_) {
    token_confirm_ = new Confirm(
        window(), "api-token-confirm", [] { return Q(locales::ApiRegenerateTitle()); },
        [] { return Q(locales::ApiRegenerateBody()); }, 460, "cancel", "confirm",
        [] { return Q(locales::ApiRegen()); });
    connect(token_confirm_->cancel(), &QAbstractButton::clicked, this, [this] { token_confirm_->Close(); });
    connect(token_confirm_->confirm(), &QAbstractButton::clicked, this, [this] {
      token_confirm_->Close();
      model_->Mutate("token");
      Refresh();
    });
    token_confirm_->OnClosed([this] {
      model_->regenerate_confirm = false;
      RedrawAfter(1ms);
    });
  }
  if (token_wanted && token_confirm_ && !token_confirm_->is_open()) token_confirm_->Restyle(style_);
  if (token_confirm_) {
    token_confirm_->SetBusy(m.Locked(), false);
    if (token_wanted && !token_confirm_->is_open()) token_confirm_->Open();
    if (!token_wanted && token_confirm_->is_open()) token_confirm_->Close();
  }
  ap::ApiLogs& l = m.logs;
  const bool clear_wanted = shown_ && m.tab == 2 && l.confirm;
  if (clear_wanted && !log_confirm_) {
    log_confirm_ = new Confirm(
        window(), "api-log-clear-confirm", [] { return Q(locales::ApiLogsClearAll()); },
        [] { return Q(locales::ApiLogsConfirmClear()); }, 420, "api-log-cancel-clear", "api-log-confirm-clear",
        [] { return Q(locales::ApiLogsClearAll()); });
    connect(log_confirm_->cancel(), &QAbstractButton::clicked, this, [this] { log_confirm_->Close(); });
    connect(log_confirm_->confirm(), &QAbstractButton::clicked, this, [this] {
      model_->logs.Clear();
      Refresh();
    });
    log_confirm_->OnClosed([this] {
      model_->logs.confirm = false;
      RedrawAfter(1ms);
    });
  }
  if (clear_wanted && log_confirm_ && !log_confirm_->is_open()) log_confirm_->Restyle(style_);
  if (log_confirm_) {
    log_confirm_->SetBusy(l.clearing, l.clearing);
    if (clear_wanted && !log_confirm_->is_open()) {
      log_confirm_->Open();
      log_confirm_->cancel()->setFocus();
    }
    if (!clear_wanted && log_confirm_->is_open()) log_confirm_->Close();
  }
}

void ApiPageView::WaitForJobs() { jobs_->Wait(); }

void ApiPageView::RedrawAfter(std::chrono::milliseconds delay) {
  const int ms = static_cast<int>(delay.count());
  if (redraw_->isActive() && redraw_->remainingTime() <= ms) return;
  redraw_->start(ms);
}

void ApiPageView::Restyle(const KitStyle& style) {
  const bool same = styled_ && style.theme == style_.theme && style.colors == style_.colors &&
                    style.high_contrast == style_.high_contrast;
  style_ = style;
  styled_ = true;
  if (!same) {
    for (QWidget* child : findChildren<QWidget*>()) {
      if (auto* s = dynamic_cast<Styled*>(child)) s->Restyle(style);
      if (const int muted = child->property("apiMuted").toInt()) {
        child->setStyleSheet(
            TextCss(style.theme.text_muted, muted == 2 ? 11.5 : style.font(muted == 3 ? kCaption : kSmall)));
      }
    }
    // The quick start's code sits in a block like the reference's code.
    static_cast<TokenBox*>(token_box_)->SetColors(style.colors.control, style.colors.control_border);
    SetSheet(code_, QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3;"
                                   " border-radius: 7px; padding: 4px 6px; }")
                        .arg(Css(style.colors.control_muted), Css(style.theme.text), Css(style.colors.control_border)));
    for (Confirm* c : {token_confirm_.data(), log_confirm_.data()}) {
      if (c) c->Restyle(style);
    }
    ApplyFontRoles(this, style_);
    // Rows and panes drawn in the old colours are made again.
    reference_rows_.clear();
    details_key_.clear();
    log_details_key_.clear();
    recent_key_.clear();
  }
  Refresh();
}

void ApiPageView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Refresh();
}

void ApiPageView::CopyButton(Button* button, const std::string& id, const QString& label, bool disabled) {
  const bool copied = model_->Copied(id);
  const bool busy = model_->CopyBusy(id);
  button->SetLabel(copied ? Q(locales::ApiCopied()) : label);
  button->SetBusy(busy);
  button->setEnabled(!disabled && !busy);
}

void ApiPageView::Build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 12);
  column->setSpacing(10);
  auto* toolbar = new QHBoxLayout();
  auto* title = Label(this, &locales::ApiTitle);
  title->setObjectName("api-title");
  QFont tf = title->font();
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  Role(title, kPageTitle);
  toolbar->addWidget(title);
  tabs_ = new SegmentedControl("api-tabs",
                               {Q(locales::ApiConfigTab()), Q(locales::ApiEndpointsTab()), Q(locales::ApiCallLogTab())},
                               Q(locales::ApiTabsLabel()), this);
  tabs_->SetTabs();
  Relabel(tabs_, [tabs = tabs_] {
    tabs->SetLabels({Q(locales::ApiConfigTab()), Q(locales::ApiEndpointsTab()), Q(locales::ApiCallLogTab())});
    tabs->setAccessibleName(Q(locales::ApiTabsLabel()));
  });
  tabs_->OnPicked([this](int index) {
    model_->SelectTab(index);
    Refresh();
  });
  toolbar->addWidget(tabs_);
  toolbar->addStretch(1);
  copy_llms_ = new Button("api-llms", Q(locales::ApiCopyLlms()), &icons::Copy(), 2, this);
  Relabel(copy_llms_, [b = copy_llms_] { b->SetLabel(Q(locales::ApiCopyLlms())); });
  connect(copy_llms_, &QAbstractButton::clicked, this, [this] {
    model_->Copy("api-llms", model_->LLMsJob());
    Refresh();
  });
  toolbar->addWidget(copy_llms_);
  column->addLayout(toolbar);
  stack_ = new QStackedWidget(this);
  stack_->addWidget(BuildConfiguration());
  stack_->addWidget(BuildReference());
  stack_->addWidget(BuildLogs());
  column->addWidget(stack_, 1);
}

QWidget* ApiPageView::BuildConfiguration() {
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("api-configuration");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  auto* status_card = new SectionCard("api-status-card", body);
  auto* status_row = new QHBoxLayout();
  auto* texts = new QVBoxLayout();
  status_ = Text(status_card, "api-status");
  QFont sf = status_->font();
  sf.setWeight(QFont::DemiBold);
  status_->setFont(sf);
  Role(status_, 1);
  status_url_ = Text(status_card, "api-status-url");
  Mono(status_url_, kSmall);
  texts->addWidget(status_);
  texts->addWidget(status_url_);
  status_row->addLayout(texts, 1);
  auto* stats = new QHBoxLayout();
  stats->setObjectName("api-stats");
  const CatalogText labels[] = {&locales::ApiTodayRequests, &locales::ApiFailedRequests, &locales::ApiLastRequest};
  for (int i = 0; i < 3; ++i) {
    auto* cell = new QVBoxLayout();
    cell->addWidget(Muted(status_card, labels[i]));
    stats_[i] = Text(status_card);
    stats_[i]->setObjectName(QString("api-stat-%1").arg(i));
    Mono(stats_[i], kBody);
    cell->addWidget(stats_[i]);
    stats->addLayout(cell);
  }
  status_row->addLayout(stats);
  enabled_ = new SettingSwitch(Q(locales::ApiEnable()), status_card);
  enabled_->setObjectName("api-enabled");
  Relabel(enabled_, [s = enabled_] { s->setAccessibleName(Q(locales::ApiEnable())); });
  enabled_->setCheckable(true);
  connect(enabled_, &QAbstractButton::clicked, this, [this] {
    model_->Mutate("enabled");
    Refresh();
  });
  status_row->addWidget(enabled_);
  status_card->content()->addLayout(status_row);
  runtime_error_ = MakeBanner(status_card, "api-runtime-error", [this] { model_->Load(); });
  status_card->content()->addWidget(runtime_error_.frame);
  summary_error_ = MakeBanner(status_card, "api-summary-error", [this] { model_->RefreshConfiguration(); });
  status_card->content()->addWidget(summary_error_.frame);
  column->addWidget(status_card);

  auto* grid_host = new QWidget(body);
  grid_host->setObjectName("api-config-grid");
  grid_ = new QBoxLayout(QBoxLayout::LeftToRight, grid_host);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setSpacing(12);
  auto* left = new QVBoxLayout();
  auto* right = new QVBoxLayout();
  grid_->addLayout(left, 1);
  grid_->addLayout(right, 1);

  auto* connection = new SectionCard("api-connection-card", grid_host);
  connection->content()->addWidget(Header(&locales::ApiConnection, &icons::Globe(), connection));
  connection->content()->addWidget(Muted(connection, &locales::ApiScope));
  scope_ = new SegmentedControl("api-host", {Q(locales::ApiScopeLocal()), Q(locales::ApiScopeLAN())},
                                Q(locales::ApiScope()), connection);
  Relabel(scope_, [scope = scope_] {
    scope->SetLabels({Q(locales::ApiScopeLocal()), Q(locales::ApiScopeLAN())});
    scope->setAccessibleName(Q(locales::ApiScope()));
  });
  scope_->OnPicked([this](int index) {
    model_->Mutate("listen_host", index == 1 ? services::kAPIAllInterfaces : services::kAPILocalHost);
    Refresh();
  });
  connection->content()->addWidget(scope_);
  connection->content()->addWidget(Muted(connection, &locales::ApiScopeHint, true));
  connection->content()->addWidget(Muted(connection, &locales::CommonPort));
  auto* port_row = new QHBoxLayout();
  port_ = new QLineEdit(connection);
  port_->setObjectName("api-port");
  Relabel(port_, [port = port_] { port->setAccessibleName(Q(locales::CommonPort())); });
  port_->setFixedWidth(108);
  connect(port_, &QLineEdit::textEdited, this, [this](const QString& text) {
    model_->port_draft = S(text);
    Refresh();
  });
  connect(port_, &QLineEdit::returnPressed, this, [this] {
    model_->Mutate("port");
    Refresh();
  });
  apply_ = new Button("api-apply", Q(locales::ApiApply()), nullptr, 2, connection);
  Relabel(apply_, [b = apply_] { b->SetLabel(Q(locales::ApiApply())); });
  connect(apply_, &QAbstractButton::clicked, this, [this] {
    model_->Mutate("port");
    Refresh();
  });
  port_row->addWidget(port_);
  port_row->addWidget(apply_);
  port_row->addStretch(1);
  connection->content()->addLayout(port_row);
  invalid_port_ = Text(connection, "api-invalid-port");
  Relabel(invalid_port_, [t = invalid_port_] { t->setText(Q(locales::ApiInvalidPort())); });
  connection->content()->addWidget(invalid_port_);
  connection->content()->addWidget(Muted(connection, &locales::ApiEndpoint));
  auto* endpoint_row = new QHBoxLayout();
  endpoint_ = Text(connection, "api-endpoint");
  Mono(endpoint_, kBody);
  endpoint_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  endpoint_copy_ = new Button("api-endpoint-copy", Q(locales::ApiCopyEndpoint()), &icons::Copy(), 0, connection);
  Relabel(endpoint_copy_, [b = endpoint_copy_] { b->SetLabel(Q(locales::ApiCopyEndpoint())); });
  connect(endpoint_copy_, &QAbstractButton::clicked, this, [this] {
    const std::string url = model_->state ? model_->state->base_url : "";
    model_->Copy("api-endpoint-copy", [url] { return base::Result<std::string>(url); });
    Refresh();
  });
  endpoint_row->addWidget(endpoint_, 1);
  endpoint_row->addWidget(endpoint_copy_);
  connection->content()->addLayout(endpoint_row);
  lan_ = Text(connection, "api-lan");
  connection->content()->addWidget(lan_);
  left->addWidget(connection);

  auto* quickstart = new SectionCard("api-quickstart-card", grid_host);
  auto* qs_head = new QHBoxLayout();
  qs_head->addWidget(Header(&locales::ApiQuickstart, &icons::CodeXml(), quickstart), 1);
  language_ = new SegmentedControl("api-code-language", {"cURL", "Python", "Node.js"}, Q(locales::ApiCodeLanguage()),
                                   quickstart);
  Relabel(language_, [l = language_] { l->setAccessibleName(Q(locales::ApiCodeLanguage())); });
  language_->OnPicked([this](int index) {
    model_->code_language = index;
    Refresh();
  });
  qs_head->addWidget(language_);
  quickstart->content()->addLayout(qs_head);
  code_ = new QPlainTextEdit(quickstart);
  code_->setObjectName("api-quickstart-code");
  Relabel(code_, [code = code_] { code->setAccessibleName(Q(locales::ApiQuickstart())); });
  code_->setReadOnly(true);
  Mono(code_, kCaption);
  code_->setLineWrapMode(QPlainTextEdit::NoWrap);
  code_->setMinimumHeight(190);
  quickstart->content()->addWidget(code_);
  code_copy_ = new Button("api-code-copy", Q(locales::ApiCopyWithToken()), &icons::Copy(), 2, quickstart);
  Relabel(code_copy_, [b = code_copy_] { b->SetLabel(Q(locales::ApiCopyWithToken())); });
  connect(code_copy_, &QAbstractButton::clicked, this, [this] {
    model_->Copy("api-code-copy", model_->QuickstartJob(model_->code_language));
    Refresh();
  });
  auto* code_row = new QHBoxLayout();
  code_row->addWidget(code_copy_);
  code_reference_ =
      new Button("api-code-reference", Q(locales::ApiViewAllEndpoints()), nullptr, kButtonLink, quickstart);
  Relabel(code_reference_, [b = code_reference_] { b->SetLabel(Q(locales::ApiViewAllEndpoints())); });
  code_reference_->setObjectName("api-code-reference");
  connect(code_reference_, &QAbstractButton::clicked, this, [this] {
    model_->SelectTab(1);
    Refresh();
  });
  code_row->addWidget(code_reference_);
  code_row->addStretch(1);
  quickstart->content()->addLayout(code_row);
  right->addWidget(quickstart);

  auto* auth = new SectionCard("api-auth-card", grid_host);
  auth->content()->addWidget(Header(&locales::ApiAuthentication, &icons::Shield(), auth));
  auth->content()->addWidget(Muted(auth, &locales::ApiBearerToken));
  // The token box: the token on one line in an area that scrolls sideways
  // (the whole 64 characters stay readable and selectable), then its two
  // buttons.
  token_box_ = new TokenBox(auth);
  token_box_->setObjectName("api-token-box");
  token_box_->setMinimumHeight(34);
  auto* token_row = new QHBoxLayout(token_box_);
  token_row->setContentsMargins(8, 0, 2, 0);
  token_row->setSpacing(2);
  auto* token_scroll = new QScrollArea(token_box_);
  token_scroll->setObjectName("api-token-scroll");
  token_scroll->setFrameShape(QFrame::NoFrame);
  token_scroll->setWidgetResizable(true);
  token_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  token_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  token_scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  token_ = Text(nullptr, "api-token-text");
  // At this size the 64 characters fit the card of a 1280-px window.
  Mono(token_, kCaption);
  token_->setWordWrap(false);
  token_scroll->setWidget(token_);
  token_scroll->viewport()->setAutoFillBackground(false);
  token_->setAutoFillBackground(false);
  reveal_ = new Button("api-reveal", Q(locales::ApiShowToken()), &icons::Eye(), 0, token_box_);
  reveal_->SetCompact(true);
  Relabel(reveal_, [b = reveal_] { b->SetLabel(Q(locales::ApiShowToken())); });
  connect(reveal_, &QAbstractButton::clicked, this, [this] {
    model_->show_token = !model_->show_token;
    Refresh();
  });
  token_copy_ = new Button("api-token", Q(locales::ApiCopyAccessToken()), &icons::Copy(), 0, token_box_);
  token_copy_->SetCompact(true);
  Relabel(token_copy_, [b = token_copy_] { b->SetLabel(Q(locales::ApiCopyAccessToken())); });
  connect(token_copy_, &QAbstractButton::clicked, this, [this] {
    model_->Copy("api-token", [t = model_->token] { return base::Result<std::string>(t); });
    Refresh();
  });
  token_row->addWidget(token_scroll, 1);
  token_row->addWidget(reveal_);
  token_row->addWidget(token_copy_);
  auth->content()->addWidget(token_box_);
  regenerate_ = new Button("api-regenerate", Q(locales::ApiRegen()), &icons::RefreshCw(), 6, auth);
  Relabel(regenerate_, [b = regenerate_] { b->SetLabel(Q(locales::ApiRegen())); });
  connect(regenerate_, &QAbstractButton::clicked, this, [this] {
    model_->regenerate_confirm = true;
    Refresh();
  });
  auth->content()->addWidget(regenerate_, 0, Qt::AlignLeft);
  auth->content()->addWidget(Muted(auth, &locales::ApiAuthenticationHint, true));
  left->addWidget(auth);

  auto* agent = new SectionCard("api-agent-card", grid_host);
  auto* agent_head = new QHBoxLayout();
  agent_head->addWidget(Header(&locales::ApiAgentTitle, &icons::Sparkles(), agent), 1);
  agent_copy_ = new Button("api-agent-llms", Q(locales::ApiCopyLlms()), &icons::Copy(), 2, agent);
  Relabel(agent_copy_, [b = agent_copy_] { b->SetLabel(Q(locales::ApiCopyLlms())); });
  connect(agent_copy_, &QAbstractButton::clicked, this, [this] {
    model_->Copy("api-agent-llms", model_->LLMsJob());
    Refresh();
  });
  agent_head->addWidget(agent_copy_);
  agent->content()->addLayout(agent_head);
  const std::pair<CatalogText, CatalogText> steps[] = {{&locales::ApiAgentStepCopy, &locales::ApiAgentStepCopyHint},
                                                       {&locales::ApiAgentStepSend, &locales::ApiAgentStepSendHint},
                                                       {&locales::ApiAgentStepAsk, &locales::ApiAgentExample}};
  for (int i = 0; i < 3; ++i) {
    auto* step = Text(agent);
    Relabel(step, [step, i, step_texts = steps[i]] {
      step->setText(QString("%1. %2\n%3").arg(i + 1).arg(Q(step_texts.first()), Q(step_texts.second())));
    });
    agent->content()->addWidget(step);
  }
  auto* warning = Text(agent, "api-agent-warning");
  Relabel(warning, [warning] { warning->setText(Q(locales::ApiAgentWarning())); });
  agent->content()->addWidget(warning);
  right->addWidget(agent);
  column->addWidget(grid_host);

  auto* recent = new SectionCard("api-recent-card", body);
  auto* recent_head = new QHBoxLayout();
  recent_head->addWidget(Header(&locales::ApiRecentCalls, &icons::Clock(), recent), 1);
  auto* view_logs = new Button("api-view-logs", Q(locales::ApiViewAllLogs()), nullptr, 5, recent);
  Relabel(view_logs, [b = view_logs] { b->SetLabel(Q(locales::ApiViewAllLogs())); });
  connect(view_logs, &QAbstractButton::clicked, this, [this] {
    model_->SelectTab(2);
    Refresh();
  });
  recent_head->addWidget(view_logs);
  recent->content()->addLayout(recent_head);
  recent_ = Text(recent, "api-recent");
  recent->content()->addWidget(recent_);
  recent_rows_ = new QWidget(recent);
  recent_rows_->setObjectName("api-recent-rows");
  auto* rows = new QGridLayout(recent_rows_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setHorizontalSpacing(0);
  rows->setVerticalSpacing(0);
  // Tracks of 36, one share, 52, half a share and 76.
  rows->setColumnMinimumWidth(0, 36);
  rows->setColumnStretch(1, 2);
  rows->setColumnMinimumWidth(2, 52);
  rows->setColumnStretch(3, 1);
  rows->setColumnMinimumWidth(4, 76);
  recent->content()->addWidget(recent_rows_);
  column->addWidget(recent);
  column->addStretch(1);
  scroll->setWidget(body);
  PlaceScrollBarsOnResize(scroll);
  return scroll;
}

QWidget* ApiPageView::BuildReference() {
  auto* page = new QWidget(this);
  page->setObjectName("api-reference");
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  reference_error_ = MakeBanner(page, "api-reference-error", [this] {
    auto read = ap::Document::ReadEmbedded();
    model_->document = read ? *read : nullptr;
    model_->document_err = read ? base::Error() : read.error();
    reference_rows_.clear();
    details_key_.clear();
  });
  column->addWidget(reference_error_.frame);
  auto* header = new QHBoxLayout();
  header->setSpacing(12);
  reference_header_ = Line(page, QString(), "api-reference-header");
  reference_header_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  reference_base_ = Line(page, QString(), "api-reference-base");
  Mono(reference_base_, kSmall);
  download_ = new Button("api-download-spec", "OpenAPI 3.0.3", &icons::Download(), kButtonSecondary, page);
  connect(download_, &QAbstractButton::clicked, this, [this] { Download(); });
  header->addWidget(reference_header_);
  header->addWidget(reference_base_, 1);
  header->addWidget(download_);
  column->addLayout(header);
  reference_body_ = new QFrame(page);
  reference_body_->setObjectName("api-reference-body");
  panes_ = new QBoxLayout(QBoxLayout::LeftToRight, reference_body_);
  panes_->setContentsMargins(1, 1, 1, 1);
  panes_->setSpacing(0);
  auto* list_pane = new QFrame(reference_body_);
  list_pane->setObjectName("api-reference-list-pane");
  auto* list_column = new QVBoxLayout(list_pane);
  list_column->setContentsMargins(12, 12, 12, 8);
  list_column->setSpacing(8);
  auto* title_row = new QHBoxLayout();
  auto* list_title = Line(list_pane, QString(), "api-reference-title");
  Relabel(list_title, [list_title] { list_title->setText(Q(locales::ApiReferenceEndpoints2())); });
  QFont lf = list_title->font();
  lf.setWeight(QFont::Bold);
  list_title->setFont(lf);
  Role(list_title, 1);
  list_title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  reference_count_ = Line(list_pane, QString(), "api-reference-count");
  title_row->addWidget(list_title);
  title_row->addWidget(reference_count_, 1);
  list_column->addLayout(title_row);
  reference_search_ = new SearchField(SearchField::Kind::kCatalog, "api-reference-search",
                                      Q(locales::ApiReferenceSearchPathsMethodsOrFeatures()), list_pane);
  Relabel(reference_search_, [search = reference_search_] {
    search->SetPlaceholder(Q(locales::ApiReferenceSearchPathsMethodsOrFeatures()));
  });
  reference_search_->setMinimumWidth(0);
  reference_search_->OnChanged([this](const std::string& text) {
    reference_query_ = text;
    Refresh();
  });
  endpoint_list_ = new QListWidget(list_pane);
  endpoint_list_->setObjectName("api-endpoint-list");
  endpoint_list_->setFrameShape(QFrame::NoFrame);
  endpoint_list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  endpoint_list_->setMinimumSize(0, 0);
  connect(endpoint_list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const std::string key = S(item->data(Qt::UserRole).toString());
    if (!key.empty()) reference_selected_ = key;
    Refresh();
  });
  reference_empty_ = new QWidget(list_pane);
  reference_empty_->setObjectName("api-reference-empty");
  auto* empty_column = new QVBoxLayout(reference_empty_);
  empty_column->setAlignment(Qt::AlignCenter);
  auto* empty_icon = new QLabel(reference_empty_);
  empty_icon->setObjectName("api-reference-empty-icon");
  empty_icon->setAlignment(Qt::AlignCenter);
  empty_icon->setPixmap(icons::Search().Pixmap(QSize(20, 20), ToQColor(style_.theme.text_muted)));
  auto* empty_text = Text(reference_empty_, "api-reference-empty-text");
  Relabel(empty_text, [empty_text] { empty_text->setText(Q(locales::ApiReferenceNoMatchingEndpoints())); });
  empty_text->setAlignment(Qt::AlignCenter);
  auto* reset =
      new Button("api-reset-reference", Q(locales::ProxiesClearFilters()), nullptr, kButtonSecondary, reference_empty_);
  Relabel(reset, [b = reset] { b->SetLabel(Q(locales::ProxiesClearFilters())); });
  connect(reset, &QAbstractButton::clicked, this, [this] {
    reference_query_.clear();
    reference_search_->SetText("");
    Refresh();
  });
  empty_column->addWidget(empty_icon);
  empty_column->addWidget(empty_text);
  empty_column->addWidget(reset, 0, Qt::AlignHCenter);
  reference_empty_->hide();
  list_column->addWidget(reference_search_);
  list_column->addWidget(endpoint_list_, 1);
  list_column->addWidget(reference_empty_, 1);
  details_ = new QScrollArea(reference_body_);
  details_->setObjectName("api-endpoint-details");
  Relabel(details_, [details = details_] { details->setAccessibleName(Q(locales::ApiEndpointsTab())); });
  details_->setWidgetResizable(true);
  details_->setFrameShape(QFrame::NoFrame);
  details_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  panes_->addWidget(list_pane, 29);
  panes_->addWidget(details_, 71);
  column->addWidget(reference_body_, 1);
  return page;
}

QWidget* ApiPageView::BuildLogs() {
  auto* page = new QWidget(this);
  page->setObjectName("api-logs");
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* toolbar = new QHBoxLayout();
  counters_ = Text(page, "api-log-counters");
  counters_->setWordWrap(false);
  Role(counters_, kSmall);
  toolbar->addWidget(counters_);
  toolbar->addStretch(1);
  live_ = new Button("api-log-live", Q(locales::ApiLogsLive()), &icons::Pause(), 0, page);
  Relabel(live_, [b = live_] { b->SetLabel(Q(locales::ApiLogsLive())); });
  connect(live_, &QAbstractButton::clicked, this, [this] {
    if (model_->logs.query.page < 2) {
      model_->logs.ToggleLive();
    } else {
      model_->logs.Latest();
    }
    Refresh();
  });
  refresh_logs_ = new Button("api-log-refresh", Q(locales::CommonRefresh()), &icons::RefreshCw(), 0, page);
  Relabel(refresh_logs_, [b = refresh_logs_] { b->SetLabel(Q(locales::CommonRefresh())); });
  connect(refresh_logs_, &QAbstractButton::clicked, this, [this] {
    model_->logs.Refresh();
    Refresh();
  });
  clear_logs_ = new Button("api-log-clear", Q(locales::ApiLogsClearAll()), &icons::Trash(), 0, page);
  Relabel(clear_logs_, [b = clear_logs_] { b->SetLabel(Q(locales::ApiLogsClearAll())); });
  connect(clear_logs_, &QAbstractButton::clicked, this, [this] {
    model_->logs.confirm = true;
    Refresh();
  });
  toolbar->addWidget(live_);
  toolbar->addWidget(refresh_logs_);
  toolbar->addWidget(clear_logs_);
  column->addLayout(toolbar);

  auto* filters = new QHBoxLayout();
  log_search_ = new SearchField(SearchField::Kind::kCatalog, "api-logs-search", Q(locales::ApiLogsSearch()), page);
  Relabel(log_search_, [search = log_search_] { search->SetPlaceholder(Q(locales::ApiLogsSearch())); });
  log_search_->OnChanged([this](const std::string& text) {
    model_->logs.SearchEdited(text);
    Refresh();
  });
  log_method_ = new Select(Select::Kind::kPage, "api-log-method", {}, QString(), true, page);
  Relabel(log_method_, [select = log_method_] {
    std::vector<SelectOption> methods{{"all", Q(locales::ApiLogsAllMethods())}};
    for (const char* m : {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"}) methods.push_back({m, m});
    select->SetOptions(std::move(methods));
    select->setAccessibleName(Q(locales::ApiLogMethod()));
  });
  log_status_ = new Select(Select::Kind::kPage, "api-log-status", {}, QString(), true, page);
  Relabel(log_status_, [select = log_status_] {
    select->SetOptions({{"all", Q(locales::ApiLogsAllStatuses())},
                        {"success", Q(locales::ApiLogsStatusSuccess())},
                        {"failure", Q(locales::ApiLogsStatusFailure())},
                        {"partial", Q(locales::ApiLogsStatusPartial())},
                        {"slow", Q(locales::ApiLogsStatusSlow())}});
    select->setAccessibleName(Q(locales::ApiLogStatus()));
  });
  auto picked = [this](const QVariant&) {
    model_->logs.Filters(model_->logs.query.search, S(log_method_->value().toString()),
                         S(log_status_->value().toString()));
    Refresh();
  };
  log_method_->OnChanged(picked);
  log_status_->OnChanged(picked);
  filters->addWidget(log_search_, 1);
  filters->addWidget(log_method_);
  filters->addWidget(log_status_);
  column->addLayout(filters);
  log_banner_ = MakeBanner(page, "api-log-banner", [this] {
    if (model_->logs.failure == "clear") {
      model_->logs.confirm = true;
    } else {
      model_->logs.Refresh();
    }
  });
  column->addWidget(log_banner_.frame);

  log_box_ = new QFrame(page);
  log_box_->setObjectName("api-log-box");
  log_split_ = new QBoxLayout(QBoxLayout::LeftToRight, log_box_);
  log_split_->setContentsMargins(1, 1, 1, 1);
  log_split_->setSpacing(0);
  auto* table_part = new QWidget(log_box_);
  auto* table_column = new QVBoxLayout(table_part);
  table_column->setContentsMargins(0, 0, 0, 0);
  log_table_ = new QTableWidget(0, 6, table_part);
  log_table_->setObjectName("api-log-table");
  Relabel(log_table_, [table = log_table_] {
    table->setAccessibleName(Q(locales::ApiCallLogTab()));
    table->setHorizontalHeaderLabels({Q(locales::ApiLogsTime()), Q(locales::ApiLogMethod()),
                                      Q(locales::ApiLogsEndpoint()), Q(locales::ApiLogStatus()),
                                      Q(locales::ApiLogLatency()), Q(locales::ApiLogsClientIP())});
  });
  log_table_->verticalHeader()->hide();
  log_table_->horizontalHeader()->setFixedHeight(36);
  log_table_->setFrameShape(QFrame::NoFrame);
  log_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  log_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  log_table_->setSelectionMode(QAbstractItemView::SingleSelection);
  const int widths[] = {104, 64, 226, 113, 84, 124};
  for (int i = 0; i < 6; ++i) log_table_->setColumnWidth(i, widths[i]);
  log_table_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
  log_table_->horizontalHeader()->setMinimumSectionSize(64);
  connect(log_table_, &QTableWidget::cellClicked, this, [this](int row, int) {
    if (selecting_rows_) return;
    if (model_->logs.result && row < static_cast<int>(model_->logs.result->items.size())) {
      model_->logs.selected = model_->logs.result->items[row];
    }
    RedrawAfter(1ms);
  });
  table_column->addWidget(log_table_, 1);
  log_empty_icon_ = new QLabel(table_part);
  log_empty_icon_->setObjectName("api-log-empty-icon");
  log_empty_icon_->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
  table_column->addWidget(log_empty_icon_, 1);
  log_empty_ = Text(table_part, "api-log-empty");
  log_empty_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  Role(log_empty_, kSmall);
  table_column->addWidget(log_empty_, 1);
  auto* empty_reset =
      new Button("api-log-empty-reset", Q(locales::ApiLogsResetFilters()), nullptr, kButtonLink, table_part);
  Relabel(empty_reset, [b = empty_reset] { b->SetLabel(Q(locales::ApiLogsResetFilters())); });
  empty_reset->setObjectName("api-log-empty-reset");
  connect(empty_reset, &QAbstractButton::clicked, this, [this] {
    model_->logs.ResetFilters();
    Refresh();
  });
  table_column->addWidget(empty_reset, 0, Qt::AlignHCenter);
  log_split_->addWidget(table_part, 58);
  log_details_ = new QFrame(log_box_);
  log_details_->setObjectName("api-log-details");
  log_details_->setMinimumHeight(110);
  log_details_->hide();
  new QVBoxLayout(log_details_);
  log_details_->layout()->setContentsMargins(0, 0, 0, 0);
  log_details_->layout()->setSpacing(0);
  log_split_->addWidget(log_details_, 42);
  column->addWidget(log_box_, 1);

  auto* footer = new QHBoxLayout();
  log_range_ = Text(page, "api-log-range");
  log_range_->setWordWrap(false);
  Role(log_range_, kCaption);
  footer->addWidget(log_range_);
  auto* capacity = Muted(page, &locales::ApiLogsCapacity);
  capacity->setProperty("apiMuted", 3);
  footer->addWidget(capacity);
  footer->addStretch(1);
  auto* size = new Select(Select::Kind::kPage, "api-log-size", {}, QString(), true, page);
  Relabel(size, [size] {
    std::vector<SelectOption> sizes;
    for (int n : {20, 50, 100, 200}) sizes.push_back({n, Q(locales::ApiLogsPerPage(n))});
    size->SetOptions(std::move(sizes));
    size->setAccessibleName(Q(locales::ApiLogsPageSize()));
  });
  size->SetValue(50);
  size->OnChanged([this](const QVariant& v) {
    model_->logs.SetPageSize(v.toInt());
    Refresh();
  });
  footer->addWidget(size);
  auto page_button = [&](Button*& out, CatalogText label, const icons::LineIcon& icon, auto target) {
    out = new Button(label(), Q(label()), &icon, 0, page);
    Relabel(out, [b = out, label] { b->SetLabel(Q(label())); });
    connect(out, &QAbstractButton::clicked, this, [this, target] {
      model_->logs.GoToPage(target());
      Refresh();
    });
    footer->addWidget(out);
  };
  page_button(log_first_, &locales::ApiLogsFirstPage, icons::ChevronsLeft(), [] { return std::int64_t{1}; });
  page_button(log_previous_, &locales::ApiLogsPreviousPage, icons::ChevronLeft(),
              [this] { return std::int64_t{model_->logs.query.page} - 1; });
  log_page_ = Text(page, "api-log-page");
  log_page_->setWordWrap(false);
  log_page_->setAlignment(Qt::AlignCenter);
  log_page_->setMinimumWidth(70);
  Role(log_page_, kCaption);
  footer->addWidget(log_page_);
  page_button(log_next_, &locales::ApiLogsNextPage, icons::ChevronRight(),
              [this] { return std::int64_t{model_->logs.query.page} + 1; });
  page_button(log_last_, &locales::ApiLogsLastPage, icons::ChevronsRight(),
              [this] { return model_->logs.result ? model_->logs.result->total_pages : std::int64_t{1}; });
  column->addLayout(footer);

  return page;
}

void ApiPageView::Download() {
  if (downloading_ || !model_->document) return;
  downloading_ = true;
  Refresh();
  // The dialog runs on the event loop (a second click while it is open
  // finds the download in flight); the write runs as a job.
  const QString path = save_dialog_
                           ? save_dialog_(window(), "wrenmoor-openapi.json")
                           : PickFileToSave(window(), QString(), "wrenmoor-openapi.json", "OpenAPI JSON (*.json)");
  if (path.isEmpty()) {
    downloading_ = false;
    Refresh();
    return;
  }
  jobs_->Start([this, doc = model_->document, target = S(path)]() -> std::function<void()> {
    base::Error err = ap::SaveDocument(*doc, target);
    return [this, err] {
      downloading_ = false;
      if (err) {
        const std::string text = RuntimeError(err);
        model_->env().toast("error", base::TrimSpace(text).empty() ? locales::ApiActionFailed() : text);
      }
    };
  });
}

void ApiPageView::Refresh() {
  if (refreshing_ || !shown_) return;
  refreshing_ = true;
  ap::ApiPage& m = *model_;
  m.SetConfigVisible(m.tab == 0);
  if (!m.loaded && !m.loading) m.Load();
  tabs_->SetSelected(m.tab);
  CopyButton(copy_llms_, "api-llms", Q(locales::ApiCopyLlms()),
             !m.state || m.state->base_url.empty() || m.loading || !m.mutation.empty());
  if (stack_->currentIndex() != m.tab) {
    // Hidden tabs take no part in the page's minimum size.
    for (int i = 0; i < stack_->count(); ++i) {
      const auto policy = i == m.tab ? QSizePolicy::Preferred : QSizePolicy::Ignored;
      stack_->widget(i)->setSizePolicy(policy, policy);
    }
    stack_->setCurrentIndex(m.tab);
  }
  if (m.tab == 0) {
    RefreshConfiguration();
    // The bars for the content as it now is, before the next turn.
    if (auto* area = qobject_cast<QScrollArea*>(stack_->widget(0)); area && area->widget()) {
      if (QLayout* layout = area->widget()->layout()) layout->activate();
      PlaceScrollBars(area);
    }
  }
  if (m.tab == 1) RefreshReference();
  if (m.tab == 2) RefreshLogs();
  SyncConfirmations();
  // What the tab drew anew; the rest of the page at each restyle.
  ApplyFontRoles(stack_->currentWidget(), style_);
  refreshing_ = false;
}

void ApiPageView::RefreshConfiguration() {
  ap::ApiPage& m = *model_;
  m.PollConfiguration();
  const auto& c = style_.colors;
  const auto& t = style_.theme;
  const bool running = m.state && m.state->running;
  QString text;
  Color color = t.text_muted;
  if (m.loading) {
    text = "REST API · " + Q(locales::ApiLoadingState());
  } else if (!m.state || m.load_failed) {
    text = "REST API · " + Q(locales::ApiLoadFailed());
    color = t.danger;
  } else if (running) {
    text = Q(locales::ApiStatusRunning());
    color = t.success;
  } else if (m.state->enabled || !m.state->last_error.empty()) {
    text = "REST API · " + Q(locales::ApiUnavailable());
    color = t.danger;
  } else {
    text = Q(locales::ApiStatusStopped());
  }
  status_->setText("● " + text);
  status_->setStyleSheet("color: " + Hex(color));
  status_url_->setText(running ? Q(m.state->base_url) : QString());
  status_url_->setVisible(running);
  enabled_->setChecked(running);
  enabled_->setEnabled(!m.Locked());
  std::string error = !m.err.empty() ? m.err : m.state ? m.state->last_error : "";
  if (error.empty() && m.load_failed) error = locales::ApiLoadFailed();
  ShowBanner(runtime_error_, error, m.load_failed, m.Busy());
  ShowBanner(summary_error_, m.summary.failure ? locales::ApiLogsLoadFailed() : "", true, m.summary.loading);
  const bool dash = !m.summary.stats && (m.summary.loading || m.summary.failure);
  const auto& stats = m.summary.stats;
  stats_[0]->setText(stats ? QString::number(stats->today) : dash ? "—" : "0");
  stats_[1]->setText(stats ? QString::number(stats->failed) : dash ? "—" : "0");
  stats_[1]->setStyleSheet(stats && stats->failed > 0 ? "color: " + Hex(t.danger) : QString());
  stats_[2]->setText(Q(stats ? ap::ApiRelativeTime(stats->last_request, base::Time::Now()) : "—"));

  scope_->SetSelected(m.state && m.state->listen_host == services::kAPIAllInterfaces ? 1 : 0);
  scope_->setEnabled(!m.Locked());
  if (!port_->hasFocus() || S(port_->text()) != m.port_draft) port_->setText(Q(m.port_draft));
  port_->setEnabled(!m.Locked());
  const auto port = ap::ApiPort(m.port_draft);
  const bool invalid = !m.port_draft.empty() && !port;
  SetSheet(port_, editor_views::InputStyle(style_) +
                      (invalid ? " QLineEdit { border-color: " + Hex(t.danger) + "; }" : QString()));
  invalid_port_->setVisible(invalid);
  invalid_port_->setStyleSheet("color: " + Hex(t.danger));
  apply_->SetLabel(Q(m.mutation == "port" ? locales::ApiApplying() : locales::ApiApply()));
  apply_->SetBusy(m.mutation == "port");
  apply_->setEnabled(!m.Locked() && port && (!m.state || *port != m.state->port));
  const std::string base = m.state ? m.state->base_url : "";
  endpoint_->setText(base::TrimSpace(base).empty() ? QString("—") : Q(base));
  CopyButton(endpoint_copy_, "api-endpoint-copy", Q(locales::ApiCopyEndpoint()), m.Busy() || base.empty());
  const bool lan = m.state && m.state->listen_host == services::kAPIAllInterfaces;
  QString lan_text;
  if (lan) {
    std::vector<std::string> seen{base};
    for (const std::string& url : m.state->remote_urls) {
      if (std::find(seen.begin(), seen.end(), url) != seen.end()) continue;
      seen.push_back(url);
      lan_text += Q(url) + "\n";
    }
    if (m.state->remote_urls.empty()) lan_text += Q(locales::ApiRemoteAddressUnavailable()) + "\n";
    lan_text += "⚠ " + Q(locales::ApiLANWarning()) + "\n" + Q(locales::ApiRemoteCDPHint());
  }
  lan_->setText(lan_text);
  lan_->setVisible(lan);

  token_->setText(m.token.empty() ? "—" : m.show_token ? Q(m.token) : QString(28, QChar(0x2022)));
  reveal_->SetLabel(Q(m.show_token ? locales::ApiHideToken() : locales::ApiShowToken()));
  reveal_->setEnabled(!m.Busy() && !m.token.empty());
  CopyButton(token_copy_, "api-token", Q(locales::ApiCopyAccessToken()), m.Busy() || m.token.empty());
  regenerate_->SetBusy(m.mutation == "token");
  regenerate_->setEnabled(!m.Locked());

  const bool quickstart_off = m.Busy() || !m.state || !m.state->running || m.state->base_url.empty();
  language_->SetSelected(m.code_language >= 0 && m.code_language <= 2 ? m.code_language : 0);
  language_->setEnabled(!quickstart_off);
  const QString code = Q(ap::ApiBuildQuickstart(m.code_language, base, "", false));
  if (code_->toPlainText() != code) code_->setPlainText(code);
  CopyButton(code_copy_, "api-code-copy", Q(locales::ApiCopyWithToken()), quickstart_off);
  code_reference_->setEnabled(!quickstart_off);
  CopyButton(agent_copy_, "api-agent-llms", Q(locales::ApiCopyLlms()), !m.state || base.empty() || m.Busy());

  recent_->setText(Q(m.summary.loading   ? locales::ApiLogsLoading()
                     : m.summary.failure ? locales::ApiLogsLoadFailed()
                                         : locales::ApiRecentEmpty()));
  recent_->setVisible(m.summary.recent.empty());
  recent_->setStyleSheet("color: " + Css(t.text_muted));
  // The rows: status, request, latency, client and age.
  const base::Time now = base::Time::Now();
  std::string recent_key = t.dark ? "dark" : "light";
  for (const auto& e : m.summary.recent) recent_key += "|" + ap::ApiLogKey(e) + ap::ApiRelativeTime(e.time, now);
  if (recent_key == recent_key_) return FinishConfiguration();
  recent_key_ = recent_key;
  QGridLayout* rows = static_cast<QGridLayout*>(recent_rows_->layout());
  while (QLayoutItem* item = rows->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  int r = 0;
  for (const auto& e : m.summary.recent) {
    if (r == 5) break;
    const std::string ip(base::TrimSpace(e.client_ip));
    const QString border = r > 0 ? QStringLiteral("border-top: 1px solid %1;").arg(Css(c.control_border)) : QString();
    auto cell = [&](int col, const QString& text, Color color, bool mono, const char* key) {
      QLabel* l = Line(recent_rows_, text, key);
      if (mono) Mono(l, kSmall);
      l->setStyleSheet(QStringLiteral("color: %1; padding: 7px 0; %2").arg(Css(color), border));
      l->setToolTip(text);
      rows->addWidget(l, r, col);
    };
    cell(0, QString::number(e.status), e.status >= 400 ? t.danger : t.success, true, "api-recent-status");
    cell(1, Q(e.method + " " + e.path), t.text, true, "api-recent-request");
    cell(2, Q(ap::ApiRecentLatency(e.latency_ms)), t.text_muted, true, "api-recent-latency");
    cell(3, Q(ip.empty() ? "—" : ip), t.text_muted, true, "api-recent-client");
    cell(4, Q(ap::ApiRelativeTime(e.time, now)), t.text_muted, false, "api-recent-time");
    ++r;
  }
  FinishConfiguration();
}

void ApiPageView::FinishConfiguration() {
  // One column below 760.
  const int width = stack_->width() - 32;
  grid_->setDirection(width > 0 && width < 760 ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
}

void ApiPageView::RefreshReference() {
  ap::ApiPage& m = *model_;
  const ap::Document* doc = m.document.get();
  const bool failed = !doc || m.document_err;
  ShowBanner(reference_error_, failed ? locales::ApiLoadFailed() : "", true, false);
  reference_body_->setVisible(!failed);
  reference_header_->setVisible(!failed);
  reference_base_->setVisible(!failed);
  download_->setVisible(!failed);
  if (failed) return;
  const auto& c = style_.colors;
  const auto& t = style_.theme;
  const std::string base = m.state ? ap::ReferenceBase(m.state->base_url) : "";
  reference_header_->setText(
      Q(base::Sprintf("LOCAL REST API · v1 · %d %s", doc->endpoints().size(), locales::ApiReferenceEndpoints())));
  reference_header_->setStyleSheet(TextCss(t.text, style_.font(0.786), 700));
  reference_base_->setText(Q(base + "/api/v1"));
  reference_base_->setStyleSheet("color: " + Css(t.text_muted));
  download_->SetBusy(downloading_);
  reference_body_->setStyleSheet(
      QStringLiteral("QFrame#api-reference-body { border: 1px solid %1; border-radius: 10px; background: %2; }"
                     "QFrame#api-reference-list-pane { background: %3; border: none; }")
          .arg(Css(c.control_border), Css(t.surface), Css(c.elevated)));
  const auto filtered = ap::FilterEndpoints(*doc, reference_query_);
  reference_count_->setText(QString::number(filtered.size()));
  reference_count_->setStyleSheet("color: " + Css(t.text_muted));
  const ap::Endpoint* shown = nullptr;
  for (const ap::Endpoint* e : filtered) {
    if (e->Key() == reference_selected_) shown = e;
  }
  if (!shown && !filtered.empty()) shown = filtered.front();
  reference_selected_ = shown ? shown->Key() : "";
  const ap::BackendTexts texts = Texts();
  std::vector<std::string> keys;
  for (const ap::Endpoint* e : filtered) keys.push_back(e->Key());
  keys.push_back(texts.language);
  keys.push_back(t.dark ? "dark" : "light");
  if (keys != reference_rows_) {
    reference_rows_ = std::move(keys);
    RebuildEndpointList(filtered, texts);
  }
  endpoint_list_->setVisible(!filtered.empty());
  reference_empty_->setVisible(filtered.empty());
  for (int i = 0; i < endpoint_list_->count(); ++i) {
    QListWidgetItem* item = endpoint_list_->item(i);
    const bool chosen = shown && item->data(Qt::UserRole).toString() == Q(shown->Key());
    if (item->isSelected() != chosen) item->setSelected(chosen);
    if (QWidget* row = endpoint_list_->itemWidget(item); row && !item->data(Qt::UserRole).toString().isEmpty()) {
      const QString css =
          chosen ? QStringLiteral("QWidget#api-endpoint-row { background: %1; border-left: 2px solid %2; }")
                       .arg(Css(c.accent_soft), Css(c.accent_ink))
                 : QString();
      if (row->styleSheet() != css) row->setStyleSheet(css);
    }
  }
  // Stacked below 680 of body width.
  const int width = reference_body_->width();
  const bool stacked = width > 0 && width < 680;
  panes_->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  QWidget* list_pane = endpoint_list_->parentWidget();
  if (stacked) {
    list_pane->setFixedHeight(180);
    list_pane->setMinimumWidth(0);
    list_pane->setMaximumWidth(QWIDGETSIZE_MAX);
  } else {
    list_pane->setMinimumHeight(0);
    list_pane->setMaximumHeight(QWIDGETSIZE_MAX);
    list_pane->setFixedWidth(std::max(250, width * 29 / 100));
  }
  RebuildDetails(shown, base, texts);
  for (const auto& [button, id] : copy_buttons_) CopyButton(button, id, Q(locales::ApiReferenceCopy()), false);
}

void ApiPageView::RebuildEndpointList(const std::vector<const ap::Endpoint*>& filtered, const ap::BackendTexts& texts) {
  const ap::Document* doc = model_->document.get();
  const auto& t = style_.theme;
  endpoint_list_->clear();
  std::string group;
  for (const ap::Endpoint* e : filtered) {
    if (e->Group() != group || endpoint_list_->count() == 0) {
      const bool first = endpoint_list_->count() == 0;
      group = e->Group();
      std::string label = group;
      if (texts.language != "en") {
        for (const ap::JsonNode* tag : doc->tags()) {
          if (tag->Text("name") == group) label = tag->Text("description");
        }
      }
      // The row widget draws the texts; the item keeps them for access.
      auto* header = new QListWidgetItem(endpoint_list_);
      header->setFlags(Qt::NoItemFlags);
      header->setData(Qt::UserRole, QString());
      header->setData(Qt::AccessibleTextRole, Q(label));
      auto* text = Line(nullptr, Q(label));
      text->setStyleSheet(TextCss(t.text_muted, style_.font(0.786), 500) +
                          (first ? QString() : QStringLiteral("margin-top: 10px;")));
      header->setSizeHint(QSize(0, first ? 24 : 34));
      endpoint_list_->setItemWidget(header, text);
    }
    const std::string summary = e->Summary(texts);
    auto* item = new QListWidgetItem(endpoint_list_);
    item->setData(Qt::UserRole, Q(e->Key()));
    item->setData(Qt::AccessibleTextRole, Q(summary));
    item->setToolTip(Q(summary));
    item->setSizeHint(QSize(0, 48));
    auto* row = new QWidget();
    row->setObjectName("api-endpoint-row");
    row->setAttribute(Qt::WA_StyledBackground);
    row->setCursor(Qt::PointingHandCursor);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(10, 5, 8, 5);
    column->setSpacing(2);
    auto* top = new QHBoxLayout();
    auto* name = Line(row, Q(summary), "api-endpoint-summary");
    name->setToolTip(Q(summary));
    name->setStyleSheet(TextCss(t.text, style_.font(0.857), 500));
    top->addWidget(name, 1);
    top->addWidget(MethodBadge(row, e->method, false, style_));
    column->addLayout(top);
    auto* path = Line(row, Q(e->path), "api-endpoint-path");
    Mono(path, kSmall);
    path->setToolTip(Q(e->path));
    path->setStyleSheet("color: " + Css(t.text_muted));
    column->addWidget(path);
    endpoint_list_->setItemWidget(item, row);
  }
}

namespace {

// The reference's pieces, built into a column of the details pane.
class ReferenceBuilder {
 public:
  ReferenceBuilder(QWidget* body, QVBoxLayout* column, const KitStyle& style, const ap::Document& doc,
                   const ap::BackendTexts& texts)
      : body_(body), column_(column), style_(style), doc_(doc), texts_(texts) {}

  QLabel* Hint(const std::string& text) {
    QLabel* l = Text(body_);
    l->setText(Q(text));
    l->setStyleSheet(TextCss(style_.theme.text_muted, 11.5));
    column_->addWidget(l);
    return l;
  }
  void Heading(const std::string& text) {
    QLabel* l = Text(body_);
    l->setText(Q(text));
    l->setStyleSheet(TextCss(style_.theme.text, style_.font(6.0 / 7.0), 600) + "margin-top: 5px;");
    column_->addWidget(l);
  }
  // A bordered table of three columns; the first in monospace with " *" in
  // its own colour, the others a main line and a muted rest.
  void Table(const std::string& id, const std::vector<std::array<std::string, 3>>& rows,
             const std::array<std::string, 3>& headers, QVBoxLayout* into = nullptr) {
    const auto& c = style_.colors;
    const auto& t = style_.theme;
    auto* frame = new QFrame(body_);
    frame->setObjectName(Q("api-table-" + id));
    frame->setAccessibleName(Q(headers[0] + " / " + headers[1] + " / " + headers[2]));
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 7px; }")
                             .arg(frame->objectName(), Css(c.control_border)));
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(1, 1, 1, 1);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 25);
    grid->setColumnStretch(1, 30);
    grid->setColumnStretch(2, 45);
    int r = 0;
    const bool with_header = !(headers[0].empty() && headers[1].empty() && headers[2].empty());
    auto cell = [&](int row, int col, const QString& html, bool mono, bool header, bool last) {
      auto* l = new QLabel(frame);
      l->setTextInteractionFlags(Qt::TextSelectableByMouse);
      l->setWordWrap(col > 0);
      l->setTextFormat(Qt::RichText);
      l->setText(html);
      l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      if (mono) Mono(l, kSmall);
      QString css = QStringLiteral("padding: 6px 8px; color: %1;").arg(Css(header ? t.text_muted : t.text));
      if (header) css += QStringLiteral("background: %1; font-weight: 500;").arg(Css(c.control_muted));
      if (!last) css += QStringLiteral("border-bottom: 1px solid %1;").arg(Css(c.control_border));
      l->setStyleSheet(css);
      grid->addWidget(l, row, col);
    };
    if (with_header) {
      for (int i = 0; i < 3; ++i) cell(r, i, Q(headers[i]).toHtmlEscaped(), false, true, rows.empty());
      ++r;
    }
    for (std::size_t i = 0; i < rows.size(); ++i, ++r) {
      const bool last = i + 1 == rows.size();
      std::string name = rows[i][0];
      QString first;
      if (name.ends_with(" *")) {
        first = Q(name.substr(0, name.size() - 2)).toHtmlEscaped() + "<span style=\"color:#ce7373\"> *</span>";
      } else {
        first = Q(name).toHtmlEscaped();
      }
      cell(r, 0, first, true, false, last);
      for (int col = 1; col < 3; ++col) {
        const std::string& text = rows[i][col];
        const auto nl = text.find('\n');
        QString html = Q(text.substr(0, nl)).toHtmlEscaped();
        if (nl != std::string::npos) {
          html += QStringLiteral("<div style=\"color:%1; font-size:10px; margin-top:2px\">%2</div>")
                      .arg(Css(t.text_muted), Q(text.substr(nl + 1)).toHtmlEscaped().replace("\n", "<br>"));
        }
        cell(r, col, html, col == 1, false, last);
      }
    }
    (into ? into : column_)->addWidget(frame);
  }
  // A bordered block: the label, a copy button, the text.
  void Code(const std::string& id, const std::string& label, const std::string& text, const std::string& copy_id,
            QVBoxLayout* into, const std::function<Button*(QWidget*, const std::string&, const std::string&)>& copy) {
    const auto& c = style_.colors;
    auto* frame = new QFrame(body_);
    frame->setObjectName(Q("api-code-" + id));
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 7px; }")
                             .arg(frame->objectName(), Css(c.control_border)));
    auto* col = new QVBoxLayout(frame);
    col->setContentsMargins(1, 1, 1, 1);
    col->setSpacing(0);
    // The strip spans the block, under the copy button too.
    auto* head = new QFrame(frame);
    head->setObjectName("api-code-head");
    head->setStyleSheet(QStringLiteral("QFrame#api-code-head { background: %1; border-top-left-radius: 6px;"
                                       " border-top-right-radius: 6px; }")
                            .arg(Css(c.control_muted)));
    auto* row = new QHBoxLayout(head);
    row->setContentsMargins(10, 3, 6, 3);
    auto* l = Line(head, Q(label));
    l->setStyleSheet(TextCss(style_.theme.text_muted, 11));
    row->addWidget(l, 1);
    row->addWidget(copy(head, copy_id, text));
    col->addWidget(head);
    auto* code = new QPlainTextEdit(frame);
    code->setObjectName(Q("api-code-text-" + id));
    code->setAccessibleName(Q(label));
    code->setReadOnly(true);
    code->setFrameShape(QFrame::NoFrame);
    code->setLineWrapMode(QPlainTextEdit::NoWrap);
    Mono(code, kCaption);
    code->setPlainText(Q(text));
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    code->setFixedHeight(std::min(360, lines * 18 + 30));
    col->addWidget(code);
    (into ? into : column_)->addWidget(frame);
  }
  // A schema: its properties as a table, else one hint.
  void Schema(const std::string& id, const ap::JsonNode* raw) {
    const ap::JsonNode* schema = doc_.Resolve(raw);
    const ap::JsonNode* properties = schema ? schema->Member("properties") : nullptr;
    if (properties && properties->IsObject()) {
      const std::vector<std::string> required = schema->Texts("required");
      std::vector<std::array<std::string, 3>> rows;
      for (const ap::JsonField& f : properties->fields()) {
        const ap::JsonNode* prop = doc_.Resolve(f.value);
        std::string type = std::string(base::TrimSpace(doc_.SchemaType(f.value) + "\n" + doc_.Constraints(f.value)));
        std::string description = prop ? prop->Text("description") : "";
        if (base::TrimSpace(description).empty()) description = "—";
        const bool req = std::find(required.begin(), required.end(), f.name) != required.end();
        rows.push_back({f.name + (req ? " *" : ""), type, texts_.Translate(description)});
      }
      Table(id, rows,
            {locales::ApiReferenceField(), locales::ApiReferenceTypeConstraints(), locales::ApiReferenceDescription()});
      return;
    }
    std::string text = doc_.SchemaType(raw) + " · " + texts_.Translate(schema ? schema->Text("description") : "");
    if (text.ends_with(" · ")) text.resize(text.size() - 5);
    Hint(text);
  }

 private:
  QWidget* body_;
  QVBoxLayout* column_;
  const KitStyle& style_;
  const ap::Document& doc_;
  const ap::BackendTexts& texts_;
};

}  // namespace

void ApiPageView::RebuildDetails(const ap::Endpoint* shown, const std::string& base, const ap::BackendTexts& texts) {
  std::string key =
      (shown ? shown->Key() : "") + "|" + base + "|" + texts.language + "|" + (style_.theme.dark ? "dark" : "light");
  for (const auto& [id, open] : expanded_) key += "|" + id + (open ? "1" : "0");
  if (key == details_key_ && details_body_) return;
  const bool same_endpoint = details_key_.starts_with((shown ? shown->Key() : "") + "|");
  if (!same_endpoint) {
    // Another endpoint: its disclosures start closed, its scroll at the top.
    expanded_.clear();
    key =
        (shown ? shown->Key() : "") + "|" + base + "|" + texts.language + "|" + (style_.theme.dark ? "dark" : "light");
  }
  const int scroll = same_endpoint ? details_->verticalScrollBar()->value() : 0;
  details_key_ = key;
  copy_buttons_.clear();
  const ap::Document& doc = *model_->document;
  const auto& t = style_.theme;
  auto* body = new QWidget();
  body->setObjectName("api-endpoint-details-body");
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(10);
  ReferenceBuilder b(body, column, style_, doc, texts);
  if (!shown) {
    b.Hint(locales::ApiReferenceAdjustTheFiltersOnTheLeftToViewEndpoint());
    column->addStretch(1);
    delete details_->takeWidget();
    details_->setWidget(body);
    details_body_ = body;
    return;
  }
  const std::string ekey = shown->Key();
  auto copy = [this](QWidget* parent, const std::string& id, const std::string& text) {
    auto* button = new Button(id, Q(locales::ApiReferenceCopy()), &icons::Copy(), kButtonSecondary, parent);
    button->setObjectName(Q(id));
    button->Restyle(style_);
    CopyButton(button, id, Q(locales::ApiReferenceCopy()), text.empty());
    if (!text.empty()) copy_buttons_.emplace_back(button, id);
    connect(button, &QAbstractButton::clicked, this, [this, id, text] {
      model_->Copy(id, [text] { return base::Result<std::string>(text); });
      Refresh();
    });
    return button;
  };
  // A section that opens and closes; whether it is open.
  auto disclosure = [&](const std::string& id, const std::string& label) {
    const bool open = expanded_[id];
    auto* toggle = new Button("api-disclosure-" + id, Q(label), open ? &icons::ChevronDown() : &icons::ChevronRight(),
                              kButtonGhost, body);
    toggle->setObjectName(Q("api-disclosure-" + id));
    toggle->Restyle(style_);
    connect(toggle, &QAbstractButton::clicked, this, [this, id] {
      expanded_[id] = !expanded_[id];
      RedrawAfter(1ms);
    });
    column->addWidget(toggle, 0, Qt::AlignLeft);
    return open;
  };
  const ap::JsonNode* op = shown->operation;
  const bool cdp = op->Flag("x-cdp-credential-auth");
  const bool open_route = shown->security->elements().empty();
  // Head.
  auto* head = new QWidget(body);
  head->setObjectName("api-endpoint-head");
  auto* head_column = new QVBoxLayout(head);
  head_column->setContentsMargins(0, 0, 0, 10);
  auto* title_row = new QHBoxLayout();
  auto* title = Text(head, "api-endpoint-title");
  title->setText(Q(shown->Summary(texts)));
  title->setStyleSheet(TextCss(t.text, style_.font(1.15), 700));
  title_row->addWidget(title, 1);
  if (cdp || open_route) {
    auto* badge = new Badge(Q(cdp ? locales::ApiReferenceConnectionCredential() : locales::ApiReferencePublic()),
                            t.text_muted, false, head);
    badge->setObjectName("api-endpoint-badge");
    badge->Restyle(style_);
    title_row->addWidget(badge, 0, Qt::AlignTop);
  }
  head_column->addLayout(title_row);
  auto* path_row = new QHBoxLayout();
  path_row->addWidget(MethodBadge(head, shown->method, true, style_));
  auto* path = Line(head, Q(shown->path), "api-endpoint-path");
  Mono(path, kBody);
  path_row->addWidget(path, 1);
  path_row->addWidget(copy(head, "api-copy-url-" + ekey, base + shown->path));
  head_column->addLayout(path_row);
  head->setAttribute(Qt::WA_StyledBackground);
  head->setStyleSheet(QStringLiteral("QWidget#api-endpoint-head { border-bottom: 1px solid %1; }")
                          .arg(Css(style_.colors.control_border)));
  column->addWidget(head);
  if (const std::string d = shown->Description(texts); !d.empty()) {
    QLabel* l = b.Hint(d);
    l->setStyleSheet(TextCss(WithAlpha(t.text, 0.78), style_.font(0.857)));
  }
  // Authentication.
  QLabel* auth = b.Hint("🛡 " + (cdp           ? locales::ApiReferenceUseTheReturnedCDPURLDirectlyItIncludesThe()
                                   : !open_route ? std::string("Authorization: Bearer $WRENMOOR_TOKEN")
                                                 : locales::ApiReferenceNoAuthenticationRequired()));
  auth->setObjectName("api-endpoint-auth");
  Mono(auth, kSmall);
  // Parameters.
  if (!shown->parameters.empty()) {
    b.Heading(locales::ApiReferencePathAndQueryParameters());
    std::vector<std::array<std::string, 3>> rows;
    for (const ap::JsonNode* p : shown->parameters) {
      const ap::JsonNode* schema = p ? p->Member("schema") : nullptr;
      rows.push_back({(p ? p->Text("name") : "") + (p && p->Flag("required") ? " *" : ""),
                      (p ? p->Text("in") : "") + " · " + doc.SchemaType(schema),
                      std::string(base::TrimSpace(texts.Translate(p ? p->Text("description") : "") + "\n" +
                                                  doc.Constraints(schema)))});
    }
    b.Table(
        "parameters", rows,
        {locales::ApiReferenceParameter(), locales::ApiReferenceLocationType(), locales::ApiReferenceDescription()});
  }
  // Request body.
  const ap::JsonNode* media = doc.RequestMedia(*shown);
  if (media && media->Member("schema")) {
    auto* line = Line(body, Q(locales::ApiReferenceRequestBody()) + "  <span style=\"font-family: monospace; color:" +
                                Css(t.text_muted) + "\">application/json</span>");
    line->setTextFormat(Qt::RichText);
    line->setStyleSheet(TextCss(t.text, style_.font(0.857), 700));
    column->addWidget(line);
    b.Schema("request", media->Member("schema"));
    const ap::JsonNode* resolved = doc.Resolve(media->Member("schema"));
    if (std::string d = resolved ? resolved->Text("description") : ""; !d.empty()) b.Hint(texts.Translate(d));
    if (disclosure("request-schema", locales::ApiReferenceViewFullRequestStructure())) {
      auto* structure = new QPlainTextEdit(body);
      structure->setObjectName("api-request-structure");
      structure->setReadOnly(true);
      structure->setLineWrapMode(QPlainTextEdit::NoWrap);
      Mono(structure, kCaption);
      structure->setPlainText(Q(ap::ApiJSON(resolved ? resolved->raw() : "null", true)));
      structure->setMaximumHeight(360);
      column->addWidget(structure);
    }
  }
  // Sample.
  const ap::JsonNode* samples = op->Member("x-code-samples");
  if (samples && samples->IsArray() && !samples->elements().empty()) {
    const ap::JsonNode* sample = samples->elements().front();
    b.Code("sdk-sample", locales::ApiReferenceSDKConnectionExample() + " · " + sample->Text("lang"),
           sample->Text("source"), ekey + "-sdk-sample", nullptr, copy);
  } else {
    b.Code("curl", locales::ApiReferenceCURLExample(), ap::ReferenceCurl(doc, *shown, base), ekey + "-curl", nullptr,
           copy);
  }
  if (media) {
    if (const ap::JsonNode* ex = doc.MediaExample(media); ex && !ex->IsNull()) {
      b.Code("request-example", locales::ApiReferenceRequestExample(), ap::ApiJSON(ex->raw(), true),
             ekey + "-request-example", nullptr, copy);
    }
  }
  // Success response.
  const ap::JsonNode* responses = op->Member("responses");
  std::string success;
  if (responses && responses->IsObject()) {
    for (const ap::JsonField& f : responses->fields()) {
      if (f.name.starts_with("2")) {
        success = f.name;
        break;
      }
    }
    if (success.empty() && responses->Member("101")) success = "101";
  }
  b.Heading(locales::ApiReferenceSuccessResponse());
  b.Hint(success);
  if (!success.empty()) {
    const ap::JsonNode* response = doc.Resolve(responses->Member(success));
    const ap::JsonNode* content = response ? response->Member("content") : nullptr;
    const ap::JsonNode* json = content ? content->Member("application/json") : nullptr;
    if (json && json->Member("schema")) {
      b.Schema("response", json->Member("schema"));
    } else {
      b.Hint(success == "101" ? locales::ApiReferenceUpgradesToWebSocketForSubsequentCDPMessages()
                              : locales::ApiReferenceNoResponseBody());
    }
    if (json && json->Member("example")) {
      b.Code("response-example", locales::ApiReferenceResponseExample(),
             ap::ApiJSON(json->Member("example")->raw(), true), ekey + "-response-example", nullptr, copy);
    }
    if (const ap::JsonNode* examples = json ? json->Member("examples") : nullptr; examples && examples->IsObject()) {
      for (const ap::JsonField& f : examples->fields()) {
        const ap::JsonNode* ex = doc.Resolve(f.value);
        if (!ex || !ex->Member("value")) continue;
        std::string label = f.name;
        if (texts.language != "en" && !ex->Text("summary").empty()) label = texts.Translate(ex->Text("summary"));
        b.Code("response-example-" + f.name, label, ap::ApiJSON(ex->Member("value")->raw(), true),
               ekey + "-response-example-" + f.name, nullptr, copy);
      }
    }
  } else {
    b.Hint(locales::ApiReferenceNoResponseBody());
  }
  // Error responses.
  if (disclosure("errors", locales::ApiReferenceErrorResponse())) {
    std::vector<std::array<std::string, 3>> rows;
    if (responses && responses->IsObject()) {
      for (const ap::JsonField& f : responses->fields()) {
        if (f.name.starts_with("2") || f.name == "101") continue;
        const ap::JsonNode* r = doc.Resolve(f.value);
        rows.push_back({f.name, "", texts.Translate(r ? r->Text("description") : "")});
      }
    }
    b.Table("errors-table", rows, {"", "", ""});
    b.Code("error-example", "Error response", R"({"error":{"code":"not_found","message":"Resource not found"}})",
           ekey + "-error-example", nullptr, copy);
  }
  b.Hint(locales::ApiReferenceExamplesUseWRENMOORTOKENSetPROFILEIDPROXYID());
  auto* notes = new QFrame(body);
  notes->setObjectName("api-reference-notes");
  notes->setStyleSheet(QStringLiteral("QFrame#api-reference-notes { border: 1px solid %1; border-radius: 7px; }")
                           .arg(Css(style_.colors.control_border)));
  auto* notes_column = new QVBoxLayout(notes);
  for (const std::string& text : {locales::ApiReferenceTheSwitchListenAddressAndTokenChangesTakeEffect(),
                                  locales::ApiReferenceVerifiedCDPURLsCanBeUsedDirectlyForRemote()}) {
    QLabel* l = Text(notes);
    l->setText(Q(text));
    l->setStyleSheet(TextCss(t.text_muted, 11.5));
    notes_column->addWidget(l);
  }
  column->addWidget(notes);
  column->addStretch(1);
  delete details_->takeWidget();
  details_->setWidget(body);
  details_body_ = body;
  details_->verticalScrollBar()->setValue(scroll);
}

void ApiPageView::RefreshLogs() {
  ap::ApiLogs& l = model_->logs;
  l.Poll();
  const auto& t = style_.theme;
  const auto* page = l.result.get();
  auto count = [&](std::int64_t n) { return page ? std::to_string(n) : l.loading ? "—" : "0"; };
  counters_->setText(Q(locales::ApiLogsTotal(count(page ? page->total : 0)) + "   " +
                       locales::ApiLogsErrors(count(page ? page->error_total : 0)) + "   " +
                       locales::ApiLogsSlow(count(page ? page->slow_total : 0))));
  const bool history = l.query.page >= 2;
  live_->SetLabel(Q(history  ? locales::ApiLogsViewLatest()
                    : l.live ? locales::ApiLogsLive()
                             : locales::ApiLogsPaused()));
  live_->setEnabled(!l.clearing);
  refresh_logs_->SetBusy(l.refreshing);
  refresh_logs_->setEnabled(!l.loading && !l.refreshing && !l.clearing);
  clear_logs_->SetBusy(l.clearing);
  clear_logs_->setEnabled(!l.clearing && page && page->all_total > 0);
  if (log_search_->text() != l.search) log_search_->SetText(l.search);
  log_search_->SetDisabled(l.clearing);
  log_method_->SetValue(Q(l.query.method));
  log_status_->SetValue(Q(l.query.status));
  log_method_->setEnabled(!l.clearing);
  log_status_->setEnabled(!l.clearing);
  std::string banner;
  if (l.failure == "clear") {
    banner = locales::ApiLogsClearFailed();
  } else if (l.failure == "load") {
    banner = l.updated.IsZero() ? locales::ApiLogsLoadFailed() : locales::ApiLogsStale();
  }
  ShowBanner(log_banner_, banner, true, l.refreshing || l.clearing);
  const bool rows = page && !page->items.empty();
  log_table_->setVisible(rows);
  log_empty_->setVisible(!rows);
  log_empty_icon_->setVisible(!rows);
  log_box_->findChild<QWidget*>("api-log-empty-reset")
      ->setVisible(!rows && !l.loading && !(l.failure == "load" && l.updated.IsZero()) && l.HasFilters());
  if (!rows) {
    const icons::LineIcon& icon = l.loading                                   ? icons::LoaderCircle()
                                  : l.failure == "load" && l.updated.IsZero() ? icons::CircleAlert()
                                  : l.HasFilters()                            ? icons::Search()
                                                                              : icons::Activity();
    log_empty_icon_->setPixmap(icon.Pixmap(QSize(21, 21), ToQColor(style_.theme.text_muted)));
    log_empty_->setText(Q(l.loading                                   ? locales::ApiLogsLoading()
                          : l.failure == "load" && l.updated.IsZero() ? locales::ApiLogsLoadFailed()
                          : l.HasFilters()                            ? locales::ApiLogsNoResults()
                                           : locales::ApiLogsNoRequests() + "\n" + locales::ApiLogsNoRequestsHint()));
  }
  const ap::BackendTexts texts = Texts();
  const int n = rows ? static_cast<int>(page->items.size()) : 0;
  log_table_->setRowCount(n);
  for (int r = 0; r < n; ++r) {
    const auto& e = page->items[r];
    const QString cells[] = {Q(ap::ApiLogTime(e.time, false)),
                             Q(e.method),
                             Q(ap::ApiLogEndpoint(model_->document.get(), e, texts) + "\n" + e.path),
                             Q(base::Sprintf("%d · %s", e.status, ap::ApiLogStatus(e))),
                             Q(base::Sprintf("%d ms", e.latency_ms)),
                             Q(base::TrimSpace(e.client_ip).empty() ? "—" : e.client_ip)};
    for (int col = 0; col < 6; ++col) {
      auto* item = log_table_->item(r, col);
      if (!item) {
        item = new QTableWidgetItem();
        log_table_->setItem(r, col, item);
      }
      if (item->text() != cells[col]) item->setText(cells[col]);
    }
    log_table_->setRowHeight(r, 52);
    log_table_->item(r, 3)->setForeground(ToQColor(ToneColor(ap::ApiLogTone(e))));
  }
  // The selected request's row, when it is on this page.
  const std::string selected_key = l.selected ? ap::ApiLogKey(*l.selected) : "";
  int selected_row = -1;
  for (int r = 0; r < n; ++r) {
    if (!selected_key.empty() && ap::ApiLogKey(page->items[r]) == selected_key) selected_row = r;
  }
  selecting_rows_ = true;
  if (selected_row < 0) {
    log_table_->clearSelection();
  } else if (log_table_->currentRow() != selected_row || !log_table_->item(selected_row, 0)->isSelected()) {
    log_table_->selectRow(selected_row);
  }
  for (int r = 0; r < n; ++r) {
    if (page->items[r].latency_ms > 999 && r != selected_row) {
      log_table_->item(r, 4)->setForeground(ToQColor(Warning()));
    } else {
      log_table_->item(r, 4)->setForeground(QBrush());
    }
  }
  selecting_rows_ = false;
  const ap::LogFooter f = ap::ApiLogFooter(page, l.query, l.loading || l.clearing);
  log_range_->setText(l.loading ? Q(locales::CommonLoading()) : Q(locales::ApiLogsPageRange(f.first, f.last, f.total)));
  log_range_->setToolTip(l.updated.IsZero() ? QString() : Q(locales::ApiLogsUpdated(ap::ApiLogTime(l.updated, false))));
  log_page_->setText(page ? Q(locales::ApiLogsPageNumber(f.page, f.total_pages)) : QString("—"));
  log_first_->setEnabled(f.previous_enabled);
  log_previous_->setEnabled(f.previous_enabled);
  log_next_->setEnabled(f.next_enabled);
  log_last_->setEnabled(f.next_enabled);
  // Stacked under the table while the box is narrower than 1040.
  const int box_width = log_box_->width();
  const bool stacked = l.selected && box_width > 0 && box_width < 1040;
  log_split_->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  QFont table_font = font();
  table_font.setPixelSize(std::max(1, static_cast<int>(std::lround(style_.font(0.7857)))));
  if (log_table_->font() != table_font) {
    log_table_->setFont(table_font);
    QFont header_font = table_font;
    header_font.setWeight(QFont::Medium);
    log_table_->horizontalHeader()->setFont(header_font);
  }
  log_box_->setStyleSheet(
      QStringLiteral("QFrame#api-log-box { border: 1px solid %1; border-radius: 7px; background: %2; }")
          .arg(Css(t.border), Css(style_.colors.elevated)));
  RebuildLogDetails(stacked);
}

Color ApiPageView::Warning() const { return *ParseHexColor(style_.theme.dark ? "#d3ad72" : "#966018"); }

Color ApiPageView::ToneColor(apipage::LogTone tone) const {
  if (tone == ap::LogTone::kWarning) return Warning();
  if (tone == ap::LogTone::kError) return *ParseHexColor(style_.theme.dark ? "#e59a9a" : "#b74343");
  return style_.theme.text_muted;
}

void ApiPageView::RebuildLogDetails(bool stacked) {
  ap::ApiLogs& l = model_->logs;
  log_details_->setVisible(l.selected.has_value());
  if (!l.selected) {
    log_details_key_.clear();
    return;
  }
  const ap::APILogEntry& e = *l.selected;
  const std::string key = ap::ApiLogKey(e);
  const std::string copy_id = "api-log-details-" + key;
  const std::string form = key + (stacked ? "|stacked" : "|side") + (style_.theme.dark ? "|dark" : "|light");
  if (form == log_details_key_) {
    if (auto* b = log_details_->findChild<Button*>(Q(copy_id))) {
      CopyButton(b, copy_id, Q(locales::ApiLogsCopyDetails()), false);
    }
    return;
  }
  log_details_key_ = form;
  const auto& t = style_.theme;
  const auto& c = style_.colors;
  if (stacked) {
    log_details_->setMinimumWidth(0);
    log_details_->setMaximumWidth(QWIDGETSIZE_MAX);
  } else {
    log_details_->setFixedWidth(310);
  }
  log_details_->setStyleSheet(QStringLiteral("QFrame#api-log-details { background: %1; %2: 1px solid %3; }")
                                  .arg(Css(t.surface), stacked ? "border-top" : "border-left", Css(c.control_border)));
  QLayout* layout = log_details_->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  auto* header = new QWidget(log_details_);
  header->setObjectName("api-log-details-header");
  header->setMinimumHeight(39);
  auto* head_row = new QHBoxLayout(header);
  head_row->setContentsMargins(14, 5, 9, 5);
  head_row->setSpacing(3);
  auto* title = Line(header, Q(locales::ApiLogsDetails()), "api-log-details-title");
  title->setStyleSheet(TextCss(t.text, style_.font(0.857), 600));
  head_row->addWidget(title, 1);
  auto* copy = new Button(copy_id, Q(locales::ApiLogsCopyDetails()), &icons::Copy(), kButtonSecondary, header);
  copy->setObjectName(Q(copy_id));
  copy->Restyle(style_);
  CopyButton(copy, copy_id, Q(locales::ApiLogsCopyDetails()), false);
  connect(copy, &QAbstractButton::clicked, this, [this, copy_id, snapshot = ap::ApiLogSnapshot(e)] {
    model_->Copy(copy_id, [snapshot] { return base::Result<std::string>(snapshot); });
    Refresh();
  });
  head_row->addWidget(copy);
  auto* close = new IconButton("api-log-close-details", icons::X(), Q(locales::ApiLogsCloseDetails()), 14, header);
  close->setObjectName("api-log-close-details");
  close->Restyle(style_);
  connect(close, &QAbstractButton::clicked, this, [this] {
    model_->logs.selected.reset();
    RedrawAfter(1ms);
  });
  head_row->addWidget(close);
  header->setAttribute(Qt::WA_StyledBackground);
  header->setStyleSheet(
      QStringLiteral("QWidget#api-log-details-header { border-bottom: 1px solid %1; }").arg(Css(c.control_border)));
  layout->addWidget(header);

  auto* scroll = new QScrollArea(log_details_);
  scroll->setObjectName(Q("api-log-detail-body-" + key));
  scroll->setAccessibleName(Q(locales::ApiLogsDetails()));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(14, 13, 14, 13);
  column->setSpacing(10);
  const Color tone = ToneColor(ap::ApiLogTone(e));
  auto* summary = new QWidget(body);
  summary->setObjectName("api-log-detail-summary");
  auto* summary_column = new QVBoxLayout(summary);
  summary_column->setContentsMargins(0, 0, 0, 12);
  summary_column->setSpacing(5);
  auto* name = Text(summary, "api-log-detail-endpoint");
  name->setText(Q(ap::ApiLogEndpoint(model_->document.get(), e, Texts())));
  name->setStyleSheet(TextCss(t.text, 13, 600));
  summary_column->addWidget(name);
  auto* facts = new QHBoxLayout();
  facts->setSpacing(8);
  auto* method = Line(summary, Q(e.method));
  method->setStyleSheet(TextCss(t.text_muted, 10));
  auto* status = Line(summary, Q(base::Sprintf("%d · %s", e.status, ap::ApiLogStatus(e))), "api-log-detail-status");
  status->setStyleSheet(TextCss(tone, 11));
  auto* latency = Line(summary, Q(base::Sprintf("%d ms", e.latency_ms)));
  latency->setStyleSheet(TextCss(t.text, 11));
  facts->addWidget(method);
  facts->addWidget(status);
  facts->addStretch(1);
  facts->addWidget(latency);
  summary_column->addLayout(facts);
  summary->setAttribute(Qt::WA_StyledBackground);
  summary->setStyleSheet(
      QStringLiteral("QWidget#api-log-detail-summary { border-bottom: 1px solid %1; }").arg(Css(c.control_border)));
  column->addWidget(summary);
  auto* note = Text(body);
  note->setText(Q(locales::ApiLogsDetailSnapshot()));
  note->setStyleSheet(TextCss(t.text_muted, 11));
  column->addWidget(note);
  const bool full = ap::RecordedInFull(e);
  const std::string batch =
      full && e.batch_total > 0 ? locales::ApiLogsBatchCounts(e.batch_total, e.batch_failed) : std::string("—");
  struct Row {
    std::string label, value, tip;
  };
  const Row rows[] = {
      {locales::ApiLogsTime(), ap::ApiLogTime(e.time, true), ""},
      {locales::ApiLogsRequestID(), e.request_id, ""},
      {locales::ApiLogsClientIP(), e.client_ip, ""},
      {locales::ApiLogsRoute(), e.route, ""},
      {locales::ApiLogPath(), e.path, ""},
      {locales::ApiLogsQuery(), e.query, ""},
      {locales::ApiLogsRequestBytes(), ap::ApiLogBytes(e.request_bytes, full),
       ap::ApiLogBytesHint(e.request_bytes, full)},
      {locales::ApiLogsResponseBytes(), ap::ApiLogBytes(e.response_bytes, full),
       ap::ApiLogBytesHint(e.response_bytes, full)},
      {locales::ApiLogsErrorCode(), e.error_code, ""},
      {locales::ApiLogsBatch(), batch, ""},
  };
  auto* grid = new QGridLayout();
  grid->setContentsMargins(0, 4, 0, 0);
  grid->setHorizontalSpacing(stacked ? 8 : 11);
  grid->setVerticalSpacing(6);
  grid->setColumnStretch(1, 1);
  int r = 0;
  for (const Row& row : rows) {
    auto* label = new QLabel(Q(row.label), body);
    label->setFixedWidth(stacked ? 100 : 78);
    label->setStyleSheet(TextCss(t.text_muted, style_.font(0.7857)));
    auto* value = Text(body, ("api-log-detail-" + std::to_string(r)).c_str());
    value->setText(Q(base::TrimSpace(row.value).empty() ? "—" : row.value));
    value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    value->setStyleSheet(TextCss(t.text, style_.font(0.7857)));
    if (!row.tip.empty()) value->setToolTip(Q(row.tip));
    grid->addWidget(label, r, 0);
    grid->addWidget(value, r, 1);
    ++r;
  }
  column->addLayout(grid);
  if (ap::IsPartial(e) || ap::IsFailed(e)) {
    auto* error = new QWidget(body);
    error->setObjectName("api-log-detail-error");
    auto* error_row = new QHBoxLayout(error);
    error_row->setContentsMargins(0, 12, 0, 0);
    error_row->setSpacing(7);
    auto* icon = new QLabel(error);
    icon->setPixmap(icons::CircleAlert().Pixmap(QSize(14, 14), ToQColor(tone), devicePixelRatioF()));
    std::string text;
    if (ap::IsPartial(e)) {
      text = locales::ApiLogsErrorPartial();
    } else if (!e.error_code.empty() && ApiErrorLabel(e.error_code) != e.error_code) {
      text = ApiErrorLabel(e.error_code);
    } else {
      text = locales::ApiLogsErrorUnknown();
    }
    auto* message = Text(error, "api-log-detail-error-text");
    message->setText(Q(text));
    message->setStyleSheet(TextCss(t.text_muted, 11));
    error_row->addWidget(icon, 0, Qt::AlignTop);
    error_row->addWidget(message, 1);
    error->setAttribute(Qt::WA_StyledBackground);
    error->setStyleSheet(
        QStringLiteral("QWidget#api-log-detail-error { border-top: 1px solid %1; }").arg(Css(c.control_border)));
    column->addWidget(error);
  }
  column->addStretch(1);
  scroll->setWidget(body);
  layout->addWidget(scroll);
}

}  // namespace wrenmoor::gui

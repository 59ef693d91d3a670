/*
 * Shows the API page as Qt widgets over a model, ap::ApiPage, in three tabs: configuration,
 * endpoint reference and call log. The constructor builds the widgets once; after that a click or
 * an edit changes the model and calls Refresh, which copies the model into the widgets of the
 * selected tab. Background work goes through Jobs to a thread pool, and its completion returns to
 * the page's thread, updates the state and refreshes again. The reference tab's search text and
 * selection and the download flag live in the view itself. Widgets and model are therefore touched
 * on the page's thread, while work on the pool must keep to the values it captured.
 */
#include "gui/api_page.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTableWidget>
#include <QThreadPool>
#include <QTimer>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/apipage/call_log.h"
#include "gui/apipage/texts.h"
#include "gui/furniture.h"
#include "gui/qt_colors.h"
#include "gui/runtime_text.h"
#include "locales/messages.h"
#include "services/api_service.h"

namespace wrenmoor::gui {
namespace {

using namespace std::chrono_literals;
namespace ap = apipage;

// Takes the length from the view, so the text needs no terminating null. Q and S both use UTF-8,
// which lets text pass from the model to a widget and back unchanged.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string S(const QString& s) { return s.toStdString(); }

// The key becomes the widget's object name; without one the label stays unnamed. Wrapping is on by
// default, so callers that need a single line, such as the token and the log counters, turn it off
// again.
QLabel* Text(QWidget* parent, const char* key = nullptr) {
  auto* label = new QLabel(parent);
  if (key) label->setObjectName(key);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  return label;
}

QFont Mono(double size) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPointSizeF(size);
  return f;
}

// Reads the language anew at each call. RefreshReference relies on this to notice that the
// language has changed since the endpoint list was built.
ap::BackendTexts Texts() {
  return {BackendLanguage(), [](std::string_view s) { return RuntimeText(s); }};
}

}  // namespace

// Background jobs on a pool of the page; completions are queued to the
// page, which redraws after each.
class ApiPageView::Jobs : public ap::JobRunner {
 public:
  // At most four jobs run at once; further ones wait in the pool's queue.
  explicit Jobs(ApiPageView* view) : view_(view) { pool_.setMaxThreadCount(4); }
  ~Jobs() override { pool_.waitForDone(); }
  // Runs `work` on a pool thread, where it must not touch widgets, and takes from it the
  // completion to run on the page's thread. The completion is called without a test, so `work` has
  // to return a callable even when there is nothing to do.
  void Start(std::function<std::function<void()>()> work) override {
    pool_.start([view = view_, work = std::move(work)] {
      std::function<void()> done = work();
      // The view is the context object of the queued call. The completion therefore runs in the
      // view's thread, and Qt discards it if the view is destroyed before the event is delivered.
      QMetaObject::invokeMethod(
          view,
          [view, done = std::move(done)] {
            // Runs before Refresh so that this redraw already shows what the job changed.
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

// The jobs and the timer exist before the model because the environment given to the model refers
// to both. The widgets come next, and the closing Refresh both fills them and starts the first
// load.
ApiPageView::ApiPageView(services::APIService* service, Toast toast, QWidget* parent)
    : QWidget(parent), jobs_(std::make_unique<Jobs>(this)), redraw_(new QTimer(this)) {
  setObjectName("api-page");
  // Fires once per start. Repeated redraws therefore go on only as long as RedrawAfter is called
  // again.
  redraw_->setSingleShot(true);
  connect(redraw_, &QTimer::timeout, this, [this] { Refresh(); });
  ap::PageEnv env;
  env.service = service;
  // The model borrows this pointer; the page keeps ownership and must keep the jobs alive while
  // the model can start any.
  env.jobs = jobs_.get();
  env.redraw_after = [this](std::chrono::milliseconds d) { RedrawAfter(d); };
  env.toast = std::move(toast);
  // QClipboard::setText reports no result, so the model is told of success in every case.
  env.write_text = [](const std::string& text) {
    QApplication::clipboard()->setText(Q(text));
    return base::Error();
  };
  env.read_text = [] { return S(QApplication::clipboard()->text()); };
  env.texts = Texts();
  model_ = std::make_unique<ap::ApiPage>(std::move(env));
  Build();
  // Starts at 1 because page 0 is the one shown first. Refresh adjusts the size policies only when
  // the tab changes, so the hidden pages need their first setting here.
  for (int i = 1; i < stack_->count(); ++i)
    stack_->widget(i)->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  Refresh();
}

// Drains the pool while the model and the other members still exist, since running work may use
// them. Completions queued in the meantime are dropped together with the page's pending events.
ApiPageView::~ApiPageView() { jobs_.reset(); }

// Waits for the work on the pool, not for its completions. Those are queued to the page, so the
// caller has to let the event loop run before their effects can be seen.
void ApiPageView::WaitForJobs() { jobs_->Wait(); }

// Keeps the earlier of the pending and the requested redraw. With 400 ms left on the timer, a
// request for 1000 ms is ignored, while one for 100 ms restarts the timer at 100.
void ApiPageView::RedrawAfter(std::chrono::milliseconds delay) {
  const int ms = static_cast<int>(delay.count());
  if (redraw_->isActive() && redraw_->remainingTime() <= ms) return;
  redraw_->start(ms);
}

// Stores the style first because the refresh functions take their colors from style_. The search
// covers all descendants, and the cast picks out those that implement Styled; the final Refresh
// renews the colors set through style sheets.
void ApiPageView::Restyle(const KitStyle& style) {
  style_ = style;
  for (QWidget* child : findChildren<QWidget*>()) {
    if (auto* s = dynamic_cast<Styled*>(child)) s->Restyle(style);
  }
  Refresh();
}

// The configuration grid and the reference panes choose their direction by width, so a new size
// needs a new Refresh. A resize that arrives during a Refresh stops at the refreshing_ guard
// instead of recursing.
void ApiPageView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Refresh();
}

// The id is the key under which the model tracks a copy and must equal the one passed to
// model_->Copy. "api-llms" and "api-agent-llms" copy the same job's text, yet each button shows
// its own progress. The normal label is passed in each time so that it can return after the copied
// notice.
void ApiPageView::CopyButton(Button* button, const std::string& id, const QString& label, bool disabled) {
  const bool copied = model_->Copied(id);
  const bool busy = model_->CopyBusy(id);
  button->SetLabel(copied ? Q(locales::ApiCopied()) : label);
  button->SetBusy(busy);
  button->setEnabled(!disabled && !busy);
}

// Runs once, from the constructor. Widgets belong to their Qt parents, and the members are plain
// pointers for the refresh functions. The handlers change the model first and refresh afterwards;
// they leave the drawing to Refresh.
void ApiPageView::Build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 12);
  column->setSpacing(10);
  auto* toolbar = new QHBoxLayout();
  auto* title = new QLabel(Q(locales::ApiTitle()), this);
  title->setObjectName("api-title");
  QFont tf = title->font();
  tf.setPointSizeF(15);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  toolbar->addWidget(title);
  // The order of these labels is the tab number: 0 configuration, 1 endpoints, 2 call log. The
  // stack below, the tests in Refresh and the SelectTab(2) of the recent calls card depend on the
  // same order.
  tabs_ = new SegmentedControl("api-tabs",
                               {Q(locales::ApiConfigTab()), Q(locales::ApiEndpointsTab()), Q(locales::ApiCallLogTab())},
                               Q(locales::ApiTabsLabel()), this);
  tabs_->OnPicked([this](int index) {
    model_->SelectTab(index);
    Refresh();
  });
  toolbar->addWidget(tabs_);
  toolbar->addStretch(1);
  copy_llms_ = new Button("api-llms", Q(locales::ApiCopyLlms()), &icons::Copy(), 2, this);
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

// Stacks the status card, a grid of two columns and the recent calls in a scroll area. The left
// column holds connection and authentication, the right one quickstart and agent. When the grid
// turns vertical, the whole left column comes before the right one.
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
  sf.setPointSizeF(14);
  sf.setWeight(QFont::DemiBold);
  status_->setFont(sf);
  status_url_ = Text(status_card, "api-status-url");
  status_url_->setFont(Mono(10));
  texts->addWidget(status_);
  texts->addWidget(status_url_);
  status_row->addLayout(texts, 1);
  auto* stats = new QHBoxLayout();
  stats->setObjectName("api-stats");
  // The order fixes the indices of stats_: 0 is today's requests, 1 the failed ones and 2 the last
  // request. RefreshConfiguration fills them by these numbers.
  const QString labels[] = {Q(locales::ApiTodayRequests()), Q(locales::ApiFailedRequests()),
                            Q(locales::ApiLastRequest())};
  for (int i = 0; i < 3; ++i) {
    auto* cell = new QVBoxLayout();
    cell->addWidget(new QLabel(labels[i], status_card));
    stats_[i] = Text(status_card);
    stats_[i]->setObjectName(QString("api-stat-%1").arg(i));
    stats_[i]->setFont(Mono(11));
    cell->addWidget(stats_[i]);
    stats->addLayout(cell);
  }
  status_row->addLayout(stats);
  enabled_ = new SettingSwitch(Q(locales::ApiEnable()), status_card);
  enabled_->setObjectName("api-enabled");
  enabled_->setCheckable(true);
  // Listens to clicked, which setChecked does not emit; with toggled, the setChecked in a refresh
  // would itself ask for a change. The click flips the switch, but the Refresh that follows sets
  // it back to whether the server runs, so it follows the actual state rather than the wish.
  connect(enabled_, &QAbstractButton::clicked, this, [this] {
    model_->Mutate("enabled");
    Refresh();
  });
  status_row->addWidget(enabled_);
  status_card->content()->addLayout(status_row);
  runtime_error_ = Text(status_card, "api-runtime-error");
  status_card->content()->addWidget(runtime_error_);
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
  connection->content()->addWidget(new SectionHeader(Q(locales::ApiConnection()), &icons::Globe(), connection));
  connection->content()->addWidget(new QLabel(Q(locales::ApiScope()), connection));
  scope_ = new SegmentedControl("api-host", {Q(locales::ApiScopeLocal()), Q(locales::ApiScopeLAN())},
                                Q(locales::ApiScope()), connection);
  scope_->OnPicked([this](int index) {
    // Index 1 is the LAN choice and index 0 the local one, the same mapping that
    // RefreshConfiguration uses in reverse.
    model_->Mutate("listen_host", index == 1 ? services::kAPIAllInterfaces : services::kAPILocalHost);
    Refresh();
  });
  connection->content()->addWidget(scope_);
  connection->content()->addWidget(new QLabel(Q(locales::CommonPort()), connection));
  auto* port_row = new QHBoxLayout();
  port_ = new QLineEdit(connection);
  port_->setObjectName("api-port");
  port_->setAccessibleName(Q(locales::CommonPort()));
  port_->setFixedWidth(108);
  // textEdited reports typing but not setText, so the refresh can write the draft into the field
  // without being called back. Refreshing at each keystroke keeps the invalid mark and the Apply
  // button in step with the draft.
  connect(port_, &QLineEdit::textEdited, this, [this](const QString& text) {
    model_->port_draft = S(text);
    Refresh();
  });
  connect(port_, &QLineEdit::returnPressed, this, [this] {
    model_->Mutate("port");
    Refresh();
  });
  apply_ = new Button("api-apply", Q(locales::ApiApply()), nullptr, 2, connection);
  connect(apply_, &QAbstractButton::clicked, this, [this] {
    model_->Mutate("port");
    Refresh();
  });
  port_row->addWidget(port_);
  port_row->addWidget(apply_);
  port_row->addStretch(1);
  connection->content()->addLayout(port_row);
  invalid_port_ = Text(connection, "api-invalid-port");
  invalid_port_->setText(Q(locales::ApiInvalidPort()));
  connection->content()->addWidget(invalid_port_);
  connection->content()->addWidget(new QLabel(Q(locales::ApiEndpoint()), connection));
  auto* endpoint_row = new QHBoxLayout();
  endpoint_ = Text(connection, "api-endpoint");
  endpoint_->setFont(Mono(10.5));
  // Ignoring the width hint keeps a long address from widening the card and, with it, the whole
  // column.
  endpoint_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  endpoint_copy_ = new Button("api-endpoint-copy", Q(locales::ApiCopyEndpoint()), &icons::Copy(), 0, connection);
  connect(endpoint_copy_, &QAbstractButton::clicked, this, [this] {
    // The address is taken at the click and held by value in the job, so a later change of state
    // does not alter what is copied. Without a state it is empty.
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
  qs_head->addWidget(new SectionHeader(Q(locales::ApiQuickstart()), &icons::CodeXml(), quickstart), 1);
  language_ = new SegmentedControl("api-code-language", {"cURL", "Python", "Node.js"}, Q(locales::ApiCodeLanguage()),
                                   quickstart);
  language_->OnPicked([this](int index) {
    model_->code_language = index;
    Refresh();
  });
  qs_head->addWidget(language_);
  quickstart->content()->addLayout(qs_head);
  code_ = new QPlainTextEdit(quickstart);
  code_->setObjectName("api-quickstart-code");
  code_->setReadOnly(true);
  code_->setFont(Mono(10.5));
  code_->setLineWrapMode(QPlainTextEdit::NoWrap);
  code_->setMinimumHeight(190);
  quickstart->content()->addWidget(code_);
  code_copy_ = new Button("api-code-copy", Q(locales::ApiCopyWithToken()), &icons::Copy(), 2, quickstart);
  connect(code_copy_, &QAbstractButton::clicked, this, [this] {
    // The clipboard text comes from QuickstartJob for the language chosen at the moment of the
    // click, not from the contents of code_.
    model_->Copy("api-code-copy", model_->QuickstartJob(model_->code_language));
    Refresh();
  });
  quickstart->content()->addWidget(code_copy_, 0, Qt::AlignLeft);
  right->addWidget(quickstart);

  auto* auth = new SectionCard("api-auth-card", grid_host);
  auth->content()->addWidget(new SectionHeader(Q(locales::ApiAuthentication()), &icons::Shield(), auth));
  auth->content()->addWidget(new QLabel(Q(locales::ApiBearerToken()), auth));
  auto* token_row = new QHBoxLayout();
  token_ = Text(auth, "api-token-text");
  token_->setFont(Mono(10.5));
  token_->setWordWrap(false);
  // With wrapping off, a revealed token is one long line. Ignoring its width hint lets the label
  // be cut off instead of stretching the card.
  token_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  reveal_ = new Button("api-reveal", Q(locales::ApiShowToken()), &icons::Eye(), 0, auth);
  connect(reveal_, &QAbstractButton::clicked, this, [this] {
    model_->show_token = !model_->show_token;
    Refresh();
  });
  token_copy_ = new Button("api-token", Q(locales::ApiCopyAccessToken()), &icons::Copy(), 0, auth);
  connect(token_copy_, &QAbstractButton::clicked, this, [this] {
    // The token is copied into the job at the click, so it is the full value even while the label
    // shows bullets.
    model_->Copy("api-token", [t = model_->token] { return base::Result<std::string>(t); });
    Refresh();
  });
  token_row->addWidget(token_, 1);
  token_row->addWidget(reveal_);
  token_row->addWidget(token_copy_);
  auth->content()->addLayout(token_row);
  regenerate_ = new Button("api-regenerate", Q(locales::ApiRegen()), &icons::RefreshCw(), 6, auth);
  // Only opens the question below. The token is replaced when the confirm button calls
  // Mutate("token").
  connect(regenerate_, &QAbstractButton::clicked, this, [this] {
    model_->regenerate_confirm = true;
    Refresh();
  });
  auth->content()->addWidget(regenerate_, 0, Qt::AlignLeft);
  confirm_ = new QWidget(auth);
  confirm_->setObjectName("api-token-confirm");
  auto* confirm_layout = new QVBoxLayout(confirm_);
  confirm_layout->addWidget(Text(confirm_));
  // Item 0 is the label added in the line above, which is why the cast holds. Anything inserted
  // before it in this layout would break the cast.
  static_cast<QLabel*>(confirm_layout->itemAt(0)->widget())
      ->setText(Q(locales::ApiRegenerateTitle()) + "\n" + Q(locales::ApiRegenerateBody()));
  auto* confirm_buttons = new QHBoxLayout();
  auto* cancel = new Button("cancel", Q(locales::CommonCancel()), nullptr, 2, confirm_);
  auto* confirm = new Button("confirm", Q(locales::ApiRegen()), nullptr, 4, confirm_);
  connect(cancel, &QAbstractButton::clicked, this, [this] {
    model_->regenerate_confirm = false;
    Refresh();
  });
  connect(confirm, &QAbstractButton::clicked, this, [this] {
    // Closes the question before the change starts, so it does not stay open while the mutation is
    // under way.
    model_->regenerate_confirm = false;
    model_->Mutate("token");
    Refresh();
  });
  confirm_buttons->addStretch(1);
  confirm_buttons->addWidget(cancel);
  confirm_buttons->addWidget(confirm);
  confirm_layout->addLayout(confirm_buttons);
  auth->content()->addWidget(confirm_);
  auto* auth_hint = Text(auth);
  auth_hint->setText(Q(locales::ApiAuthenticationHint()));
  auth->content()->addWidget(auth_hint);
  left->addWidget(auth);

  auto* agent = new SectionCard("api-agent-card", grid_host);
  auto* agent_head = new QHBoxLayout();
  agent_head->addWidget(new SectionHeader(Q(locales::ApiAgentTitle()), &icons::Sparkles(), agent), 1);
  agent_copy_ = new Button("api-agent-llms", Q(locales::ApiCopyLlms()), &icons::Copy(), 2, agent);
  connect(agent_copy_, &QAbstractButton::clicked, this, [this] {
    model_->Copy("api-agent-llms", model_->LLMsJob());
    Refresh();
  });
  agent_head->addWidget(agent_copy_);
  agent->content()->addLayout(agent_head);
  const std::pair<std::string, std::string> steps[] = {{locales::ApiAgentStepCopy(), locales::ApiAgentStepCopyHint()},
                                                       {locales::ApiAgentStepSend(), locales::ApiAgentStepSendHint()},
                                                       {locales::ApiAgentStepAsk(), locales::ApiAgentExample()}};
  for (int i = 0; i < 3; ++i) {
    auto* step = Text(agent);
    // The first arg fills %1 with the number. The overload with two strings then fills %2 and %3
    // in one pass, so a percent sign followed by a digit in a translated text is not taken for a
    // placeholder.
    step->setText(QString("%1. %2\n%3").arg(i + 1).arg(Q(steps[i].first), Q(steps[i].second)));
    agent->content()->addWidget(step);
  }
  auto* warning = Text(agent, "api-agent-warning");
  warning->setText(Q(locales::ApiAgentWarning()));
  agent->content()->addWidget(warning);
  right->addWidget(agent);
  column->addWidget(grid_host);

  auto* recent = new SectionCard("api-recent-card", body);
  auto* recent_head = new QHBoxLayout();
  recent_head->addWidget(new SectionHeader(Q(locales::ApiRecentCalls()), &icons::Clock(), recent), 1);
  auto* view_logs = new Button("api-view-logs", Q(locales::ApiViewAllLogs()), nullptr, 5, recent);
  connect(view_logs, &QAbstractButton::clicked, this, [this] {
    model_->SelectTab(2);
    Refresh();
  });
  recent_head->addWidget(view_logs);
  recent->content()->addLayout(recent_head);
  recent_ = Text(recent, "api-recent");
  recent_->setFont(Mono(10));
  recent->content()->addWidget(recent_);
  column->addWidget(recent);
  column->addStretch(1);
  // Comes last because QScrollArea wants the layout in place before it takes the widget. From here
  // on the scroll area owns the body.
  scroll->setWidget(body);
  return scroll;
}

// Places a search field and the endpoint list beside a read-only details pane. The list starts
// empty; RefreshReference fills it once the model has a document.
QWidget* ApiPageView::BuildReference() {
  auto* page = new QWidget(this);
  page->setObjectName("api-reference");
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  auto* header = new QHBoxLayout();
  reference_header_ = Text(page, "api-reference-header");
  QFont hf = reference_header_->font();
  hf.setWeight(QFont::Bold);
  reference_header_->setFont(hf);
  reference_base_ = Text(page, "api-reference-base");
  reference_base_->setFont(Mono(10));
  reference_header_->setWordWrap(false);
  reference_base_->setWordWrap(false);
  download_ = new Button("api-download-spec", "OpenAPI 3.0.3", &icons::Download(), 2, page);
  connect(download_, &QAbstractButton::clicked, this, [this] { Download(); });
  header->addWidget(reference_header_);
  header->addWidget(reference_base_);
  header->addStretch(1);
  header->addWidget(download_);
  column->addLayout(header);
  reference_body_ = new QWidget(page);
  panes_ = new QBoxLayout(QBoxLayout::LeftToRight, reference_body_);
  panes_->setContentsMargins(0, 0, 0, 0);
  auto* list_pane = new QWidget(reference_body_);
  auto* list_column = new QVBoxLayout(list_pane);
  list_column->setContentsMargins(0, 0, 0, 0);
  reference_search_ = new QLineEdit(list_pane);
  reference_search_->setObjectName("api-reference-search");
  reference_search_->setPlaceholderText(Q(locales::ApiReferenceSearchPathsMethodsOrFeatures()));
  // The query is kept in the view, and the filtering itself happens in RefreshReference.
  connect(reference_search_, &QLineEdit::textEdited, this, [this](const QString& text) {
    reference_query_ = S(text);
    Refresh();
  });
  endpoint_list_ = new QListWidget(list_pane);
  endpoint_list_->setObjectName("api-endpoint-list");
  // Rows carry the endpoint's key as user data. Group headers and the row for no matches have
  // none, so a click on them leaves the selection alone, and Refresh puts the highlight back on
  // the chosen endpoint.
  connect(endpoint_list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const std::string key = S(item->data(Qt::UserRole).toString());
    if (!key.empty()) reference_selected_ = key;
    Refresh();
  });
  list_column->addWidget(reference_search_);
  list_column->addWidget(endpoint_list_, 1);
  details_ = new QPlainTextEdit(reference_body_);
  details_->setObjectName("api-endpoint-details");
  details_->setReadOnly(true);
  details_->setFont(Mono(10));
  // The stretch factors share the free width as 29 to 71 between list and details.
  panes_->addWidget(list_pane, 29);
  panes_->addWidget(details_, 71);
  column->addWidget(reference_body_, 1);
  return page;
}

// Builds the toolbar, filters, table, footer and clear question of the call log. The table and the
// empty-log label take the same place in the column, and RefreshLogs shows one of the two.
QWidget* ApiPageView::BuildLogs() {
  auto* page = new QWidget(this);
  page->setObjectName("api-logs");
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* toolbar = new QHBoxLayout();
  counters_ = Text(page, "api-log-counters");
  counters_->setWordWrap(false);
  toolbar->addWidget(counters_);
  toolbar->addStretch(1);
  live_ = new Button("api-log-live", Q(locales::ApiLogsLive()), &icons::Pause(), 0, page);
  connect(live_, &QAbstractButton::clicked, this, [this] {
    // The button has two roles. On the first page it pauses or resumes live updates; from page 2
    // on it returns to the latest calls. RefreshLogs picks the label by the same limit, so both
    // have to change together.
    if (model_->logs.query.page < 2) {
      model_->logs.ToggleLive();
    } else {
      model_->logs.Latest();
    }
    Refresh();
  });
  refresh_logs_ = new Button("api-log-refresh", Q(locales::CommonRefresh()), &icons::RefreshCw(), 0, page);
  connect(refresh_logs_, &QAbstractButton::clicked, this, [this] {
    // The model's Refresh asks for the log again; the page's own Refresh below redraws with the
    // busy state.
    model_->logs.Refresh();
    Refresh();
  });
  clear_logs_ = new Button("api-log-clear", Q(locales::ApiLogsClearAll()), &icons::Trash(), 0, page);
  connect(clear_logs_, &QAbstractButton::clicked, this, [this] {
    // Only shows the question; the log is cleared from the confirm button.
    model_->logs.confirm = true;
    Refresh();
  });
  toolbar->addWidget(live_);
  toolbar->addWidget(refresh_logs_);
  toolbar->addWidget(clear_logs_);
  column->addLayout(toolbar);

  auto* filters = new QHBoxLayout();
  log_search_ = new QLineEdit(page);
  log_search_->setObjectName("api-logs-search");
  log_search_->setPlaceholderText(Q(locales::ApiLogsSearch()));
  connect(log_search_, &QLineEdit::textEdited, this, [this](const QString& text) {
    model_->logs.SearchEdited(S(text));
    Refresh();
  });
  // Each option pairs the value handed to the model with the label shown. "all" is the value of
  // the entry that does not narrow the list.
  std::vector<SelectOption> methods{{"all", Q(locales::ApiLogsAllMethods())}};
  for (const char* m : {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"}) methods.push_back({m, m});
  log_method_ = new Select(Select::Kind::kPage, "api-log-method", methods, Q(locales::ApiLogMethod()), true, page);
  log_status_ = new Select(Select::Kind::kPage, "api-log-status",
                           {{"all", Q(locales::ApiLogsAllStatuses())},
                            {"success", Q(locales::ApiLogsStatusSuccess())},
                            {"failure", Q(locales::ApiLogsStatusFailure())},
                            {"partial", Q(locales::ApiLogsStatusPartial())},
                            {"slow", Q(locales::ApiLogsStatusSlow())}},
                           Q(locales::ApiLogStatus()), true, page);
  // One handler serves both selects, so it ignores the value passed in and reads both controls.
  // Each change thus sends the complete pair of filters.
  auto picked = [this](const QVariant&) {
    // Passes on the search already in the query, since typed text reaches the model separately
    // through SearchEdited.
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
  log_banner_ = Text(page, "api-log-banner");
  column->addWidget(log_banner_);

  log_table_ = new QTableWidget(0, 6, page);
  log_table_->setObjectName("api-log-table");
  log_table_->setAccessibleName(Q(locales::ApiCallLogTab()));
  log_table_->setHorizontalHeaderLabels({Q(locales::ApiLogsTime()), Q(locales::ApiLogMethod()),
                                         Q(locales::ApiLogsEndpoint()), Q(locales::ApiLogStatus()),
                                         Q(locales::ApiLogLatency()), Q(locales::ApiLogsClientIP())});
  log_table_->verticalHeader()->hide();
  log_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  log_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  const int widths[] = {104, 64, 226, 113, 84, 124};
  for (int i = 0; i < 6; ++i) log_table_->setColumnWidth(i, widths[i]);
  // The endpoint column takes whatever width the others leave, so its entry in widths does not fix
  // its size.
  log_table_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
  connect(log_table_, &QTableWidget::cellClicked, this, [this](int row, int) {
    // The result may be gone or shorter than the rows on screen by the time of the click, so the
    // row is checked against the current result before it is used.
    if (model_->logs.result && row < static_cast<int>(model_->logs.result->items.size())) {
      model_->logs.selected = model_->logs.result->items[row];
    }
    Refresh();
  });
  column->addWidget(log_table_, 1);
  log_empty_ = Text(page, "api-log-empty");
  log_empty_->setAlignment(Qt::AlignCenter);
  column->addWidget(log_empty_, 1);

  auto* footer = new QHBoxLayout();
  log_range_ = Text(page, "api-log-range");
  footer->addWidget(log_range_);
  auto* capacity = new QLabel(Q(locales::ApiLogsCapacity()), page);
  footer->addWidget(capacity);
  footer->addStretch(1);
  std::vector<SelectOption> sizes;
  for (int n : {20, 50, 100, 200}) sizes.push_back({n, Q(locales::ApiLogsPerPage(n))});
  auto* size = new Select(Select::Kind::kPage, "api-log-size", sizes, Q(locales::ApiLogsPageSize()), true, page);
  // Set before the handler is attached, so the initial value does not reach SetPageSize. The
  // number only preselects the entry and has to agree with the page size the model starts with.
  size->SetValue(50);
  size->OnChanged([this](const QVariant& v) {
    model_->logs.SetPageSize(v.toInt());
    Refresh();
  });
  footer->addWidget(size);
  // Creates one footer button and stores it through `out` in the member that RefreshLogs uses. The
  // click handler copies `target` because it outlives this function, and calls it at the click, so
  // the page number is worked out from the query of that moment.
  auto page_button = [&](Button*& out, const std::string& label, const icons::LineIcon& icon, auto target) {
    out = new Button(label, Q(label), &icon, 0, page);
    connect(out, &QAbstractButton::clicked, this, [this, target] {
      model_->logs.GoToPage(target());
      Refresh();
    });
    footer->addWidget(out);
  };
  // On page 3 of 7 the four buttons lead to 1, 2, 4 and 7. The targets are not clamped here;
  // RefreshLogs disables the buttons that the footer does not allow.
  page_button(log_first_, locales::ApiLogsFirstPage(), icons::ChevronsLeft(), [] { return std::int64_t{1}; });
  page_button(log_previous_, locales::ApiLogsPreviousPage(), icons::ChevronLeft(),
              [this] { return std::int64_t{model_->logs.query.page} - 1; });
  log_page_ = Text(page, "api-log-page");
  footer->addWidget(log_page_);
  page_button(log_next_, locales::ApiLogsNextPage(), icons::ChevronRight(),
              [this] { return std::int64_t{model_->logs.query.page} + 1; });
  // Without a result the number of pages is unknown, and the target falls back to page 1.
  page_button(log_last_, locales::ApiLogsLastPage(), icons::ChevronsRight(),
              [this] { return model_->logs.result ? model_->logs.result->total_pages : std::int64_t{1}; });
  column->addLayout(footer);

  log_confirm_ = new QWidget(page);
  log_confirm_->setObjectName("api-log-clear-confirm");
  auto* confirm_layout = new QHBoxLayout(log_confirm_);
  auto* message = Text(log_confirm_);
  message->setText(Q(locales::ApiLogsConfirmClear()));
  auto* cancel = new Button("api-log-cancel-clear", Q(locales::CommonCancel()), nullptr, 2, log_confirm_);
  auto* confirm = new Button("api-log-confirm-clear", Q(locales::ApiLogsClearAll()), nullptr, 4, log_confirm_);
  connect(cancel, &QAbstractButton::clicked, this, [this] {
    model_->logs.confirm = false;
    Refresh();
  });
  connect(confirm, &QAbstractButton::clicked, this, [this] {
    model_->logs.Clear();
    Refresh();
  });
  confirm_layout->addWidget(message, 1);
  confirm_layout->addWidget(cancel);
  confirm_layout->addWidget(confirm);
  column->addWidget(log_confirm_);
  return page;
}

// Saves the OpenAPI document in three steps: ask for a path, write on the pool, report on the
// page's thread. downloading_ stays set through all three, and each way out has to clear it, or
// the button would stay busy and later clicks would be ignored.
void ApiPageView::Download() {
  if (downloading_ || !model_->document) return;
  // Set before the dialog opens, because the dialog runs its own event loop in which clicks and
  // redraws still arrive.
  downloading_ = true;
  Refresh();
  // The dialog runs on the event loop; the write runs as a job.
  const QString path =
      QFileDialog::getSaveFileName(window(), QString(), "wrenmoor-openapi.json", "OpenAPI JSON (*.json)");
  if (path.isEmpty()) {
    downloading_ = false;
    Refresh();
    return;
  }
  // The job holds its own reference to the document, so the document stays alive during the write
  // even if the model takes another one.
  jobs_->Start([this, doc = model_->document, target = S(path)]() -> std::function<void()> {
    base::Error err = ap::SaveDocument(*doc, target);
    // Clears the flag on success and failure alike. It needs no Refresh of its own, since Jobs
    // refreshes after each completion.
    return [this, err] {
      downloading_ = false;
      if (err) {
        const std::string text = RuntimeError(err);
        // An error whose text is blank would give an empty toast, so the general failure message
        // takes its place.
        model_->env().toast("error", base::TrimSpace(text).empty() ? locales::ApiActionFailed() : text);
      }
    };
  });
}

// Brings the page in line with the model and may be called at any time on the page's thread. Calls
// made while it runs, for instance through a resize it causes, return at once. There is no early
// return after the flag is set; one added later would have to clear it, or the page would stop
// redrawing.
void ApiPageView::Refresh() {
  if (refreshing_) return;
  refreshing_ = true;
  ap::ApiPage& m = *model_;
  m.SetConfigVisible(m.tab == 0);
  // Each redraw passes here, so a load starts only while none is done or under way.
  if (!m.loaded && !m.loading) m.Load();
  tabs_->SetSelected(m.tab);
  CopyButton(copy_llms_, "api-llms", Q(locales::ApiCopyLlms()),
             !m.state || m.state->base_url.empty() || m.loading || !m.mutation.empty());
  // The policies change together with the current page. Passing here on each redraw without the
  // test would only repeat the same settings.
  if (stack_->currentIndex() != m.tab) {
    // Hidden tabs take no part in the page's minimum size.
    for (int i = 0; i < stack_->count(); ++i) {
      const auto policy = i == m.tab ? QSizePolicy::Preferred : QSizePolicy::Ignored;
      stack_->widget(i)->setSizePolicy(policy, policy);
    }
    stack_->setCurrentIndex(m.tab);
  }
  // Only the visible tab is refreshed. The widgets of the other two keep older values until their
  // tab is selected, which brings them up to date before they matter.
  if (m.tab == 0) RefreshConfiguration();
  if (m.tab == 1) RefreshReference();
  if (m.tab == 2) RefreshLogs();
  refreshing_ = false;
}

// Fills the configuration tab. The state pointer is empty until a load has delivered one, so each
// use below tests it or sits in a branch where it is known to be set.
void ApiPageView::RefreshConfiguration() {
  ap::ApiPage& m = *model_;
  // Comes first so that the rest of the function draws whatever the poll has changed.
  m.PollConfiguration();
  const auto& c = style_.colors;
  const auto& t = style_.theme;
  const bool running = m.state && m.state->running;
  QString text;
  Color color = t.text_muted;
  // The order of the cases counts. Loading hides the rest, and the second case catches a missing
  // state, so the later ones may read through it. A server that is enabled but not running is
  // shown as unavailable in the danger color; one that is disabled and has no last error is shown
  // as stopped.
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
  status_->setStyleSheet("color: " + Css(color));
  status_url_->setText(running ? Q(m.state->base_url) : QString());
  status_url_->setVisible(running);
  enabled_->setChecked(running);
  enabled_->setEnabled(!m.Locked());
  // The page's own error comes before the last error in the service state. A failed load without
  // any text gets the general message, so the line is not left blank.
  std::string error = !m.err.empty() ? m.err : m.state ? m.state->last_error : "";
  if (error.empty() && m.load_failed) error = locales::ApiLoadFailed();
  runtime_error_->setText(Q(RuntimeText(error)));
  runtime_error_->setVisible(!error.empty());
  runtime_error_->setStyleSheet("color: " + Css(t.danger));
  // Tells unknown from none. Without statistics the counters show a dash while a request is
  // loading or has failed, and 0 otherwise. Old statistics stay visible during a reload, because
  // the dash requires that there are none.
  const bool dash = !m.summary.stats && (m.summary.loading || m.summary.failure);
  const auto& stats = m.summary.stats;
  stats_[0]->setText(stats ? QString::number(stats->today) : dash ? "—" : "0");
  stats_[1]->setText(stats ? QString::number(stats->failed) : dash ? "—" : "0");
  stats_[1]->setStyleSheet(stats && stats->failed > 0 ? "color: " + Css(t.danger) : QString());
  stats_[2]->setText(Q(stats ? ap::ApiRelativeTime(stats->last_request, base::Time::Now()) : "—"));

  scope_->SetSelected(m.state && m.state->listen_host == services::kAPIAllInterfaces ? 1 : 0);
  scope_->setEnabled(!m.Locked());
  // While the user types, the field already equals the draft and is left alone, since setText
  // would move the cursor to the end. It is written when the field lacks focus or the draft was
  // changed from elsewhere.
  if (!port_->hasFocus() || S(port_->text()) != m.port_draft) port_->setText(Q(m.port_draft));
  port_->setEnabled(!m.Locked());
  const auto port = ap::ApiPort(m.port_draft);
  // An empty field is not marked as an error, so the warning does not flash up while the user
  // clears it to type a new number.
  const bool invalid = !m.port_draft.empty() && !port;
  port_->setStyleSheet(invalid ? "border: 1px solid " + Css(t.danger) : QString());
  invalid_port_->setVisible(invalid);
  invalid_port_->setStyleSheet("color: " + Css(t.danger));
  apply_->SetLabel(Q(m.mutation == "port" ? locales::ApiApplying() : locales::ApiApply()));
  apply_->SetBusy(m.mutation == "port");
  // Apply needs a valid port that differs from the current one. With port 8080 in the state, the
  // draft 8080 leaves the button off and 8081 turns it on. Without a state, any valid port will
  // do.
  apply_->setEnabled(!m.Locked() && port && (!m.state || *port != m.state->port));
  const std::string base = m.state ? m.state->base_url : "";
  endpoint_->setText(base::TrimSpace(base).empty() ? QString("—") : Q(base));
  CopyButton(endpoint_copy_, "api-endpoint-copy", Q(locales::ApiCopyEndpoint()), m.Busy() || base.empty());
  const bool lan = m.state && m.state->listen_host == services::kAPIAllInterfaces;
  QString lan_text;
  if (lan) {
    // Starts with the main address, which the endpoint row already shows. With base A and remote
    // addresses A, B, B, the list holds B once.
    std::vector<std::string> seen{base};
    for (const std::string& url : m.state->remote_urls) {
      if (std::find(seen.begin(), seen.end(), url) != seen.end()) continue;
      seen.push_back(url);
      lan_text += Q(url) + "\n";
    }
    // Tests the service's list, not the lines written. If the remote addresses merely repeat the
    // main one, no line is added and this message does not appear either.
    if (m.state->remote_urls.empty()) lan_text += Q(locales::ApiRemoteAddressUnavailable()) + "\n";
    lan_text += "⚠ " + Q(locales::ApiLANWarning()) + "\n" + Q(locales::ApiRemoteCDPHint());
  }
  lan_->setText(lan_text);
  lan_->setVisible(lan);

  // The mask has 28 bullets whatever the token's length, so it does not give the length away.
  token_->setText(m.token.empty() ? "—" : m.show_token ? Q(m.token) : QString(28, QChar(0x2022)));
  reveal_->SetLabel(Q(m.show_token ? locales::ApiHideToken() : locales::ApiShowToken()));
  reveal_->setEnabled(!m.Busy() && !m.token.empty());
  CopyButton(token_copy_, "api-token", Q(locales::ApiCopyAccessToken()), m.Busy() || m.token.empty());
  regenerate_->SetBusy(m.mutation == "token");
  regenerate_->setEnabled(!m.Locked());
  confirm_->setVisible(m.regenerate_confirm);
  for (auto* b : confirm_->findChildren<Button*>()) b->setEnabled(!m.Locked());

  const bool quickstart_off = m.Busy() || !m.state || !m.state->running || m.state->base_url.empty();
  // An index outside the three languages selects the first segment instead of reaching past the
  // control's entries.
  language_->SetSelected(m.code_language >= 0 && m.code_language <= 2 ? m.code_language : 0);
  language_->setEnabled(!quickstart_off);
  const QString code = Q(ap::ApiBuildQuickstart(m.code_language, base, "", false));
  // Replaced only when it differs, because setPlainText resets the scroll position and any
  // selection the user has made.
  if (code_->toPlainText() != code) code_->setPlainText(code);
  CopyButton(code_copy_, "api-code-copy", Q(locales::ApiCopyWithToken()), quickstart_off);
  CopyButton(agent_copy_, "api-agent-llms", Q(locales::ApiCopyLlms()), !m.state || base.empty() || m.Busy());

  QString recent;
  // The loading, failure and empty texts appear only when there are no calls to show. Calls from
  // an earlier request stay on screen while a new one runs or fails.
  if (m.summary.recent.empty()) {
    recent = Q(m.summary.loading   ? locales::ApiLogsLoading()
               : m.summary.failure ? locales::ApiLogsLoadFailed()
                                   : locales::ApiRecentEmpty());
  }
  for (const auto& e : m.summary.recent) {
    const std::string ip(base::TrimSpace(e.client_ip));
    recent += Q(base::Sprintf("%d  %s %s  %s  %s  %s\n", e.status, e.method, e.path, ap::ApiRecentLatency(e.latency_ms),
                              ip.empty() ? "—" : ip, ap::ApiRelativeTime(e.time, base::Time::Now())));
  }
  recent_->setText(recent.trimmed());
  // One column below 760.
  const int width = stack_->width() - 32;
  // The width used is the stack's less 32, so the switch lies at 792: a stack of 791 gives 759 and
  // one column, 792 gives 760 and two. A result of zero or less counts as not laid out yet and
  // keeps two columns.
  grid_->setDirection(width > 0 && width < 760 ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  (void)c;
}

// Filters the endpoints, settles the selection, and updates the list and the details, in that
// order because each step uses the one before. Without a document only the header changes.
void ApiPageView::RefreshReference() {
  ap::ApiPage& m = *model_;
  const ap::Document* doc = m.document.get();
  if (!doc) {
    reference_header_->setText(Q(locales::ApiLoadFailed()));
    return;
  }
  const std::string base = m.state ? ap::ReferenceBase(m.state->base_url) : "";
  reference_header_->setText(
      Q(base::Sprintf("LOCAL REST API · v1 · %d %s", doc->endpoints().size(), locales::ApiReferenceEndpoints())));
  reference_base_->setText(Q(base + "/api/v1"));
  download_->SetBusy(downloading_);
  download_->setEnabled(!downloading_);
  const auto filtered = ap::FilterEndpoints(*doc, reference_query_);
  const ap::Endpoint* shown = nullptr;
  // Keeps the user's endpoint if the filter still includes it; otherwise the first match is
  // chosen, or none.
  for (const ap::Endpoint* e : filtered) {
    if (e->Key() == reference_selected_) shown = e;
  }
  if (!shown && !filtered.empty()) shown = filtered.front();
  // Writes the outcome back, so a filter can move the selection for good. If B is chosen and the
  // filter leaves A and C, A is selected and stays so after the filter is cleared.
  reference_selected_ = shown ? shown->Key() : "";
  const ap::BackendTexts texts = Texts();
  std::vector<std::string> keys;
  for (const ap::Endpoint* e : filtered) keys.push_back(e->Key());
  // The language goes in as a last entry, so a change of language rebuilds the list even though
  // the endpoint keys are the same.
  keys.push_back(texts.language);
  // Rebuilding clears the list and its scroll position, so it is done only when the rows really
  // differ and not on every redraw.
  if (keys != reference_rows_) {
    reference_rows_ = std::move(keys);
    RebuildEndpointList(filtered, texts);
  }
  for (int i = 0; i < endpoint_list_->count(); ++i) {
    QListWidgetItem* item = endpoint_list_->item(i);
    const bool chosen = shown && item->data(Qt::UserRole).toString() == Q(shown->Key());
    if (item->isSelected() != chosen) item->setSelected(chosen);
  }
  // Stacked below 680 of body width.
  const int width = reference_body_->width();
  // Set before the return below, so the panes also follow the width when no endpoint matches. A
  // width of zero keeps them side by side.
  panes_->setDirection(width > 0 && width < 680 ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  if (!shown) {
    details_->setPlainText(Q(locales::ApiReferenceAdjustTheFiltersOnTheLeftToViewEndpoint()));
    return;
  }
  const QString text = Q(Details(*doc, *shown, base, texts));
  // The same text is not set again, which keeps the reader's place in the details across redraws.
  if (details_->toPlainText() != text) details_->setPlainText(text);
}

// Adds a header wherever the group changes from one endpoint to the next, so endpoints of a group
// have to be adjacent. Groups A, A, B give header A, two rows, header B and one row. Each item is
// created with the list as parent, which inserts it and hands over ownership.
void ApiPageView::RebuildEndpointList(const std::vector<const ap::Endpoint*>& filtered, const ap::BackendTexts& texts) {
  const ap::Document* doc = model_->document.get();
  endpoint_list_->clear();
  std::string group;
  for (const ap::Endpoint* e : filtered) {
    // The test for an empty list covers a first group without a name, which would equal the
    // initial value of `group` and get no header.
    if (e->Group() != group || endpoint_list_->count() == 0) {
      group = e->Group();
      std::string label = group;
      // English shows the tag's name. Other languages show the description of the matching tag,
      // and the name remains when no tag matches.
      if (texts.language != "en") {
        for (const ap::JsonNode* tag : doc->tags()) {
          if (tag->Text("name") == group) label = tag->Text("description");
        }
      }
      auto* header = new QListWidgetItem(Q(label), endpoint_list_);
      // Without flags the header can be neither selected nor enabled, and the empty key below
      // marks it as no endpoint.
      header->setFlags(Qt::NoItemFlags);
      header->setData(Qt::UserRole, QString());
    }
    auto* row = new QListWidgetItem(Q(e->Summary(texts) + "\n" + e->method + "  " + e->path), endpoint_list_);
    row->setData(Qt::UserRole, Q(e->Key()));
  }
  if (filtered.empty()) new QListWidgetItem(Q(locales::ApiReferenceNoMatchingEndpoints()), endpoint_list_);
}

// Composes the details as plain text: title, request line, description, authentication, parameters
// and a curl example. The endpoint's operation and security must be set, as both are read without
// a test.
std::string ApiPageView::Details(const ap::Document& document, const ap::Endpoint& endpoint, const std::string& base,
                                 const ap::BackendTexts& texts) {
  const ap::Document* doc = &document;
  const ap::Endpoint* shown = &endpoint;
  std::string d = shown->Summary(texts);
  // The credential flag comes first: such an endpoint is labelled by it even if its security list
  // is empty. An empty list without the flag means public, and an endpoint with security entries
  // gets no mark. The authentication text further down makes the same choice, so the two tests
  // belong together.
  if (shown->operation->Flag("x-cdp-credential-auth")) {
    d += "  [" + locales::ApiReferenceConnectionCredential() + "]";
  } else if (shown->security->elements().empty()) {
    d += "  [" + locales::ApiReferencePublic() + "]";
  }
  d += "\n" + shown->method + " " + shown->path + "\n\n";
  if (std::string description = shown->Description(texts); !description.empty()) d += description + "\n\n";
  d += shown->operation->Flag("x-cdp-credential-auth")
           ? locales::ApiReferenceUseTheReturnedCDPURLDirectlyItIncludesThe()
       : !shown->security->elements().empty() ? std::string("Authorization: Bearer $WRENMOOR_TOKEN")
                                              : locales::ApiReferenceNoAuthenticationRequired();
  d += "\n\n";
  if (!shown->parameters.empty()) {
    d += locales::ApiReferencePathAndQueryParameters() + "\n";
    for (const ap::JsonNode* p : shown->parameters) {
      // A parameter entry may be null; it then gives a line with empty name and location instead
      // of ending the list.
      const ap::JsonNode* schema = p ? p->Member("schema") : nullptr;
      // A required path parameter called id starts as "id *  path", followed by its type and
      // constraints.
      d += "  " + (p ? p->Text("name") : "") + (p && p->Flag("required") ? " *" : "") + "  " +
           (p ? p->Text("in") : "") + " · " + doc->SchemaType(schema) + "  " + doc->Constraints(schema) + "\n";
    }
    d += "\n";
  }
  d += locales::ApiReferenceCURLExample() + "\n" + ap::ReferenceCurl(*doc, *shown, base) + "\n";
  return d;
}

// Fills the log tab from model_->logs. The poll comes first and the result pointer is taken after
// it, so the whole function draws one and the same result.
void ApiPageView::RefreshLogs() {
  ap::ApiLogs& l = model_->logs;
  l.Poll();
  const auto& t = style_.theme;
  const auto* page = l.result.get();
  // Without a result the counters show a dash while loading and 0 otherwise. The callers pass 0 in
  // that case, so the number is not read from a missing page.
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
  // Looks at all_total, not at total. A filter with no matches can leave total at 0 while
  // all_total is 12, and the log can still be cleared.
  clear_logs_->setEnabled(!l.clearing && page && page->all_total > 0);
  // A focused field is not touched, so a redraw cannot overwrite what the user is typing. Once
  // focus is gone, the field takes over the model's text.
  if (!log_search_->hasFocus() && S(log_search_->text()) != l.search) log_search_->setText(Q(l.search));
  log_search_->setEnabled(!l.clearing);
  log_method_->SetValue(Q(l.query.method));
  log_status_->SetValue(Q(l.query.status));
  log_method_->setEnabled(!l.clearing);
  log_status_->setEnabled(!l.clearing);
  QString banner;
  if (l.failure == "clear") {
    banner = Q(locales::ApiLogsClearFailed());
  } else if (l.failure == "load") {
    // A zero update time means that no load has succeeded yet. Otherwise the rows on screen come
    // from an earlier load, and the banner calls them out of date.
    banner = Q(l.updated.IsZero() ? locales::ApiLogsLoadFailed() : locales::ApiLogsStale());
  }
  log_banner_->setText(banner);
  log_banner_->setVisible(!banner.isEmpty());
  log_banner_->setStyleSheet("color: " + Css(t.danger));

  const bool rows = page && !page->items.empty();
  log_table_->setVisible(rows);
  log_empty_->setVisible(!rows);
  if (!rows) {
    // The first case that fits wins: loading, a failed first load, filters without a match, and
    // last a log with no requests. A later failed load does not change this text, because the
    // banner already reports it.
    log_empty_->setText(Q(l.loading                                   ? locales::ApiLogsLoading()
                          : l.failure == "load" && l.updated.IsZero() ? locales::ApiLogsLoadFailed()
                          : l.HasFilters()                            ? locales::ApiLogsNoResults()
                                           : locales::ApiLogsNoRequests() + "\n" + locales::ApiLogsNoRequestsHint()));
  }
  const ap::BackendTexts texts = Texts();
  const int n = rows ? static_cast<int>(page->items.size()) : 0;
  // Shrinking drops the surplus rows together with their items. Growing adds rows without any
  // items, which is why the loop below tests for null.
  log_table_->setRowCount(n);
  for (int r = 0; r < n; ++r) {
    const auto& e = page->items[r];
    // The order of the cells must match the header labels set in BuildLogs. The endpoint cell has
    // two lines, its name above the path.
    const QString cells[] = {Q(ap::ApiLogTime(e.time, false)),
                             Q(e.method),
                             Q(ap::ApiLogEndpoint(model_->document.get(), e, texts) + "\n" + e.path),
                             Q(base::Sprintf("%d · %s", e.status, ap::ApiLogStatus(e))),
                             Q(base::Sprintf("%d ms", e.latency_ms)),
                             Q(base::TrimSpace(e.client_ip).empty() ? "—" : e.client_ip)};
    for (int col = 0; col < 6; ++col) {
      auto* item = log_table_->item(r, col);
      // Existing items are reused, so a redraw keeps the selected row. The table owns each item
      // once it is set.
      if (!item) {
        item = new QTableWidgetItem();
        log_table_->setItem(r, col, item);
      }
      if (item->text() != cells[col]) item->setText(cells[col]);
    }
    // Tall enough for the two lines of the endpoint cell.
    log_table_->setRowHeight(r, 52);
  }
  // Loading and clearing count alike as busy for the footer, which decides the range, the page
  // numbers and the buttons' state.
  const ap::LogFooter f = ap::ApiLogFooter(page, l.query, l.loading || l.clearing);
  log_range_->setText(l.loading ? Q(locales::CommonLoading()) : Q(locales::ApiLogsPageRange(f.first, f.last, f.total)));
  log_page_->setText(page ? Q(locales::ApiLogsPageNumber(f.page, f.total_pages)) : QString("—"));
  log_first_->setEnabled(f.previous_enabled);
  log_previous_->setEnabled(f.previous_enabled);
  // Next and last share one flag, as first and previous do, because each pair is pointless at the
  // same end of the log.
  log_next_->setEnabled(f.next_enabled);
  log_last_->setEnabled(f.next_enabled);
  log_confirm_->setVisible(l.confirm);
  // Locks both buttons during a clear, so a second click cannot start another one.
  for (auto* b : log_confirm_->findChildren<Button*>()) b->setEnabled(!l.clearing);
}

}  // namespace wrenmoor::gui

#include "gui/proxies/proxies_library_view.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QThread>
#include <QThreadPool>
#include <cmath>
#include <future>
#include <memory>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/kit/accessible_controls.h"
#include "gui/kit/file_dialogs.h"
#include "gui/kit/formats.h"
#include "gui/kit/furniture.h"
#include "gui/kit/glass.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/painted_lines.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/runtime_text.h"
#include "gui/kit/scrolled.h"
#include "gui/proxies/display.h"
#include "gui/proxies/local_dates.h"
#include "gui/proxies/proxy_display.h"
#include "gui/shell/app.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

namespace px = proxies;

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QLabel* Text(QWidget* parent, const QString& text, const char* key = nullptr) {
  auto* label = new QLabel(text, parent);
  if (key) label->setObjectName(key);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Both text roles: a label in a table cell draws with the Text role.
void Colour(QWidget* w, Color c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, ToQColor(c));
  p.setColor(QPalette::Text, ToQColor(c));
  w->setPalette(p);
}

QFont Sized(QFont f, double size, int weight = QFont::Normal) {
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

QFont Mono(double size) { return Sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), size); }

// A flat button drawn by the widgets laid out in it: it asks for the room
// they need (a plain button's hint knows only its own text).
class ContentButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
  QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint(); }
};

// One failure of a bulk import in the interface language. The import names
// the line as "line N: " before the reason; the catalogue knows the Chinese
// numbered form, which translates the reason too.
std::string ImportErrorText(std::string_view error) {
  static const QRegularExpression numbered(QStringLiteral("^line (\\d+): (.*)$"),
                                           QRegularExpression::DotMatchesEverythingOption);
  const QRegularExpressionMatch m = numbered.match(Q(error));
  if (!m.hasMatch()) return RuntimeText(error);
  return RuntimeText(base::Sprintf("第 %d 行：%v", m.captured(1).toInt(), m.captured(2).toStdString()));
}

// The column titles in the interface language, in column order.
std::vector<std::string> ColumnTitles() {
  return {"",
          locales::ProxiesColProtocol(),
          locales::ProxiesColName(),
          locales::ProxiesColSource(),
          locales::ProxiesColIP() + " / " + locales::ProxiesColCountry(),
          locales::ProxiesColLatency(),
          locales::ProxiesColStatus(),
          locales::ProxiesColTraffic(),
          locales::ProxiesColProfiles(),
          locales::ProxiesColActions()};
}

// The columns' keys and measures; the table takes its titles from
// ColumnTitles.
const std::vector<TableColumn>& Columns() {
  static const std::vector<TableColumn> columns{
      {"", "select", 20, 0, ColumnAlign::kStart, false},   {"", "protocol", 96, 0, ColumnAlign::kStart, true},
      {"", "name", 0, 180, ColumnAlign::kStart, true},     {"", "source", 0, 130, ColumnAlign::kStart, true},
      {"", "ip", 0, 270, ColumnAlign::kStart, true},       {"", "latency", 75, 0, ColumnAlign::kCenter, true},
      {"", "status", 64, 0, ColumnAlign::kCenter, true},   {"", "traffic", 150, 0, ColumnAlign::kCenter, true},
      {"", "profiles", 60, 0, ColumnAlign::kCenter, true}, {"", "actions", 144, 0, ColumnAlign::kEnd, false},
  };
  return columns;
}

}  // namespace

// Writes the clipboard on the GUI thread (at once when already there). A
// worker waits at most 2 s, so a GUI thread that waits for its jobs never
// deadlocks with a copy in flight: the copy then fails as unavailable.
base::Error WriteClipboard(std::string_view utf8) {
  auto write = [text = Q(utf8)] {
    QClipboard* clipboard = QApplication::clipboard();
    if (!clipboard) return services::ErrClipboardUnavailable;
    clipboard->setText(text);
    return base::Error();
  };
  if (QThread::currentThread() == qApp->thread()) return write();
  auto done = std::make_shared<std::promise<base::Error>>();
  std::future<base::Error> result = done->get_future();
  QMetaObject::invokeMethod(
      qApp, [done, write] { done->set_value(write()); }, Qt::QueuedConnection);
  if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return services::ErrClipboardUnavailable;
  return result.get();
}

// ---- QtJobRunner

struct QtJobRunner::Pool {
  QThreadPool pool;
};

QtJobRunner::QtJobRunner(QObject* target, std::function<void()> after)
    : target_(target), after_(std::move(after)), pool_(std::make_unique<Pool>()) {
  pool_->pool.setMaxThreadCount(8);
}

QtJobRunner::~QtJobRunner() { pool_->pool.waitForDone(); }

void QtJobRunner::Start(std::function<std::function<void()>()> work) {
  QPointer<QObject> target(target_);
  pool_->pool.start([target, after = after_, work = std::move(work)] {
    std::function<void()> done = work();
    if (!target) return;
    QMetaObject::invokeMethod(
        target.data(),
        [done = std::move(done), after] {
          done();
          if (after) after();
        },
        Qt::QueuedConnection);
  });
}

void QtJobRunner::Wait() { pool_->pool.waitForDone(); }

proxies::PageEnv ProxiesPageEnv(App& app, QWidget* window) {
  px::PageEnv env;
  App* a = &app;
  env.notify = [a](std::string_view kind, std::string_view text) { return a->Notify(kind, text); };
  env.dismiss = [a](std::string_view id) { a->Dismiss(id); };
  env.prefs = [a]() -> const Prefs& { return a->prefs(); };
  env.set_prefs = [a](const std::function<void(Prefs&)>& change) { a->SetPrefs(change); };
  env.language = [] { return BackendLanguage(); };
  env.runtime_text = [](std::string_view s) { return RuntimeText(s); };
  env.runtime_error = [](const base::Error& e) { return RuntimeError(e); };
  env.latency_text = [](std::int64_t ms) { return FmtLatency(ms); };
  env.bytes_text = [](std::int64_t n) { return FmtBytes(n); };
  // The proxy service writes from its workers; the clipboard lives on the
  // GUI thread.
  env.clipboard = [](std::string_view text) { return WriteClipboard(text); };
  QPointer<QWidget> parent(window);
  auto filter = [](const px::FileDialog& d) { return Q(d.filter_name + " (*." + d.extension + ")"); };
  env.open_file = [parent, filter](const px::FileDialog& d) {
    const QString path = PickFileToOpen(parent, Q(d.title), filter(d));
    return px::FileChoice{.path = path.toStdString(), .cancelled = path.isEmpty(), .err = {}};
  };
  env.save_file = [parent, filter](const px::FileDialog& d) {
    const QString path = PickFileToSave(parent, Q(d.title), Q(d.file_name), filter(d));
    return px::FileChoice{.path = path.toStdString(), .cancelled = path.isEmpty(), .err = {}};
  };
  return env;
}

// The import dialog's body: as tall as its content, never taller than the
// dialog leaves it, scrolling what does not fit.
class ImportBody : public QScrollArea {
 public:
  explicit ImportBody(QWidget* parent) : QScrollArea(parent) {
    setObjectName("import-scroll");
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  }
  QSize sizeHint() const override {
    const QWidget* content = widget();
    if (!content) return QScrollArea::sizeHint();
    const int width = viewport()->width() > 0 ? viewport()->width() : content->sizeHint().width();
    const int height = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    return {content->sizeHint().width(), height};
  }
  QSize minimumSizeHint() const override { return {QScrollArea::minimumSizeHint().width(), 0}; }
};

// ---- ProxyImportDialog

class ProxyImportDialog::Impl : public ShadedDialog {
 public:
  Impl(QWidget* window, px::ProxiesPage& page, std::function<void()> changed)
      : ShadedDialog(window, "proxy-import", Q(locales::ProxiesBulkImport()), 448),
        page_(page),
        changed_(std::move(changed)) {
    modal_->OnDismiss([this] {
      if (page_.importer.busy || page_.importer.picking) return false;
      page_.importer.open = false;
      return true;
    });
    auto* c = modal_->content();
    c->setSpacing(16);
    auto* header = new QHBoxLayout();
    header_ = header;
    header->setSpacing(12);
    title_ = Text(modal_->panel(), Q(locales::ProxiesBulkImport()), "import-title");
    header->addWidget(title_, 1);
    close_ = new IconButton("close", icons::X(), Q(locales::CommonClose()), 18, modal_->panel());
    QObject::connect(close_, &QAbstractButton::clicked, this, [this] { Close(); });
    header->addWidget(close_);
    c->addLayout(header);
    // Everything between the header and the footer scrolls when the window
    // is too low for it.
    body_ = new ImportBody(modal_->panel());
    auto* content = new QWidget(body_);
    content->setObjectName("import-body");
    auto* b = new QVBoxLayout(content);
    body_layout_ = b;
    b->setContentsMargins(0, 0, 0, 0);
    b->setSpacing(16);
    body_->setWidget(content);
    c->addWidget(body_, 1);
    auto* formats = new QHBoxLayout();
    formats->setSpacing(8);
    lines_ = new Button("lines", Q(locales::ProxiesImportURILines()), nullptr, kButtonSecondary, content);
    json_ = new Button("json", Q(locales::ProxiesImportJSONFile()), nullptr, kButtonSecondary, content);
    for (auto [b, f] : {std::pair{lines_, "lines"}, std::pair{json_, "json"}}) {
      QObject::connect(b, &QAbstractButton::clicked, this, [this, f = std::string(f)] {
        page_.importer.format = f;
        Refresh();
      });
      // The chosen format reads as chosen: the soft accent on its own border.
      b->SetLookAdjust([this, f = std::string(f)](const KitStyle& style, ButtonLook look, bool) {
        if (page_.importer.format == f) {
          look.background = style.colors.accent_soft;
          look.border = style.colors.accent_border;
        }
        return look;
      });
      b->SetSize(kButtonSmall);
      formats->addWidget(b);
    }
    formats->addStretch(1);
    b->addLayout(formats);
    hint_ = Text(content, QString(), "import-hint");
    hint_->setWordWrap(true);
    b->addWidget(hint_);
    examples_ = Text(content,
                     "vless://uuid@example.com:443?security=tls\n"
                     "hysteria2://password@example.com:443?sni=edge.example.com\n"
                     "ss://base64(method:password)@example.com:8388\n"
                     "anytls://password@example.com:443",
                     "import-examples");
    examples_->setFont(Mono(10.5));
    b->addWidget(examples_);
    text_ = new QPlainTextEdit(content);
    text_->setObjectName("uri-lines");
    text_->setTabChangesFocus(true);
    text_->setAccessibleName(Q(locales::ProxiesImportURILines()));
    text_->setFixedHeight(160);
    text_->setFont(Mono(12.25));
    text_->setPlaceholderText(
        "socks5://user:pass@example.com:1080\n"
        "trojan://password@example.com:443#My%20Proxy\n"
        "vmess://…");
    // Typing and the format switch change only this dialog: the library
    // behind it is not drawn again for them.
    QObject::connect(text_, &QPlainTextEdit::textChanged, this, [this] {
      if (syncing_) return;
      page_.importer.text = text_->toPlainText().toStdString();
      Refresh();
    });
    b->addWidget(text_);
    choose_ = new Button("choose-file", QString(), &icons::FolderOpen(), kButtonSecondary, content);
    choose_->setFixedHeight(56);
    QObject::connect(choose_, &QAbstractButton::clicked, this, [this] {
      page_.Pick();
      changed_();
    });
    b->addWidget(choose_);
    path_ = Text(content, QString(), "import-path");
    path_->setFont(Mono(10.5));
    b->addWidget(path_);
    result_ = new QWidget(content);
    result_->setObjectName("import-result");
    auto* rc = new QVBoxLayout(result_);
    rc->setContentsMargins(12, 8, 12, 8);
    rc->setSpacing(4);
    count_ = Text(result_, QString(), "import-count");
    errors_ = Text(result_, QString(), "import-errors");
    errors_->setWordWrap(true);
    errors_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rc->addWidget(count_);
    b->addWidget(result_);
    // The failed lines in a box of their own, in the danger colour, also
    // when others were imported.
    failures_ = new QWidget(content);
    failures_->setObjectName("import-failures");
    auto* fc = new QVBoxLayout(failures_);
    fc->setContentsMargins(12, 8, 12, 8);
    errors_->setParent(failures_);
    fc->addWidget(errors_);
    b->addWidget(failures_);
    auto* footer = new QHBoxLayout();
    footer_ = footer;
    footer->setSpacing(12);
    close_footer_ = new Button("close-footer", Q(locales::CommonClose()), nullptr, kButtonSecondary, modal_->panel());
    import_ = new Button("import", Q(locales::ProxiesImport()), &icons::Upload(), kButtonPrimary, modal_->panel());
    QObject::connect(close_footer_, &QAbstractButton::clicked, this, [this] { Close(); });
    QObject::connect(import_, &QAbstractButton::clicked, this, [this] {
      page_.ImportProxies();
      changed_();
    });
    // The two share the footer's width.
    for (Button* b : {close_footer_, import_}) {
      b->SetRowSized(true);
      b->setMinimumSize(0, 36);
      b->setMaximumSize(QWIDGETSIZE_MAX, 36);
      b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
      footer->addWidget(b, 1);
    }
    c->addLayout(footer);
  }

  // The body's scroll bar runs in the panel's right padding, so that the
  // body keeps the width of the header and the footer (the modal's frame
  // sets its padding again when it is restyled).
  void FitPadding() {
    const int pad = static_cast<int>(std::lround(5 * style_.spacing()));
    const int bar = body_->verticalScrollBar()->sizeHint().width();
    const QMargins fitted(pad, pad, 0, pad);
    if (modal_->content()->contentsMargins() == fitted) return;
    modal_->content()->setContentsMargins(fitted);
    header_->setContentsMargins(0, 0, pad, 0);
    footer_->setContentsMargins(0, 0, pad, 0);
    body_layout_->setContentsMargins(0, 0, std::max(0, pad - bar), 0);
  }

  void Close() {
    if (page_.importer.busy || page_.importer.picking) return;
    page_.importer.open = false;
    changed_();
  }

  void Refresh() {
    const auto& s = page_.importer;
    if (!s.open) {
      if (is_open()) modal_->Close();
      return;
    }
    if (!is_open()) Open();
    FitPadding();
    const bool json = s.format == "json";
    const bool locked = s.busy || s.picking;
    close_->SetDisabled(locked);
    close_footer_->SetDisabled(locked);
    lines_->SetDisabled(s.busy);
    json_->SetDisabled(s.busy);
    lines_->update();
    json_->update();
    hint_->setText(Q(json ? locales::ProxiesImportJSONHint() : locales::ProxiesImportProtocolsHint()));
    examples_->setVisible(!json);
    text_->setVisible(!json);
    text_->setEnabled(!s.busy);
    if (text_->toPlainText().toStdString() != s.text) {
      syncing_ = true;
      text_->setPlainText(Q(s.text));
      syncing_ = false;
    }
    choose_->setVisible(json);
    choose_->SetLabel(s.path.empty() ? Q(locales::ProxiesImportChooseFile()) : Q(s.path));
    choose_->setToolTip(Q(s.path));
    choose_->SetDisabled(locked);
    path_->setVisible(json && !s.path.empty());
    path_->setText(Q(s.path));
    const bool result_shown = result_->isVisibleTo(result_->parentWidget());
    result_->setVisible(s.result.has_value());
    failures_->setVisible(s.result.has_value() && !s.result->errors.empty());
    body_->updateGeometry();
    if (s.result) {
      const Color c = s.result->imported > 0 ? style_.theme.success : style_.theme.danger;
      const Color danger = style_.theme.danger;
      const auto tint = [](const char* box, Color c) {
        return QStringLiteral("QWidget#%1 { background: %2; border-radius: 8px; }")
            .arg(QLatin1String(box), Css(Color{c.r, c.g, c.b, static_cast<std::uint8_t>(c.a / 10)}));
      };
      result_->setStyleSheet(tint("import-result", c));
      failures_->setStyleSheet(tint("import-failures", danger));
      const std::string entity = s.result->imported == 1 ? locales::ProxiesProxyWord() : locales::ProxiesProxiesWord();
      count_->setText(Q(locales::ProxiesImportedCount(std::to_string(s.result->imported), entity)));
      Colour(count_, c);
      std::vector<std::string> lines;
      for (const auto& e : s.result->errors) lines.push_back(ImportErrorText(e));
      errors_->setText(Q(base::Join(lines, "\n")));
      Colour(errors_, Color{danger.r, danger.g, danger.b, static_cast<std::uint8_t>(danger.a * 7 / 10)});
    }
    import_->SetBusy(s.busy);
    import_->SetDisabled(locked || s.Empty());
    // A new result scrolls into view, its failed lines with it.
    if (s.result && !result_shown) {
      QMetaObject::invokeMethod(
          body_,
          [body = QPointer<QScrollArea>(body_), failures = QPointer<QWidget>(failures_),
           result = QPointer<QWidget>(result_)] {
            if (!body || !result) return;
            body->widget()->adjustSize();
            body->ensureWidgetVisible(failures && failures->isVisible() ? failures : result, 0, 0);
            body->ensureWidgetVisible(result, 0, 0);
            body->horizontalScrollBar()->setValue(0);
          },
          Qt::QueuedConnection);
    }
  }

  void Restyle(const KitStyle& style) {
    style_ = style;
    RestyleAll(modal_.data(), style);
    FitPadding();
    QFont f = title_->font();
    title_->setFont(Sized(f, 14, QFont::DemiBold));
    Colour(hint_, style.theme.text_muted);
    Colour(examples_, style.theme.text_muted);
    examples_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 8px; padding: 8px 12px; }")
                                 .arg(style.theme.dark ? "#111111" : "#f6f8fb"));
  }

  px::ProxiesPage& page_;
  std::function<void()> changed_;
  KitStyle style_;
  bool syncing_ = false;
  QLabel* title_;
  IconButton* close_;
  QHBoxLayout* header_;
  QScrollArea* body_;
  QVBoxLayout* body_layout_;
  QHBoxLayout* footer_;
  Button* lines_;
  Button* json_;
  QLabel* hint_;
  QLabel* examples_;
  QPlainTextEdit* text_;
  Button* choose_;
  QLabel* path_;
  QWidget* result_;
  QLabel* count_;
  QWidget* failures_;
  QLabel* errors_;
  Button* close_footer_;
  Button* import_;
};

ProxyImportDialog::ProxyImportDialog(QWidget* window, px::ProxiesPage& page, std::function<void()> changed)
    : QObject(window), impl_(std::make_unique<Impl>(window, page, std::move(changed))) {}
ProxyImportDialog::~ProxyImportDialog() = default;
void ProxyImportDialog::Refresh() { impl_->Refresh(); }
void ProxyImportDialog::Restyle(const KitStyle& style) { impl_->Restyle(style); }
QWidget* ProxyImportDialog::panel() const { return impl_->modal()->panel(); }

// ---- ProxyLibraryView

ProxyLibraryView::ProxyLibraryView(px::ProxiesPage& page, QWidget* parent) : QWidget(parent), page_(page) {
  setObjectName("proxy-library");
  list_.selectable = true;
  Build();
}

ProxyLibraryView::~ProxyLibraryView() { DropDialogs(); }

void ProxyLibraryView::DropDialogs() {
  delete import_.data();
  delete delete_one_.data();
  delete delete_many_.data();
}

void ProxyLibraryView::SetViewMode(std::string mode) {
  view_mode_ = std::move(mode);
  if (view_toggle_) view_toggle_->SetSelected(view_mode_ == "card" ? 1 : 0);
}

void ProxyLibraryView::SetPageSize(int size) { page_size_ = std::max(1, size); }

void ProxyLibraryView::Build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(BuildToolbar());
  banner_ = new ErrorBanner(this);
  column->addWidget(banner_);
  body_ = new QStackedWidget(this);
  body_->setObjectName("proxy-body");
  loading_ = new LoadingState(body_);
  auto* empty_actions = new QWidget(body_);
  auto* er = new QHBoxLayout(empty_actions);
  er->setSpacing(12);
  auto* empty_import = new Button("empty-import", Q(locales::ProxiesBulkImportShort()), &icons::Upload(),
                                  kButtonSecondary, empty_actions);
  auto* empty_new =
      new Button("empty-new", Q(locales::ProxiesAddProxy()), &icons::Plus(), kButtonCreate, empty_actions);
  connect(empty_import, &QAbstractButton::clicked, this, [this] {
    page_.OpenImport();
    Refresh();
  });
  connect(empty_new, &QAbstractButton::clicked, this, [this] {
    page_.Create();
    Refresh();
  });
  er->addWidget(empty_import);
  er->addWidget(empty_new);
  empty_ = new EmptyState(icons::Wifi(), Q(locales::ProxiesNoProxiesYet()), Q(locales::ProxiesAddToAssign()),
                          empty_actions, body_);
  no_results_ = new QWidget(body_);
  no_results_->setObjectName("no-results");
  auto* nr = new QVBoxLayout(no_results_);
  nr->setSpacing(12);
  nr->addStretch(1);
  nr->addWidget(Text(no_results_, Q(locales::ProxiesNoResults())), 0, Qt::AlignHCenter);
  nr->addWidget(Text(no_results_, Q(locales::ProxiesNoFilteredResultsHint())), 0, Qt::AlignHCenter);
  auto* clear = new Button("clear-filters", Q(locales::ProxiesClearFilters()), nullptr, kButtonSecondary, no_results_);
  connect(clear, &QAbstractButton::clicked, this, [this] {
    page_.ClearFilters();
    search_->SetText("");
    Refresh();
  });
  nr->addWidget(clear, 0, Qt::AlignHCenter);
  nr->addStretch(1);

  AdaptiveTableStyle ts;
  ts.min_width = 1305;
  ts.inset = 12;
  ts.gap = 10;
  ts.header_height = 38;
  ts.row_height = 48;
  ts.padding_y = 10;
  ts.sticky = true;
  ts.weights = {0, 0, 2, 0.9, 1.8, 0, 0, 0, 0, 0};
  ts.chosen = [this](int row) {
    return row < static_cast<int>(shown_.size()) && page_.selected.contains(shown_[row].ID);
  };
  ts.click = [this](int row) {
    if (row >= static_cast<int>(shown_.size())) return;
    page_.Toggle(shown_[row].ID);
    Refresh();
  };
  ts.header = [this](QWidget* cell, int column) {
    if (column != 0) return false;
    if (QLayout* l = cell->layout()) l->addWidget(PageSelection(cell));
    return true;
  };
  table_ = new AdaptiveDataTable(
      list_, Columns(), ts, [this](QWidget* cell, int row, int column) { Cell(cell, row, column); }, body_);
  table_->setObjectName("proxy-list");
  Relabel(table_, [table = table_] {
    table->Retitle(ColumnTitles());
    table->setAccessibleName(Q(locales::ProxiesTitle()));
  });
  table_->OnSorted([this] { Refresh(); });
  cards_ = new QScrollArea(body_);
  cards_->setObjectName("proxy-cards");
  cards_->setWidgetResizable(true);
  cards_->setFrameShape(QFrame::NoFrame);
  for (QWidget* w : {static_cast<QWidget*>(loading_), static_cast<QWidget*>(empty_), no_results_,
                     static_cast<QWidget*>(table_), static_cast<QWidget*>(cards_)})
    body_->addWidget(w);
  column->addWidget(body_, 1);
  pagination_ = new PaginationBar(PaginationBar::Kind::kPage, "proxy-pagination", true, this);
  pagination_->OnChanged([this](int page, int size) {
    if (size != page_size_) {
      page_size_ = size;
      page_.page = 1;
      if (prefs_changed_) prefs_changed_(view_mode_, page_size_);
    } else {
      page_.page = page;
    }
    Refresh();
  });
  column->addWidget(pagination_);

  QWidget* window = parentWidget() ? parentWidget()->window() : this;
  import_ = new ProxyImportDialog(window, page_, [this] { Refresh(); });
  delete_one_ = new DeleteConfirmDialog(
      window, [] { return Q(locales::ProxiesDelete()); }, [] { return Q(locales::ProxiesDeleteBody()); },
      [] { return Q(locales::CommonDelete()); }, false, 384,
      [this] {
        page_.ConfirmDelete();
        Refresh();
      });
  delete_one_->modal()->setObjectName("delete-proxy");
  delete_many_ = new DeleteConfirmDialog(
      window, QString(), [] { return Q(locales::ProxiesDeleteBatchBody()); },
      [] { return Q(locales::CommonDeleteAll()); }, false, 384,
      [this] {
        page_.ConfirmBatchDelete();
        Refresh();
      });
  delete_many_->modal()->setObjectName("delete-proxies");
  delete_one_->modal()->OnClosed([this] { page_.delete_open = false; });
  delete_many_->modal()->OnClosed([this] { page_.batch_delete = false; });
}

PageToolbar* ProxyPageToolbar(QWidget* parent) {
  auto* bar = new PageToolbar(QString(), 6, parent);
  bar->setObjectName("proxy-page-toolbar");
  return bar;
}

HeaderRow* ProxyToolbarHeader(QWidget* bar) {
  auto* toolbar = dynamic_cast<PageToolbar*>(bar);
  return toolbar ? toolbar->actions() : nullptr;
}

QWidget* ProxyLibraryView::BuildToolbar() {
  PageToolbar* bar = ProxyPageToolbar(this);
  QHBoxLayout* row = bar->actions()->row();
  search_ = new SearchField(SearchField::Kind::kCatalog, "proxy-search", Q(locales::ProxiesSearchPlaceholder()), bar);
  search_->setMinimumWidth(160);
  search_->setMaximumWidth(200);
  search_->OnChanged([this](const std::string& text) {
    page_.search = text;
    Refresh();
  });
  row->addWidget(search_);
  protocol_ = new Select(Select::Kind::kPage, "proxy-protocol", {}, Q(locales::ProxiesFilterProtocol()), true, bar);
  protocol_->setFixedWidth(112);
  protocol_->OnChanged([this](const QVariant& v) {
    page_.protocol = v.toString().toStdString();
    Refresh();
  });
  row->addWidget(protocol_);
  source_ = new Select(Select::Kind::kPage, "proxy-source", {}, Q(locales::ProxiesFilterSource()), true, bar);
  source_->setFixedWidth(132);
  source_->OnChanged([this](const QVariant& v) {
    page_.source = v.toString().toStdString();
    Refresh();
  });
  row->addWidget(source_);
  batch_ = new QFrame(bar);
  batch_->setObjectName("proxy-batch");
  batch_->setFixedHeight(32);
  auto* br = new QHBoxLayout(batch_);
  br->setContentsMargins(8, 0, 8, 0);
  br->setSpacing(6);
  batch_count_ = Text(batch_, QString(), "batch-count");
  batch_test_ = new Button("batch-test", Q(locales::ProxiesTest()), &icons::Zap(), kButtonGhost, batch_);
  batch_delete_ = new Button("batch-delete", Q(locales::CommonDelete()), &icons::Trash(), kButtonGhost, batch_);
  auto* clear = new IconButton("clear-selected", icons::X(), Q(locales::CommonClose()), 12, batch_);
  connect(batch_test_, &QAbstractButton::clicked, this, [this] {
    std::vector<db::Proxy> chosen;
    for (const auto& p : page_.proxies) {
      if (page_.selected.contains(p.ID)) chosen.push_back(p);
    }
    page_.TestMany(std::move(chosen), false);
    Refresh();
  });
  connect(batch_delete_, &QAbstractButton::clicked, this, [this] {
    page_.batch_delete = true;
    Refresh();
  });
  connect(clear, &QAbstractButton::clicked, this, [this] {
    page_.selected.clear();
    Refresh();
  });
  for (QWidget* w : {static_cast<QWidget*>(batch_count_), static_cast<QWidget*>(batch_test_),
                     static_cast<QWidget*>(batch_delete_), static_cast<QWidget*>(clear)})
    br->addWidget(w);
  row->addWidget(batch_);
  row->addStretch(1);
  refresh_ = new IconButton("refresh-proxies", icons::RefreshCw(), Q(locales::CommonRefresh()), 14, bar);
  refresh_->setFixedSize(34, 34);
  connect(refresh_, &QAbstractButton::clicked, this, [this] {
    page_.Load(true);
    Refresh();
  });
  row->addWidget(refresh_);
  view_toggle_ = SegmentedControl::ViewModeToggle("proxy-view-mode", bar);
  view_toggle_->OnPicked([this](int index) {
    view_mode_ = index == 1 ? "card" : "table";
    if (prefs_changed_) prefs_changed_(view_mode_, page_size_);
    Refresh();
  });
  row->addWidget(view_toggle_);
  test_all_ = new Button("test-all-proxies", Q(locales::ProxiesTestAll()), &icons::Zap(), kButtonSecondary, bar);
  connect(test_all_, &QAbstractButton::clicked, this, [this] {
    std::vector<db::Proxy> all;
    for (const db::Proxy* p : page_.Filtered()) all.push_back(*p);
    page_.TestMany(std::move(all), true);
    Refresh();
  });
  row->addWidget(test_all_);
  auto* split = new QWidget(bar);
  split->setObjectName("new-proxy-split");
  auto* sr = new QHBoxLayout(split);
  sr->setContentsMargins(0, 0, 0, 0);
  sr->setSpacing(0);
  new_proxy_ = new Button("new-proxy", Q(locales::ProxiesNewProxy()), &icons::Plus(), kButtonCreate, split);
  connect(new_proxy_, &QAbstractButton::clicked, this, [this] {
    page_.Create();
    Refresh();
  });
  new_menu_ = new IconButton("new-proxy-menu", icons::ChevronDown(), Q(locales::ProxiesMoreNewActions()), 14, split);
  new_menu_->setFixedSize(26, 34);
  sr->addWidget(new_proxy_);
  sr->addWidget(new_menu_);
  connect(new_menu_, &QAbstractButton::clicked, this, [this] {
    if (menu_) {
      menu_->close();
      return;
    }
    menu_ = new FloatingPopover(new_menu_, "new-proxy-menu-popover");
    menu_->setFixedWidth(196);
    menu_->setAccessibleName(Q(locales::ProxiesMoreNewActions()));
    SetAccessibleRole(menu_, QAccessible::PopupMenu);
    menu_->setAttribute(Qt::WA_DeleteOnClose);
    menu_->OnClosed([this] { menu_ = nullptr; });
    const bool enabled = !page_.Filtered().empty();
    auto item = [&](const char* key, const std::string& label, const icons::LineIcon& icon, bool on,
                    std::function<void()> act) {
      auto* b = new Button(key, Q(label), &icon, kButtonGhost, menu_);
      SetAccessibleRole(b, QAccessible::MenuItem);
      b->setFixedHeight(36);
      b->SetDisabled(!on);
      connect(b, &QAbstractButton::clicked, this, [this, act = std::move(act)] {
        if (menu_) menu_->close();
        act();
        Refresh();
      });
      menu_->content()->addWidget(b);
    };
    item("import", locales::ProxiesImportMenuItem(), icons::Upload(), true, [this] { page_.OpenImport(); });
    auto* rule = new QFrame(menu_);
    rule->setFixedHeight(1);
    rule->setStyleSheet(QStringLiteral("background: %1;").arg(Css(style_.theme.border)));
    menu_->content()->addWidget(rule);
    item("export-lines", locales::ProxiesExportAs(locales::ProxiesExportURILines()), icons::Download(), enabled,
         [this] { page_.Export("lines"); });
    item("export-json", locales::ProxiesExportAs(locales::ProxiesExportJSONFile()), icons::Download(), enabled,
         [this] { page_.Export("json"); });
    RestyleAll(menu_, style_);
    menu_->Open(true);
  });
  row->addWidget(split);
  return bar;
}

void ProxyLibraryView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Refresh();
}

void ProxyLibraryView::Restyle(const KitStyle& style) {
  style_ = style;
  for (QWidget* child : findChildren<QWidget*>()) {
    if (auto* s = dynamic_cast<Styled*>(child)) s->Restyle(style);
  }
  if (import_) {
    import_->Restyle(style);
    delete_one_->Restyle(style);
    delete_many_->Restyle(style);
  }
  batch_->setStyleSheet(
      QStringLiteral("QFrame#proxy-batch { background: %1; border: 1px solid %2; border-radius: 8px; }")
          .arg(Css(Color{style.theme.accent.r, style.theme.accent.g, style.theme.accent.b,
                         static_cast<std::uint8_t>(style.theme.accent.a / 10)}),
               Css(Color{style.theme.accent.r, style.theme.accent.g, style.theme.accent.b,
                         static_cast<std::uint8_t>(style.theme.accent.a / 5)})));
  Refresh();
}

void ProxyLibraryView::Refresh() {
  if (refreshing_) return;
  refreshing_ = true;
  if (list_.sort) page_.SyncSort(list_.sort->column, list_.sort->descending);
  if (page_.sort_key != (list_.sort ? list_.sort->column : "")) {
    if (!page_.sort_key.empty()) list_.sort = SortOrder{page_.sort_key, page_.sort_desc};
  } else if (list_.sort) {
    list_.sort->descending = page_.sort_desc;
  }
  page_.SyncScope();
  const auto filtered = page_.Filtered();
  const int size = std::max(1, page_size_);
  const int pages = std::max<int>(1, static_cast<int>((filtered.size() + size - 1) / size));
  page_.page = std::clamp(page_.page, 1, pages);
  shown_.clear();
  for (std::size_t i = static_cast<std::size_t>(page_.page - 1) * size;
       i < filtered.size() && i < static_cast<std::size_t>(page_.page) * size; ++i)
    shown_.push_back(*filtered[i]);
  RefreshToolbar(filtered);
  banner_->SetError(page_.err);
  RefreshBody(filtered, shown_, pages);
  // A view whose dialogs were dropped is on its way out.
  if (import_) {
    import_->Refresh();
    delete_one_->SetBusy(page_.deleting);
    delete_many_->SetBusy(page_.deleting);
    if (page_.delete_open && !delete_one_->is_open()) delete_one_->Open();
    if (page_.batch_delete && !delete_many_->is_open()) {
      delete_many_->modal()->panel()->setAccessibleName(
          Q(locales::ProxiesDeleteBatch(static_cast<std::int64_t>(page_.selected.size()))));
      delete_many_->Open();
    }
  }
  refreshing_ = false;
  if (refreshed_) refreshed_();
}

void ProxyLibraryView::RefreshToolbar(const std::vector<const db::Proxy*>& filtered) {
  if (search_->text() != page_.search) search_->SetText(page_.search);
  auto options = [](const std::vector<std::pair<std::string, std::string>>& list) {
    std::vector<SelectOption> out;
    for (const auto& [v, l] : list) out.push_back({Q(v), Q(l)});
    return out;
  };
  protocol_->SetOptions(options(page_.ProtocolOptions()));
  protocol_->SetValue(Q(page_.protocol));
  source_->SetOptions(options(page_.SourceOptions()));
  source_->SetValue(Q(page_.source));
  batch_->setVisible(!page_.selected.empty());
  batch_count_->setText(Q(locales::ProxiesNSelected(std::to_string(page_.selected.size()))));
  batch_test_->SetBusy(page_.testing);
  batch_test_->SetDisabled(page_.testing);
  batch_delete_->SetDisabled(page_.deleting);
  refresh_->SetDisabled(page_.loading || page_.refreshing);
  refresh_->SetBusy(page_.refreshing);
  view_toggle_->SetSelected(view_mode_ == "card" ? 1 : 0);
  test_all_->setVisible(!filtered.empty());
  const bool mine = page_.testing && page_.test_all;
  test_all_->SetLabel(mine ? Q(std::to_string(page_.test_done) + "/" + std::to_string(page_.test_total))
                           : Q(locales::ProxiesTestAll()));
  test_all_->SetBusy(mine);
  test_all_->SetDisabled(page_.testing);
  if (HeaderRow* header = ProxyToolbarHeader(findChild<QFrame*>("proxy-page-toolbar"))) header->Refresh();
}

void ProxyLibraryView::RefreshBody(const std::vector<const db::Proxy*>& filtered, const std::vector<db::Proxy>& shown,
                                   int pages) {
  QWidget* current = nullptr;
  if (page_.loading) {
    current = loading_;
  } else if (page_.proxies.empty()) {
    current = empty_;
  } else if (filtered.empty()) {
    current = no_results_;
  } else if (view_mode_ == "card") {
    BuildCards(shown);
    current = cards_;
  } else {
    table_->SetRowCount(static_cast<int>(shown.size()));
    table_->Reload();
    current = table_;
  }
  body_->setCurrentWidget(current);
  const bool paging = !page_.loading && !page_.proxies.empty();
  pagination_->setVisible(paging);
  if (paging) pagination_->Set(page_.page, pages, static_cast<std::int64_t>(filtered.size()), page_size_);
}

void ProxyLibraryView::BuildCards(const std::vector<db::Proxy>& shown) {
  const int window_width = window() ? window()->width() : width();
  card_columns_ = std::max(1, (window_width - 200 - 32 + 13) / 333);
  auto* host = new QWidget();
  host->setObjectName("proxy-card-grid");
  auto* column = new QVBoxLayout(host);
  column->setContentsMargins(17, 13, 17, 16);
  auto* header = PageSelection(host);
  column->addWidget(header);
  auto* grid = new QGridLayout();
  grid->setSpacing(13);
  const double small = px::SmallTextSize(style_.theme.font_size);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const db::Proxy& p = shown[i];
    auto* card = new QFrame(host);
    card->setObjectName(Q(p.ID));
    card->setProperty("proxy-card", true);
    card->setAccessibleName(Q(px::ProxyDisplayName(p)));
    const bool chosen = page_.selected.contains(p.ID);
    card->setStyleSheet(
        QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 11px; }")
            .arg(Q(p.ID), Css(style_.colors.card), Css(chosen ? style_.theme.accent : style_.colors.card_border)));
    auto* cc = new QVBoxLayout(card);
    cc->setContentsMargins(16, 15, 16, 15);
    cc->setSpacing(8);
    auto* head = new QHBoxLayout();
    head->setSpacing(9);
    auto* check = new PageCheckBox(QString(), card);
    check->setObjectName("select");
    check->setAccessibleName(Q(locales::ProxiesSelectProxy() + " · " + px::ProxyDisplayName(p)));
    check->setChecked(chosen);
    connect(check, &QAbstractButton::clicked, this, [this, id = p.ID] {
      page_.Toggle(id);
      Refresh();
    });
    auto* name = Text(card, Q(px::ProxyDisplayName(p)), "card-name");
    name->setFont(Sized(name->font(), style_.theme.font_size > 0 ? style_.theme.font_size : 13, QFont::DemiBold));
    head->addWidget(check);
    head->addWidget(name, 1);
    head->addWidget(new ProtocolBadge(p.Protocol, true, card));
    cc->addLayout(head);
    auto* net = new QHBoxLayout();
    net->addWidget(NetworkCell(p, true, card), 1);
    auto* right = new QVBoxLayout();
    right->setSpacing(3);
    right->addWidget(Health(p, true, card), 0, Qt::AlignRight);
    if (page_.TestRunning(p.ID)) {
      right->addWidget(new DetectionDots(card), 0, Qt::AlignRight);
    } else if (page_.Latency(p) > 0) {
      right->addWidget(new LatencyText(page_.Latency(p), card), 0, Qt::AlignRight);
    }
    net->addLayout(right);
    cc->addLayout(net);
    const ProxyTestResult* remembered = page_.Remembered(p);
    const px::GeoInfo geo = px::ProxyGeo(&p, remembered);
    auto detail = [&](const std::string& label, const std::string& value, bool mono, const char* key) {
      auto* line = new QHBoxLayout();
      line->setSpacing(13);
      auto* l = Text(card, Q(label));
      l->setFont(Sized(l->font(), 11));
      l->setFixedWidth(96);
      Colour(l, style_.theme.text_muted);
      const std::string shown_value = px::FirstNonEmpty({value, "—"});
      auto* v = Text(card, Q(shown_value), key);
      v->setToolTip(Q(shown_value));
      v->setFont(mono ? Mono(11) : Sized(v->font(), 11));
      line->addWidget(l);
      line->addWidget(v, 1);
      cc->addLayout(line);
      return v;
    };
    QLabel* source = detail(locales::ProxiesColSource(), px::ProxyLibrarySource(p), false, "card-source");
    if (p.SubscriptionMissing) Colour(source, style_.theme.danger);
    if (!p.UpstreamProxyID.empty()) {
      auto* line = new QHBoxLayout();
      line->addWidget(Text(card, Q(locales::ProxiesUpstreamProxy())));
      line->addWidget(UpstreamLabel(p, card), 1);
      cc->addLayout(line);
    }
    detail(locales::ProxiesColHost(), px::FormatProxyEndpoint(p.Host, p.Port), true, "card-host");
    detail(locales::ProxiesColUsername(), px::DetailsUsernameText(p.Protocol, p.Username), true, "card-username");
    detail(locales::SidebarCity(), geo.City, false, "card-city");
    detail(locales::SidebarTimezone(), geo.TimeZone, true, "card-timezone");
    detail(locales::SidebarCoordinates(), geo.Coordinates(), true, "card-coordinates");
    // Local time by the year, month, day, hour and minute skeleton.
    const std::string created =
        p.CreatedAt.unix_seconds() > 0 ? px::FormatLocalSkeleton(p.CreatedAt, "yMdjm", AppLocale()) : "";
    detail(locales::ProxiesColCreatedAt(), created, false, "card-created");
    auto* foot = new QHBoxLayout();
    foot->setSpacing(10);
    auto* envs = Text(card, Q(locales::ProxiesRelatedEnvironments()));
    envs->setFont(Sized(envs->font(), small));
    Colour(envs, style_.theme.text_muted);
    const auto count = page_.counts.contains(p.ID) ? page_.counts.at(p.ID) : 0;
    foot->addWidget(envs);
    foot->addWidget(Text(card, QString::number(count), "card-profiles"));
    foot->addStretch(1);
    foot->addWidget(Traffic(p, true, card));
    cc->addLayout(foot);
    cc->addWidget(Actions(p, true, card));
    grid->addWidget(card, static_cast<int>(i) / card_columns_, static_cast<int>(i) % card_columns_);
  }
  column->addLayout(grid);
  column->addStretch(1);
  RestyleAll(host, style_);
  ReplaceScrolled(cards_, host);
  (void)small;
}

void ProxyLibraryView::Cell(QWidget* cell, int row, int column) {
  if (row >= static_cast<int>(shown_.size())) return;
  const db::Proxy& p = shown_[row];
  const std::string& id = Columns()[column].id;
  QWidget* w = nullptr;
  if (id == "select") {
    auto* check = new PageCheckBox(QString(), cell);
    check->setObjectName("select");
    check->setAccessibleName(Q(locales::ProxiesSelectProxy() + " · " + px::ProxyDisplayName(p)));
    check->setChecked(page_.selected.contains(p.ID));
    connect(check, &QAbstractButton::clicked, this, [this, pid = p.ID] {
      page_.Toggle(pid);
      Refresh();
    });
    w = check;
  } else if (id == "protocol") {
    w = new ProtocolBadge(p.Protocol, false, cell);
  } else if (id == "name") {
    w = new QWidget(cell);
    auto* c = new QVBoxLayout(w);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(2);
    auto* name = Text(w, Q(px::ProxyDisplayName(p)), "proxy-name");
    name->setToolTip(name->text());
    name->setFont(Sized(name->font(), style_.theme.font_size > 0 ? style_.theme.font_size : 13, QFont::Medium));
    c->addWidget(name);
    if (!p.UpstreamProxyID.empty()) c->addWidget(UpstreamLabel(p, w));
  } else if (id == "source") {
    // One line that ends in an ellipsis where the column is narrower than
    // the subscription's name.
    auto* s = new PaintedLines(cell);
    s->setObjectName("proxy-source-cell");
    const QString text = Q(px::ProxyLibrarySource(p));
    PaintedLine line;
    line.items.push_back(
        PaintedItem{.text = text,
                    .font = Sized(cell->font(), 11),
                    .color = ToQColor(p.SubscriptionMissing ? style_.theme.danger : style_.theme.text_muted),
                    .shrink = 1});
    line.tooltip = text;
    s->SetLines({std::move(line)});
    s->setAccessibleName(text);
    w = s;
  } else if (id == "ip") {
    w = NetworkCell(p, false, cell);
  } else if (id == "latency") {
    if (page_.TestRunning(p.ID)) {
      w = new DetectionDots(cell);
    } else {
      w = new LatencyText(page_.Latency(p), cell);
    }
  } else if (id == "status") {
    w = Health(p, false, cell);
  } else if (id == "traffic") {
    w = Traffic(p, false, cell);
  } else if (id == "profiles") {
    const auto n = page_.counts.contains(p.ID) ? page_.counts.at(p.ID) : 0;
    auto* t = Text(cell, n > 0 ? QString::number(n) : QStringLiteral("—"), "proxy-profiles");
    t->setFont(Sized(t->font(), 12));
    Colour(t, style_.theme.text_muted);
    w = t;
  } else if (id == "actions") {
    w = Actions(p, false, cell);
  }
  if (!w) return;
  RestyleAll(w, style_);
  // The table's cell box lays out and aligns its content.
  if (QLayout* l = cell->layout()) l->addWidget(w);
}

// The page checkbox: every proxy of the page selected, some (mixed) or
// none; a click selects the page, or clears it when all were selected.
QWidget* ProxyLibraryView::PageSelection(QWidget* parent) {
  auto* box = new PageCheckBox(Q(locales::ProxiesSelectPage()), parent);
  box->setObjectName("all-proxies");
  int on = 0;
  for (const auto& p : shown_) on += page_.selected.contains(p.ID);
  box->setChecked(!shown_.empty() && on == static_cast<int>(shown_.size()));
  box->SetMixed(on > 0 && on < static_cast<int>(shown_.size()));
  connect(box, &QAbstractButton::clicked, this, [this] {
    bool all = !shown_.empty();
    for (const auto& p : shown_) all = all && page_.selected.contains(p.ID);
    for (const auto& p : shown_) {
      if (all) {
        page_.selected.erase(p.ID);
      } else {
        page_.selected.insert(p.ID);
      }
    }
    Refresh();
  });
  // The table's header makes it again in each frame: in the frame's theme.
  RestyleAll(box, style_);
  return box;
}

QWidget* ProxyLibraryView::UpstreamLabel(const db::Proxy& p, QWidget* parent) {
  std::string name = locales::ProxiesUnavailable();
  bool missing = false;
  for (const auto& q : page_.proxies) {
    if (q.ID == p.UpstreamProxyID) {
      name = px::FirstNonEmpty({q.Name, px::FormatProxyEndpoint(q.Host, q.Port)});
      missing = q.SubscriptionMissing;
    }
  }
  auto* w = new QWidget(parent);
  w->setObjectName("upstream-label");
  auto* r = new QHBoxLayout(w);
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(4);
  auto* icon = new QLabel(w);
  icon->setPixmap(icons::Link2().Pixmap(QSize(12, 12), ToQColor(style_.colors.accent_ink)));
  auto* text = Text(w, Q(name), "upstream-name");
  text->setFont(Sized(text->font(), (style_.theme.font_size > 0 ? style_.theme.font_size : 13) * 10 / 14));
  Colour(text, style_.colors.accent_ink);
  r->addWidget(icon);
  r->addWidget(text, 1);
  std::string tip = locales::ProxiesUpstreamProxy() + ": " + name;
  if (missing) tip += " · " + locales::ProxiesSubscriptionMissing();
  w->setToolTip(Q(tip));
  return w;
}

QWidget* ProxyLibraryView::NetworkCell(const db::Proxy& p, bool card, QWidget* parent) {
  const ProxyTestResult* remembered = page_.Remembered(p);
  const px::GeoInfo geo = px::ProxyGeo(&p, remembered);
  auto* button = new QPushButton(parent);
  button->setObjectName("proxy-network");
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setAccessibleName(Q(geo.IP.empty() ? locales::ProfilesProxyUnknownGeo() : geo.IP));
  auto* r = new QHBoxLayout(button);
  r->setContentsMargins(0, 2, 0, 2);
  if (card) {
    auto* content = new NetworkContent(button);
    std::string location = px::ProxyLocationLabel(&p, remembered, BackendLanguage());
    if (location.empty()) location = locales::ProfilesProxyUnknownGeo();
    content->Set(geo.IP, geo.CountryCode, location, 0, false, false);
    r->addWidget(content);
    button->setMinimumHeight(40);
  } else {
    r->setSpacing(7);
    const std::string flag = px::FlagEmoji(geo.CountryCode);
    auto* lead = new QLabel(button);
    if (!flag.empty()) {
      lead->setText(Q(flag));
    } else {
      lead->setPixmap(icons::Earth().Pixmap(QSize(12, 12), ToQColor(style_.theme.text_muted)));
    }
    r->addWidget(lead);
    if (!geo.CountryCode.empty()) {
      auto* code = Text(button, Q(geo.CountryCode), "country-code");
      code->setFont(Mono(11));
      Colour(code, style_.theme.text_muted);
      r->addWidget(code);
    }
    auto* ip = Text(button, Q(geo.IP.empty() ? "—" : geo.IP), "exit-ip");
    ip->setFont(Mono(12));
    r->addWidget(ip, 1);
  }
  px::ProxyDetails d;
  d.name = p.Name;
  d.source = px::FirstNonEmpty({p.Source, "manual"});
  d.subscriptionName = p.SubscriptionName;
  d.subscriptionMissing = p.SubscriptionMissing;
  d.protocol = p.Protocol;
  d.endpoint = px::FormatProxyEndpoint(p.Host, p.Port);
  d.username = p.Username;
  d.geo = geo;
  d.status = page_.Status(p);
  d.testing = page_.TestRunning(p.ID);
  d.latency = page_.Latency(p);
  d.traffic = std::pair<std::int64_t, std::int64_t>{p.TrafficRx, p.TrafficTx};
  auto it = page_.tests.find(p.ID);
  if (it != page_.tests.end()) d.err = it->second.err;
  d.hidden = {"name"};
  AttachProxyDetailsCard(button, std::move(d))->Restyle(style_);
  return button;
}

QWidget* ProxyLibraryView::Health(const db::Proxy& p, bool card, QWidget* parent) {
  const std::string status = page_.Status(p);
  std::string text = card ? locales::ProxiesUntested() : "—";
  Color c = style_.theme.text_muted;
  if (status == "ok") {
    text = locales::ProxiesAvailable();
    c = style_.theme.dark ? Hex("#59cea7") : Hex("#137b5e");
  } else if (status == "fail") {
    text = locales::ProxiesUnavailable();
    c = style_.theme.dark ? Hex("#f07878") : Hex("#c54040");
  } else if (card && page_.TestRunning(p.ID)) {
    text = locales::ProxiesTestingState();
  }
  auto* label = Text(parent, Q(text), "proxy-health");
  label->setFont(Sized(label->font(), card ? 10 : 11));
  Colour(label, c);
  auto it = page_.tests.find(p.ID);
  if (it != page_.tests.end() && !it->second.err.empty()) label->setToolTip(Q(RuntimeText(it->second.err)));
  return label;
}

QWidget* ProxyLibraryView::Traffic(const db::Proxy& p, bool card, QWidget* parent) {
  auto* button = new ContentButton(parent);
  button->setObjectName("proxy-traffic");
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setToolTip(Q(locales::ProxiesTrafficTooltip()));
  auto format = [card](std::int64_t n) { return n <= 0 ? std::string(card ? "-" : "—") : FmtBytes(n); };
  button->setAccessibleName(Q("↓ " + format(p.TrafficRx) + "  ↑ " + format(p.TrafficTx)));
  connect(button, &QAbstractButton::clicked, this, [this, copy = p] {
    if (traffic_) traffic_(copy);
  });
  auto* r = new QHBoxLayout(button);
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(8);
  if (!card && p.TrafficRx <= 0 && p.TrafficTx <= 0) {
    auto* none = Text(button, QStringLiteral("—"), "traffic-none");
    none->setFont(Sized(none->font(), 12));
    r->addWidget(none);
  } else {
    auto* rx = new TrafficReading(true, button);
    rx->SetValue(p.TrafficRx > 0 ? FmtBytes(p.TrafficRx) : "-");
    auto* tx = new TrafficReading(false, button);
    tx->SetValue(p.TrafficTx > 0 ? FmtBytes(p.TrafficTx) : "-");
    r->addWidget(rx);
    r->addWidget(tx);
  }
  return button;
}

QWidget* ProxyLibraryView::Actions(const db::Proxy& p, bool card, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName("proxy-actions");
  w->setAccessibleName(Q(locales::ProxiesColActions()));
  auto* r = new QHBoxLayout(w);
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(4);
  const bool running = page_.TestRunning(p.ID);
  const db::Proxy copy = p;
  auto test = [this, copy] {
    page_.TestOne(copy);
    Refresh();
  };
  auto diagnose = [this, id = p.ID] {
    if (diagnose_) diagnose_(id);
  };
  if (card) {
    auto* t = new Button("test", Q(locales::ProxiesTest()), &icons::Zap(), kButtonGhost, w);
    t->SetBusy(running);
    t->SetDisabled(running);
    connect(t, &QAbstractButton::clicked, this, test);
    auto* d = new Button("diagnose", Q(locales::DiagnosticsTitle()), &icons::Cable(), kButtonGhost, w);
    connect(d, &QAbstractButton::clicked, this, diagnose);
    r->addWidget(t);
    r->addWidget(d);
    r->addStretch(1);
  } else {
    r->addStretch(1);
    auto* t = new IconButton("test", icons::Zap(), Q(locales::ProxiesTestTooltip()), 14, w);
    t->SetBusy(running);
    t->SetDisabled(running);
    connect(t, &QAbstractButton::clicked, this, test);
    auto* d = new IconButton("diagnose", icons::Cable(), Q(locales::DiagnosticsTitle()), 14, w);
    connect(d, &QAbstractButton::clicked, this, diagnose);
    for (IconButton* b : {t, d}) {
      b->setFixedSize(23, 28);
      r->addWidget(b);
    }
  }
  auto* copy_button = new IconButton("copy", icons::Copy(), Q(locales::ProxiesCopyURITooltip()), 14, w);
  connect(copy_button, &QAbstractButton::clicked, this, [this, id = p.ID] { page_.CopyURI(id); });
  const bool subscription = p.Source == "subscription";
  auto* edit =
      new IconButton("edit", icons::Pencil(),
                     Q(subscription ? locales::ProxiesEditUpstreamTooltip() : locales::ProxiesEditTooltip()), 14, w);
  connect(edit, &QAbstractButton::clicked, this, [this, copy] {
    page_.Edit(copy);
    Refresh();
  });
  auto* del = new IconButton("delete", icons::Trash(), Q(locales::ProxiesDeleteTooltip()), 14, w);
  del->SetDisabled(page_.deleting);
  connect(del, &QAbstractButton::clicked, this, [this, id = p.ID] {
    page_.delete_id = id;
    page_.delete_open = true;
    Refresh();
  });
  for (IconButton* b : {copy_button, edit, del}) {
    b->setFixedSize(card ? 28 : 23, 28);
    r->addWidget(b);
  }
  return w;
}

}  // namespace wrenmoor::gui

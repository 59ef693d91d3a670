// The traffic history dialog: header, totals, the sessions table or its
// loading, failure and empty states, and the paging.
#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "gui/datadialogs/data_dialogs.h"
#include "gui/datadialogs/data_dialogs_parts.h"
#include "gui/kit/accessible_controls.h"
#include "gui/kit/data_table.h"
#include "gui/kit/formats.h"
#include "gui/kit/glass.h"
#include "gui/kit/icons.h"
#include "gui/kit/painted_lines.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/proxies/local_dates.h"
#include "gui/proxies/proxy_display.h"
#include "locales/current_locale.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

namespace dd = datadialogs;

using data_parts::Base;
using data_parts::Colour;
using data_parts::Q;
using data_parts::Relabelled;
using data_parts::Sized;
using data_parts::Text;

std::string Bytes(std::int64_t n) { return n > 0 ? FmtBytes(n) : std::string("0 B"); }

// A centred column of the body's states.
QWidget* Centred(QWidget* parent, const char* key, int gap) {
  auto* w = new QWidget(parent);
  w->setObjectName(key);
  w->setMinimumHeight(128);
  auto* c = new QVBoxLayout(w);
  c->setSpacing(gap);
  c->addStretch(1);
  return w;
}

enum Column { kStart, kDuration, kRoute, kRx, kTx };

}  // namespace

TrafficHistoryDialog::TrafficHistoryDialog(QWidget* window, dd::TrafficHistory& model)
    : ShadedDialog(window, "traffic-history", Q(locales::TrafficHistoryTitle()), 760),
      model_(model),
      list_(std::make_unique<TableListState>()) {
  modal_->SetPanelWidth(760, 0.95);
  modal_->OnDismiss([this] {
    model_.Close();
    return true;
  });
  QFrame* panel = modal_->panel();
  auto* c = modal_->content();

  auto* header = new QWidget(panel);
  header->setObjectName("traffic-header");
  auto* hr = new QHBoxLayout(header);
  hr->setContentsMargins(20, 16, 20, 16);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  title_ = Text(header, Q(locales::TrafficHistoryTitle()), "traffic-title");
  subtitle_ = Text(header, QString(), "traffic-subtitle");
  titles->addWidget(title_);
  titles->addWidget(subtitle_);
  hr->addLayout(titles, 1);
  close_ = new IconButton("close", icons::X(), Q(locales::CommonClose()), 15, header);
  Relabel(close_, [this] {
    modal_->panel()->setAccessibleName(Q(locales::TrafficHistoryTitle()));
    title_->setText(Q(locales::TrafficHistoryTitle()));
    close_->SetLabel(Q(locales::CommonClose()));
  });
  QObject::connect(close_, &QAbstractButton::clicked, this, [this] {
    model_.Close();
    Refresh();
  });
  hr->addWidget(close_);
  c->addWidget(header);

  summary_ = new QWidget(panel);
  summary_->setObjectName("traffic-summary");
  auto* sr = new QHBoxLayout(summary_);
  sr->setContentsMargins(20, 12, 20, 12);
  sr->setSpacing(24);
  sessions_ = Text(summary_, QString(), "traffic-sessions");
  total_rx_ = new TrafficReading(true, summary_);
  total_tx_ = new TrafficReading(false, summary_);
  sr->addWidget(sessions_);
  sr->addWidget(total_rx_);
  sr->addWidget(total_tx_);
  sr->addStretch(1);
  c->addWidget(summary_);

  body_ = new QStackedWidget(panel);
  body_->setObjectName("traffic-body");
  loading_ = Centred(body_, "traffic-loading", 8);
  {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    row->addWidget(new LoadingIndicator(13 * 0.875, std::nullopt, loading_));
    row->addWidget(
        Relabelled(Text(loading_, QString(), "traffic-loading-text"), [] { return Q(locales::CommonLoading()); }));
    row->addStretch(1);
    static_cast<QVBoxLayout*>(loading_->layout())->addLayout(row);
  }
  failed_ = Centred(body_, "traffic-failed", 10);
  SetAccessibleRole(failed_, QAccessible::StatusBar);
  {
    auto* l = static_cast<QVBoxLayout*>(failed_->layout());
    l->addWidget(
        Relabelled(Text(failed_, QString(), "traffic-failed-text"), [] { return Q(locales::TrafficLoadFailed()); }), 0,
        Qt::AlignHCenter);
    auto* retry = new Button("retry", Q(locales::TrafficRetry()), nullptr, kButtonSecondary, failed_);
    Relabel(retry, [retry] { retry->SetLabel(Q(locales::TrafficRetry())); });
    QObject::connect(retry, &QAbstractButton::clicked, this, [this] {
      model_.Load();
      Refresh();
    });
    l->addWidget(retry, 0, Qt::AlignHCenter);
  }
  empty_ = Centred(body_, "traffic-empty", 8);
  {
    auto* l = static_cast<QVBoxLayout*>(empty_->layout());
    auto* icon = new QLabel(empty_);
    icon->setObjectName("traffic-empty-icon");
    l->addWidget(icon, 0, Qt::AlignHCenter);
    l->addWidget(
        Relabelled(Text(empty_, QString(), "traffic-empty-text"), [] { return Q(locales::TrafficNoHistory()); }), 0,
        Qt::AlignHCenter);
  }
  for (QWidget* w : {loading_, failed_, empty_}) static_cast<QVBoxLayout*>(w->layout())->addStretch(1);
  table_box_ = new QWidget(body_);
  table_box_->setObjectName("traffic-table-box");
  auto* tl = new QVBoxLayout(table_box_);
  tl->setContentsMargins(0, 0, 0, 0);
  for (QWidget* w : {loading_, failed_, empty_, table_box_}) body_->addWidget(w);
  c->addWidget(body_, 1);

  pages_ = new PaginationBar(PaginationBar::Kind::kPage, "traffic-pages", true, panel);
  pages_->OnChanged([this](int page, int size) {
    model_.ChoosePage(page, size);
    Refresh();
  });
  c->addWidget(pages_);
  Restyle(style_);
}

TrafficHistoryDialog::~TrafficHistoryDialog() = default;

void TrafficHistoryDialog::BuildTable() {
  table_for_proxy_ = model_.for_proxy();
  delete table_;
  std::vector<TableColumn> columns = {
      {locales::TrafficColStart(), "start", 175, 0, ColumnAlign::kStart, false},
      {locales::TrafficColDuration(), "duration", 90, 0, ColumnAlign::kStart, false},
      {table_for_proxy_ ? locales::TrafficColEnvironment() : locales::ProfilesColProxy(), "route", 0, 135,
       ColumnAlign::kStart, false},
      {locales::TrafficColRx(), "rx", 100, 0, ColumnAlign::kEnd, false},
      {locales::TrafficColTx(), "tx", 100, 0, ColumnAlign::kEnd, false},
  };
  AdaptiveTableStyle ts;
  ts.first_padding = 20;
  ts.last_padding = 20;
  ts.min_width = 600;
  ts.cell_padding = 12;
  ts.header_height = 36;
  ts.row_height = 56;
  ts.padding_y = 10;
  ts.background = style_.colors.elevated;
  ts.hover = Mix(style_.colors.elevated, style_.theme.text, 0.02);
  ts.header = [this](QWidget* cell, int column) { return Header(cell, column); };
  table_ = new AdaptiveDataTable(
      *list_, std::move(columns), ts, [this](QWidget* cell, int row, int column) { Cell(cell, row, column); },
      table_box_);
  table_->setObjectName("traffic-table");
  table_->setAccessibleName(Q(locales::TrafficHistoryTitle()));
  // The header strip is drawn on the table header colour.
  KitStyle header_style = style_;
  header_style.theme.surface = style_.colors.table_header;
  table_->Restyle(header_style);
  table_box_->layout()->addWidget(table_);
}

bool TrafficHistoryDialog::Header(QWidget* cell, int column) {
  if (column != kRx && column != kTx) return false;
  auto* w = new QWidget(cell);
  auto* r = new QHBoxLayout(w);
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(4);
  r->addStretch(1);
  auto* icon = new QLabel(w);
  icon->setPixmap((column == kRx ? icons::ArrowDown() : icons::ArrowUp())
                      .Pixmap(QSize(10, 10), ToQColor(style_.theme.text_muted), w->devicePixelRatioF()));
  r->addWidget(icon);
  auto* title = Text(w, Q(column == kRx ? locales::TrafficColRx() : locales::TrafficColTx()), "traffic-col-title");
  // The look of the table's own titles.
  SetLabelLook(title, 11, QFont::Medium, ToQColor(style_.theme.text_muted));
  r->addWidget(title);
  if (QLayout* l = cell->layout()) l->addWidget(w);
  return true;
}

void TrafficHistoryDialog::Cell(QWidget* cell, int row, int column) {
  if (!model_.state.data || row >= static_cast<int>(model_.state.data->Sessions.size())) return;
  const db::TrafficSession& s = model_.state.data->Sessions[row];
  const double base = Base(style_);
  QWidget* w = nullptr;
  switch (column) {
    case kStart: {
      if (!start_format_) start_format_.emplace("yMdjms", locales::CurrentLocale());
      auto* t = Text(cell, Q(start_format_->Format(s.StartedAt)), "traffic-start");
      // A monospace face: its figures are tabular.
      t->setFont(Sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), 0.75 * base));
      Colour(t, style_.theme.text_muted);
      // A long date may run into the cell's end padding, never be cut.
      t->setMinimumWidth(t->sizeHint().width());
      w = t;
      break;
    }
    case kDuration: {
      auto* t = Text(cell, Q(dd::FmtDuration(s.StartedAt, s.StoppedAt)), "traffic-duration");
      t->setFont(Sized(t->font(), 0.75 * base));
      Colour(t, style_.theme.text_muted);
      w = t;
      break;
    }
    case kRoute: {
      w = new QWidget(cell);
      auto* c = new QVBoxLayout(w);
      c->setContentsMargins(0, 0, 0, 0);
      c->setSpacing(3);
      QString first, second;
      if (model_.for_proxy()) {
        const auto env = dd::EnvironmentCellOf(s);
        first = Q(env.name);
        second = Q(env.number);
      } else {
        const auto proxy = dd::ProxyCellOf(s);
        first = Q(proxy.label);
        second = Q(proxy.address);
        w->setToolTip(Q(proxy.tooltip));
      }
      auto* a = Text(w, first, "traffic-route");
      a->setFont(Sized(a->font(), 6.0 / 7.0 * base));
      a->setFixedHeight(18);
      c->addWidget(a);
      if (!second.isEmpty()) {
        auto* b = Text(w, second, "traffic-route-detail");
        b->setFont(Sized(b->font(), 5.0 / 7.0 * base));
        b->setFixedHeight(15);
        Colour(b, style_.theme.text_muted);
        c->addWidget(b);
      }
      break;
    }
    case kRx:
    case kTx: {
      auto* reading = new TrafficReading(column == kRx, cell);
      reading->SetValue(Bytes(column == kRx ? s.RxBytes : s.TxBytes));
      w = reading;
      break;
    }
    default:
      return;
  }
  RestyleAll(w, style_);
  if (QLayout* l = cell->layout()) l->addWidget(w);
  cell->show();
}

void TrafficHistoryDialog::Refresh() {
  const auto& s = model_.state;
  if (!s.open) {
    if (is_open()) modal_->Close();
    return;
  }
  model_.Sync();
  if (!is_open()) Open();
  modal_->SetPanelHeight(760, 0.8);
  subtitle_->setText(Q(s.title));
  summary_->setVisible(model_.ShowSummary());
  if (model_.ShowSummary()) {
    sessions_->setText(Q(locales::TrafficTotalSessions(s.data->Total)));
    total_rx_->SetValue(Bytes(s.data->TotalRx));
    total_tx_->SetValue(Bytes(s.data->TotalTx));
  }
  switch (model_.body()) {
    case dd::TrafficHistory::Body::kLoading:
      body_->setCurrentWidget(loading_);
      break;
    case dd::TrafficHistory::Body::kFailed:
      body_->setCurrentWidget(failed_);
      break;
    case dd::TrafficHistory::Body::kEmpty:
      body_->setCurrentWidget(empty_);
      break;
    case dd::TrafficHistory::Body::kSessions:
      if (!table_ || table_for_proxy_ != model_.for_proxy()) BuildTable();
      start_format_.reset();
      table_->SetRowCount(static_cast<int>(s.data->Sessions.size()));
      table_->Reload();
      body_->setCurrentWidget(table_box_);
      break;
  }
  pages_->setVisible(model_.ShowPagination());
  if (model_.ShowPagination()) pages_->Set(s.page, model_.PageCount(), s.data->Total, s.page_size);
}

void TrafficHistoryDialog::Restyle(const KitStyle& style) {
  style_ = style;
  modal_->Restyle(style);
  const double base = Base(style);
  modal_->content()->setContentsMargins(0, 0, 0, 0);
  modal_->content()->setSpacing(0);
  modal_->panel()->setStyleSheet(
      QStringLiteral("QFrame#modal-panel { background: %1; border: 1px solid %2; border-radius: 16px; }"
                     "QWidget#traffic-header { border-bottom: 1px solid %2; }"
                     "QWidget#traffic-summary { background: %3; border-bottom: 1px solid %2; }")
          .arg(Css(style.colors.elevated), Css(style.theme.border), Css(style.colors.control_muted)));
  title_->setFont(Sized(title_->font(), 0.875 * base, QFont::DemiBold));
  subtitle_->setFont(Sized(subtitle_->font(), 0.75 * base));
  Colour(subtitle_, style.theme.text_muted);
  sessions_->setFont(Sized(sessions_->font(), 11.0 / 14.0 * base));
  Colour(sessions_, style.theme.text_muted);
  for (auto* t : body_->findChildren<QLabel*>()) {
    const QString key = t->objectName();
    if (!key.startsWith("traffic-") || !key.endsWith("-text")) continue;
    t->setFont(Sized(t->font(), t->objectName() == "traffic-failed-text" ? 12 : 0.875 * base));
    Colour(t, style.theme.text_muted);
  }
  if (auto* icon = empty_->findChild<QLabel*>("traffic-empty-icon")) {
    icon->setPixmap(icons::Clock().Pixmap(QSize(24, 24), ToQColor(style.theme.text_muted), icon->devicePixelRatioF()));
  }
  RestyleAll(modal_->panel(), style);
  if (table_) {
    KitStyle header_style = style;
    header_style.theme.surface = style.colors.table_header;
    table_->Restyle(header_style);
  }
}

}  // namespace wrenmoor::gui

#include "gui/shell/network_status_view.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/kit/icons.h"
#include "gui/kit/labels.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/runtime_text.h"
#include "gui/kit/widgets.h"
#include "gui/shell/app.h"
#include "gui/shell/network_status.h"
#include "locales/catalog.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// n/14 of the theme font size, in whole pixels.
int Px(const ThemeRecord& t, double n) { return std::max(1, static_cast<int>(std::lround(FontMultiple(t, n / 14.0)))); }

// A weight of 0 leaves the property out, so the label keeps the weight it has from elsewhere.
QString TextStyle(int px, Color color, int weight = 0, bool mono = false) {
  QString out = QStringLiteral("color: %1; font-size: %2px;").arg(Css(color)).arg(px);
  if (weight > 0) out += QStringLiteral(" font-weight: %1;").arg(weight);
  if (mono) out += QStringLiteral(" font-family: monospace;");
  return out;
}

QLabel* Text(QWidget* parent, const char* name, bool selectable = false) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QLabel* IconLabel(QWidget* parent, const icons::LineIcon& icon, int size, Color color) {
  auto* label = new QLabel(parent);
  label->setFixedSize(size, size);
  // Drawn at the parent's pixel ratio, so the icon stays sharp on a scaled screen while it keeps
  // its logical size.
  label->setPixmap(icon.Pixmap(QSize(size, size), ToQColor(color), parent->devicePixelRatioF()));
  return label;
}

// "stale" and "unknown" share the question mark, since neither says anything about the service
// now.
const icons::LineIcon& EndpointIcon(const std::string& tone) {
  if (tone == "checking") return icons::LoaderCircle();
  if (tone == "healthy") return icons::CircleCheck();
  if (tone == "unavailable") return icons::CircleX();
  return icons::CircleQuestionMark();
}

// "—", "%d ms", then " · HTTP %d".
std::string LatencyLine(const services::NetworkCheckItem& item) {
  // A latency of 0 keeps the dash: 12 ms with status 200 gives "12 ms · HTTP 200", while 0 with
  // 503 gives "— · HTTP 503".
  std::string line = "—";
  if (item.LatencyMs > 0) line = base::Sprintf("%d ms", item.LatencyMs);
  if (item.StatusCode > 0) line += base::Sprintf(" · HTTP %d", item.StatusCode);
  return line;
}

// The country row of the details: flag, name, and the code when it says more.
std::string CountryText(const services::CurrentIPGeo& geo) {
  std::string name(base::TrimSpace(geo.Country));
  if (name.empty()) name = geo.CountryCode;
  if (name.empty()) return {};
  // FlagEmoji is empty for a code it doesn't know; the trim then removes the space that would lead
  // the text.
  std::string text(base::TrimSpace(FlagEmoji(geo.CountryCode) + " " + name));
  if (!geo.CountryCode.empty() && geo.CountryCode != geo.Country) text += " · " + geo.CountryCode;
  return text;
}

// The summary: a button (a click or Space, Enter, a screen reader's press
// opens the details) drawn by its style sheet, holding the rows.
class SummaryButton : public QAbstractButton {
 public:
  using QAbstractButton::QAbstractButton;

 protected:
  // QAbstractButton leaves painting to its subclasses. PE_Widget has the style draw the background
  // and rounded corners that the style sheet asks for; the texts on top are child labels that
  // paint themselves.
  void paintEvent(QPaintEvent*) override {
    QStyleOption option;
    option.initFrom(this);
    QPainter p(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &p, this);
  }
};

}  // namespace

// One line of the details table. Both labels are children of popover_, and RefreshDetails fills
// the rows by their position.
struct NetworkStatusView::Row {
  QLabel* label;
  QLabel* value;
};

// Builds the fixed widgets only. Texts, colours, the place and service rows and the first start of
// the timer are all left to Refresh, so the block is blank until that has run once.
NetworkStatusView::NetworkStatusView(App& app, QWidget* parent) : QWidget(parent), app_(app) {
  setObjectName(QStringLiteral("network-block"));
  recheck_ = new QTimer(this);
  recheck_->setSingleShot(true);
  connect(recheck_, &QTimer::timeout, this, [this] { Refresh(); });
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(5, 10, 5, 7);
  column->setSpacing(0);
  setMinimumWidth(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(6, 0, 0, 0);
  header->setSpacing(7);
  title_ = Text(this, "network-title");
  header->addWidget(title_, 1);
  dot_ = new QWidget(this);
  dot_->setObjectName(QStringLiteral("network-dot"));
  // Has Qt paint the style sheet's background, which is all there is to see of this plain widget.
  dot_->setAttribute(Qt::WA_StyledBackground);
  dot_->setFixedSize(5, 5);
  header->addWidget(dot_);
  refresh_ = new IconButton("network-refresh", icons::RefreshCw(), QString(), 12, this);
  connect(refresh_, &QAbstractButton::clicked, this, [this] {
    // Refresh comes second so that it draws the state RefreshNetwork leaves behind.
    app_.RefreshNetwork();
    Refresh();
  });
  header->addWidget(refresh_);
  column->addLayout(header);

  auto* summary_button = new SummaryButton(this);
  connect(summary_button, &QAbstractButton::clicked, this, [this] {
    app_.network.open = !app_.network.open;
    // Opening or closing the details ends the "copied" mark of the copy button.
    app_.network.copied_ip.clear();
    Refresh();
  });
  summary_ = summary_button;
  summary_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  summary_->setObjectName(QStringLiteral("network-summary"));
  summary_->setAttribute(Qt::WA_StyledBackground);
  // Makes Qt send the HoverEnter and HoverLeave events that eventFilter waits for.
  summary_->setAttribute(Qt::WA_Hover);
  summary_->setCursor(Qt::PointingHandCursor);
  summary_->installEventFilter(this);
  auto* summary = new QVBoxLayout(summary_);
  summary->setContentsMargins(6, 2, 6, 7);
  summary->setSpacing(0);
  auto* ip_row = new QHBoxLayout;
  ip_row->setSpacing(5);
  ip_ = Text(summary_, "network-ip");
  ip_->setMinimumWidth(0);
  // The label's own width is ignored by the layout, so a long IPv6 address is cut off and does not
  // widen the sidebar.
  ip_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  ip_->setFixedHeight(21);
  ip_row->addWidget(ip_, 1);
  // The colour is a placeholder; the first Refresh finds no "tint" property on the label and draws
  // the icon anew.
  chevron_ = IconLabel(summary_, icons::ChevronRight(), 12, Color{});
  ip_row->addWidget(chevron_);
  summary->addLayout(ip_row);
  places_ = new QVBoxLayout;
  places_->setContentsMargins(0, 3, 0, 0);
  places_->setSpacing(2);
  summary->addLayout(places_);
  services_ = new QVBoxLayout;
  services_->setContentsMargins(0, 10, 0, 0);
  services_->setSpacing(5);
  summary->addLayout(services_);
  column->addWidget(summary_);
}

// The popover is created without a parent, so Qt would not delete it along with this widget.
// Deleting null is fine if it was never opened.
NetworkStatusView::~NetworkStatusView() { delete popover_; }

// Watches the summary for hover changes and the popover for being hidden. It only observes: the
// base class gives the answer, so the events still reach their widgets.
bool NetworkStatusView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == summary_ && (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave)) {
    Refresh();
  }
  // A hide made by Refresh itself is left out by refreshing_. Without this branch the open flag
  // would stay set after a click elsewhere, and the next Refresh would bring the popover back.
  if (watched == popover_ && event->type() == QEvent::Hide && !refreshing_ && app_.network.open) {
    // Dismissed by the toolkit (a click elsewhere).
    app_.network.open = false;
    // Put off to the next turn of the event loop so that the popover has finished hiding. With
    // this as the context, the call is dropped if the view is destroyed first.
    QTimer::singleShot(0, this, [this] { Refresh(); });
  }
  return QWidget::eventFilter(watched, event);
}

// Brings the block in line with the state and may be called as often as wanted. A call that
// arrives during another, for instance from the event filter, returns at once.
void NetworkStatusView::Refresh() {
  if (refreshing_) return;
  refreshing_ = true;
  NetworkState& net = app_.network;
  const auto now = NetworkState::Clock::now();
  // Results reach the GUI only while the window is attached.
  if (app_.attached() && net.Due(now)) app_.RefreshNetwork();
  // Starting a running single-shot timer begins its 120,000 ms again, so it counts from the latest
  // Refresh and not from the latest check. The Refresh it triggers asks Due once more before a
  // check is requested.
  recheck_->start(static_cast<int>(std::chrono::milliseconds(NetworkState::kRecheck).count()));

  const Theme& theme = app_.theme();
  const ThemeRecord& t = theme.record();
  const DesignColors colors = Colors(theme);
  const locales::Messages m(AppLocale());
  // Read after the request above, which may have changed the state.
  const std::string tone = net.Tone();
  const Color tone_color = App::NetworkColor(theme, tone);

  title_->setText(Q(m.SidebarNetwork()));
  SetSheet(title_, TextStyle(Px(t, 11), t.text_muted, 500));
  SetSheet(dot_, QStringLiteral("background: %1; border-radius: 3px;").arg(Css(tone_color)));
  dot_->setToolTip(Q(NetworkToneLabel(tone)));
  dot_->setAccessibleName(Q(NetworkToneLabel(tone)));
  refresh_->SetLabel(Q(m.DashboardNetworkRefresh()));
  refresh_->setToolTip(Q(m.DashboardNetworkRefresh()));
  refresh_->SetBusy(net.checking);
  // Start would refuse a second check anyway; the disabled button shows that beforehand.
  refresh_->SetDisabled(net.checking);

  // The pointer's position is read here and not stored, which is why eventFilter calls Refresh on
  // each hover change. While the details are open the summary stays lit wherever the pointer is.
  const bool highlighted = summary_->underMouse() || net.open;
  SetSheet(summary_, QStringLiteral("QWidget#network-summary { background: %1; border-radius: 7px; }")
                         .arg(highlighted ? Css(colors.control_muted) : QStringLiteral("transparent")));
  summary_->setAccessibleName(Q(m.SidebarDetails()));
  const std::string ip = net.DisplayIP();
  ip_->setText(Q(ip));
  // An address in the code font; a word ("Not checked") in the interface's.
  const bool address = net.result && !net.result->CurrentIP.empty();
  SetSheet(ip_, TextStyle(Px(t, 13), t.text, 0, address));
  // The tooltip takes the first of three that is there: the full address, the reason why it is
  // missing, or the word on show. During a re-check after a failed lookup the label reads
  // "Checking" while the tooltip still gives the last reason.
  std::string tip = net.result ? net.result->CurrentIP : std::string();
  if (tip.empty() && net.result) tip = net.result->CurrentIPError;
  if (base::TrimSpace(tip).empty()) tip = ip;
  ip_->setToolTip(Q(tip));
  // A new pixmap repaints the label, even the same one.
  const QColor chevron = ToQColor(t.text_muted);
  // The property remembers the colour the pixmap was drawn in. The pixel ratio is compared too,
  // since it changes when the window moves to a screen with another scale.
  if (chevron_->property("tint").value<QColor>() != chevron ||
      chevron_->pixmap().devicePixelRatio() != devicePixelRatioF()) {
    chevron_->setPixmap(icons::ChevronRight().Pixmap(QSize(12, 12), chevron, devicePixelRatioF()));
    chevron_->setProperty("tint", chevron);
  }

  // The rows are rebuilt only when what they show changed.
  struct PlaceLine {
    std::string flag, text, tooltip;
  };
  std::vector<PlaceLine> lines;
  const std::vector<LocationRow> rows = net.Locations();
  // The summary keeps one place line even without a location, drawn with the pin because its flag
  // is empty.
  if (rows.empty()) lines.push_back({"", m.DashboardGeoUnavailable(), ""});
  for (const LocationRow& row : rows) {
    // Locations returns no rows without a result, so result can be dereferenced inside this loop.
    const std::string flag = row.kind == "country" && net.result->Geo ? FlagEmoji(net.result->Geo->CountryCode) : "";
    lines.push_back({flag, row.value, row.label + ": " + row.value});
  }
  struct ServiceLine {
    std::string label, tone, text, tooltip;
  };
  std::vector<ServiceLine> service_lines;
  for (const NetworkTarget& target : NetworkTargets()) {
    const services::NetworkCheckItem* item = net.Item(target.id);
    const EndpointStatus status = EndpointStatusOf(item, net.checking, net.stale());
    std::string tooltip(target.label);
    // A good item reads like "Chrome Store · time · 12 ms · HTTP 200". A failed one ends with its
    // error text or, if it has none, with the HTTP status. Without an item the label stands alone.
    if (item) {
      tooltip += " · " + net.CheckedAt() + " · ";
      if (item->OK) {
        tooltip += base::Sprintf("%d ms · HTTP %d", item->LatencyMs, item->StatusCode);
      } else if (!item->Error.empty()) {
        tooltip += RuntimeText(item->Error);
      } else {
        tooltip += base::Sprintf("HTTP %d", item->StatusCode);
      }
    }
    service_lines.push_back({std::string(target.label), status.tone, status.text, tooltip});
  }
  // Colour and font size belong to the signature because the rows carry them in their own style
  // sheets. A change of theme must therefore rebuild rows whose texts are the same.
  std::string signature = Css(t.text_muted).toStdString() + std::to_string(Px(t, 12));
  for (const PlaceLine& l : lines) signature += "\n" + l.flag + "\t" + l.text + "\t" + l.tooltip;
  for (const ServiceLine& l : service_lines) {
    // The tone decides the icon, and its colour is added because a theme can change it while the
    // tone stays.
    signature += "\n" + l.label + "\t" + l.tone + "\t" + l.text + "\t" + l.tooltip + "\t" +
                 Css(App::NetworkColor(theme, l.tone)).toStdString();
  }
  if (signature != rows_signature_) {
    rows_signature_ = signature;
    // Gone from the tree at once; deleted when the loop next runs.
    for (QWidget* row : place_rows_) {
      row->hide();
      row->setParent(nullptr);
      row->deleteLater();
    }
    // The pointers must go now, as the widgets behind them are about to be deleted.
    place_rows_.clear();
    for (QWidget* row : service_rows_) {
      row->hide();
      row->setParent(nullptr);
      row->deleteLater();
    }
    service_rows_.clear();
    for (const PlaceLine& line : lines) {
      auto* row = new QWidget(summary_);
      row->setObjectName(QStringLiteral("network-place"));
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(6);
      if (!line.flag.empty()) {
        auto* f = Text(row, "network-flag");
        f->setText(Q(line.flag));
        f->setFixedWidth(14);
        SetSheet(f, TextStyle(Px(t, 12), t.text_muted));
        layout->addWidget(f);
      } else {
        // Stands in wherever there is no flag: for region and city, for a missing location and for
        // a country code that FlagEmoji rejects.
        auto* pin = IconLabel(row, icons::MapPin(), 11, t.text_muted);
        pin->setObjectName(QStringLiteral("network-pin"));
        layout->addWidget(pin);
      }
      auto* label = Text(row, "network-place-text");
      label->setText(Q(line.text));
      SetSheet(label, TextStyle(Px(t, 12), t.text_muted));
      label->setMinimumWidth(0);
      // As with the address, a long place name is cut off and does not push the sidebar wider.
      label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      layout->addWidget(label, 1);
      row->setToolTip(Q(line.tooltip));
      places_->addWidget(row);
      place_rows_.push_back(row);
    }
    for (const ServiceLine& line : service_lines) {
      auto* row = new QWidget(summary_);
      row->setObjectName(QStringLiteral("network-service"));
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(6);
      auto* name = Text(row, "network-service-name");
      name->setText(Q(line.label));
      SetSheet(name, TextStyle(Px(t, 12), t.text_muted));
      layout->addWidget(name);
      // Takes up the free width, which sets the icon and the status word against the right edge.
      layout->addStretch(1);
      const Color color = App::NetworkColor(theme, line.tone);
      layout->addWidget(IconLabel(row, EndpointIcon(line.tone), 12, color));
      auto* word = Text(row, "network-service-status");
      word->setText(Q(line.text));
      SetSheet(word, TextStyle(Px(t, 11), color));
      layout->addWidget(word);
      row->setToolTip(Q(line.tooltip));
      services_->addWidget(row);
      service_rows_.push_back(row);
    }
  }

  if (net.open) {
    // Built once and then kept; closing only hides it.
    if (!popover_) BuildDetails();
    // Comes before the popover is shown so that it is measured with its current texts, and runs on
    // every Refresh while the details are open.
    RefreshDetails();
    if (!popover_->isVisible()) {
      // Size first, then position: PlaceDetails subtracts the popover's height. Both happen only
      // on opening, so a Refresh in between leaves an open popover where it is.
      popover_->adjustSize();
      PlaceDetails();
      popover_->show();
    }
  } else if (popover_ && popover_->isVisible()) {
    popover_->hide();
  }
  // Each path past the guard at the top has to end here. An early return in between would leave
  // the flag set and turn all later calls into no-ops.
  refreshing_ = false;
}

void NetworkStatusView::BuildDetails() {
  popover_ = new QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint);
  popover_->setObjectName(QStringLiteral("network-details"));
  popover_->installEventFilter(this);
  auto* column = new QVBoxLayout(popover_);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  auto* titles = new QHBoxLayout;
  titles->setSpacing(10);
  details_title_ = Text(popover_, "network-details-title");
  chip_ = Text(popover_, "network-chip");
  titles->addWidget(details_title_);
  titles->addWidget(chip_);
  titles->addStretch(1);
  header->addLayout(titles, 1);
  close_ = new IconButton("network-close", icons::X(), QString(), 15, popover_);
  close_->setFixedSize(26, 26);
  connect(close_, &QAbstractButton::clicked, this, [this] {
    app_.network.open = false;
    Refresh();
  });
  header->addWidget(close_, 0, Qt::AlignTop);
  column->addLayout(header);

  scope_ = Text(popover_, "network-scope");
  scope_->setWordWrap(true);
  scope_->setContentsMargins(0, 4, 0, 14);
  column->addWidget(scope_);

  notice_ = new QWidget(popover_);
  notice_->setObjectName(QStringLiteral("network-notice"));
  notice_->setAttribute(Qt::WA_StyledBackground);
  auto* notice = new QVBoxLayout(notice_);
  notice->setContentsMargins(10, 9, 10, 9);
  notice->setSpacing(4);
  notice_title_ = Text(notice_, "network-notice-title");
  notice_text_ = Text(notice_, "network-notice-text", true);
  notice_text_->setWordWrap(true);
  notice->addWidget(notice_title_);
  notice->addWidget(notice_text_);
  column->addWidget(notice_);
  column->addSpacing(0);

  auto* card = new QWidget(popover_);
  card->setObjectName(QStringLiteral("network-ip-card"));
  card->setAttribute(Qt::WA_StyledBackground);
  auto* card_row = new QHBoxLayout(card);
  card_row->setContentsMargins(11, 10, 11, 10);
  card_row->setSpacing(10);
  auto* ip_column = new QVBoxLayout;
  ip_caption_ = Text(card, "network-ip-caption");
  ip_value_ = Text(card, "network-ip-value", true);
  ip_column->addWidget(ip_caption_);
  ip_column->addSpacing(4);
  ip_column->addWidget(ip_value_);
  card_row->addLayout(ip_column, 1);
  copy_ = new IconButton("network-copy", icons::Copy(), QString(), 15, card);
  copy_->setFixedSize(26, 26);
  connect(copy_, &QAbstractButton::clicked, this, [this] {
    NetworkState& net = app_.network;
    if (!net.result || net.result->CurrentIP.empty()) return;
    QGuiApplication::clipboard()->setText(Q(net.result->CurrentIP));
    net.copied_ip = net.result->CurrentIP;
    app_.Success(locales::Messages(AppLocale()).SidebarCopiedIP());
    Refresh();
  });
  card_row->addWidget(copy_);
  column->addWidget(card);

  ip_error_ = Text(popover_, "network-ip-error", true);
  ip_error_->setWordWrap(true);
  ip_error_->setContentsMargins(0, 7, 0, 0);
  column->addWidget(ip_error_);

  auto* table = new QVBoxLayout;
  table->setContentsMargins(0, 15, 0, 15);
  table->setSpacing(9);
  for (int i = 0; i < 5; ++i) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    Row r{Text(popover_, "network-row-label"), Text(popover_, "network-row-value", true)};
    r.label->setFixedWidth(90);
    r.value->setAlignment(Qt::AlignRight | Qt::AlignTop);
    r.value->setWordWrap(true);
    row->addWidget(r.label, 0, Qt::AlignTop);
    row->addWidget(r.value, 1);
    table->addLayout(row);
    table_.push_back(r);
  }
  column->addLayout(table);
  geo_missing_ = Text(popover_, "network-geo-missing");
  column->addWidget(geo_missing_);

  auto* services = new QWidget(popover_);
  services->setObjectName(QStringLiteral("network-services"));
  services->setAttribute(Qt::WA_StyledBackground);
  auto* service = new QVBoxLayout(services);
  service->setContentsMargins(0, 12, 0, 12);
  service->setSpacing(0);
  auto* top = new QHBoxLayout;
  top->setSpacing(10);
  service_name_ = Text(services, "network-service-title");
  service_status_ = Text(services, "network-service-word");
  top->addWidget(service_name_, 1);
  top->addWidget(service_status_);
  service->addLayout(top);
  auto* reason = new QHBoxLayout;
  reason->setSpacing(6);
  service_reason_ = Text(services, "network-service-reason");
  service_reason_->setMinimumHeight(25);
  reason->addWidget(service_reason_, 1);
  const NetworkTarget& target = NetworkTargets().front();
  service_open_ =
      new IconButton("network-open-" + std::string(target.id), icons::ExternalLink(), QString(), 12, services);
  service_open_->setFixedSize(26, 26);
  connect(service_open_, &QAbstractButton::clicked, this, [this] {
    if (const services::NetworkCheckItem* item = app_.network.Item(NetworkTargets().front().id)) {
      QDesktopServices::openUrl(QUrl(Q(item->URL)));
    }
  });
  reason->addWidget(service_open_);
  service->addLayout(reason);
  service_line_ = Text(services, "network-service-line");
  service_error_ = Text(services, "network-service-error", true);
  service_error_->setWordWrap(true);
  service->addWidget(service_line_);
  service->addWidget(service_error_);
  column->addWidget(services);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(0, 12, 0, 0);
  footer->setSpacing(10);
  auto* checked = new QVBoxLayout;
  checked->setSpacing(3);
  checked_caption_ = Text(popover_, "network-checked-caption");
  checked_ = Text(popover_, "network-checked");
  checked->addWidget(checked_caption_);
  checked->addWidget(checked_);
  footer->addLayout(checked, 1);
  refresh_detail_ = new IconButton("network-refresh-detail", icons::RefreshCw(), QString(), 14, popover_);
  refresh_detail_->setFixedSize(26, 26);
  connect(refresh_detail_, &QAbstractButton::clicked, this, [this] {
    app_.RefreshNetwork();
    Refresh();
  });
  footer->addWidget(refresh_detail_);
  column->addLayout(footer);
}

void NetworkStatusView::RefreshDetails() {
  const NetworkState& net = app_.network;
  const Theme& theme = app_.theme();
  const ThemeRecord& t = theme.record();
  const DesignColors colors = Colors(theme);
  const locales::Messages m(AppLocale());
  const int s = Px(t, 11);
  const int b = Px(t, 12);
  const std::string tone = net.Tone();
  const Color tone_color = App::NetworkColor(theme, tone);

  const int window_width = window() ? window()->width() : 372;
  popover_->setFixedWidth(std::max(1, std::min(348, window_width - 24)));
  SetSheet(popover_,
           QStringLiteral("QFrame#network-details { background: %1; border: 1px solid %2;"
                          " border-radius: 12px; }"
                          "QWidget#network-ip-card { background: %3; border: 1px solid %4;"
                          " border-radius: 8px; }"
                          "QWidget#network-services { border-top: 1px solid %4;"
                          " border-bottom: 1px solid %4; }")
               .arg(Css(colors.popover), Css(colors.control_border), Css(colors.control_muted), Css(t.border)));
  popover_->setAccessibleName(Q(m.SidebarDetails()));
  details_title_->setText(Q(m.SidebarDetails()));
  SetSheet(details_title_, TextStyle(Px(t, 14), t.text, 600));
  std::string chip = "● " + NetworkToneLabel(tone);
  if (net.result && !net.checking) {
    chip += base::Sprintf(" · %d/%d", net.OkCount(), static_cast<int>(NetworkTargets().size()));
  }
  chip_->setText(Q(chip));
  SetSheet(chip_, TextStyle(s, tone_color));
  close_->SetLabel(Q(m.CommonClose()));
  scope_->setText(Q(m.SidebarNetworkScope()));
  SetSheet(scope_, TextStyle(s, t.text_muted));

  notice_->setVisible(!net.err.empty());
  Color caution = colors.network_caution;
  Color fill = caution, edge = caution;
  fill.a = static_cast<std::uint8_t>(std::lround(caution.a * 0.07));
  edge.a = static_cast<std::uint8_t>(std::lround(caution.a * 0.3));
  SetSheet(notice_, QStringLiteral("QWidget#network-notice { background: %1; border: 1px solid %2;"
                                   " border-radius: 7px; margin-bottom: 12px; }")
                        .arg(Css(fill), Css(edge)));
  notice_title_->setText(Q(net.result ? m.SidebarStaleNotice() : m.SidebarFailed()));
  SetSheet(notice_title_, TextStyle(s, caution));
  notice_text_->setText(Q(net.err));
  SetSheet(notice_text_, TextStyle(s, t.text_muted));

  ip_caption_->setText(Q(m.DashboardCurrentIP()));
  SetSheet(ip_caption_, TextStyle(s, t.text_muted));
  ip_value_->setText(Q(net.DisplayIP()));
  SetSheet(ip_value_, TextStyle(b, t.text, 500, net.result && !net.result->CurrentIP.empty()));
  const std::string current = net.result ? net.result->CurrentIP : std::string();
  const bool copied = !current.empty() && net.copied_ip == current;
  copy_->SetDisabled(current.empty());
  copy_->SetLabel(Q(copied ? m.SidebarCopiedIP() : m.SidebarCopyIP()));
  copy_->setToolTip(Q(copied ? m.SidebarCopiedIP() : m.SidebarCopyIP()));
  copy_->setProperty("copied", copied);

  const std::string ip_error = net.result ? net.result->CurrentIPError : std::string();
  ip_error_->setVisible(!ip_error.empty());
  ip_error_->setText(Q(RuntimeText(ip_error)));
  SetSheet(ip_error_, TextStyle(s, colors.network_negative));

  const bool geo = net.result && net.result->Geo;
  const services::CurrentIPGeo g = geo ? *net.result->Geo : services::CurrentIPGeo{};
  const std::string coordinates = geo ? base::Sprintf("%.4f, %.4f", g.Latitude, g.Longitude) : "";
  const std::pair<std::string, std::string> rows[] = {
      {m.SidebarCountry(), geo ? CountryText(g) : ""},
      {m.SidebarRegion(), g.Region},
      {m.SidebarCity(), g.City},
      {m.SidebarTimezone(), g.TimeZone},
      {m.SidebarCoordinates(), coordinates},
  };
  for (std::size_t i = 0; i < table_.size(); ++i) {
    table_[i].label->setText(Q(rows[i].first));
    SetSheet(table_[i].label, TextStyle(b, t.text_muted));
    const std::string value(base::TrimSpace(rows[i].second));
    table_[i].value->setText(Q(value.empty() ? "—" : value));
    SetSheet(table_[i].value, TextStyle(b, t.text));
  }
  geo_missing_->setVisible(!geo && !net.checking);
  geo_missing_->setText(Q(m.DashboardGeoUnavailable()));
  SetSheet(geo_missing_, TextStyle(s, t.text_muted));

  const NetworkTarget& target = NetworkTargets().front();
  const services::NetworkCheckItem* item = net.Item(target.id);
  const EndpointStatus status = EndpointStatusOf(item, net.checking, net.stale());
  service_name_->setText(Q(std::string(target.label)));
  SetSheet(service_name_, TextStyle(b, t.text, 500));
  service_status_->setText(Q(status.text));
  SetSheet(service_status_, TextStyle(s, App::NetworkColor(theme, status.tone)));
  service_reason_->setText(Q(locales::Registered().Format(AppLocale(), target.reason_key)));
  SetSheet(service_reason_, TextStyle(s, t.text_muted));
  service_open_->setVisible(item && !item->URL.empty());
  service_open_->SetLabel(Q(m.DashboardOpenNetworkTarget(std::string(target.label))));
  const Color line_color = item && item->OK ? t.text_muted : colors.network_negative;
  service_line_->setVisible(item != nullptr);
  service_line_->setText(item ? Q(LatencyLine(*item)) : QString());
  SetSheet(service_line_, TextStyle(s, line_color));
  service_error_->setVisible(item && !item->Error.empty());
  service_error_->setText(item ? Q(RuntimeText(item->Error)) : QString());
  SetSheet(service_error_, TextStyle(s, line_color));

  checked_caption_->setText(Q(m.SidebarCheckedAt()));
  SetSheet(checked_caption_, TextStyle(s, t.text_muted));
  checked_->setText(Q(net.CheckedAt()));
  SetSheet(checked_, TextStyle(s, t.text_muted));
  refresh_detail_->SetLabel(Q(m.DashboardNetworkRefresh()));
  refresh_detail_->SetBusy(net.checking);
  refresh_detail_->SetDisabled(net.checking);
  RestyleAll(popover_, KitStyle::Of(theme, app_.system_appearance().high_contrast));
}

// The details' bottom-left corner on the summary's bottom-right corner,
// 12 to its right, kept on the screen.
void NetworkStatusView::PlaceDetails() {
  // Global coordinates are needed because the popover is a top-level window and move places it on
  // the desktop.
  const QPoint corner = summary_->mapToGlobal(QPoint(summary_->width() + 12, summary_->height()));
  // The popover grows upwards from the corner: with the corner at 900 and a height of 500 its top
  // lies at 400.
  QPoint at(corner.x(), corner.y() - popover_->height());
  if (const QScreen* screen = summary_->screen()) {
    const QRect area = screen->availableGeometry();
    // A popover taller than the space above the corner moves down to the top of the free area:
    // corner 600 and height 700 would give -100.
    at.setY(std::max(area.top(), at.y()));
  }
  popover_->move(at);
}

}  // namespace wrenmoor::gui

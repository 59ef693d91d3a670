/*
 * Shows a proxy's protocol, latency, traffic, network exit and hover details as small Qt widgets.
 * Decisions about colours, widths, texts and which rows appear come from the proxies helpers, and
 * the code here turns them into labels, layouts and painting. Every widget keeps the last KitStyle
 * it was given, so a value setter can store its value and run Restyle again without the caller
 * passing a style. The details card works differently: new data or a new style just marks it
 * dirty, and its child widgets are rebuilt when the pointer next enters the anchor.
 */
#include "gui/proxies/proxy_display.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <cmath>

#include "base/strings.h"
#include "gui/kit/flyouts.h"
#include "gui/kit/formats.h"
#include "gui/kit/icons.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/runtime_text.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

// The size is passed along because a string_view need not end in a null byte.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QFont Sized(QFont f, double size, int weight = QFont::Normal) {
  // Qt rejects pixel sizes of zero or less, so the rounded size is held at 1 or more.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

QFont Mono(double size) { return Sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), size); }

// Figures of equal width: the fixed-pitch digits of the interface font
// where it has them.
QFont Tabular(QFont f) {
  f.setStyleHint(f.styleHint(), QFont::PreferMatch);
  return f;
}

// Rows restyle their cells on every bind: an unchanged colour or font is
// not set again.
void Colour(QWidget* w, Color c) {
  QPalette p = w->palette();
  // The attribute tells a palette set on this widget from an inherited one. Inherited colours may
  // match by chance and would change with the parent, so a match counts only once the widget has
  // its own palette.
  if (w->testAttribute(Qt::WA_SetPalette) && p.color(QPalette::WindowText) == ToQColor(c) &&
      p.color(QPalette::Text) == ToQColor(c)) {
    return;
  }
  p.setColor(QPalette::WindowText, ToQColor(c));
  p.setColor(QPalette::Text, ToQColor(c));
  w->setPalette(p);
}

void Font(QWidget* w, const QFont& f) {
  // As in Colour, an equal font that is merely inherited does not count as set.
  if (!w->testAttribute(Qt::WA_SetFont) || w->font() != f) w->setFont(f);
}

void Icon(QLabel* label, const QPixmap& pixmap) {
  // Cache keys identify the pixmap data, not its look: two pixmaps drawn separately differ even
  // when their pixels are the same, and then the label is set again.
  if (label->pixmap().cacheKey() != pixmap.cacheKey()) label->setPixmap(pixmap);
}

// Linear mix of all four channels: t = 0 gives a, t = 1 gives b, and 100 towards 200 at 0.3 gives
// 130. Keep t within 0 to 1, or a channel can leave the byte range. The subtraction is done in
// int, so a falling channel works too.
Color Blend(Color a, Color b, double t) {
  auto mix = [t](std::uint8_t x, std::uint8_t y) { return static_cast<std::uint8_t>(std::lround(x + (y - x) * t)); };
  return Color{mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a)};
}

// Scales the alpha the colour already has instead of replacing it: 255 at 0.11 becomes 28, while
// 128 becomes 14. k belongs within 0 to 1.
Color Faded(Color c, double k) {
  c.a = static_cast<std::uint8_t>(std::lround(c.a * k));
  return c;
}

}  // namespace

// The language is read on each call, so fetch a new bundle for each build rather than keeping one.
proxies::DetailsTexts InterfaceDetailsTexts() {
  return {BackendLanguage(), [](std::string_view s) { return RuntimeText(s); },
          [](std::int64_t n) { return FmtBytes(n); }};
}

// ---- ProtocolBadge

ProtocolBadge::ProtocolBadge(std::string protocol, bool compact, QWidget* parent)
    : QLabel(parent), protocol_(std::move(protocol)), compact_(compact) {
  setObjectName("protocol-badge");
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Runs with the default style so that the badge has text and size before its owner hands over a
  // theme.
  Restyle(style_);
}

void ProtocolBadge::SetProtocol(std::string protocol) {
  protocol_ = std::move(protocol);
  Restyle(style_);
}

// Derives the whole look from protocol_, compact_ and the style, so it can be repeated at will. It
// also decides visibility: an owner that hides a badge with a protocol sees it come back at the
// next Restyle.
void ProtocolBadge::Restyle(const KitStyle& style) {
  style_ = style;
  const Color c = proxies::ProtocolColor(style.theme, protocol_);
  setText(Q(compact_ ? base::ToUpper(protocol_) : protocol_));
  setFont(Sized(font(), compact_ ? 10 : 11, compact_ ? QFont::DemiBold : QFont::Medium));
  // The padding fills %1 first; the three colours then go in together, in one pass, as %2 to %4.
  setStyleSheet(QStringLiteral("QLabel { padding: %1px 6px; border-radius: 5px; background: %2;"
                               " border: 1px solid %3; color: %4; }")
                    .arg(compact_ ? 3 : 2)
                    .arg(Css(Faded(c, 0.11)), Css(Faded(c, 0.18)), Css(c)));
  setVisible(!protocol_.empty());
}

// ---- LatencyText

LatencyText::LatencyText(std::int64_t ms, QWidget* parent) : QLabel(parent), ms_(ms) {
  setObjectName("latency-text");
  Restyle(style_);
}

// The colour depends on the value as well as the theme, so a new latency needs the full Restyle,
// not just a new text.
void LatencyText::SetLatency(std::int64_t ms) {
  ms_ = ms;
  Restyle(style_);
}

void LatencyText::Restyle(const KitStyle& style) {
  style_ = style;
  setText(Q(FmtLatency(ms_)));
  Font(this, Tabular(Sized(font(), proxies::SmallTextSize(style.theme.font_size))));
  Colour(this, proxies::LatencyColor(style.theme, ms_));
}

// ---- TrafficReading

TrafficReading::TrafficReading(bool received, QWidget* parent) : QWidget(parent), received_(received) {
  setObjectName(received ? "traffic-rx" : "traffic-tx");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  icon_ = new QLabel(this);
  number_ = new QLabel(this);
  unit_ = new QLabel(this);
  row->addWidget(icon_);
  row->addWidget(number_);
  row->addWidget(unit_);
  Restyle(style_);
}

// The unsplit value is kept, since Restyle splits it again for the labels and shows it whole in
// the tooltip.
void TrafficReading::SetValue(const std::string& value) {
  value_ = value;
  Restyle(style_);
}

void TrafficReading::Restyle(const KitStyle& style) {
  style_ = style;
  const Color c = proxies::TrafficColor(style.theme, received_);
  const auto [number, unit] = proxies::SplitTrafficValue(value_);
  icon_->setPixmap((received_ ? icons::ArrowDown() : icons::ArrowUp()).Pixmap(QSize(12, 12), ToQColor(c)));
  number_->setText(Q(number));
  number_->setFont(Tabular(Sized(font(), proxies::SmallTextSize(style.theme.font_size), QFont::Medium)));
  Colour(number_, c);
  unit_->setText(Q(unit));
  unit_->setVisible(!unit.empty());
  // The unit is set at 10/14 of the theme size: 14 gives 10 px. A size of zero or less counts as
  // 13, which comes to 9 px.
  unit_->setFont(Sized(font(), (style.theme.font_size > 0 ? style.theme.font_size : 13) * 10 / 14));
  Colour(unit_, Blend(c, style.theme.text_muted, 0.3));
  setToolTip(Q((received_ ? locales::TrafficColRx() : locales::TrafficColTx()) + " · " + value_));
}

// ---- DetectionDots

DetectionDots::DetectionDots(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  setObjectName("detection-dots");
  setAccessibleName(Q(locales::SidebarChecking()));
  setFixedSize(sizeHint());
  timer_->setInterval(50);
  // The timer only asks for repaints, about 20 a second; the animation's phase comes from clock_,
  // so late or merged ticks do not slow it down.
  connect(timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  clock_.start();
}

void DetectionDots::Restyle(const KitStyle& style) {
  style_ = style;
  update();
}

// Ticking is tied to visibility, so hidden dots cost no wake-ups. The clock runs on meanwhile, and
// the pattern resumes at the phase for the current time.
void DetectionDots::showEvent(QShowEvent*) { timer_->start(); }
void DetectionDots::hideEvent(QHideEvent*) { timer_->stop(); }

void DetectionDots::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const qint64 elapsed = clock_.elapsed();
  for (int i = 0; i < 6; ++i) {
    QColor c = ToQColor(style_.theme.accent);
    // Multiplies by the accent's own alpha, so a translucent accent stays translucent at full dot
    // opacity.
    c.setAlphaF(c.alphaF() * proxies::DetectionDotOpacity(i, elapsed));
    painter.setBrush(c);
    // Dots are 3 px wide at a 5 px pitch, so the last one spans x from 25 to 28. The radius of 2
    // exceeds half the side and is capped there, which makes them round.
    painter.drawRoundedRect(QRectF(i * 5.0, 1.5, 3, 3), 2, 2);
  }
}

// ---- NetworkContent

NetworkContent::NetworkContent(QWidget* parent) : QWidget(parent) {
  setObjectName("network-content");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto* one = new QHBoxLayout();
  one->setSpacing(6);
  icon_ = new QLabel(this);
  ip_ = new QLabel(this);
  ip_->setObjectName("network-ip");
  one->addWidget(icon_);
  one->addWidget(ip_, 1);
  auto* two = new QHBoxLayout();
  two->setSpacing(5);
  flag_ = new QLabel(this);
  location_ = new QLabel(this);
  location_->setObjectName("network-location");
  location_->setMinimumWidth(0);
  latency_ = new LatencyText(0, this);
  dots_ = new DetectionDots(this);
  two->addWidget(flag_);
  two->addWidget(location_, 1);
  two->addWidget(dots_);
  two->addWidget(latency_);
  column->addLayout(one);
  column->addLayout(two);
  // Starts in the pending state, with dots, flag and latency hidden until real data arrives.
  Set("", "", "", 0, false, false);
}

void NetworkContent::Set(const std::string& ip, const std::string& country_code, const std::string& location,
                         std::int64_t latency, bool checking, bool network_icon) {
  network_icon_ = network_icon;
  // An empty address means the lookup has no result yet: a placeholder takes its place, and
  // Restyle mutes it through pending_.
  pending_ = ip.empty();
  // Texts are fetched here and not in Restyle, so a changed interface language shows after the
  // next Set.
  ip_->setText(pending_ ? Q(locales::ProfilesProxyPending()) : Q(ip));
  const std::string flag = proxies::FlagEmoji(country_code);
  flag_->setText(Q(flag));
  flag_->setVisible(!flag.empty());
  location_->setText(Q(location));
  dots_->setVisible(checking);
  latency_->SetLatency(latency);
  // Dots and latency never show together. With 120 ms, checking shows the dots and a finished
  // check shows the figure; with 0 ms and no check running, neither appears.
  latency_->setVisible(!checking && latency > 0);
  Restyle(style_);
}

void NetworkContent::Restyle(const KitStyle& style) {
  style_ = style;
  Icon(icon_,
       (network_icon_ ? icons::Network() : icons::Earth()).Pixmap(QSize(12, 12), ToQColor(style.theme.text_muted)));
  Font(ip_, Tabular(Sized(font(), 12)));
  Colour(ip_, pending_ ? style.theme.text_muted : style.theme.text);
  Font(flag_, Sized(font(), 12));
  Font(location_, Sized(font(), 11));
  Colour(location_, style.theme.text_muted);
  // The children hold their own copies of the style, so it has to be passed on to them.
  latency_->Restyle(style);
  dots_->Restyle(style);
}

// ---- ProxyDetailsCard

ProxyDetailsCard::ProxyDetailsCard(QWidget* anchor, proxies::ProxyDetails details, bool rows)
    : QFrame(anchor, Qt::ToolTip | Qt::FramelessWindowHint), anchor_(anchor) {
  setObjectName("proxy-details-card");
  // Lets the area around the rounded corners and beside the caret show through.
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  // The anchor is also the card's parent: it deletes the card with itself, so anchor_ stays usable
  // for as long as hover events can arrive.
  anchor->installEventFilter(this);
  SetDetails(std::move(details));
  if (rows) Rebuild();
}

// The accessible description and card_ change at once, but the widgets do not: a card already open
// keeps its old rows until the pointer enters the anchor again.
void ProxyDetailsCard::SetDetails(proxies::ProxyDetails details) {
  details_ = std::move(details);
  anchor_->setAccessibleDescription(Q(proxies::DetailsDescription(details_)));
  card_ = proxies::BuildDetailsCard(details_, InterfaceDetailsTexts());
  dirty_ = true;
}

// The content is rebuilt when the card next pops up: a restyle may be
// walking the widgets below the card right now.
void ProxyDetailsCard::Restyle(const KitStyle& style) {
  style_ = style;
  dirty_ = true;
}

bool ProxyDetailsCard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == anchor_) {
    if (event->type() == QEvent::Enter) Popup();
    // Hide counts as well as Leave, so the card does not outlast an anchor that disappears under
    // the pointer.
    if (event->type() == QEvent::Leave || event->type() == QEvent::Hide) hide();
  }
  // The anchor still gets every event; the filter only watches.
  return false;
}

void ProxyDetailsCard::Popup() {
  // The order matters from here on. Rebuild computes preferred_, the width derives from it,
  // adjustSize finds the height of wrapped text at that width, and placement needs the final size.
  if (dirty_) Rebuild();
  const QScreen* screen = anchor_->screen();
  const double window = anchor_->window() ? anchor_->window()->width() : (screen ? screen->size().width() : 1024);
  const int width = static_cast<int>(std::lround(proxies::DetailsCardPanelWidth(preferred_, window)));
  setFixedWidth(width);
  adjustSize();
  OpenFitted(this, anchor_, "bottom-start", 6);
  show();
}

void ProxyDetailsCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half pixels put the 1 px outline on whole pixels, and the top inset leaves a 5 px strip
  // for the caret.
  const QRectF box = QRectF(rect()).adjusted(0.5, 5.5, -0.5, -0.5);
  painter.setPen(QPen(ToQColor(style_.theme.border), 1));
  painter.setBrush(ToQColor(style_.colors.popover));
  painter.drawRoundedRect(box, 12, 12);
  // The caret, pointing up at the anchor.
  const double x = proxies::DetailsCaretOffset(preferred_, anchor_->width());
  QPainterPath caret;
  caret.moveTo(x, 5.5);
  caret.lineTo(x + 5, 0.5);
  caret.lineTo(x + 10, 5.5);
  caret.closeSubpath();
  painter.fillPath(caret, ToQColor(style_.theme.border));
}

// Replaces all child widgets at once, without deleteLater, so it must not run from a child's own
// event handler or while something iterates over the children.
void ProxyDetailsCard::Rebuild() {
  dirty_ = false;
  const proxies::DetailsTexts texts = InterfaceDetailsTexts();
  // Built again although SetDetails already did so, because the interface language may have
  // changed in between.
  card_ = proxies::BuildDetailsCard(details_, texts);
  const double small = proxies::SmallTextSize(style_.theme.font_size);
  const QFont base = font();
  // Measures with the same font helpers the labels use below, so the computed width fits what is
  // drawn.
  const proxies::MeasureText measure = [&](std::string_view text, double size, bool mono) {
    return QFontMetricsF(mono ? Mono(size) : Sized(base, size)).horizontalAdvance(Q(text));
  };
  preferred_ = proxies::DetailsCardWidth(details_, small, measure, FmtLatency, FmtBytes);

  // Direct children only: each one deletes its own descendants, and a recursive list would free
  // those twice. The old layout must go too, as Qt refuses a second one on the same widget. On the
  // first build both steps find nothing.
  qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
  delete layout();
  auto* column = new QVBoxLayout(this);
  // The top margin is the usual 12 plus the 5 px taken by the caret.
  column->setContentsMargins(12, 17, 12, 12);
  column->setSpacing(8);
  bool first = true;
  // Puts a hairline before each section except the first, so three sections get two rules and
  // absent ones leave no stray line.
  auto section = [&](QWidget* w) {
    if (!first) {
      auto* rule = new QFrame(this);
      rule->setFixedHeight(1);
      rule->setStyleSheet(QStringLiteral("background: %1;").arg(Css(style_.theme.border)));
      column->addWidget(rule);
    }
    first = false;
    column->addWidget(w);
  };
  // The label column grows with the text: 76 px at size 11, and 82 at size 12 once the fraction is
  // dropped.
  const double label_width = small * 76 / 11;
  auto rows = [&](const std::vector<proxies::DetailsRow>& list, const char* key) {
    auto* grid_host = new QWidget(this);
    grid_host->setObjectName(key);
    auto* grid = new QGridLayout(grid_host);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    grid->setColumnMinimumWidth(0, static_cast<int>(label_width));
    int r = 0;
    for (const auto& row : list) {
      auto* label = new QLabel(Q(row.label), grid_host);
      label->setFont(Sized(base, small));
      Colour(label, style_.theme.text_muted);
      auto* value = new QLabel(Q(row.value), grid_host);
      value->setObjectName(Q(row.key));
      value->setFont(row.mono ? Mono(small) : Sized(base, small));
      // Danger outranks the fixed-pitch style: a row with both flags is drawn in the danger
      // colour.
      Colour(value, row.danger ? style_.theme.danger : (row.mono ? style_.theme.text_muted : style_.theme.text));
      grid->addWidget(label, r, 0);
      grid->addWidget(value, r, 1);
      ++r;
    }
    grid->setColumnStretch(1, 1);
    section(grid_host);
  };
  if (!card_.identity.empty()) rows(card_.identity, "identity");
  if (card_.has_connection()) {
    auto* host = new QWidget(this);
    host->setObjectName("connection");
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    if (card_.show_protocol) {
      auto* badge = new ProtocolBadge(details_.protocol, true, host);
      badge->Restyle(style_);
      row->addWidget(badge);
    }
    if (card_.show_endpoint) {
      auto* endpoint = new QLabel(Q(details_.endpoint), host);
      endpoint->setObjectName("endpoint");
      endpoint->setFont(Mono(small));
      row->addWidget(endpoint, 1);
    }
    // Takes up the spare width, so the badge stays at the left when there is no endpoint.
    row->addStretch(1);
    section(host);
  }
  if (!card_.location.empty()) rows(card_.location, "location");
  if (!card_.error.empty()) {
    auto* error = new QLabel(Q(card_.error), this);
    error->setObjectName("error");
    error->setWordWrap(true);
    error->setFont(Sized(base, small));
    Colour(error, style_.theme.danger);
    section(error);
  }
  // Added without a condition, so even a card with no other section has a body.
  auto* status = new QWidget(this);
  status->setObjectName("status");
  auto* line = new QHBoxLayout(status);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  // Running dots take the badge's place, even if a status label is present.
  if (card_.dots) {
    auto* dots = new DetectionDots(status);
    dots->Restyle(style_);
    line->addWidget(dots);
  } else if (!card_.status_label.empty()) {
    // Any kind other than success or danger falls back to the warning colour.
    const Color c = card_.status_kind == "success"  ? style_.theme.success
                    : card_.status_kind == "danger" ? style_.theme.danger
                                                    : style_.theme.warning;
    auto* badge = new QLabel(Q(card_.status_label), status);
    badge->setObjectName("status-badge");
    badge->setStyleSheet(QStringLiteral("QLabel { padding: 1px 6px; border-radius: 4px; background: %1; color: %2; }")
                             .arg(Css(Faded(c, 0.12)), Css(c)));
    badge->setFont(Sized(base, 10, QFont::DemiBold));
    line->addWidget(badge);
  }
  if (card_.show_latency) {
    auto* latency = new LatencyText(details_.latency, status);
    latency->Restyle(style_);
    line->addWidget(latency);
  }
  // Pushes the traffic readings to the right edge, received before sent.
  line->addStretch(1);
  if (card_.show_traffic) {
    for (bool received : {true, false}) {
      auto* reading = new TrafficReading(received, status);
      reading->Restyle(style_);
      reading->SetValue(received ? card_.received : card_.sent);
      line->addWidget(reading);
    }
  }
  section(status);
}

// The anchor owns the returned card, so callers must not keep it past the anchor's life. A second
// call adds a second card that also pops up on hover; to change the content, call SetDetails on
// the first.
ProxyDetailsCard* AttachProxyDetailsCard(QWidget* anchor, proxies::ProxyDetails details) {
  return new ProxyDetailsCard(anchor, std::move(details));
}

ProxyDetailsCard* AttachProxyDetailsCard(QWidget* anchor, proxies::ProxyDetails details, const KitStyle& style) {
  // Passing false skips the build in the constructor, which would use the default style and be
  // thrown away by the Restyle that follows. The rows are first made in Popup.
  auto* card = new ProxyDetailsCard(anchor, std::move(details), false);
  card->Restyle(style);
  return card;
}

}  // namespace wrenmoor::gui

#include "gui/profiles/profiles_list_view.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDateTime>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyleOptionFocusRect>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <set>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/datadialogs/data_dialogs.h"
#include "gui/kit/accessible_controls.h"
#include "gui/kit/file_dialogs.h"
#include "gui/kit/flat_button.h"
#include "gui/kit/formats.h"
#include "gui/kit/frame_paint.h"
#include "gui/kit/furniture.h"
#include "gui/kit/glass.h"
#include "gui/kit/group_icons.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/label_paint.h"
#include "gui/kit/painted_lines.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/runtime_text.h"
#include "gui/kit/scrolled.h"
#include "gui/kit/self_placed.h"
#include "gui/profiles/filters.h"
#include "gui/profiles/fingerprint_panel.h"
#include "gui/profiles/fingerprint_summary.h"
#include "gui/profiles/launch_dialog.h"
#include "gui/profiles/profiles_launch_view.h"
#include "gui/profiles/proxy_source.h"
#include "gui/profiles/tag_list.h"
#include "gui/proxies/display.h"
#include "gui/proxies/proxies_library_view.h"
#include "gui/proxies/proxy_display.h"
#include "gui/shell/app.h"
#include "gui/shell/tray_panel.h"
#include "locales/current_locale.h"
#include "locales/messages.h"
#include "services/network_service.h"

namespace wrenmoor::gui {
namespace {

namespace pf = profiles;
namespace px = proxies;

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QLabel* Text(QWidget* parent, const QString& text, const char* key = nullptr) {
  auto* label = new MeasuredLabel(text, parent);
  if (key) label->setObjectName(key);
  label->setTextFormat(Qt::PlainText);
  label->setMinimumWidth(0);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

void Colour(QWidget* w, Color c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, ToQColor(c));
  p.setColor(QPalette::ButtonText, ToQColor(c));
  w->setPalette(p);
}

void Size(QWidget* w, double size, int weight = QFont::Normal) {
  QFont f = w->font();
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  f.setWeight(static_cast<QFont::Weight>(weight));
  w->setFont(f);
}

// A square drawn by the group and system artwork painters, kept by `key`
// (its size and pixel ratio aside): rows show the same few marks again and
// again.
QPixmap MarkPixmap(const std::string& key, int size, qreal ratio,
                   const std::function<void(QPainter&, const QRectF&)>& paint) {
  const std::string full = key + '\0' + std::to_string(size) + 'x' + std::to_string(size) + '@' + std::to_string(ratio);
  static auto& drawn = *new std::unordered_map<std::string, QPixmap>();
  auto it = drawn.find(full);
  if (it == drawn.end()) {
    QImage image(QSize(size, size) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      paint(p, QRectF(0, 0, size, size));
    }
    if (drawn.size() >= 256) drawn.clear();
    it = drawn.emplace(full, QPixmap::fromImage(std::move(image))).first;
  }
  return it->second;
}

// The pieces of a painted line: a text in `w`'s font at `size`, and an
// icon.
PaintedItem TextItem(const QWidget* w, const QString& text, double size, QColor color, double shrink = 1,
                     int weight = QFont::Normal) {
  PaintedItem item;
  item.text = text;
  item.font = w->font();
  item.font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  item.font.setWeight(static_cast<QFont::Weight>(weight));
  item.color = color;
  item.shrink = shrink;
  return item;
}
PaintedItem IconItem(const QPixmap& pixmap, int size) {
  PaintedItem item;
  item.icon = pixmap;
  item.icon_size = QSize(size, size);
  return item;
}
// The text colour `w` paints in unless told otherwise.
QColor Ink(const QWidget* w) { return w->palette().color(QPalette::WindowText); }

// osLabel: the platform's mark and the system's name.
PaintedLine OsLine(const pf::FingerprintSummary& s, const QWidget* w) {
  const std::optional<OsMark> mark = ProfilePlatform(s.platform, s.os);
  std::string text = mark ? mark->label : std::string();
  if (base::TrimSpace(text).empty()) text = "—";
  PaintedLine line;
  line.gap = 6;
  if (mark) {
    std::string key = "os\x1f" + mark->key + '\x1f' + mark->label + '\x1f' + std::string(mark->asset);
    if (mark->tint) key += '\x1f' + std::string(Css(*mark->tint).toStdString());
    line.items.push_back(
        IconItem(MarkPixmap(key, 14, w->devicePixelRatioF(),
                            [mark = *mark](QPainter& painter, const QRectF& box) { PaintOsMark(painter, box, mark); }),
                 14));
  }
  line.items.push_back(TextItem(w, Q(text), 12, Ink(w)));
  line.tooltip = Q(text);
  return line;
}

// browserLabel: the Chromium mark, its name and the kernel's major.
PaintedLine BrowserLine(const std::string& major, bool compact, const ThemeRecord& t, const QWidget* w) {
  const double size = compact ? 11 : 12;
  const std::string chromium = locales::ProfilerowChromium();
  PaintedLine line;
  line.gap = 5;
  line.items.push_back(
      IconItem(MarkPixmap("chromium" + Css(t.text).toStdString(), 14, w->devicePixelRatioF(),
                          [&t](QPainter& painter, const QRectF& box) { PaintChromiumIcon(painter, box, t.text); }),
               14));
  line.items.push_back(TextItem(w, Q(chromium), size, ToQColor(t.text_muted), 0));
  line.items.push_back(TextItem(w, Q(base::TrimSpace(major).empty() ? std::string("—") : major), size,
                                ToQColor(WithAlpha(t.text, 0.8))));
  line.tooltip = Q(major.empty() ? chromium : chromium + " " + major);
  return line;
}

// A profile card's frame: its fill and a 1-px border, rounded by 10.
class CardFrame : public QFrame {
 public:
  using QFrame::QFrame;
  void Set(Color fill, Color border) {
    if (fill == fill_ && border == border_) return;
    fill_ = fill;
    border_ = border;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    PaintRoundedFrame(p, QRectF(rect()), 10, fill_, border_);
  }

 private:
  Color fill_, border_;
};

// Reused cells change only what differs: a new style sheet polishes the
// widget and all below it again.
void Sheet(QWidget* w, const QString& css) {
  if (w->styleSheet() != css) w->setStyleSheet(css);
}
void SetText(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}
void Tip(QWidget* w, const QString& text) {
  if (w->toolTip() != text) w->setToolTip(text);
}
void Named(QWidget* w, const QString& name) {
  if (w->accessibleName() != name) w->setAccessibleName(name);
}

// A card's one-line label, made in `parent` unless `into` holds it: the
// line `make` gives for it, named and tipped by the line's tooltip.
template <class MakeLine>
QWidget* LineLabel(const char* name, QWidget* parent, QWidget* into, const MakeLine& make) {
  auto* w = static_cast<PaintedLines*>(into);
  if (!w) {
    w = new PaintedLines(parent);
    w->setObjectName(name);
    w->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  }
  PaintedLine line = make(w);
  Tip(w, line.tooltip);
  Named(w, line.tooltip);
  w->SetLines({std::move(line)});
  return w;
}

// The profile a reusable control shows, which its clicks act on.
void Bind(QObject* w, const std::string& id) { w->setProperty("profile", Q(id)); }
std::string BoundId(const QObject* w) { return w->property("profile").toString().toStdString(); }
// The build generation and the profile's version a control was made or
// last drawn for, kept as one property.
struct Made {
  std::uint64_t generation = 0;
  std::uint64_t version = 0;
  bool operator==(const Made&) const = default;
};
Made MadeStamp(const QWidget* w) { return w->property("made").value<Made>(); }
void Stamp(QWidget* w, const db::Profile& p, std::uint64_t generation, std::uint64_t version) {
  Bind(w, p.id);
  w->setProperty("made", QVariant::fromValue(Made{generation, version}));
}
std::uint64_t MadeOf(std::uint64_t version) { return version >> 32; }
std::uint64_t Generation(const QWidget* w) { return MadeStamp(w).generation; }

// The launch button of a row or card: stops its running profile, else
// launches it.
void ConnectLaunch(QAbstractButton* b, ProfilesListView* view) {
  QObject::connect(b, &QAbstractButton::clicked, view, [view, b] {
    const std::string id = BoundId(b);
    if (b->property("stop").toBool()) {
      view->page().Stop(id);
    } else {
      view->page().LaunchOne(id);
    }
    view->Schedule();
  });
}

// Out of its place at once, deleted on the main loop (a click inside may
// be running).
void Discard(QWidget* w) {
  // Hidden with the focus, it would hand the focus on along the tab chain
  // (to a row's check box); whoever replaces it takes the focus instead.
  if (QWidget* focus = QApplication::focusWidget(); focus && (focus == w || w->isAncestorOf(focus))) {
    focus->clearFocus();
  }
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

QHBoxLayout* HBox(QWidget* w, int gap, QMargins margins = {}) {
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(margins);
  row->setSpacing(gap);
  return row;
}

QVBoxLayout* Column(QWidget* w, int gap, QMargins margins = {}) {
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(margins);
  column->setSpacing(gap);
  return column;
}

// The row's primary button: its frame, icon and text painted in the look
// it is given (another while hovered) rather than by a sheet of its own.
class RowButton : public QPushButton {
 public:
  explicit RowButton(QWidget* parent) : QPushButton(parent) { setAttribute(Qt::WA_Hover); }
  struct Look {
    Color fill, border, hover_fill, hover_border, text;
    bool operator==(const Look&) const = default;
  };
  void SetLook(const Look& look) {
    if (look == look_) return;
    look_ = look;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool hovered = isEnabled() && underMouse();
    PaintRoundedFrame(p, QRectF(rect()), 7, hovered ? look_.hover_fill : look_.fill,
                      hovered ? look_.hover_border : look_.border);
    if (hasFocus()) PaintFocusFrame(p, this);
    if (text().isEmpty()) return;
    const double label = TextAdvance(font(), text());
    const QSize icon_size = icon().isNull() ? QSize() : iconSize();
    const double gap = icon().isNull() ? 0 : 4;
    double x = (width() - (icon_size.width() + gap + label)) / 2;
    if (!icon().isNull()) {
      const QPixmap pixmap = icon().pixmap(icon_size, devicePixelRatioF());
      p.drawPixmap(QPointF(x, (height() - icon_size.height()) / 2.0), pixmap);
      x += icon_size.width() + gap;
    }
    p.setPen(ToQColor(look_.text));
    p.drawText(QRectF(x, 0, label + 1, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
  }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) update();
    return QPushButton::event(e);
  }

 private:
  Look look_;
};

// The size a layout would give `w`: its hint within its own bounds.
QSize Hint(const QWidget* w) {
  // A fixed size is the answer whatever the hint (which may be dear).
  if (w->minimumSize() == w->maximumSize()) return w->minimumSize();
  return w->sizeHint().expandedTo(w->minimumSizeHint()).boundedTo(w->maximumSize()).expandedTo(w->minimumSize());
}

// A row's sticky end: the status centred in its 84 px, then the launch
// button and the "more" button at the right of their 144 px (8 px apart,
// 4 px from the edge). It places them itself: they change rarely and a
// row has no room for layouts it doesn't need.
class FixedEnd : public SelfPlaced {
 public:
  static constexpr int kStatusWidth = 84;
  static constexpr int kActionsWidth = 144;
  explicit FixedEnd(QWidget* parent) : SelfPlaced(parent) {
    setObjectName("fixed-end");
    setFixedWidth(kStatusWidth + kActionsWidth);
  }
  StatusLabel* status = nullptr;
  QWidget* primary = nullptr;
  QWidget* more = nullptr;
  // Takes `made` in place of the launch button (a busy row's holds a
  // spinner where the others have a text).
  void SetPrimary(QWidget* made) {
    const bool focused = primary && primary->hasFocus();
    if (primary) Discard(primary);
    primary = made;
    // A row already shown doesn't show a new child by itself.
    if (isVisible()) primary->show();
    if (focused) primary->setFocus(Qt::OtherFocusReason);
    Place();
  }
  QSize sizeHint() const override {
    int h = 0;
    for (const QWidget* w : std::initializer_list<const QWidget*>{status, primary, more}) {
      if (w) h = std::max(h, Hint(w).height());
    }
    return QSize(kStatusWidth + kActionsWidth, h);
  }

 private:
  static QRect Centred(const QSize& size, const QRect& in) {
    const QSize s = size.boundedTo(in.size());
    return QRect(in.x() + (in.width() - s.width()) / 2, in.y() + (in.height() - s.height()) / 2, s.width(), s.height());
  }
  void Place() override {
    if (status) status->setGeometry(Centred(Hint(status), QRect(0, 0, kStatusWidth, height())));
    int right = kStatusWidth + kActionsWidth - 4;
    for (QWidget* w : std::initializer_list<QWidget*>{more, primary}) {
      if (!w) continue;
      const QSize size = Hint(w);
      w->setGeometry(Centred(size, QRect(right - size.width(), 0, size.width(), height())));
      right -= size.width() + 8;
    }
  }
};

// A row's name block: the name (or its input while renamed) over a line
// of the display number, painted, and the group button 8 px after it, 4 px
// below the name.
class NameBlock : public SelfPlaced {
 public:
  static constexpr int kGap = 4;
  static constexpr int kNumberGap = 8;
  static constexpr int kLineHeight = 22;
  explicit NameBlock(QWidget* parent) : SelfPlaced(parent) {
    setObjectName("name");
    SetAccessibleRole(this, QAccessible::Cell);
  }
  QWidget* name = nullptr;
  QWidget* group = nullptr;
  void SetNumber(const QString& text, const QFont& font, const QColor& ink) {
    if (text == number_ && font == number_font_ && ink == number_ink_) return;
    number_ = text;
    number_font_ = font;
    number_ink_ = ink;
    number_width_ = static_cast<int>(std::ceil(TextAdvance(font, text)));
    // Painted, the number is no label a reader finds: the block is named by it.
    setAccessibleName(text);
    updateGeometry();
    Place();
    update();
  }
  QSize sizeHint() const override {
    const QSize n = name ? Hint(name) : QSize();
    const QSize g = group ? Hint(group) : QSize();
    return QSize(std::max(n.width(), number_width_ + kNumberGap + g.width()),
                 n.height() + kGap + std::max(kLineHeight, g.height()));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (number_.isEmpty()) return;
    QPainter p(this);
    PaintTextFromPicture(p, this, NumberBox(), number_, number_font_, number_ink_, Qt::AlignLeft | Qt::AlignVCenter);
  }

 private:
  int NameHeight() const { return name ? Hint(name).height() : 0; }
  int LineHeight() const { return std::max(kLineHeight, group ? Hint(group).height() : 0); }
  QRect NumberBox() const { return QRect(0, NameHeight() + kGap, number_width_, kLineHeight); }
  void Place() override {
    const int name_h = NameHeight();
    if (name) name->setGeometry(0, 0, width(), name_h);
    if (group) {
      const int x = number_width_ + kNumberGap;
      group->setGeometry(x, name_h + kGap, std::max(0, width() - x), LineHeight());
    }
  }

  QString number_;
  QFont number_font_;
  QColor number_ink_;
  int number_width_ = 0;
};

// A row's group button: the group's tile 6 px in and centred, made once
// the row has a group, then the name it paints.
class GroupButton : public FlatButton {
 public:
  static constexpr int kTile = 18;
  static constexpr QMargins kPadding{6, 2, 6, 2};
  using FlatButton::FlatButton;
  GroupIconTile* tile = nullptr;
  GroupIconTile* Tile() {
    if (!tile) {
      tile = new GroupIconTile(kTile, this);
      tile->setObjectName("group-icon");
      tile->setGeometry(kPadding.left(), (height() - kTile) / 2, kTile, kTile);
      // A button already shown doesn't show a new child by itself.
      if (isVisible()) tile->show();
      updateGeometry();
    }
    return tile;
  }
  QSize sizeHint() const override {
    const QSize hint = FlatButton::sizeHint();
    if (!tile || tile->isHidden()) return hint;
    return hint.expandedTo(
        QSize(kPadding.left() + kTile + kPadding.right(), kPadding.top() + kTile + kPadding.bottom()));
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    if (tile) tile->move(kPadding.left(), (height() - kTile) / 2);
    FlatButton::resizeEvent(e);
  }
};

// A proxy cell: its summary lines, then 4 px on its edit and check
// buttons, one above the other and centred on the summary's height. The
// summary's details card is made when the pointer first rests on it (few
// rows' cards are ever shown).
class ProxyBlock : public SelfPlaced, public Styled {
 public:
  static constexpr int kGap = 4;
  ProxyBlock(int button_gap, QWidget* parent) : SelfPlaced(parent), button_gap_(button_gap) {
    setObjectName("proxy");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }
  QWidget* summary = nullptr;
  QWidget* edit = nullptr;
  QWidget* check = nullptr;
  // The summary describes them at once; its card shows them.
  void SetDetails(px::ProxyDetails details) {
    if (card_) {
      if (!(card_->details() == details)) card_->SetDetails(std::move(details));
      return;
    }
    if (described_ && details == details_) return;
    summary->setAccessibleDescription(Q(px::DetailsDescription(details)));
    details_ = std::move(details);
    described_ = true;
    if (!watching_) {
      summary->installEventFilter(this);
      watching_ = true;
    }
  }
  // The card, once made, is restyled with the row as a widget of its own.
  void Restyle(const KitStyle& style) override { style_ = style; }
  QSize sizeHint() const override {
    const QSize lines = summary ? Hint(summary) : QSize();
    const QSize buttons = Buttons();
    return QSize(lines.width() + kGap + buttons.width(), std::max(lines.height(), buttons.height()));
  }

 private:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == summary && event->type() == QEvent::Enter && !card_) {
      // From here on the card follows the pointer itself.
      card_ = AttachProxyDetailsCard(summary, details_, style_);
      card_->Popup();
    }
    return false;
  }
  QSize Buttons() const {
    const QSize e = edit ? Hint(edit) : QSize(0, 0);
    const QSize c = check ? Hint(check) : QSize(0, 0);
    return QSize(std::max(e.width(), c.width()), e.height() + button_gap_ + c.height());
  }
  void Place() override {
    const QSize buttons = Buttons();
    const int x = std::max(0, width() - buttons.width());
    if (summary) summary->setGeometry(0, 0, std::max(0, x - kGap), height());
    int y = (height() - buttons.height()) / 2;
    for (QWidget* b : std::initializer_list<QWidget*>{edit, check}) {
      if (!b) continue;
      const QSize size = Hint(b);
      b->setGeometry(x, y, size.width(), size.height());
      y += size.height() + button_gap_;
    }
  }

  int button_gap_;
  px::ProxyDetails details_;
  bool described_ = false;
  bool watching_ = false;
  KitStyle style_;
  ProxyDetailsCard* card_ = nullptr;
};

template <class Button = FlatButton>
Button* Flat(QWidget* parent, const char* key) {
  auto* b = new Button(parent);
  b->setObjectName(key);
  b->setMinimumWidth(0);
  b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  ProfilePointer(b);
  return b;
}

bool Transient(std::string_view status) {
  return status == pf::kQueued || status == pf::kChecking || status == pf::kLaunching || status == pf::kStopping ||
         status == pf::kDeleting || status == pf::kDuplicating;
}

std::string StatusText(std::string_view status, bool running) {
  if (status == "error") return locales::ProfilesStatusError();
  if (status == pf::kQueued) return locales::ProfilesStatusQueued();
  if (status == pf::kChecking) return locales::ProfilesStatusChecking();
  if (status == pf::kDeleting) return locales::ProfilesStatusDeleting();
  if (status == pf::kStopping) return locales::ProfilesStatusStopping();
  if (status == pf::kLaunching) return locales::ProfilesStatusLaunching();
  if (status == pf::kDuplicating) return locales::ProfilesStatusCopying();
  return running ? locales::ProfilesStatusRunning() : locales::ProfilesStatusStopped();
}

// The busy primary button's label: the transient status, empty for others.
std::string BusyLabel(std::string_view status) { return Transient(status) ? StatusText(status, false) : std::string(); }

// Fingerprint summaries kept for pages not in view.
constexpr std::size_t kKeptSummaries = 500;
// Measured text widths kept before the cache starts over.
constexpr std::size_t kKeptTextWidths = 20000;

int NormalPageSize(int size) { return size == 10 || size == 20 || size == 50 || size == 100 ? size : 20; }

std::string DisplayNumber(const db::Profile& p) {
  return p.display_id > 0 ? base::Sprintf("#%d", p.display_id) : std::string("—");
}

// A column's title in the interface language.
std::string ColumnTitle(std::string_view id) {
  if (id == "name") return locales::ProfilesColName();
  if (id == "system") return locales::ProfilesColSystemBrowser();
  if (id == "fingerprint") return locales::ProfilesColDeviceFingerprint();
  if (id == "proxy") return locales::ProfilesColProxy();
  if (id == "traffic") return locales::ProfilesColTraffic();
  if (id == "tags") return locales::ProfilesColTags();
  if (id == "notes") return locales::ProfilesColNotes();
  return {};
}

const std::vector<TableColumn>& Columns() {
  static const std::vector<TableColumn> columns = [] {
    const float* base = pf::kBaseColumnWidths.data();
    return std::vector<TableColumn>{
        {"", "selection", base[0], 0, ColumnAlign::kCenter, false},
        {ColumnTitle("name"), "name", 0, base[1], ColumnAlign::kStart, false},
        {ColumnTitle("system"), "system", 0, base[2], ColumnAlign::kStart, false},
        {ColumnTitle("fingerprint"), "fingerprint", 0, base[3], ColumnAlign::kStart, false},
        {ColumnTitle("proxy"), "proxy", 0, base[4], ColumnAlign::kStart, false},
        {ColumnTitle("traffic"), "traffic", 0, base[5], ColumnAlign::kStart, false},
        {ColumnTitle("tags"), "tags", 0, base[6], ColumnAlign::kStart, false},
        {ColumnTitle("notes"), "notes", 0, base[7], ColumnAlign::kStart, false},
        {"", "fixed-end", base[8], 0, ColumnAlign::kEnd, false},
    };
  }();
  return columns;
}

}  // namespace

// ---- ProfilesJobs

ProfilesJobs::ProfilesJobs(QObject* target, std::function<void()> after)
    : target_(target), after_(after), runner_(std::make_unique<QtJobRunner>(target, std::move(after))) {}

ProfilesJobs::~ProfilesJobs() { runner_->Wait(); }

void ProfilesJobs::Start(std::function<std::function<void()>()> work) { runner_->Start(std::move(work)); }

void ProfilesJobs::After(std::chrono::milliseconds delay, std::function<void()> op) {
  QTimer::singleShot(static_cast<int>(delay.count()), target_, [op = std::move(op), after = after_] {
    op();
    if (after) after();
  });
}

void ProfilesJobs::Post(std::function<void()> op) {
  QMetaObject::invokeMethod(
      target_,
      [op = std::move(op), after = after_] {
        op();
        if (after) after();
      },
      Qt::QueuedConnection);
}

void ProfilesJobs::Wait() { runner_->Wait(); }

// ---- The shell's side

profiles::PageEnv ProfilesPageEnv(App& app, QWidget* window) {
  pf::PageEnv env;
  App* a = &app;
  const Services& s = app.services();
  env.profiles = s.profile;
  env.browser = s.browser;
  env.proxies = s.proxy;
  env.groups = s.group;
  env.unix_millis = [] { return static_cast<std::int64_t>(QDateTime::currentMSecsSinceEpoch()); };
  env.notify = [a](std::string_view kind, std::string_view text) { return a->Notify(kind, text); };
  env.dismiss = [a](std::string_view id) { a->Dismiss(id); };
  env.error_text = [](const base::Error& e) { return RuntimeError(e); };
  env.latency_text = [](std::int64_t ms) { return FmtLatency(ms); };
  env.backend_language = [] { return BackendLanguage(); };
  env.proxy_tests = [a]() -> const std::map<std::string, ProxyTestResult>& { return a->prefs().proxy_tests; };
  env.remember_proxy_test = [a](const std::string& id, const ProxyTestResult& result) {
    a->SetPrefs([&](Prefs& p) { p.proxy_tests[id] = result; });
  };
  env.prefs_revision = [a] { return a->prefs_revision(); };
  QPointer<QWidget> parent(window);
  env.save_path = [parent](std::string_view title, std::string_view file_name,
                           std::function<void(base::Result<std::string>)> done) {
    const QString path = PickFileToSave(parent, Q(title), Q(file_name), QStringLiteral("JSON (*.json)"));
    done(path.toStdString());
  };
  // Shown once the click that asked has been handled.
  env.open_image = [parent](std::string_view title, std::function<void(base::Result<std::string>)> done) {
    QTimer::singleShot(0, parent, [parent, title = Q(title), done = std::move(done)] {
      const QString path = PickFileToOpen(parent, title, QStringLiteral("PNG, JPG, WebP (*.png *.jpg *.jpeg *.webp)"));
      done(path.toStdString());
    });
  };
  return env;
}

ProfilesShell ProfilesShellOf(App& app) {
  App* a = &app;
  ProfilesShell shell;
  shell.cookies = app.services().cookie;
  shell.view_mode = [a] { return a->prefs().profiles_view_mode; };
  shell.page_size = [a] { return a->prefs().profiles_page_size; };
  shell.set_prefs = [a](const std::string& mode, int size) {
    a->SetPrefs([&](Prefs& p) {
      p.profiles_view_mode = mode;
      p.profiles_page_size = size;
    });
  };
  shell.network = [a]() -> const services::NetworkCheckResult* {
    return a->network.result ? &*a->network.result : nullptr;
  };
  shell.network_checking = [a] { return a->network.checking; };
  shell.refresh_network = [a] { a->RefreshNetwork(); };
  shell.changed = [a] {
    if (TrayPanelView* panel = a->tray_panel()) panel->Refresh();
  };
  return shell;
}

// ---- ProfilesListView

// What a row or card derives from the page state before it is drawn.
struct ProfilesListView::Row {
  const db::Profile* profile = nullptr;
  std::string status;  // the display status
  bool busy = false;
  bool running = false;
  bool supported = false;
  bool locked = false;
  bool selected = false;
};

ProfilesListView::Row ProfilesListView::RowOf(const db::Profile& p) {
  Row r;
  r.profile = &p;
  const auto ui = page_->ui_status.find(p.id);
  const std::string transient = ui == page_->ui_status.end() ? std::string() : ui->second;
  r.status = transient.empty() ? p.status : transient;
  r.busy = !transient.empty() && transient != "error";
  r.running = p.status == db::kProfileStatusRunning;
  r.supported = page_->KernelSupported(p);
  r.locked = r.busy || r.running || !r.supported;
  r.selected = page_->selected.contains(p.id) && page_->selected.at(p.id);
  return r;
}

std::string ProfilesListView::RowState(const db::Profile& p) {
  const pf::ProfilesPage& pg = *page_;
  const Row r = RowOf(p);
  // What the row's controls are made of, then the figures and marks that
  // change in place.
  std::string s = r.status;
  for (const bool flag :
       {r.busy, r.running, r.supported, r.locked, pg.busy_cells.contains(p.id), editing_name_ == p.id}) {
    s.push_back(flag ? '1' : '0');
  }
  s.push_back('\x1f');
  for (const bool flag : {r.selected, pg.proxy_checks.contains(p.id), shell_.network_checking()}) {
    s.push_back(flag ? '1' : '0');
  }
  if (const auto t = pg.traffic.find(p.id); t != pg.traffic.end()) {
    const services::ProxyTrafficStats& x = t->second;
    s += base::Sprintf("|%d %d %d %d", x.rate_rx, x.rate_tx, x.total_rx, x.total_tx);
  }
  if (const auto t = pg.totals.find(p.id); t != pg.totals.end()) {
    s += base::Sprintf("|%s %d %d", t->second.signature, t->second.rx, t->second.tx);
  }
  if (p.group_id) {
    if (const auto g = pg.groups.find(*p.group_id); g != pg.groups.end()) {
      s += '|' + g->second.Name + '\0' + g->second.Icon + '\0' + g->second.Color;
    }
  }
  return s;
}

// Gives each visible row the key of what it shows: a row is made again
// only when its profile, proxy, last check or state changed.
void ProfilesListView::StampRows() {
  std::map<std::string, RowStamp> kept;
  row_keys_.clear();
  for (const auto& p : shown_) {
    const pf::ProxySource src = pf::ProfileProxySource(*page_, p, shell_.network());
    std::optional<db::Proxy> proxy;
    if (src.proxy) proxy = *src.proxy;
    std::string state = RowState(p);
    auto node = stamps_.extract(p.id);
    RowStamp stamp = node.empty() ? RowStamp{} : std::move(node.mapped());
    // The upper half of the version moves with the record and the row's
    // make-up, the lower with the rest.
    const auto made_of = [](const std::string& st) { return st.substr(0, st.find('\x1f')); };
    if (node.empty() || !(stamp.profile == p) || stamp.proxy != proxy || stamp.result != src.result ||
        made_of(stamp.state) != made_of(state)) {
      stamp.version = ++stamp_version_ << 32;
    } else if (stamp.state != state) {
      ++stamp.version;
    }
    stamp.profile = p;
    stamp.proxy = std::move(proxy);
    stamp.result = src.result;
    stamp.state = std::move(state);
    row_keys_.push_back(p.id + '\0' + std::to_string(stamp.version));
    kept.insert_or_assign(p.id, std::move(stamp));
  }
  stamps_ = std::move(kept);
}

ProfilesListView::ProfilesListView(profiles::PageEnv env, ProfilesShell shell, QWidget* parent)
    : QWidget(parent), shell_(std::move(shell)) {
  setObjectName("profiles-page");
  // The window may be narrower than the toolbar: the page is clipped, it
  // does not widen the window.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  jobs_ = std::make_unique<ProfilesJobs>(this, [this] {
    Schedule();
    shell_.changed();
  });
  // A frame drawn meanwhile answers the asks before it.
  schedule_timer_ = new QTimer(this);
  schedule_timer_->setSingleShot(true);
  schedule_timer_->setInterval(0);
  connect(schedule_timer_, &QTimer::timeout, this, [this] { Refresh(); });
  frame_timer_ = new QTimer(this);
  frame_timer_->setSingleShot(true);
  connect(frame_timer_, &QTimer::timeout, this, [this] { Refresh(); });
  env.jobs = jobs_.get();
  env.redraw_after = [this](std::chrono::milliseconds d) {
    if (!frame_timer_->isActive()) frame_timer_->start(static_cast<int>(d.count()));
  };
  page_ = std::make_unique<pf::ProfilesPage>(std::move(env));
  list_.selectable = true;
  Build();
}

ProfilesListView::~ProfilesListView() {
  ClosePopover();
  delete launch_dialog_;
  if (data_dialogs_) {
    data_dialogs_->WaitForJobs();
    delete data_dialogs_.data();
  }
  // The launch worker posts to this view: it ends before the jobs do.
  page_.reset();
  jobs_->Wait();
}

double ProfilesListView::Base() const { return style_.theme.font_size > 0 ? style_.theme.font_size : 13; }

void ProfilesListView::Schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  schedule_timer_->start();
}

void ProfilesListView::Build() {
  auto* column = Column(this, 0);
  column->addWidget(BuildToolbar());
  banner_ = new ErrorBanner(this);
  banner_->OnDismissed([this] {
    page_->err.clear();
    Schedule();
  });
  column->addWidget(banner_);
  body_ = new QStackedWidget(this);
  body_->setObjectName("profiles-body");
  loading_ = new LoadingState(body_);
  auto* empty_new = new Button("new-empty", Q(locales::ProfilesNewProfile()), &icons::Plus(), kButtonCreate, body_);
  connect(empty_new, &QAbstractButton::clicked, this, [this] { page_->Edit(""); });
  empty_ = new EmptyState(icons::Plus(), Q(locales::ProfilesNoProfilesYet()), Q(locales::ProfilesCreateFirst()),
                          empty_new, body_);

  AdaptiveTableStyle ts;
  ts.min_width = pf::kMinTableWidth;
  ts.inset = pf::kTablePadding;
  ts.gap = pf::kColumnGap;
  ts.header_height = 38;
  ts.row_height = 68;
  ts.padding_y = 10;
  ts.sticky = true;
  ts.reuse_cells = true;
  ts.placed_cells = true;
  ts.track_widths = [this](double table_width) { return TrackWidths(table_width); };
  // The tag chips that show whole left of the sticky column, then "+k".
  ts.shown_width = [](QWidget* cell, int column, int shown) {
    if (column != 6) return;
    for (auto* packed : cell->findChildren<PackedTags*>("packed-tags")) {
      const int left = packed->mapTo(cell, QPoint(0, 0)).x();
      packed->SetShownWidth(shown >= cell->width() ? -1 : std::max(0, shown - left));
    }
  };
  ts.chosen = [this](int row) {
    return row < static_cast<int>(shown_.size()) && page_->selected.contains(shown_[row].id);
  };
  ts.row_key = [this](int row) { return row < static_cast<int>(row_keys_.size()) ? row_keys_[row] : std::string(); };
  ts.header = [this](QWidget* cell, int column) {
    QLayout* l = cell->layout();
    if (!l) return false;
    if (column == 0) {
      l->addWidget(PageSelection(cell));
      return true;
    }
    if (column == 8) {
      // The sticky block's titles: status over 84, actions over 144.
      auto* status = Text(cell, QString(), "status");
      Relabel(status, [status] { status->setText(Q(locales::ProfilesColStatus())); });
      status->setFixedWidth(84);
      status->setAlignment(Qt::AlignCenter);
      auto* actions = Text(cell, QString(), "actions");
      Relabel(actions, [actions] { actions->setText(Q(locales::ProxiesColActions())); });
      actions->setFixedWidth(144);
      actions->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      // Over the rows' actions: they end 4 short of the block's padding,
      // and the two titles fill the block's 228 without a gap.
      actions->setContentsMargins(0, 0, 4, 0);
      l->setSpacing(0);
      for (QLabel* t : {status, actions}) {
        Size(t, 12, QFont::Medium);
        Colour(t, style_.theme.text_muted);
        l->addWidget(t);
      }
      return true;
    }
    auto* title = Text(cell, QString());
    Relabel(title, [title, id = Columns()[column].id] { title->setText(Q(ColumnTitle(id))); });
    title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    Size(title, 12, QFont::Medium);
    Colour(title, style_.theme.text_muted);
    SetAccessibleRole(title, QAccessible::ColumnHeader);
    l->addWidget(title);
    return true;
  };
  table_box_ = new QWidget(body_);
  table_box_->setObjectName("profile-table");
  Relabel(table_box_, [box = table_box_] { box->setAccessibleName(Q(locales::ProfilesTitle())); });
  auto* tb = Column(table_box_, 0);
  table_ = new AdaptiveDataTable(
      list_, Columns(), ts, [this](QWidget* cell, int row, int column) { Cell(cell, row, column); }, table_box_);
  tb->addWidget(table_, 1);
  table_empty_ = Text(table_box_, QString(), "profiles-empty");
  Relabel(table_empty_, [empty = table_empty_] { empty->setText(Q(locales::ProfilesEmpty())); });
  table_empty_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  table_empty_->setContentsMargins(0, 48, 0, 48);
  tb->addWidget(table_empty_, 1);

  cards_ = new QScrollArea(body_);
  cards_->setObjectName("profile-cards");
  cards_->setAccessibleName(Q(locales::ProfilesTitle()));
  cards_->setWidgetResizable(true);
  cards_->setFrameShape(QFrame::NoFrame);
  cards_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  cards_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  for (QWidget* w :
       {static_cast<QWidget*>(loading_), static_cast<QWidget*>(empty_), table_box_, static_cast<QWidget*>(cards_)})
    body_->addWidget(w);
  column->addWidget(body_, 1);

  pagination_ = new PaginationBar(PaginationBar::Kind::kPage, "profiles-pages", true, this);
  pagination_->OnChanged([this](int page, int size) {
    if (size != NormalPageSize(shell_.page_size())) {
      shell_.set_prefs(shell_.view_mode(), size);
      page_->page = 1;
    } else {
      page_->page = page;
    }
    Schedule();
  });
  column->addWidget(pagination_);
}

// The dialogs are made the first time they are wanted: a page that never
// deletes, launches or opens its data dialogs doesn't carry their widgets.
QWidget* ProfilesListView::DialogWindow() { return parentWidget() ? parentWidget()->window() : this; }

DeleteConfirmDialog* ProfilesListView::DeleteDialog(DeleteConfirmDialog*& made, const char* name, DialogText title,
                                                    DialogText confirm, bool& open, std::function<void()> remove) {
  if (!made) {
    made = new DeleteConfirmDialog(
        DialogWindow(), std::move(title), [] { return Q(locales::CommonCannotBeUndone()); }, std::move(confirm), false,
        384,
        [this, &open, remove = std::move(remove)] {
          open = false;
          remove();
          Schedule();
        });
    made->modal()->setObjectName(name);
    made->modal()->OnClosed([&open] { open = false; });
    made->Restyle(style_);
  }
  return made;
}

DeleteConfirmDialog* ProfilesListView::DeleteOne() {
  return DeleteDialog(
      delete_one_, "delete-profile", [] { return Q(locales::ProfilesDelete()); },
      [] { return Q(locales::CommonDelete()); }, delete_open_, [this] { page_->Remove(delete_id_); });
}

DeleteConfirmDialog* ProfilesListView::DeleteMany() {
  return DeleteDialog(
      delete_many_, "delete-profiles", QString(), [] { return Q(locales::CommonDeleteAll()); }, batch_delete_,
      [this] { page_->BatchRemove(); });
}

ProfilesLaunchDialog* ProfilesListView::launch_dialog() {
  if (!launch_dialog_) {
    launch_dialog_ = new ProfilesLaunchDialog(DialogWindow(), page_->launch(), [this] { Schedule(); });
    launch_dialog_->Restyle(style_);
  }
  return launch_dialog_;
}

DataDialogsHost* ProfilesListView::data_dialogs() {
  if (!data_dialogs_ && !data_dialogs_made_) {
    data_dialogs_made_ = true;
    data_dialogs_ = new DataDialogsHost(DialogWindow(), page_->env().browser, shell_.cookies);
    data_dialogs_->Restyle(style_);
  }
  return data_dialogs_;
}

TagManagerDialog* ProfilesListView::TagManager() {
  if (!tag_manager_) {
    tag_manager_ = std::make_unique<TagManagerDialog>(
        DialogWindow(), page_->tag_manager,
        [this](const std::string& tag, std::function<void(base::Error)> done) {
          page_->DeleteTag(tag, std::move(done));
        },
        page_->env().error_text, [this] { Schedule(); });
    tag_manager_->Restyle(style_);
  }
  return tag_manager_.get();
}

void ProfilesListView::ShellFrame(const ProfileListState& shell, const KitStyle& style) {
  if (shell.groups_epoch != groups_epoch_) {
    groups_epoch_ = shell.groups_epoch;
    page_->ApplyEvent("groups:changed");
  }
  if (shell.proxies_epoch != proxies_epoch_) {
    proxies_epoch_ = shell.proxies_epoch;
    page_->ApplyEvent("proxies:changed");
  }
  if (!styled_ || !(style.theme == style_.theme) || !(style.colors == style_.colors) ||
      style.high_contrast != style_.high_contrast) {
    styled_ = true;
    Restyle(style);
  }
  if (isVisible()) Schedule();
}

QWidget* ProfilesListView::BuildToolbar() {
  toolbar_ = new PageToolbar(QString(), 8, this);
  Relabel(toolbar_, [toolbar = toolbar_] { toolbar->SetTitle(Q(locales::ProfilesTitle())); });
  QHBoxLayout* row = toolbar_->actions()->row();
  search_ = new SearchField(SearchField::Kind::kCatalog, "search", QString(), toolbar_);
  Relabel(search_, [search = search_] { search->SetPlaceholder(Q(locales::ProfilesSearchPlaceholder())); });
  search_->setFixedHeight(32);
  search_->SetPreferredWidth(240);
  search_->setMinimumWidth(180);
  search_->setMaximumWidth(240);
  search_->OnChanged([this](const std::string& text) {
    page_->search = text;
    Schedule();
  });
  row->addSpacing(8);
  row->addWidget(search_);
  group_filter_ = new GroupFilterButton(toolbar_);
  connect(group_filter_, &QAbstractButton::clicked, this, [this] {
    page_->group_filter_open = !page_->group_filter_open;
    if (page_->group_filter_open) {
      OpenGroupFilter();
    } else {
      ClosePopover();
    }
    Schedule();
  });
  row->addWidget(group_filter_);
  tag_filter_ = new TagFilterButton(toolbar_);
  connect(tag_filter_, &QAbstractButton::clicked, this, [this] {
    page_->tag_filter.Click();
    if (page_->tag_filter.open) {
      OpenTagFilter();
    } else {
      ClosePopover();
    }
    Schedule();
  });
  row->addWidget(tag_filter_, 0, Qt::AlignVCenter);
  row->addStretch(1);

  batch_ = new QFrame(toolbar_);
  batch_->setObjectName("batch-bar");
  batch_->setFixedHeight(32);
  auto* br = HBox(batch_, 6, {8, 0, 8, 0});
  batch_select_ = new QWidget(batch_);
  HBox(batch_select_, 0);
  br->addWidget(batch_select_);
  batch_count_ = Text(batch_, QString(), "batch-count");
  batch_count_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  br->addWidget(batch_count_);
  struct BatchEntry {
    const char* key;
    std::string (*relabel)();
    const icons::LineIcon& icon;
    std::function<void()> act;
  };
  const BatchEntry entries[] = {
      {"batch-launch", [] { return locales::ProfilesLaunch(); }, icons::Play(),
       [this] {
         std::vector<const db::Profile*> rows;
         for (const auto& p : shown_) {
           if (const db::Profile* live = page_->Find(p.id)) rows.push_back(live);
         }
         page_->BatchLaunch(rows);
       }},
      {"batch-stop", [] { return locales::ProfilesStop(); }, icons::Square(),
       [this] {
         std::vector<const db::Profile*> rows;
         for (const auto& p : shown_) {
           if (const db::Profile* live = page_->Find(p.id)) rows.push_back(live);
         }
         page_->BatchStop(rows);
       }},
      {"batch-delete", [] { return locales::CommonDelete(); }, icons::Trash(), [this] { batch_delete_ = true; }},
  };
  for (const auto& e : entries) {
    auto* b = new Button(e.key, QString(), &e.icon, kButtonGhost, batch_);
    Relabel(b, [b, label = e.relabel] { b->SetLabel(Q(label())); });
    b->setFixedHeight(24);
    connect(b, &QAbstractButton::clicked, this, [this, act = e.act] {
      act();
      Schedule();
    });
    br->addWidget(b);
  }
  auto* clear =
      new ProfileIconButton("clear-selection", icons::X(), Q(locales::CommonClose()), false, false, 12, batch_);
  Relabel(clear, [clear] { clear->SetLabel(Q(locales::CommonClose())); });
  clear->setFixedSize(24, 24);
  connect(clear, &QAbstractButton::clicked, this, [this] {
    page_->selected.clear();
    Schedule();
  });
  br->addWidget(clear);
  row->addWidget(batch_);

  refresh_ =
      new ProfileIconButton("refresh", icons::RefreshCw(), Q(locales::CommonRefresh()), false, false, 14, toolbar_);
  Relabel(refresh_, [refresh = refresh_] { refresh->SetLabel(Q(locales::CommonRefresh())); });
  refresh_->setFixedSize(32, 32);
  connect(refresh_, &QAbstractButton::clicked, this, [this] {
    page_->Load(true);
    Schedule();
  });
  row->addWidget(refresh_);
  view_toggle_ = SegmentedControl::ViewModeToggle("view-mode", toolbar_);
  view_toggle_->OnPicked([this](int index) {
    shell_.set_prefs(index == 1 ? "card" : "table", NormalPageSize(shell_.page_size()));
    Schedule();
  });
  row->addWidget(view_toggle_);
  new_ = new Button("new", QString(), &icons::Plus(), kButtonCreate, toolbar_);
  Relabel(new_, [add = new_] { add->SetLabel(Q(locales::ProfilesNewProfile())); });
  connect(new_, &QAbstractButton::clicked, this, [this] { page_->Edit(""); });
  row->addWidget(new_);
  return toolbar_;
}

// Escape in the rename input ends the edit without saving.
bool ProfilesListView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close && watched == popover_ && tag_body_ && page_->tag_editor.saving) {
    event->ignore();
    return true;
  }
  if (event->type() == QEvent::KeyPress && watched->objectName() == "name-input") {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
      if (const db::Profile* p = page_->Find(editing_name_)) name_draft_ = p->name;
      editing_name_.clear();
      Schedule();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ProfilesListView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Schedule();
}

void ProfilesListView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Schedule();
}

void ProfilesListView::Restyle(const KitStyle& style) {
  style_ = style;
  ++generation_;
  for (QWidget* child : findChildren<QWidget*>()) {
    if (auto* s = dynamic_cast<Styled*>(child)) s->Restyle(style);
  }
  if (delete_one_) delete_one_->Restyle(style);
  if (delete_many_) delete_many_->Restyle(style);
  if (launch_dialog_) launch_dialog_->Restyle(style);
  if (tag_manager_) tag_manager_->Restyle(style);
  if (data_dialogs_) data_dialogs_->Restyle(style);
  const Color a = style.theme.accent;
  batch_->setStyleSheet(QStringLiteral("QFrame#batch-bar { background: %1; border: 1px solid %2; border-radius: 8px; }")
                            .arg(Css(WithAlpha(a, 0.10)), Css(WithAlpha(a, 0.20))));
  // The accent on its own tint: a dark theme's grey accent reads only once
  // moved towards the text.
  Colour(batch_count_, Legible(a, Mix(style.theme.background, a, 0.10), style.theme.text));
  Size(batch_count_, style.font(0.75), QFont::Medium);
  Size(table_empty_, style.font(0.875));
  Colour(table_empty_, style.theme.text_muted);
  Schedule();
}

std::vector<double> ProfilesListView::TrackWidths(double table_width) {
  const double base = Base();
  // Texts are measured in the theme's font family.
  QFont font = this->font();
  if (!style_.theme.font.empty()) font.setFamilies(Q(style_.theme.font).split(QStringLiteral(", ")));
  const std::string family =
      font.families().join(QStringLiteral(", ")).toStdString() + '\0' + font.family().toStdString();
  // Measuring every row's texts is the costly part: the same rows at the
  // same width, size and family keep their widths.
  if (table_width == measured_width_ && base == measured_base_ && family == measured_family_ &&
      row_texts_ == measured_texts_) {
    return std::vector<double>(widths_.begin(), widths_.end());
  }
  if (family != measured_family_ || text_widths_.size() > kKeptTextWidths) text_widths_.clear();
  measured_width_ = table_width;
  measured_base_ = base;
  measured_family_ = family;
  measured_texts_ = row_texts_;
  // The same text at the same size is measured once; a page switch or a
  // search mostly brings texts measured before, here or by another list
  // (the shared text measures).
  std::map<int, QFont> sized;
  widths_ = pf::TableColumnWidths(static_cast<float>(table_width), row_texts_, static_cast<float>(base),
                                  [&](std::string_view text, float size) {
                                    const int px = std::max(1, static_cast<int>(std::lround(size)));
                                    std::string key = std::to_string(px) + '\x1f';
                                    key.append(text);
                                    if (const auto known = text_widths_.find(key); known != text_widths_.end())
                                      return known->second;
                                    auto f = sized.find(px);
                                    if (f == sized.end()) {
                                      font.setPixelSize(px);
                                      f = sized.emplace(px, font).first;
                                    }
                                    const auto width = static_cast<float>(TextAdvance(f->second, Q(text)));
                                    text_widths_.emplace(std::move(key), width);
                                    return width;
                                  });
  return std::vector<double>(widths_.begin(), widths_.end());
}

void ProfilesListView::Refresh() {
  scheduled_ = false;
  if (refreshing_) return;
  schedule_timer_->stop();
  refreshing_ = true;
  pf::ProfilesPage& pg = *page_;
  if (!pg.loaded && !pg.loading) pg.Load(false);
  if (isVisible()) pg.Poll();
  const auto& rows = pg.Filtered();
  const int size = NormalPageSize(shell_.page_size());
  const int pages = std::max<int>(1, static_cast<int>((rows.size() + size - 1) / size));
  std::string filters = pg.search;
  filters.push_back('\0');
  filters += pg.filter_group;
  for (const auto& tag : pg.filter_tags) {
    filters.push_back('\0');
    filters += tag;
  }
  const std::string key = filters + '\0' + std::to_string(size);
  if (key != last_search_key_ && !last_search_key_.empty()) {
    pg.page = 1;
    // A change of the page size alone keeps the selection.
    if (last_search_key_.substr(0, last_search_key_.rfind('\0')) != filters) pg.selected.clear();
  }
  last_search_key_ = key;
  pg.page = std::clamp(pg.page, 1, pages);
  const std::size_t start = std::min(rows.size(), static_cast<std::size_t>(size) * (pg.page - 1));
  const std::size_t end = std::min(rows.size(), start + size);
  shown_.clear();
  std::vector<const db::Profile*> visible;
  for (std::size_t i = start; i < end; ++i) {
    shown_.push_back(*rows[i]);
    visible.push_back(rows[i]);
  }
  pg.RefreshVisibleTotals(visible);
  // The cached rows and summaries hold texts of the interface and back-end
  // languages.
  const std::string texts = locales::CurrentLocale() + '\0' + BackendLanguage();
  if (texts != texts_key_) {
    texts_key_ = texts;
    summaries_.clear();
    stamps_.clear();
    ++generation_;
  }
  row_texts_.clear();
  for (const auto& p : shown_) {
    pf::RowTexts t;
    t.name = p.name;
    const pf::ProfileMakeup& makeup = Makeup(p);
    t.device = makeup.device;
    t.chip = makeup.chip;
    t.kernel_major = makeup.kernel_major;
    const pf::ProxySource src = pf::ProfileProxySource(pg, p, shell_.network());
    const ProxyTestResult* result = src.result ? &*src.result : nullptr;
    t.exit_ip = px::ProxyGeo(src.proxy, result).IP;
    if (src.proxy) {
      t.saved_proxy = true;
      t.proxy_label = px::FirstNonEmpty({src.proxy->Name, px::FormatProxyEndpoint(src.proxy->Host, src.proxy->Port)});
    }
    t.notes = p.notes;
    row_texts_.push_back(std::move(t));
  }
  // The summaries of a few pages are kept (paging back and forth makes
  // none again); past that only the visible page's.
  if (summaries_.size() > kKeptSummaries) {
    std::set<std::string_view> visible_ids;
    for (const auto& p : shown_) visible_ids.insert(p.id);
    for (auto it = summaries_.begin(); it != summaries_.end();) {
      it = visible_ids.contains(it->first) ? std::next(it) : summaries_.erase(it);
    }
  }
  StampRows();
  RefreshToolbar();
  banner_->SetError(pg.err);
  RefreshBody(rows.size(), pages);
  if (delete_one_) delete_one_->SetBusy(false);
  if (delete_open_ && !DeleteOne()->is_open()) delete_one_->Open();
  if (batch_delete_) {
    DeleteMany()->SetTitle(Q(locales::ProfilesDeleteBatch(static_cast<std::int64_t>(pg.selected.size()))));
    if (!delete_many_->is_open()) delete_many_->Open();
  }
  if (launch_dialog_ || pf::LaunchDialogWanted(pg.launch())) launch_dialog()->Refresh();
  if (pf::TagEditor& editor = page_->tag_editor; editor.open) {
    const db::Profile* owner = page_->Find(editor.owner);
    if (!owner || RowOf(*owner).locked) {
      editor.open = false;
      if (tag_body_) ClosePopover();
    }
  }
  if (pg.tag_manager.open || (tag_manager_ && tag_manager_->panel()->isVisible())) {
    TagManager()->Refresh(pg.TagUsages());
  }
  refreshing_ = false;
  if (on_frame_) on_frame_();
}

void ProfilesListView::RefreshToolbar() {
  pf::ProfilesPage& pg = *page_;
  tag_filter_->Set(pg.filter_tags, pg.tag_filter.open);
  if (search_->text() != pg.search) search_->SetText(pg.search);
  group_filter_->setVisible(!pg.group_list.empty());
  if (!pg.group_list.empty()) {
    const std::vector<pf::GroupFilterChoice> choices = pg.GroupChoices(pg.group_list);
    const auto current = std::find_if(choices.begin(), choices.end(),
                                      [&](const pf::GroupFilterChoice& c) { return c.value == pg.filter_group; });
    group_filter_->Set(current == choices.end() ? choices.front() : *current, choices.front().count,
                       !pg.filter_group.empty(), pg.group_filter_open);
  }
  batch_->setVisible(!pg.selected.empty());
  batch_count_->setText(Q(locales::ProfilesNSelected(std::to_string(pg.selected.size()))));
  const bool cards = shell_.view_mode() == "card";
  batch_select_->setVisible(cards);
  if (cards) {
    const bool made = batch_select_->findChild<QWidget*>("all", Qt::FindDirectChildrenOnly) == nullptr;
    QWidget* box = PageSelection(batch_select_);
    if (made) {
      RestyleAll(box, style_);
      batch_select_->layout()->addWidget(box);
    }
  }
  refresh_->SetDisabled(pg.refresh);
  refresh_->SetBusy(pg.refresh);
  view_toggle_->SetSelected(cards ? 1 : 0);
  toolbar_->actions()->Refresh();
}

void ProfilesListView::RefreshBody(std::size_t filtered, int pages) {
  pf::ProfilesPage& pg = *page_;
  // An open inline editor keeps the rows it is anchored to.
  const bool frozen = popover_ != nullptr || (!editing_name_.empty() && editing_name_ == name_input_);
  if (editing_name_ != name_input_) name_input_.clear();
  QWidget* current = nullptr;
  if (pg.loading) {
    current = loading_;
  } else if (pg.profiles.empty()) {
    current = empty_;
  } else if (shell_.view_mode() == "card") {
    if (!frozen) BuildCards();
    current = cards_;
  } else {
    if (!frozen) {
      std::string header = std::to_string(shown_.size());
      for (const auto& p : shown_) header += page_->selected.contains(p.id) ? '1' : '0';
      if (header != header_key_) {
        header_key_ = std::move(header);
        table_->ReloadHeader();
      }
      table_->SetRowCount(static_cast<int>(shown_.size()));
      table_->Remeasure();
    }
    table_->setVisible(!shown_.empty());
    table_empty_->setVisible(shown_.empty());
    current = table_box_;
  }
  body_->setCurrentWidget(current);
  const bool paging = !pg.loading && !pg.profiles.empty();
  pagination_->setVisible(paging);
  if (paging) pagination_->Set(pg.page, pages, static_cast<std::int64_t>(filtered), NormalPageSize(shell_.page_size()));
}

// ---- Cards

void ProfilesListView::BuildCards() {
  if (!cards_host_) {
    cards_host_ = new QWidget();
    cards_host_->setObjectName("grid-host");
    auto* column = Column(cards_host_, 0, {16, 16, 16, 16});
    cards_empty_ = Text(cards_host_, Q(locales::ProfilesEmpty()), "profile-cards-empty");
    cards_empty_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    cards_empty_->setContentsMargins(0, 48, 0, 48);
    column->addWidget(cards_empty_);
    cards_grid_ = new QWidget(cards_host_);
    cards_grid_->setObjectName("grid");
    auto* grid = new QGridLayout(cards_grid_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(14);
    column->addWidget(cards_grid_);
    column->addStretch(1);
    cards_->setWidget(cards_host_);
    // The rows that come near the view get their cards before they are painted.
    connect(cards_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
      const bool frozen = popover_ != nullptr || (!editing_name_.empty() && editing_name_ == name_input_);
      if (refreshing_ || frozen || body_->currentWidget() != cards_ || shown_.empty()) return;
      BindCards();
      cards_host_->layout()->activate();
    });
  }
  Size(cards_empty_, style_.font(0.875));
  Colour(cards_empty_, style_.theme.text_muted);
  cards_empty_->setVisible(shown_.empty());
  cards_grid_->setVisible(!shown_.empty());
  if (!shown_.empty()) {
    const int width = cards_->viewport()->width() - 32;
    card_columns_ = pf::CardColumns(static_cast<float>(width > 0 ? width : this->width()));
    BindCards();
  } else {
    for (CardPlace& place : card_pool_) Vacate(place);
  }
  if (QLayout* l = cards_host_->layout()) l->activate();
}

void ProfilesListView::Vacate(CardPlace& place) {
  QWidget* card = place.card;
  if (!card) return;
  if (place.row >= 0) cards_grid_->layout()->removeWidget(card);
  place.row = place.column = -1;
  card->hide();
  if (card->objectName().isEmpty() && card->property("key").toString().isEmpty()) return;
  card->setObjectName(QString());
  card->setAccessibleName(QString());
  card->setProperty("key", QString());
}

void ProfilesListView::BindCards() {
  // Only the rows within a row's height of the view have cards; the grid's
  // margins stand for the others, each counted at the least card height.
  constexpr int kCard = 380;
  constexpr int kRow = kCard + 14;
  const int n = static_cast<int>(shown_.size());
  const int columns = card_columns_;
  const int rows = (n + columns - 1) / columns;
  const int view = cards_->viewport()->height();
  const int above = cards_->verticalScrollBar()->value() - 16 - kRow;
  const int below = above + view + 2 * kRow;
  const int first = std::clamp(above - kCard < 0 ? 0 : (above - kCard) / kRow + 1, 0, rows - 1);
  const int last = std::clamp(below <= 0 ? 0 : (below - 1) / kRow, first, rows - 1);
  // Enough places for any such stretch of rows: index i always takes place
  // i modulo their number, so rows that stay in view keep their cards while
  // the list scrolls.
  const int places = std::min(n, ((view + 2 * kRow) / kRow + 2) * columns);
  if (card_pool_.size() < static_cast<std::size_t>(places)) card_pool_.resize(places);
  std::vector<int> shows(card_pool_.size(), -1);
  for (int i = first * columns; i < std::min(n, (last + 1) * columns); ++i) shows[i % places] = i;

  // Another number of columns, or fewer rows, lays the grid out anew.
  auto* grid = static_cast<QGridLayout*>(cards_grid_->layout());
  if (grid_columns_ != columns || grid->rowCount() > last - first + 1) {
    delete grid;
    grid = new QGridLayout(cards_grid_);
    grid->setSpacing(14);
    for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
    grid_columns_ = columns;
    for (CardPlace& place : card_pool_) place.row = place.column = -1;
  }
  grid->setContentsMargins(0, first * kRow, 0, (rows - 1 - last) * kRow);
  // Each place keeps its card: unchanged, it stays; made for another
  // profile, it shows this one; its own profile changed, it is made again.
  for (std::size_t j = 0; j < card_pool_.size(); ++j) {
    CardPlace& place = card_pool_[j];
    if (shows[j] < 0) {
      Vacate(place);
      continue;
    }
    const auto i = static_cast<std::size_t>(shows[j]);
    const db::Profile& p = shown_[i];
    const QString key = Q(i < row_keys_.size() ? row_keys_[i] : std::string());
    QWidget* card = place.card;
    if (card && (card->property("key").toString() != key || Generation(card) != generation_)) {
      if (Reusable(card, p)) {
        Card(p, cards_grid_, card);
      } else {
        if (place.row >= 0) grid->removeWidget(card);
        Discard(card);
        card = nullptr;
      }
    }
    if (!card) {
      card = Card(p, cards_grid_, nullptr);
      RestyleAll(card, style_);
      place = CardPlace{card, -1, -1};
    }
    card->setProperty("key", key);
    const int row = shows[j] / columns - first;
    const int column = shows[j] % columns;
    if (place.row != row || place.column != column) {
      if (place.row >= 0) grid->removeWidget(card);
      grid->addWidget(card, row, column);
      place.row = row;
      place.column = column;
    }
    card->show();
  }
}

QWidget* ProfilesListView::Card(const db::Profile& p, QWidget* parent, QWidget* into) {
  const Row r = RowOf(p);
  const ThemeRecord& t = style_.theme;
  const Color background = t.dark ? Hex("#1e2126") : style_.colors.card;
  auto* card = static_cast<CardFrame*>(into);
  QWidget *header, *body, *footer;
  QLabel* number;
  StatusLabel* status;
  ProfileIconButton *edit, *copy;
  if (!card) {
    card = new CardFrame(parent);
    card->setProperty("profile-card", true);
    card->setMinimumHeight(380);
    card->setMinimumWidth(0);
    auto* cc = Column(card, 0);
    header = new QWidget(card);
    header->setObjectName("card-header");
    auto* hc = Column(header, 6, {16, 12, 16, 10});
    auto* top = new QHBoxLayout();
    top->setSpacing(9);
    top->addWidget(SelectBox(p, header, nullptr));
    auto* name_box = new QWidget(header);
    name_box->setObjectName("name-cell");
    HBox(name_box, 0)->addWidget(NameCell(p, r.locked, name_box, nullptr));
    top->addWidget(name_box, 1);
    top->addWidget(ActionsMenu(p, true, header, nullptr));
    hc->addLayout(top);
    auto* meta = new QHBoxLayout();
    meta->setSpacing(10);
    number = Text(header, QString(), "display-number");
    number->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    Size(number, style_.font(0.7857));
    Colour(number, t.text_muted);
    meta->addWidget(number);
    auto* group = new QWidget(header);
    group->setObjectName("card-group");
    auto* gr = HBox(group, 5);
    auto* icon = new GroupIconTile(14, group);
    icon->setObjectName("card-group-icon");
    gr->addWidget(icon);
    auto* name = Text(group, QString(), "card-group-name");
    Size(name, style_.font(0.7857));
    gr->addWidget(name, 1);
    meta->addWidget(group, 1);
    meta->addStretch(1);
    status = new StatusLabel(QString(), false, t.text_muted, header);
    status->setObjectName("card-status");
    meta->addWidget(status);
    hc->addLayout(meta);
    header->setStyleSheet(QStringLiteral("QWidget#card-header { border-bottom: 1px solid %1; }").arg(Css(t.border)));
    cc->addWidget(header);

    body = new QWidget(card);
    body->setObjectName("card-body");
    auto* bc = Column(body, 9, {16, 10, 16, 8});
    auto* systems = new QHBoxLayout();
    systems->setSpacing(10);
    systems->addWidget(OsLabel(p, body, nullptr));
    systems->addStretch(1);
    systems->addWidget(BrowserLabel(p, true, body, nullptr));
    bc->addLayout(systems);
    bc->addWidget(FingerprintCell(p, true, body, nullptr));
    auto* network = new QFrame(body);
    network->setObjectName("card-network");
    network->setStyleSheet(
        QStringLiteral("QFrame#card-network { background: %1; border: 1px solid %2; border-radius: 7px; }")
            .arg(Css(style_.colors.control_muted), Css(t.border)));
    auto* nc = Column(network, 7, {11, 10, 11, 10});
    nc->addWidget(ProxyCell(p, r.locked, r.busy || !r.supported, true, network, nullptr));
    nc->addWidget(TrafficCell(p, true, network, nullptr));
    bc->addWidget(network);
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(9);
    grid->setVerticalSpacing(5);
    grid->setColumnMinimumWidth(0, 14);
    auto* tag_icon = IconLabel(body, icons::Tags(), 13, t.text_muted);
    tag_icon->setToolTip(Q(locales::ProfilesColTags()));
    grid->addWidget(tag_icon, 0, 0);
    grid->addWidget(TagsCell(p, r.locked, 2, body, nullptr), 0, 1);
    auto* notes_icon = IconLabel(body, icons::FileText(), 13, t.text_muted);
    notes_icon->setToolTip(Q(locales::ProfilesColNotes()));
    grid->addWidget(notes_icon, 1, 0);
    grid->addWidget(NotesCell(p, r.locked, true, body, nullptr), 1, 1);
    grid->setColumnStretch(1, 1);
    bc->addLayout(grid);
    bc->addStretch(1);
    cc->addWidget(body, 1);

    footer = new QWidget(card);
    footer->setObjectName("card-footer");
    footer->setStyleSheet(QStringLiteral("QWidget#card-footer { border-top: 1px solid %1; }").arg(Css(t.border)));
    auto* fr = HBox(footer, 12, {16, 8, 16, 8});
    auto* actions = new QWidget(footer);
    actions->setObjectName("card-actions");
    actions->setAccessibleName(Q(locales::ProxiesColActions()));
    auto* ar = HBox(actions, 7);
    edit = new ProfileIconButton("edit", icons::SquarePen(), Q(locales::ProfileCardEdit()), false, false, 14, actions);
    connect(edit, &QAbstractButton::clicked, this, [this, edit] { page_->Edit(BoundId(edit)); });
    copy = new ProfileIconButton("copy", icons::Copy(), Q(locales::ProfileCardDuplicate()), false, false, 14, actions);
    connect(copy, &QAbstractButton::clicked, this, [this, copy] {
      page_->Duplicate(BoundId(copy));
      Schedule();
    });
    for (IconButton* b : {edit, copy}) {
      b->setFixedSize(26, 28);
      ar->addWidget(b);
    }
    fr->addWidget(actions);
    fr->addStretch(1);
    fr->addWidget(LaunchButton(r, footer, nullptr));
    cc->addWidget(footer);
  } else {
    header = card->findChild<QWidget*>("card-header", Qt::FindDirectChildrenOnly);
    body = card->findChild<QWidget*>("card-body", Qt::FindDirectChildrenOnly);
    footer = card->findChild<QWidget*>("card-footer", Qt::FindDirectChildrenOnly);
    number = header->findChild<QLabel*>("display-number");
    status = static_cast<StatusLabel*>(header->findChild<QWidget*>("card-status"));
    edit = static_cast<ProfileIconButton*>(footer->findChild<QWidget*>("edit"));
    copy = static_cast<ProfileIconButton*>(footer->findChild<QWidget*>("copy"));
    SelectBox(p, header, header->findChild<QWidget*>("select"));
    QWidget* name_box = header->findChild<QWidget*>("name-cell");
    QWidget* name = name_box->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    if (name && name->objectName() == "name") {
      NameCell(p, r.locked, name_box, name);
    } else {
      if (name) Discard(name);
      QWidget* made = NameCell(p, r.locked, name_box, nullptr);
      RestyleAll(made, style_);
      name_box->layout()->addWidget(made);
    }
    ActionsMenu(p, true, header, header->findChild<QWidget*>("row-actions"));
    OsLabel(p, body, body->findChild<QWidget*>("os-label"));
    BrowserLabel(p, true, body, body->findChild<QWidget*>("browser-label"));
    FingerprintCell(p, true, body, body->findChild<QWidget*>("fingerprint"));
    ProxyCell(p, r.locked, r.busy || !r.supported, true, body, body->findChild<QWidget*>("proxy"));
    TrafficCell(p, true, body, body->findChild<QWidget*>("traffic"));
    TagsCell(p, r.locked, 2, body, body->findChild<QWidget*>("tags"));
    NotesCell(p, r.locked, true, body, body->findChild<QWidget*>("notes"));
    LaunchButton(r, footer, footer->findChild<QWidget*>("launch"));
  }
  Stamp(card, p, generation_, stamps_.contains(p.id) ? stamps_.at(p.id).version : 0);
  card->setObjectName(Q(p.id));
  Named(card, Q(p.name));
  card->Set(background, r.selected ? t.accent : style_.colors.card_border);
  SetText(number, Q(DisplayNumber(p)));
  {
    auto* group = header->findChild<QWidget*>("card-group");
    auto* icon = static_cast<GroupIconTile*>(group->findChild<QWidget*>("card-group-icon"));
    auto* name = group->findChild<QLabel*>("card-group-name");
    const db::Group* found = nullptr;
    if (p.group_id && !p.group_id->empty()) {
      if (const auto g = page_->groups.find(*p.group_id); g != page_->groups.end()) found = &g->second;
    }
    const bool none = !p.group_id || p.group_id->empty();
    group->setVisible(found || none);
    icon->setVisible(found);
    if (found) {
      icon->Set(t, style_.colors, found->Icon, found->Color);
      Tip(group, Q(locales::ProfilesColGroup() + " · " + found->Name));
      SetText(name, Q(found->Name));
      Colour(name, GroupTextColor(t, found->Icon, found->Color));
    } else {
      Tip(group, QString());
      SetText(name, Q(locales::CommonNoGroup()));
      Colour(name, t.text_muted);
    }
  }
  {
    const Color success = t.dark ? Hex("#52c7a1") : Hex("#137b5e");
    const Color error = t.dark ? Hex("#ed7d87") : Hex("#c23e54");
    const Color pending = t.dark ? Hex("#d8ab59") : Hex("#94661c");
    Color c = t.text_muted;
    if (r.status == pf::kQueued || r.status == pf::kChecking || r.status == pf::kLaunching ||
        r.status == pf::kStopping) {
      c = pending;
    } else if (r.status == "error") {
      c = error;
    } else if (r.status == db::kProfileStatusRunning) {
      c = success;
    }
    const QString text = Q(StatusText(r.status, r.status == db::kProfileStatusRunning));
    status->Set(text, false, c);
    Tip(status, text);
  }
  for (ProfileIconButton* b : {edit, copy}) Bind(b, p.id);
  edit->SetDisabled(r.busy || r.running);
  copy->SetDisabled(r.busy);
  return card;
}

QWidget* ProfilesListView::LaunchButton(const Row& r, QWidget* parent, QWidget* into) {
  const db::Profile& p = *r.profile;
  const ThemeRecord& t = style_.theme;
  const bool transient = Transient(r.status);
  const bool stop = r.running && r.status != "error";
  const icons::LineIcon* icon = &icons::Play();
  std::string label = locales::ProfilesLaunch();
  if (transient) {
    icon = &icons::LoaderCircle();
    label = StatusText(r.status, r.running);
  } else if (r.status == "error") {
    label = locales::ProfilesRetry();
  } else if (stop) {
    icon = &icons::Square();
    label = locales::ProfilesStop();
  }
  const Color error = t.dark ? Hex("#ed7d87") : Hex("#c23e54");
  const Color pending = t.dark ? Hex("#d8ab59") : Hex("#94661c");
  auto* b = static_cast<QPushButton*>(into);
  if (!b) {
    b = new QPushButton(parent);
    b->setObjectName("launch");
    b->setFixedHeight(30);
    b->setMinimumWidth(108);
    QFont f = b->font();
    f.setPixelSize(12);
    b->setFont(f);
    ConnectLaunch(b, this);
  }
  Bind(b, p.id);
  b->setProperty("stop", stop);
  Named(b, Q(label));
  if (b->text() != Q(label)) b->setText(Q(label));
  Color border = t.accent, fill = t.accent, text = t.accent_text;
  if (r.status == pf::kStopping) {
    border = WithAlpha(pending, 0.45);
    fill = Color{0, 0, 0, 0};
    text = pending;
  } else if (stop) {
    border = WithAlpha(error, 0.55);
    fill = WithAlpha(error, 0.06);
    text = error;
  }
  const QString look = Q(icon->file_name()) + Css(text);
  if (b->property("icon").toString() != look) {
    b->setProperty("icon", look);
    b->setIcon(QIcon(icon->Pixmap(QSize(12, 12), ToQColor(text))));
  }
  Sheet(b, QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 6px; color: %3;"
                          " padding: 0 14px; }")
               .arg(Css(fill), Css(border), Css(text)));
  ProfileDisabled(b, transient || r.busy);
  return b;
}

// ---- Table cells

bool ProfilesListView::Reusable(const QWidget* made, const db::Profile& p) const {
  if (Generation(made) != generation_ || made->property("editing").toBool() || editing_name_ == p.id) return false;
  // Its own profile's record or make-up changed: made again.
  const auto stamp = stamps_.find(p.id);
  const std::uint64_t version = stamp == stamps_.end() ? 0 : stamp->second.version;
  return BoundId(made) != p.id || MadeOf(MadeStamp(made).version) == MadeOf(version);
}

void ProfilesListView::Cell(QWidget* cell, int index, int column) {
  if (index >= static_cast<int>(shown_.size())) return;
  const db::Profile& p = shown_[index];
  const Row r = RowOf(p);
  // A row given another profile keeps its cells and shows this one in them
  // (a search or a page switch changes every row); a row whose own profile's
  // record or make-up changed is made again.
  QWidget* old = cell->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  // Bound again unchanged (the widths moved): it stays as it is.
  if (old && stamps_.contains(p.id) && MadeStamp(old) == Made{generation_, stamps_.at(p.id).version} &&
      BoundId(old) == p.id) {
    return;
  }
  QWidget* into = nullptr;
  if (old && Reusable(old, p)) {
    into = old;
  } else if (old) {
    Discard(old);
  }
  QWidget* w = nullptr;
  switch (column) {
    case 0:
      w = SelectBox(p, cell, into);
      break;
    case 1: {
      auto* block = static_cast<NameBlock*>(into);
      if (!block) {
        w = block = new NameBlock(cell);
        block->name = NameCell(p, r.locked, block, nullptr);
        block->group = GroupCell(p, r.locked, block, nullptr);
      } else {
        w = block;
        NameCell(p, r.locked, block, block->name);
        GroupCell(p, r.locked, block, block->group);
      }
      w->setProperty("editing", editing_name_ == p.id);
      block->SetNumber(Q(DisplayNumber(p)), SizedFont(block->font(), 12), ToQColor(style_.theme.text_muted));
      break;
    }
    case 2:
      w = SystemCell(p, false, cell, into);
      break;
    case 3:
      w = FingerprintCell(p, false, cell, into);
      break;
    case 4:
      w = ProxyCell(p, r.locked, r.busy || !r.supported, false, cell, into);
      break;
    case 5:
      w = TrafficCell(p, false, cell, into);
      break;
    case 6:
      w = TagsCell(p, r.locked, 4, cell, into);
      break;
    case 7:
      w = NotesCell(p, r.locked, false, cell, into);
      break;
    case 8: {
      auto* end = static_cast<FixedEnd*>(into);
      if (!end) {
        w = end = new FixedEnd(cell);
        end->status = new StatusLabel(QString(), false, style_.theme.text_muted, end);
        end->SetPrimary(PrimaryAction(r, end, nullptr));
        end->more = MoreButton(p, false, end, nullptr);
      } else {
        w = end;
        // The busy button holds a spinner where the others have a text.
        if (end->primary->property("busy").toBool() == r.busy) {
          PrimaryAction(r, end, end->primary);
        } else {
          QWidget* made = PrimaryAction(r, end, nullptr);
          RestyleAll(made, style_);
          end->SetPrimary(made);
        }
        MoreButton(p, false, end, end->more);
      }
      StatusCell(r, end->status);
      break;
    }
    default:
      break;
  }
  if (!w) return;
  Stamp(w, p, generation_, stamps_.contains(p.id) ? stamps_.at(p.id).version : 0);
  if (into) return;
  w->setMinimumWidth(0);
  // A painted cell takes its track's width as it is; the name and proxy
  // blocks, the traffic and notes buttons take their cell's width (what
  // they paint or place themselves, the number, the dash, "add", sizes no
  // layout); the others take what the cell gives them.
  if (column > 0 && column < 8 && !dynamic_cast<PaintedLines*>(w)) {
    const bool fills = column == 1 || column == 4 || column == 5 || column == 7;
    w->setSizePolicy(fills ? QSizePolicy::Expanding : QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  RestyleAll(w, style_);
  PaintLabelsFromPictures(w);
  // The sticky box lays out its content (the body cells place theirs); it
  // may be made inside a row already shown, so it is shown here.
  if (QLayout* l = cell->layout()) l->addWidget(w);
  cell->show();
}

QWidget* ProfilesListView::SelectBox(const db::Profile& p, QWidget* parent, QWidget* into) {
  const bool on = page_->selected.contains(p.id);
  auto* box = static_cast<PageCheckBox*>(into);
  if (!box) {
    box = new PageCheckBox(QString(), parent);
    box->Restyle(style_);
    box->setObjectName("select");
    // The 16-px box with its focus ring 2 px around it.
    box->setFixedSize(20, 20);
    connect(box, &QAbstractButton::clicked, this, [this, box](bool checked) {
      const std::string id = BoundId(box);
      if (checked) {
        page_->selected[id] = true;
      } else {
        page_->selected.erase(id);
      }
      Schedule();
    });
  }
  Bind(box, p.id);
  const QString label = Q((on ? locales::ProfileCardDeselect() : locales::ProfileCardSelect()) + " " + p.name);
  Named(box, label);
  Tip(box, label);
  box->setChecked(on);
  return box;
}

// Made once in `parent`, then it shows the page's selection again.
QWidget* ProfilesListView::PageSelection(QWidget* parent) {
  auto* box = parent->findChild<PageCheckBox*>("all", Qt::FindDirectChildrenOnly);
  if (!box) {
    box = new PageCheckBox(QString(), parent);
    box->Restyle(style_);
    Relabel(box, [box] {
      box->setText(Q(locales::ProxiesSelectPage()));
      box->setAccessibleName(box->text());
      box->updateGeometry();
    });
    box->setObjectName("all");
    connect(box, &QAbstractButton::clicked, this, [this] {
      bool all = !shown_.empty();
      for (const auto& p : shown_) all = all && page_->selected.contains(p.id);
      for (const auto& p : shown_) {
        if (all) {
          page_->selected.erase(p.id);
        } else {
          page_->selected[p.id] = true;
        }
      }
      Schedule();
    });
  }
  int on = 0;
  for (const auto& p : shown_) on += page_->selected.contains(p.id);
  box->setChecked(!shown_.empty() && on == static_cast<int>(shown_.size()));
  box->SetMixed(on > 0 && on < static_cast<int>(shown_.size()));
  ProfileDisabled(box, shown_.empty());
  return box;
}

QWidget* ProfilesListView::NameCell(const db::Profile& p, bool locked, QWidget* parent, QWidget* into) {
  if (locked && editing_name_ == p.id) editing_name_.clear();
  if (editing_name_ == p.id) {
    auto* input = new QLineEdit(parent);
    input->setObjectName("name-input");
    input->setText(Q(name_draft_));
    input->setAccessibleName(Q(locales::ProfileRowClickToRename() + " " + p.name));
    input->setFixedHeight(26);
    Size(input, style_.font(0.875));
    input->setStyleSheet(QStringLiteral("QLineEdit { padding: 2px 8px; border-radius: 6px; background: %1;"
                                        " border: 1px solid %2; }")
                             .arg(Css(WithAlpha(style_.theme.text, 0.05)), Css(WithAlpha(style_.theme.accent, 0.5))));
    const std::string id = p.id;
    const std::string stored = p.name;
    auto commit = [this, id, stored] {
      if (editing_name_ != id) return;
      editing_name_.clear();
      const std::string t(base::TrimSpace(name_draft_));
      if (!t.empty() && t != stored) page_->UpdateName(id, t);
      Schedule();
    };
    connect(input, &QLineEdit::textEdited, this, [this](const QString& text) { name_draft_ = text.toStdString(); });
    connect(input, &QLineEdit::returnPressed, this, commit);
    connect(input, &QLineEdit::editingFinished, this, commit);
    input->installEventFilter(this);
    name_input_ = id;
    FocusSoon(input);
    return input;
  }
  auto* b = static_cast<FlatButton*>(into);
  if (!b) {
    b = Flat(parent, "name");
    // It paints its name: its layout holds no text to size it.
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    ProfileClickable(b, style_.theme, 6);
    connect(b, &QAbstractButton::clicked, this, [this, b] {
      const db::Profile* live = page_->Find(BoundId(b));
      if (!live) return;
      editing_name_ = live->id;
      name_draft_ = live->name;
      Schedule();
    });
  }
  Bind(b, p.id);
  Named(b, Q(locales::ProfileCardEdit() + " " + p.name));
  Tip(b, Q(locked ? locales::ProfileRowStopTheProfileBeforeChangingItsName() : locales::ProfileRowClickToRename()));
  // While a save runs the name gives way to a spinner.
  const bool saving = page_->busy_cells.contains(p.id);
  QWidget* spinner = b->findChild<QWidget*>("name-spinner");
  if (saving && !spinner) {
    spinner = new LoadingIndicator(12, style_.theme.text_muted, b);
    spinner->setObjectName("name-spinner");
    // Laid out only while it holds the spinner: the name is painted.
    if (!b->layout()) HBox(b, 6, {4, 2, 4, 2});
    b->layout()->addWidget(spinner);
  } else if (!saving && spinner) {
    Discard(spinner);
  }
  b->SetShownText(saving ? QString() : Q(p.name), SizedFont(b->font(), style_.font(0.875)),
                  ToQColor(WithAlpha(style_.theme.text, 0.85)), {4, 2, 4, 2});
  ProfileDisabled(b, locked);
  return b;
}

QWidget* ProfilesListView::GroupCell(const db::Profile& p, bool locked, QWidget* parent, QWidget* into) {
  const db::Group* group = nullptr;
  if (p.group_id) {
    if (const auto it = page_->groups.find(*p.group_id); it != page_->groups.end()) group = &it->second;
  }
  const std::string text = group ? group->Name : locales::CommonNoGroup();
  auto* b = static_cast<GroupButton*>(into);
  if (!b) {
    b = Flat<GroupButton>(parent, "group");
    connect(b, &QAbstractButton::clicked, this, [this, b] {
      const db::Profile* live = page_->Find(BoundId(b));
      if (!live) return;
      if (group_menu_ == live->id) {
        group_menu_.clear();
        ClosePopover();
        return;
      }
      OpenGroupMenu(*live, b);
    });
  }
  Bind(b, p.id);
  Named(b, Q(text));
  Tip(b,
      Q(locked ? locales::ProfileRowStopTheProfileBeforeChangingItsGroup() : locales::ProfileRowClickToChangeGroup()));
  Color fill{0, 0, 0, 0};
  if (group && !group->Color.empty()) {
    if (auto c = ParseHexColor(group->Color)) fill = WithAlpha(*c, 0.12);
  }
  b->SetFill(fill, 5);
  if (group) {
    b->Tile()->Set(style_.theme, style_.colors, group->Icon, group->Color);
    b->tile->show();
  } else if (b->tile) {
    b->tile->hide();
  }
  // The name after the tile (5 px on), or the dash alone.
  b->SetShownText(group ? Q(group->Name) : QStringLiteral("—"), SizedFont(b->font(), style_.font(0.785714)),
                  ToQColor(group ? GroupTextColor(style_.theme, group->Icon, group->Color) : style_.theme.text_muted),
                  {group ? GroupButton::kPadding.left() + GroupButton::kTile + 5 : 6, 2, 6, 2});
  ProfileDisabled(b, locked);
  return b;
}

QWidget* ProfilesListView::SystemCell(const db::Profile& p, bool compact, QWidget* parent, QWidget* into) {
  auto* w = static_cast<PaintedLines*>(into);
  if (!w) {
    w = new PaintedLines(parent);
    w->setObjectName("system");
    SetAccessibleRole(w, QAccessible::Cell);
  }
  PaintedLine os = OsLine(Summary(p), w);
  PaintedLine browser = BrowserLine(KernelMajor(p), compact, style_.theme, w);
  browser.space_above = 5;
  Named(w, os.tooltip + QLatin1Char('\n') + browser.tooltip);
  w->SetLines({std::move(os), std::move(browser)});
  return w;
}

ProfilesListView::CachedSummary& ProfilesListView::Cached(const db::Profile& p) {
  static const std::string none;
  const std::string& details = p.device_details ? p.device_details->json : none;
  CachedSummary& c = summaries_[p.id];
  if (!c.made || c.fingerprint != p.fingerprint.json || c.device_details != details) {
    c.fingerprint = p.fingerprint.json;
    c.device_details = details;
    c.made = false;
    c.summarized = false;
  }
  return c;
}

const profiles::ProfileMakeup& ProfilesListView::Makeup(const db::Profile& p) {
  CachedSummary& c = Cached(p);
  if (!c.made) {
    const pf::ProfileMakeup* loaded = page_->LoadedMakeup(p);
    c.makeup = loaded ? *loaded : pf::DescribeMakeup(p);
    c.made = true;
  }
  return c.makeup;
}

const profiles::FingerprintSummary& ProfilesListView::Summary(const db::Profile& p) {
  CachedSummary& c = Cached(p);
  if (!c.summarized) {
    pf::DescribedProfile described = pf::DescribeProfile(p);
    c.summary = std::move(described.summary);
    c.makeup = {c.summary.device, c.summary.chip, std::move(described.kernel_major)};
    c.made = true;
    c.summarized = true;
  }
  return c.summary;
}

const std::string& ProfilesListView::KernelMajor(const db::Profile& p) { return Makeup(p).kernel_major; }

QWidget* ProfilesListView::OsLabel(const db::Profile& p, QWidget* parent, QWidget* into) {
  return LineLabel("os-label", parent, into, [&](const QWidget* w) { return OsLine(Summary(p), w); });
}

QWidget* ProfilesListView::BrowserLabel(const db::Profile& p, bool compact, QWidget* parent, QWidget* into) {
  return LineLabel("browser-label", parent, into,
                   [&](const QWidget* w) { return BrowserLine(KernelMajor(p), compact, style_.theme, w); });
}

QWidget* ProfilesListView::FingerprintCell(const db::Profile& p, bool compact, QWidget* parent, QWidget* into) {
  const pf::FingerprintSummary& s = Summary(p);
  const ThemeRecord& t = style_.theme;
  auto* w = static_cast<PaintedLines*>(into);
  if (!w) {
    w = new PaintedLines(parent);
    w->setObjectName("fingerprint");
    w->setAccessibleName(Q(locales::ProfilesFingerprintDetails()));
    AttachFingerprintPanel(w, s, style_);
  } else if (auto* hover = w->findChild<FingerprintHover*>()) {
    hover->Set(s);
  }
  const QColor muted = ToQColor(t.text_muted);
  const qreal ratio = w->devicePixelRatioF();
  const auto icon = [&](const icons::LineIcon& i, int size, Color c) {
    return IconItem(i.Pixmap(QSize(size, size), ToQColor(c), ratio), size);
  };
  std::vector<PaintedLine> lines(3);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    lines[i].gap = 6;
    lines[i].min_height = compact ? 18 : 0;
    lines[i].space_above = i == 0 ? 0 : compact ? 5 : 3;
  }
  lines[0].items = {icon(s.mobile ? icons::Smartphone() : icons::Laptop(), 14, t.text_muted),
                    TextItem(w, Q(s.device), style_.font(0.8214286), Ink(w), 1)};
  if (!s.chip.empty()) {
    lines[0].items.push_back(TextItem(w, Q(compact ? "· " + s.chip : s.chip), style_.font(0.75), muted, 2));
  }
  lines[1].items = {icon(icons::Cpu(), 14, t.text_muted),
                    TextItem(w, Q("CPU " + s.cpu + " · RAM " + s.ram), 11, muted)};
  if (compact) lines[1].items.push_back(icon(icons::Info(), 11, WithAlpha(t.text_muted, 0.65)));
  lines[2].items = {icon(icons::Monitor(), 14, t.text_muted),
                    TextItem(w, Q(s.resolution + " · " + s.language), style_.font(0.75), muted)};
  w->SetLines(std::move(lines), compact ? QMargins() : QMargins(0, 1, 0, 1));
  return w;
}

QWidget* ProfilesListView::ProxyCell(const db::Profile& p, bool locked, bool check_disabled, bool compact,
                                     QWidget* parent, QWidget* into) {
  pf::ProfilesPage& pg = *page_;
  const pf::ProxySource src = pf::ProfileProxySource(pg, p, shell_.network());
  const ProxyTestResult* result = src.result ? &*src.result : nullptr;
  const bool has_proxy = src.proxy || src.inline_proxy.ok;
  std::string protocol, endpoint, name;
  if (src.proxy) {
    protocol = src.proxy->Protocol;
    endpoint = px::FormatProxyEndpoint(src.proxy->Host, src.proxy->Port);
    name = px::FirstNonEmpty({src.proxy->Name, endpoint});
  } else if (src.inline_proxy.ok) {
    protocol = src.inline_proxy.scheme;
    endpoint = src.inline_proxy.endpoint;
    name = locales::ProfileFormViewCurrentCustomProxy();
  } else if (p.proxy_id) {
    name = "—";
  } else {
    name = locales::CommonDirect();
  }
  const px::GeoInfo geo = px::ProxyGeo(src.proxy, result);
  std::string location = px::ProxyLocationLabel(src.proxy, result, BackendLanguage());
  if (location.empty()) location = locales::ProfilesProxyUnknownGeo();
  const bool checking = has_proxy ? pg.proxy_checks.contains(p.id) : shell_.network_checking();
  const std::int64_t latency = result ? result->latency : 0;

  px::ProxyDetails d;
  d.name = src.proxy ? src.proxy->Name : "";
  if (src.proxy) {
    d.source = px::FirstNonEmpty({src.proxy->Source, "manual"});
    d.subscriptionName = src.proxy->SubscriptionName;
    d.subscriptionMissing = src.proxy->SubscriptionMissing;
    d.username = src.proxy->Username;
    d.status = src.proxy->LastStatus;
  } else if (src.inline_proxy.ok) {
    d.source = "manual";
  }
  d.protocol = has_proxy ? base::ToUpper(protocol) : locales::CommonDirect();
  d.endpoint = endpoint;
  d.geo = geo;
  d.testing = checking;
  d.latency = result ? result->latency : (src.proxy ? src.proxy->LatencyMs : 0);
  if (const auto t = pg.totals.find(p.id); t != pg.totals.end() && t->second.signature == pf::TrafficSignature(p)) {
    d.traffic = std::pair<std::int64_t, std::int64_t>{t->second.rx, t->second.tx};
  }

  auto* w = static_cast<ProxyBlock*>(into);
  PaintedLines* summary;
  ProfileIconButton *edit, *check;
  if (!w) {
    w = new ProxyBlock(compact ? 5 : 1, parent);
    summary = new PaintedLines(w);
    summary->setObjectName("summary");
    edit = new ProfileIconButton("edit-proxy", icons::Pencil(), Q(locales::ProfilesProxyEdit()), false, false, 12, w);
    connect(edit, &QAbstractButton::clicked, this, [this, edit] {
      const db::Profile* live = page_->Find(BoundId(edit));
      if (!live) return;
      if (proxy_menu_ == live->id) {
        proxy_menu_.clear();
        ClosePopover();
        return;
      }
      OpenProxyPicker(*live, edit);
    });
    check = new ProfileIconButton("check-proxy", icons::Zap(), Q(locales::ProfilesProxyCheck()), false, false, 12, w);
    connect(check, &QAbstractButton::clicked, this, [this, check] {
      if (check->property("has-proxy").toBool()) {
        page_->CheckProxy(BoundId(check));
      } else {
        shell_.refresh_network();
      }
      Schedule();
    });
    for (IconButton* b : {edit, check}) b->setFixedSize(20, 20);
    w->summary = summary;
    w->edit = edit;
    w->check = check;
  } else {
    summary = static_cast<PaintedLines*>(w->summary);
    edit = static_cast<ProfileIconButton*>(w->edit);
    check = static_cast<ProfileIconButton*>(w->check);
  }
  w->SetDetails(std::move(d));
  // The name over the network block: the exit IP, then the flag, the
  // location and the latency (the dots while checking).
  const ThemeRecord& t = style_.theme;
  const QColor muted = ToQColor(t.text_muted);
  const qreal ratio = summary->devicePixelRatioF();
  const auto tabular = [](PaintedItem item) {
    item.font.setStyleHint(item.font.styleHint(), QFont::PreferMatch);
    return item;
  };
  std::vector<PaintedLine> lines(3);
  lines[0].items = {IconItem(icons::Network().Pixmap(QSize(12, 12), muted, ratio), 12),
                    TextItem(summary, Q(name), 12, Ink(summary), 1)};
  const bool pending = geo.IP.empty();
  lines[1].space_above = 3;
  lines[1].items = {IconItem((has_proxy ? icons::Earth() : icons::Network()).Pixmap(QSize(12, 12), muted, ratio), 12),
                    tabular(TextItem(summary, pending ? Q(locales::ProfilesProxyPending()) : Q(geo.IP), 12,
                                     pending ? muted : ToQColor(t.text), 1))};
  lines[2].space_above = 4;
  lines[2].gap = 5;
  if (const std::string flag = px::FlagEmoji(geo.CountryCode); !flag.empty()) {
    lines[2].items.push_back(TextItem(summary, Q(flag), 12, Ink(summary)));
  }
  PaintedItem where = TextItem(summary, Q(location), 11, muted, 1);
  where.grow = 1;
  lines[2].items.push_back(std::move(where));
  auto* dots = summary->findChild<DetectionDots*>(QString(), Qt::FindDirectChildrenOnly);
  if (checking && !dots) {
    dots = new DetectionDots(summary);
    dots->Restyle(style_);
  }
  if (dots) dots->setVisible(checking);
  if (checking) {
    PaintedItem slot;
    slot.widget = dots;
    slot.icon_size = dots->sizeHint();
    lines[2].items.push_back(std::move(slot));
  } else if (latency > 0) {
    lines[2].items.push_back(tabular(TextItem(summary, Q(FmtLatency(latency)), px::SmallTextSize(t.font_size),
                                              ToQColor(px::LatencyColor(t, latency)))));
  }
  summary->SetLines(std::move(lines), compact ? QMargins() : QMargins(0, 2, 0, 2));
  Named(summary, summary->Texts().join(QLatin1Char('\n')));
  const bool saving = pg.busy_cells.contains(p.id);
  Bind(edit, p.id);
  edit->SetDisabled(locked || saving);
  edit->SetBusy(saving);
  Bind(check, p.id);
  check->setProperty("has-proxy", has_proxy);
  check->SetDisabled(checking || check_disabled);
  check->SetBusy(checking);
  return w;
}

QWidget* ProfilesListView::TrafficCell(const db::Profile& p, bool compact, QWidget* parent, QWidget* into) {
  pf::ProfilesPage& pg = *page_;
  std::optional<std::pair<std::string, std::string>> texts;
  const auto live = pg.traffic.find(p.id);
  if (live != pg.traffic.end()) {
    texts.emplace(FmtRate(live->second.rate_rx), FmtRate(live->second.rate_tx));
  } else if (const auto t = pg.totals.find(p.id); t != pg.totals.end() &&
                                                  t->second.signature == pf::TrafficSignature(p) &&
                                                  (t->second.rx > 0 || t->second.tx > 0)) {
    texts.emplace(FmtBytes(t->second.rx), FmtBytes(t->second.tx));
  }
  auto* b = static_cast<FlatButton*>(into);
  if (!b) {
    b = Flat(parent, "traffic");
    b->setToolTip(Q(locales::ProxiesTrafficTooltip()));
    b->setAccessibleName(Q(locales::ProxiesTrafficTooltip()));
    connect(b, &QAbstractButton::clicked, this, [this, b] {
      const db::Profile* live = page_->Find(BoundId(b));
      if (!live) return;
      if (DataDialogsHost* dialogs = data_dialogs()) dialogs->OpenProfileTraffic(*live);
    });
    // The table's dash is painted: its readings are laid out once shown.
    if (compact) HBox(b, 10);
  }
  Bind(b, p.id);
  // Without figures the table shows one dash; the cards show both lines.
  b->SetShownText(!texts && !compact ? QStringLiteral("—") : QString(), SizedFont(b->font(), 12),
                  ToQColor(style_.theme.text_muted), {0, 3, 0, 3});
  auto* rx = static_cast<TrafficReading*>(b->findChild<QWidget*>("traffic-rx"));
  auto* tx = static_cast<TrafficReading*>(b->findChild<QWidget*>("traffic-tx"));
  const bool readings = texts || compact;
  if (readings && !b->layout()) Column(b, 3, {0, 3, 0, 3});
  auto* layout = static_cast<QBoxLayout*>(b->layout());
  if (readings && !rx) {
    rx = new TrafficReading(true, b);
    tx = new TrafficReading(false, b);
    if (into) {
      RestyleAll(rx, style_);
      RestyleAll(tx, style_);
    }
    layout->insertWidget(0, rx);
    layout->insertWidget(1, tx);
  }
  if (rx) {
    rx->setVisible(readings);
    tx->setVisible(readings);
    rx->SetValue(texts ? texts->first : "—");
    tx->SetValue(texts ? texts->second : "—");
  }
  if (compact) {
    QLabel* total = b->findChild<QLabel*>("traffic-total");
    const bool running = live != pg.traffic.end();
    if (running && !total) {
      layout->addStretch(1);
      total = Text(b, QString(), "traffic-total");
      total->setMaximumWidth(65);
      Size(total, 10);
      Colour(total, style_.theme.text_muted);
      layout->addWidget(total);
    }
    if (total) {
      total->setVisible(running);
      if (running) SetText(total, Q(FmtBytes(live->second.total_rx + live->second.total_tx)));
    }
  }
  return b;
}

QWidget* ProfilesListView::TagsCell(const db::Profile& p, bool locked, int limit, QWidget* parent, QWidget* into) {
  const std::vector<std::string> tags = pf::UniqueTagsOf(p.tags);
  const std::string label = p.name.empty() ? locales::ProfilesEditTags() : locales::ProfilesEditTagsFor(p.name);
  auto* b = static_cast<FlatButton*>(into);
  if (!b) {
    b = Flat(parent, "tags");
    HBox(b, 4, limit > 2 ? QMargins(4, 3, 4, 3) : QMargins(0, 2, 0, 2));
    if (limit > 2) b->setMinimumHeight(26);
    connect(b, &QAbstractButton::clicked, this, [this, b] {
      const db::Profile* live = page_->Find(BoundId(b));
      if (!live || RowOf(*live).locked) return;
      page_->tag_editor.Open(live->id, pf::UniqueTagsOf(live->tags));
      OpenTagEditor(*live, b);
    });
  }
  Bind(b, p.id);
  Named(b, Q(label));
  Tip(b, Q(tags.empty() ? label : base::Join(tags, " · ")));
  auto* row = static_cast<QBoxLayout*>(b->layout());
  QLabel* add = b->findChild<QLabel*>("add-tags");
  if (tags.empty() && !add) {
    add = Text(b, Q("+ " + locales::ProfilesAddTags()), "add-tags");
    Size(add, style_.font(11.0 / 14.0));
    Colour(add, WithAlpha(style_.theme.text_muted, 0.7));
    row->insertWidget(0, add, 1);
  }
  if (add) add->setVisible(tags.empty());
  if (limit > 2) {
    auto* packed = static_cast<PackedTags*>(b->findChild<QWidget*>("packed-tags"));
    if (!tags.empty() && !packed) {
      packed = new PackedTags(tags, static_cast<std::size_t>(limit), style_, b);
      row->addWidget(packed, 1);
    } else if (packed && !tags.empty()) {
      packed->SetTags(tags, style_);
    }
    if (packed) packed->setVisible(!tags.empty());
  } else {
    // The cards: up to `limit` chips and the number of the others.
    QWidget* chips = b->findChild<QWidget*>("tag-chips");
    if (!chips) {
      chips = new QWidget(b);
      chips->setObjectName("tag-chips");
      chips->setAttribute(Qt::WA_TransparentForMouseEvents);
      auto* cr = HBox(chips, 4);
      for (int i = 0; i < limit; ++i) {
        auto* chip = new TagChipView(std::to_string(i), std::string(), true, false, nullptr, chips);
        chip->setMaximumWidth(100);
        chip->hide();
        cr->addWidget(chip);
      }
      auto* more = Text(chips, QString(), "more-tags");
      more->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
      Size(more, 11);
      Colour(more, style_.theme.text_muted);
      cr->addWidget(more);
      cr->addStretch(1);
      row->addWidget(chips, 1);
    }
    chips->setVisible(!tags.empty());
    const std::size_t n = std::min<std::size_t>(tags.size(), static_cast<std::size_t>(limit));
    for (int i = 0; i < limit; ++i) {
      auto* chip = static_cast<TagChipView*>(chips->findChild<QWidget*>(QString::number(i)));
      if (static_cast<std::size_t>(i) < n) chip->SetTag(tags[i], style_);
      chip->setVisible(static_cast<std::size_t>(i) < n);
    }
    auto* more = chips->findChild<QLabel*>("more-tags");
    more->setVisible(n < tags.size());
    if (n < tags.size()) SetText(more, Q("+" + std::to_string(tags.size() - n)));
  }
  ProfileDisabled(b, locked);
  return b;
}

QWidget* ProfilesListView::NotesCell(const db::Profile& p, bool locked, bool compact, QWidget* parent, QWidget* into) {
  const bool blank = base::TrimSpace(p.notes).empty();
  std::string shown = blank ? locales::ProfilesAddNotes() : p.notes;
  if (compact && p.notes.empty()) shown = "—";
  auto* b = static_cast<FlatButton*>(into);
  if (!b) {
    b = Flat(parent, "notes");
    // It paints "add" itself: its layout holds no text to size it.
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    b->setMinimumHeight(18);
    ProfileClickable(b, style_.theme);
    connect(b, &QAbstractButton::clicked, this, [this, b] {
      if (const db::Profile* live = page_->Find(BoundId(b))) OpenNotesEditor(*live, b);
    });
  }
  Bind(b, p.id);
  // Without notes the button paints its icon and "add" itself; notes of
  // their own wrap in a label, two lines at most.
  const double size = style_.font(0.75);
  QLabel* text = b->findChild<QLabel*>("notes-text");
  if (!p.notes.empty() && !text) {
    text = Text(b, QString(), "notes-text");
    text->setWordWrap(!compact);
    text->setMaximumHeight(compact ? 18 : 34);
    Size(text, size);
    Colour(text, style_.theme.text_muted);
    RestyleAll(text, style_);
    PaintLabelsFromPictures(text);
    if (!b->layout()) HBox(b, 4);
    static_cast<QBoxLayout*>(b->layout())->addWidget(text, 1);
  }
  if (text) {
    text->setVisible(!p.notes.empty());
    SetText(text, Q(shown));
  }
  const QColor muted = ToQColor(style_.theme.text_muted);
  const bool painted = p.notes.empty();
  const QPixmap icon =
      painted && !compact ? icons::FileText().Pixmap(QSize(11, 11), muted, b->devicePixelRatioF()) : QPixmap();
  b->SetShownText(painted ? Q(shown) : QString(), SizedFont(b->font(), size), muted, {}, icon, 4);
  Tip(b, Q(locked ? locales::ProfileRowStopTheProfileBeforeChangingNotes()
                  : (p.notes.empty() ? locales::ProfilesAddNotes() : p.notes)));
  Named(b, Q(blank ? locales::ProfilesAddNotes() : p.notes));
  ProfileDisabled(b, locked);
  return b;
}

void ProfilesListView::StatusCell(const Row& r, StatusLabel* label) {
  const ThemeRecord& t = style_.theme;
  Color c = r.running ? t.success : t.text_muted;
  bool busy = false;
  const std::string& s = r.status;
  if (s == "error") {
    c = t.danger;
  } else if (s == pf::kQueued) {
    c = t.accent;
  } else if (s == pf::kChecking || s == pf::kLaunching) {
    c = t.accent;
    busy = true;
  } else if (s == pf::kDeleting) {
    c = WithAlpha(t.danger, 0.6);
    busy = true;
  } else if (s == pf::kStopping) {
    c = t.warning;
    busy = true;
  } else if (s == pf::kDuplicating) {
    c = t.text_muted;
    busy = true;
  }
  label->Set(Q(StatusText(s, r.running)), busy, c);
}

QWidget* ProfilesListView::PrimaryAction(const Row& r, QWidget* parent, QWidget* into) {
  const ThemeRecord& t = style_.theme;
  const db::Profile& p = *r.profile;
  auto* b = static_cast<RowButton*>(into);
  if (!b) {
    b = new RowButton(parent);
    b->setIconSize(QSize(14, 14));
    b->setObjectName("primary");
    b->setFixedSize(96, 34);
    b->setProperty("busy", r.busy);
    Size(b, style_.font(0.857), QFont::Medium);
    if (r.busy) {
      b->setEnabled(false);
      auto* spinner = new LoadingIndicator(14, std::nullopt, b);
      HBox(b, 0)->addWidget(spinner, 0, Qt::AlignCenter);
    }
    ProfilePointer(b);
    ConnectLaunch(b, this);
  }
  Bind(b, p.id);
  Color text = t.text;
  const icons::LineIcon* icon = &icons::Play();
  Color icon_color = style_.colors.network_positive;
  bool stop = false;
  if (r.busy) {
    Named(b, Q(BusyLabel(r.status)));
  } else {
    std::string label = locales::ProfilesLaunch();
    if (r.status == "error") {
      label = locales::ProfilesRetry();
    } else if (r.running) {
      label = locales::ProfilesStop();
      icon = &icons::Square();
      icon_color = t.danger;
      text = t.danger;
      stop = true;
    }
    if (b->text() != Q(label)) b->setText(Q(label));
    if (b->property("stop").toBool() != stop || b->icon().isNull()) {
      b->setIcon(QIcon(icon->Pixmap(QSize(14, 14), ToQColor(icon_color))));
    }
  }
  b->setProperty("stop", stop);
  b->SetLook({style_.colors.control_muted, WithAlpha(t.text, 0.10), WithAlpha(stop ? t.danger : t.text, 0.07),
              WithAlpha(stop ? t.danger : t.text, stop ? 0.35 : 0.18), text});
  return b;
}

QWidget* ProfilesListView::ActionsMenu(const db::Profile& p, bool compact, QWidget* parent, QWidget* into) {
  QWidget* w = into;
  if (!w) {
    w = new QWidget(parent);
    w->setObjectName("row-actions");
    w->setAccessibleName(Q(locales::ProxiesColActions()));
    HBox(w, 0)->addWidget(MoreButton(p, compact, w, nullptr));
  } else {
    MoreButton(p, compact, w, w->findChild<QWidget*>("more", Qt::FindDirectChildrenOnly));
  }
  return w;
}

QWidget* ProfilesListView::MoreButton(const db::Profile& p, bool compact, QWidget* parent, QWidget* into) {
  auto* more = static_cast<IconButton*>(into);
  if (!more) {
    const int size = compact ? 24 : 34;
    more = new IconButton("more", compact ? icons::EllipsisVertical() : icons::Ellipsis(),
                          Q(locales::ProfileCardMoreOptions()), compact ? 14 : 16, parent);
    more->setFixedSize(size, size);
    connect(more, &QAbstractButton::clicked, this, [this, more] {
      const db::Profile* live = page_->Find(BoundId(more));
      if (!live) return;
      if (actions_menu_ == live->id) {
        actions_menu_.clear();
        ClosePopover();
        return;
      }
      const Row r = RowOf(*live);
      OpenActionsMenu(*live, more, r.busy || r.running);
    });
  }
  Bind(more, p.id);
  return more;
}

// ---- Pop-overs

FloatingPopover* ProfilesListView::Popover(QWidget* anchor, const char* key, int width, std::string& open_for,
                                           const std::string& id) {
  ClosePopover();
  open_for = id;
  auto* menu = new FloatingPopover(anchor, key);
  popover_ = menu;
  menu->setAttribute(Qt::WA_DeleteOnClose);
  StyleInlinePopover(menu, style_, width, 12);
  menu->OnClosed([this, menu, &open_for, id] {
    if (popover_ == menu) popover_ = nullptr;
    if (open_for == id) open_for.clear();
    Schedule();
  });
  return menu;
}

void ProfilesListView::ClosePopover() {
  if (!popover_) return;
  FloatingPopover* p = popover_;
  popover_ = nullptr;
  p->close();
}

void ProfilesListView::OpenActionsMenu(const db::Profile& p, QWidget* anchor, bool locked) {
  FloatingPopover* menu = Popover(anchor, "actions-menu", 192, actions_menu_, p.id);
  SetAccessibleRole(menu, QAccessible::PopupMenu);
  menu->content()->setContentsMargins(0, 6, 0, 6);
  const bool stored_running = p.status == db::kProfileStatusRunning;
  const bool checking = page_->proxy_checks.contains(p.id);
  const bool exporting = page_->exports.contains(p.id);
  struct Entry {
    const char* key;
    std::string label;
    const icons::LineIcon& icon;
    bool disabled;
    bool danger;
    std::function<void()> act;
  };
  const std::string id = p.id;
  const Entry entries[] = {
      {"edit", locales::ProfileCardEdit(), icons::Pencil(), locked || stored_running, false,
       [this, id] { page_->Edit(id); }},
      {"data", locales::ProfileCardEnvironmentData(), icons::Database(), false, false,
       [this, copy = p] {
         if (DataDialogsHost* dialogs = data_dialogs()) dialogs->ShowProfileData(copy, [this] { page_->Load(false); });
       }},
      {"check", locales::ProfileCardCheckProxy(), icons::Zap(), checking || !pf::ProfileHasProxy(p), false,
       [this, id] { page_->CheckProxy(id); }},
      {"duplicate", locales::ProfileCardDuplicate(), icons::Copy(), false, false, [this, id] { page_->Duplicate(id); }},
      {"export", locales::ProfileCardExportConfiguration(), icons::Download(), exporting, false,
       [this, id] { page_->ExportConfiguration(id); }},
      {"delete", locales::ProfileCardDelete(), icons::Trash(), locked || stored_running, true,
       [this, id] {
         delete_id_ = id;
         delete_open_ = true;
       }},
  };
  bool focused = false;
  for (const auto& e : entries) {
    if (std::string_view(e.key) == "delete") {
      auto* rule = new QFrame(menu);
      rule->setFixedHeight(1);
      rule->setStyleSheet(QStringLiteral("background: %1; margin: 0 4px;").arg(Css(style_.theme.border)));
      menu->content()->addWidget(rule);
    }
    auto* item = new InlineMenuRow(e.key, Q(e.label), e.disabled, menu);
    SetAccessibleRole(item, QAccessible::MenuItem);
    item->setFixedWidth(182);
    item->content()->setSpacing(10);
    const bool spinning =
        (std::string_view(e.key) == "check" && checking) || (std::string_view(e.key) == "export" && exporting);
    const Color c = e.danger ? style_.theme.danger : style_.theme.text;
    if (spinning) {
      item->content()->addWidget(new LoadingIndicator(14, std::nullopt, item));
    } else {
      item->content()->addWidget(IconLabel(item, e.icon, 14, c));
    }
    auto* text = Text(item, Q(e.label));
    Size(text, style_.font(0.875));
    Colour(text, c);
    item->content()->addWidget(text, 1);
    connect(item, &QAbstractButton::clicked, this, [this, act = e.act, disabled = e.disabled] {
      if (disabled) return;
      actions_menu_.clear();
      ClosePopover();
      act();
      Schedule();
    });
    if (!e.disabled && !focused) {
      focused = true;
      FocusSoon(item);
    }
    menu->content()->addWidget(item, 0, Qt::AlignHCenter);
  }
  RestyleAll(menu, style_);
  menu->Open(true);
}

void ProfilesListView::OpenGroupMenu(const db::Profile& p, QWidget* anchor) {
  FloatingPopover* menu = Popover(anchor, "group-menu", 180, group_menu_, p.id);
  auto* heading = Text(menu, Q(locales::ProfilesColGroup()), "group-heading");
  Size(heading, style_.font(0.75), QFont::Medium);
  Colour(heading, style_.theme.text_muted);
  menu->content()->addWidget(heading);
  const bool known = p.group_id && page_->groups.contains(*p.group_id);
  auto choices = page_->GroupChoices(page_->group_list);
  for (std::size_t i = 1; i < choices.size(); ++i) {
    const auto& choice = choices[i];
    const bool none = choice.value == "none";
    const bool checked = none ? !known : (p.group_id && *p.group_id == choice.value);
    auto* item = new InlineMenuRow(choice.value, Q(choice.label), false, menu);
    item->setCheckable(true);
    item->setChecked(checked);
    item->setToolTip(Q(choice.label + " · " + locales::GroupsProfileCount(choice.count)));
    if (!none) {
      auto* icon = new GroupIconTile(18, item);
      icon->Set(style_.theme, style_.colors, choice.group.Icon, choice.group.Color);
      item->content()->addWidget(icon);
    }
    auto* text = Text(item, Q(choice.label));
    item->content()->addWidget(text, 1);
    auto* count = Text(item, QString::number(choice.count));
    count->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    Colour(count, style_.theme.text_muted);
    item->content()->addWidget(count);
    if (checked) item->content()->addWidget(IconLabel(item, icons::Check(), 10, style_.colors.accent_ink));
    connect(item, &QAbstractButton::clicked, this, [this, id = p.id, value = choice.value, none] {
      group_menu_.clear();
      ClosePopover();
      page_->UpdateGroup(id, none ? std::nullopt : std::optional<std::string>(value));
      Schedule();
    });
    menu->content()->addWidget(item);
  }
  RestyleAll(menu, style_);
  menu->Open();
}

void ProfilesListView::OpenNotesEditor(const db::Profile& p, QWidget* anchor) {
  FloatingPopover* menu = Popover(anchor, "notes-editor", 260, notes_menu_, p.id);
  menu->content()->setContentsMargins(12, 12, 12, 12);
  auto* heading = Text(menu, Q(locales::ProfilesNotesFor(p.name)), "notes-heading");
  Size(heading, style_.font(0.75), QFont::Medium);
  Colour(heading, style_.theme.text_muted);
  menu->content()->addWidget(heading);
  auto* draft = new QPlainTextEdit(menu);
  draft->setObjectName("draft");
  draft->setTabChangesFocus(true);
  draft->setPlaceholderText(Q(locales::ProfilesNotesPlaceholder()));
  draft->setAccessibleName(Q(locales::ProfilesNotesPlaceholder()));
  draft->setFixedHeight(98);
  draft->setPlainText(Q(p.notes));
  menu->content()->addWidget(draft);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  auto* cancel = new Button("cancel", Q(locales::CommonCancel()), nullptr, kButtonSecondary, menu);
  auto* save = new Button("save", Q(locales::CommonSave()), nullptr, kButtonPrimary, menu);
  for (Button* b : {cancel, save}) {
    b->setFixedHeight(30);
    buttons->addWidget(b, 1);
  }
  connect(cancel, &QAbstractButton::clicked, this, [this] {
    notes_menu_.clear();
    ClosePopover();
  });
  connect(save, &QAbstractButton::clicked, this, [this, draft, id = p.id] {
    const std::string notes = draft->toPlainText().toStdString();
    notes_menu_.clear();
    ClosePopover();
    page_->UpdateNotes(id, notes);
    Schedule();
  });
  menu->content()->addLayout(buttons);
  RestyleAll(menu, style_);
  menu->Open();
  FocusSoon(draft);
}

TagPickerHooks ProfilesListView::TagHooks() {
  TagPickerHooks hooks;
  hooks.all_tags = [this] { return page_->AllTags(); };
  hooks.manage = [this] {
    page_->tag_manager.Open();
    ClosePopover();
  };
  hooks.error_text = page_->env().error_text;
  hooks.changed = [this] { TagsChanged(); };
  return hooks;
}

void ProfilesListView::TagsChanged() {
  pf::ProfilesPage& pg = *page_;
  if (tag_body_ && popover_) {
    if (!pg.tag_editor.open) {
      ClosePopover();
    } else {
      tag_body_->Fill();
    }
  }
  if (tag_filter_body_ && popover_ && !pg.tag_filter.open) ClosePopover();
  tag_filter_->Set(pg.filter_tags, pg.tag_filter.open);
  Schedule();
}

void ProfilesListView::OpenTagEditor(const db::Profile& p, QWidget* anchor) {
  FloatingPopover* menu = Popover(anchor, "tag-editor-popover", 320, tag_menu_, p.id);
  menu->content()->setContentsMargins(0, 0, 0, 0);
  menu->setMaximumHeight(440);
  TagPickerHooks hooks = TagHooks();
  hooks.save = [this, id = p.id](std::vector<std::string> tags, std::function<void(base::Error)> done) {
    page_->UpdateTags(id, std::move(tags), std::move(done));
    Schedule();
  };
  auto* body = new TagEditorBody(page_->tag_editor, std::move(hooks), style_, menu);
  tag_body_ = body;
  menu->content()->addWidget(body);
  menu->installEventFilter(this);
  menu->OnClosed([this, menu, id = p.id] {
    if (popover_ == menu) popover_ = nullptr;
    if (tag_menu_ == id) tag_menu_.clear();
    // A dismissal ends the editing; a save under way keeps its state.
    if (!page_->tag_editor.saving) page_->tag_editor.open = false;
    Schedule();
  });
  RestyleAll(menu, style_);
  menu->Open();
  FocusSoon(body->search()->input());
}

void ProfilesListView::OpenTagFilter() {
  FloatingPopover* menu = Popover(tag_filter_, "tag-filter-popover", 320, tag_menu_, "tag-filter");
  menu->content()->setContentsMargins(0, 0, 0, 0);
  menu->setMaximumHeight(440);
  auto* body = new TagFilterBody(page_->tag_filter, page_->filter_tags, TagHooks(), style_, menu);
  tag_filter_body_ = body;
  menu->content()->addWidget(body);
  menu->OnClosed([this, menu] {
    if (popover_ == menu) popover_ = nullptr;
    tag_menu_.clear();
    page_->tag_filter.open = false;
    Schedule();
  });
  RestyleAll(menu, style_);
  menu->Open();
}

void ProfilesListView::OpenGroupFilter() {
  FloatingPopover* menu = Popover(group_filter_, "group-filter-popover", 180, tag_menu_, "group-filter");
  menu->content()->setContentsMargins(4, 4, 4, 4);
  menu->content()->setSpacing(0);
  menu->setMaximumHeight(320 + 8);
  auto* list = new QWidget();
  auto* rows = Column(list, 0);
  const pf::ProfilesPage& pg = *page_;
  for (const auto& choice : page_->GroupChoices(pg.group_list)) {
    const bool checked = choice.value == pg.filter_group;
    auto* item = new InlineMenuRow(choice.value.empty() ? "all" : choice.value, Q(choice.label), false, list);
    item->setCheckable(true);
    item->setChecked(checked);
    item->setMinimumHeight(28);
    item->content()->setContentsMargins(10, 4, 10, 4);
    item->setToolTip(Q(choice.label + " · " + locales::GroupsProfileCount(choice.count)));
    auto* mark = new QWidget(item);
    mark->setFixedWidth(10);
    if (checked) HBox(mark, 0)->addWidget(IconLabel(mark, icons::Check(), 10, style_.theme.accent));
    item->content()->addWidget(mark);
    if (!choice.value.empty() && choice.value != "none") {
      auto* icon = new GroupIconTile(18, item);
      icon->Set(style_.theme, style_.colors, choice.group.Icon, choice.group.Color);
      item->content()->addWidget(icon);
    }
    auto* text = Text(item, Q(choice.label));
    Size(text, style_.font(0.857143));
    item->content()->addWidget(text, 1);
    item->content()->addWidget(GroupCountBadge(item, choice.count, style_));
    if (checked) {
      item->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(Css(style_.colors.accent_softer)));
    }
    connect(item, &QAbstractButton::clicked, this, [this, value = choice.value] {
      page_->filter_group = value;
      page_->group_filter_open = false;
      ClosePopover();
      Schedule();
    });
    rows->addWidget(item);
  }
  auto* scroll = new QScrollArea(menu);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(list);
  scroll->setFixedHeight(std::min(320, list->sizeHint().height()));
  menu->content()->addWidget(scroll);
  menu->OnClosed([this, menu] {
    if (popover_ == menu) popover_ = nullptr;
    tag_menu_.clear();
    page_->group_filter_open = false;
    Schedule();
  });
  RestyleAll(menu, style_);
  menu->Open();
}

void ProfilesListView::OpenProxyPicker(const db::Profile& p, QWidget* anchor) {
  FloatingPopover* menu = Popover(anchor, "proxy-picker", 280, proxy_menu_, p.id);
  pf::ProfilesPage& pg = *page_;
  std::string title = locales::ProfilesColProxy();
  if (!pg.proxy_list.empty()) title += base::Sprintf(" (%d)", static_cast<int>(pg.proxy_list.size()));
  auto* heading = Text(menu, Q(title), "proxy-heading");
  Size(heading, style_.font(0.75), QFont::Medium);
  Colour(heading, style_.theme.text_muted);
  menu->content()->addWidget(heading);
  auto* search = new SearchField(SearchField::Kind::kInline, "q", Q(locales::ProfilesSearchProxy()), menu);
  menu->content()->addWidget(search);
  auto* list = new QWidget(menu);
  auto* rows = Column(list, 0);
  auto* scroll = new QScrollArea(menu);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMaximumHeight(320);
  scroll->setWidget(list);
  menu->content()->addWidget(scroll);
  std::map<std::string, int> usage;
  for (const auto& q : pg.profiles) {
    if (q.proxy_id) ++usage[*q.proxy_id];
  }
  const std::string id = p.id;
  const bool direct_checked = !p.proxy_id && !pf::CustomLarkProxy(p).ok;
  auto fill = [this, rows, list, usage, id, direct_checked, proxy_id = p.proxy_id](const std::string& query_text) {
    for (QWidget* old : list->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      old->hide();
      old->deleteLater();
    }
    const std::string query = base::ToLower(base::TrimSpace(query_text));
    auto* direct = new InlineMenuRow("direct", Q(locales::ProfilesDirectNoProxy()), false, list);
    direct->content()->addWidget(Text(direct, Q(locales::ProfilesDirectNoProxy())), 1);
    if (direct_checked) direct->content()->addWidget(IconLabel(direct, icons::Check(), 10, style_.colors.accent_ink));
    connect(direct, &QAbstractButton::clicked, this, [this, id] {
      proxy_menu_.clear();
      ClosePopover();
      page_->UpdateProxy(id, std::nullopt);
      Schedule();
    });
    rows->addWidget(direct);
    int listed = 0, hidden = 0;
    for (const auto& q : page_->proxy_list) {
      if (!query.empty() && base::ToLower(q.Name).find(query) == std::string::npos &&
          base::ToLower(q.Host).find(query) == std::string::npos) {
        continue;
      }
      if (listed >= 80) {
        ++hidden;
        continue;
      }
      ++listed;
      const bool checked = proxy_id && *proxy_id == q.ID;
      auto* item = new InlineMenuRow(q.ID, Q(q.Name), false, list);
      item->setCheckable(true);
      item->setChecked(checked);
      const std::string endpoint = px::FormatProxyEndpoint(q.Host, q.Port);
      item->setToolTip(Q(q.Name + "\n" + q.Protocol + "://" + endpoint));
      auto* name = Text(item, Q(q.Name));
      Size(name, style_.font(0.75));
      item->content()->addWidget(name, 1);
      if (const auto u = usage.find(q.ID); u != usage.end() && u->second > 0) {
        auto* count = Text(item, QString::number(u->second));
        count->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        item->content()->addWidget(count);
      }
      if (checked) item->content()->addWidget(IconLabel(item, icons::Check(), 10, style_.colors.accent_ink));
      connect(item, &QAbstractButton::clicked, this, [this, id, pid = q.ID] {
        proxy_menu_.clear();
        ClosePopover();
        page_->UpdateProxy(id, pid);
        Schedule();
      });
      rows->addWidget(item);
    }
    if (hidden > 0) {
      auto* more = Text(list, Q(locales::ProfilesMoreProxies(std::to_string(hidden))), "more-proxies");
      more->setAlignment(Qt::AlignCenter);
      rows->addWidget(more);
    }
    RestyleAll(list, style_);
  };
  fill("");
  search->OnChanged(fill);
  RestyleAll(menu, style_);
  menu->Open();
}

// ---- Group filter

QLabel* GroupCountBadge(QWidget* parent, std::int64_t count, const KitStyle& style) {
  auto* badge = new QLabel(QString::number(count), parent);
  badge->setObjectName("count-badge");
  badge->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  badge->setMinimumWidth(18);
  badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  QFont f = badge->font();
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(style.font(0.785714)))));
  badge->setFont(f);
  badge->setStyleSheet(QStringLiteral("QLabel#count-badge { color: %1; background: %2; border-radius: 4px; "
                                      "padding: 1px 6px; }")
                           .arg(Css(style.theme.text_muted), Css(WithAlpha(style.theme.text, 0.08))));
  return badge;
}

namespace {

double BadgeWidth(const KitStyle& style, std::int64_t count) {
  QFont f;
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(style.font(0.785714)))));
  return std::max(18.0, QFontMetricsF(f).horizontalAdvance(QString::number(count)) + 12);
}

}  // namespace

GroupFilterButton::GroupFilterButton(QWidget* parent) : Hovering<QAbstractButton>(parent) {
  setObjectName("group-filter");
  Relabel(this, [this] { setAccessibleName(Q(locales::ProfilesColGroup())); });
  setFixedSize(156, 32);
  ProfilePointer(this);
}

void GroupFilterButton::Set(const pf::GroupFilterChoice& current, std::int64_t all, bool active, bool open) {
  const QString label = Q(current.label);
  if (label == label_ && current.count == count_ && all == all_ && active == active_ && open == open_) return;
  label_ = label;
  count_ = current.count;
  all_ = all;
  active_ = active;
  open_ = open;
  setToolTip(Q(locales::GroupsProfileCount(current.count)));
  update();
}

Color GroupFilterButton::border() const {
  return active_ || open_ || hovered() ? style_.theme.accent : style_.colors.control_border;
}

void GroupFilterButton::Restyle(const KitStyle& style) {
  style_ = style;
  update();
}

double GroupFilterButton::HeaderMinimum() const {
  QFont f = font();
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(style_.font(0.857143)))));
  return std::ceil(QFontMetricsF(f).horizontalAdvance(label_) + BadgeWidth(style_, all_) + 48) + 2;
}

void GroupFilterButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const ThemeRecord& t = style_.theme;
  PaintRoundedFrame(p, QRectF(rect()), 7, t.surface, border());
  const double mid = height() / 2.0;
  const double right = width() - 9;
  const double chevron = right - 14;
  p.drawPixmap(QPointF(chevron, mid - 7),
               icons::ChevronDown().Pixmap(QSize(14, 14), ToQColor(t.text_muted), devicePixelRatioF()));
  QFont small = font();
  small.setPixelSize(std::max(1, static_cast<int>(std::lround(style_.font(0.785714)))));
  const QString number = QString::number(count_);
  const double bw = std::max(18.0, QFontMetricsF(small).horizontalAdvance(number) + 12);
  const QRectF badge(chevron - 8 - bw, mid - 9, bw, 18);
  QPainterPath pill;
  pill.addRoundedRect(badge, 4, 4);
  p.fillPath(pill, ToQColor(WithAlpha(t.text, 0.08)));
  p.setFont(small);
  p.setPen(ToQColor(t.text_muted));
  p.drawText(badge.adjusted(6, 0, -6, 0), Qt::AlignRight | Qt::AlignVCenter, number);
  QFont f = font();
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(style_.font(0.857143)))));
  p.setFont(f);
  p.setPen(ToQColor(t.text));
  const QRectF text(9, 0, std::max(0.0, badge.left() - 8 - 9), height());
  p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, QFontMetricsF(f).elidedText(label_, Qt::ElideRight, text.width()));
}

}  // namespace wrenmoor::gui

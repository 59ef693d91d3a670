#include "gui/kit/flyouts.h"

#include <QFrame>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <vector>

#include "base/log.h"
#include "base/sprintf.h"
#include "gui/kit/glass.h"

namespace wrenmoor::gui {

FlyoutOptions WithFlyoutDefaults(FlyoutOptions options) {
  if (options.gap == 0) options.gap = 4;
  if (options.max_height <= 0) options.max_height = 440;
  if (options.radius == 0) options.radius = 8;
  if (options.placement.empty()) options.placement = "bottom-start";
  return options;
}

AnchorRect RoundAnchor(double x, double y, double w, double h) {
  auto r = [](double v) { return static_cast<int>(std::round(v)); };
  return AnchorRect{r(x), r(y), r(w), r(h)};
}

FlyoutPlace PlaceFlyout(const AnchorRect& a, const std::string& placement, int gap, int width, int height) {
  const std::size_t dash = placement.find('-');
  const std::string side = placement.substr(0, dash);
  const std::string align = dash == std::string::npos ? "" : placement.substr(dash + 1);
  auto along = [&](int start, int length, int size) {
    if (align == "start") return start;
    if (align == "end") return start + length - size;
    return start + (length - size) / 2;
  };
  if (side == "top") return {along(a.x, a.width, width), a.y - gap - height};
  if (side == "left") return {a.x - gap - width, along(a.y, a.height, height)};
  if (side == "right") return {a.x + a.width + gap, along(a.y, a.height, height)};
  return {along(a.x, a.width, width), a.y + a.height + gap};
}

FlyoutFit FitFlyout(const AnchorRect& a, const std::string& placement, int gap, int width, int height,
                    const AnchorRect& area) {
  const std::size_t dash = placement.find('-');
  const std::string side = placement.substr(0, dash);
  const bool vertical = side != "left" && side != "right";
  const bool toward_start = side == "top" || side == "left";
  // Along the main axis: the anchor's span, the area's and the window's length.
  const int anchor_start = vertical ? a.y : a.x;
  const int anchor_end = anchor_start + (vertical ? a.height : a.width);
  const int area_start = vertical ? area.y : area.x;
  const int area_end = area_start + (vertical ? area.height : area.width);
  const int length = vertical ? height : width;
  const int after = std::max(0, area_end - (anchor_end + gap));
  const int before = std::max(0, anchor_start - gap - area_start);
  const int preferred = toward_start ? before : after;
  const int opposite = toward_start ? after : before;
  bool flipped = false;
  int fitted = length;
  if (length > preferred) {
    if (length <= opposite) {
      flipped = true;
    } else {
      flipped = opposite > preferred;
      fitted = flipped ? opposite : preferred;
    }
  }
  const bool at_start = toward_start != flipped;
  // A control itself beyond the area's edge still gets its pop-up inside.
  const int main_at =
      std::max(area_start, std::min(at_start ? anchor_start - gap - fitted : anchor_end + gap, area_end - fitted));
  FlyoutFit fit;
  fit.flipped = flipped;
  fit.width = vertical ? width : fitted;
  fit.height = vertical ? fitted : height;
  const FlyoutPlace along = PlaceFlyout(a, placement, gap, fit.width, fit.height);
  auto inside = [](int at, int size, int lo, int hi) { return std::max(lo, std::min(at, hi - size)); };
  if (vertical) {
    fit.x = inside(along.x, fit.width, area.x, area.x + area.width);
    fit.y = main_at;
  } else {
    fit.x = main_at;
    fit.y = inside(along.y, fit.height, area.y, area.y + area.height);
  }
  return fit;
}

AnchorRect GlobalRect(const QWidget* widget) {
  const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
  return AnchorRect{origin.x(), origin.y(), widget->width(), widget->height()};
}

FlyoutFit FitOnScreen(const AnchorRect& anchor, const QWidget* owner, const std::string& placement, int gap, int width,
                      int height) {
  const QScreen* screen = QGuiApplication::screenAt(QPoint(anchor.x + anchor.width / 2, anchor.y + anchor.height / 2));
  if (!screen && owner) screen = owner->screen();
  if (!screen) {
    const FlyoutPlace at = PlaceFlyout(anchor, placement, gap, width, height);
    return FlyoutFit{at.x, at.y, width, height, false};
  }
  const QRect work = screen->availableGeometry();
  return FitFlyout(anchor, placement, gap, width, height, AnchorRect{work.x(), work.y(), work.width(), work.height()});
}

namespace {

// The heights a fitted pop-up had before it was last fitted, kept on it so
// that its next opening starts from what it wants again.
constexpr char kKeptHeights[] = "wrenmoorUnfittedHeights";

void KeepHeights(QWidget* popup, QScrollArea* list) {
  if (popup->property(kKeptHeights).isValid()) return;
  QList<QVariant> kept{popup->minimumHeight(), popup->maximumHeight()};
  if (list) kept << list->minimumHeight() << list->maximumHeight();
  popup->setProperty(kKeptHeights, kept);
}

void RestoreHeights(QWidget* popup, QScrollArea* list) {
  const QVariant kept = popup->property(kKeptHeights);
  if (!kept.isValid()) return;
  const QList<QVariant> h = kept.toList();
  popup->setMinimumHeight(h.value(0).toInt());
  popup->setMaximumHeight(h.value(1).toInt());
  if (list && h.size() == 4) {
    list->setMinimumHeight(h.value(2).toInt());
    list->setMaximumHeight(h.value(3).toInt());
  }
  popup->setProperty(kKeptHeights, QVariant());
  popup->adjustSize();
}

}  // namespace

FlyoutFit OpenFitted(QWidget* popup, const QWidget* anchor, const std::string& placement, int gap) {
  auto* list = popup->findChild<QScrollArea*>();
  RestoreHeights(popup, list);
  // The list's height is measured laid out, before the first showing too.
  if (popup->layout()) popup->layout()->activate();
  const FlyoutFit at = FitOnScreen(GlobalRect(anchor), anchor, placement, gap, popup->width(), popup->height());
  if (const int short_by = popup->height() - at.height; short_by > 0) {
    KeepHeights(popup, list);
    if (list) {
      list->setMinimumHeight(0);
      list->setMaximumHeight(std::max(0, list->height() - short_by));
    }
    popup->setMinimumHeight(0);
    popup->setMaximumHeight(at.height);
  }
  popup->setGeometry(at.x, at.y, at.width, at.height);
  return at;
}

// ---- FlyoutHost

void FlyoutHost::BeginFrame() {
  for (auto& [id, s] : active_) {
    s->seen = false;
    s->painted = false;
  }
}

void FlyoutHost::Declare(const std::string& anchor, bool& open, FlyoutOptions options,
                         std::function<void(QWidget* panel)> body) {
  options = WithFlyoutDefaults(std::move(options));
  auto& slot = states_[anchor];
  if (!slot) {
    slot = std::make_unique<FlyoutState>();
    slot->id = next_id_++;
    by_id_[slot->id] = slot.get();
  }
  FlyoutState& s = *slot;
  s.open = &open;
  s.options = std::move(options);
  s.body = std::move(body);
  s.seen = true;
  if (!open) {
    if (s.win) CloseWindow(s);
    return;
  }
  active_[s.id] = &s;
  if (s.win) s.win->Invalidate();
}

void FlyoutHost::EndFrame() {
  std::vector<FlyoutState*> unseen;
  for (auto& [id, s] : active_) {
    if (!s->seen) unseen.push_back(s);
  }
  for (FlyoutState* s : unseen) {
    if (s->win) {
      CloseWindow(*s);
    } else {
      *s->open = false;
      active_.erase(s->id);
    }
  }
}

void FlyoutHost::AnchorPainted(const std::string& anchor, double x, double y, double w, double h) {
  auto it = states_.find(anchor);
  if (it == states_.end()) return;
  FlyoutState& s = *it->second;
  s.painted = true;
  if (!s.open || !*s.open) return;
  const AnchorRect rect = RoundAnchor(x, y, w, h);
  if (rect.width < 1 || rect.height < 1) return;
  if (s.options.match_anchor_width) s.options.width = std::min<float>(s.options.width, rect.width);
  if (!s.win) {
    s.anchor = rect;
    s.width = std::max(1, static_cast<int>(std::ceil(s.options.width)));
    s.height = std::max(1, static_cast<int>(std::floor(s.options.max_height)));
    s.win = port_.Create(*this, s.id, rect, s.options, s.width, s.height);
    if (s.win) PostPrepaint(s);
    return;
  }
  if (rect == s.anchor) return;
  s.anchor = rect;
  s.win->Reanchor(rect);
}

void FlyoutHost::PostPrepaint(FlyoutState& s) {
  port_.Post([this, id = s.id, win = s.win.get()] {
    FlyoutState* st = FindId(id);
    if (!st || st->win.get() != win || !*st->open || st->shown) return;
    if (base::Error err = port_.Prepaint(*win); !err.ok()) {
      base::log::Error(base::Sprintf("预绘制弹出菜单失败: %v", err));
      if (st->win.get() == win && *st->open && !st->shown) {
        st->shown = true;
        win->Show();
      }
    }
  });
}

void FlyoutHost::CheckAnchors() {
  for (auto& [id, s] : active_) {
    if (!s->win || s->painted || s->queued) continue;
    s->queued = true;
    port_.Post([this, id = s->id, win = s->win.get()] {
      FlyoutState* st = FindId(id);
      if (!st || st->win.get() != win) return;
      st->queued = false;
      if (!st->painted) win->Close();
    });
  }
}

void FlyoutHost::PanelLaidOut(std::uint64_t state_id, double panel_width, double panel_height) {
  FlyoutState* s = FindId(state_id);
  if (!s) return;
  if (s->input) {
    s->input = false;
    port_.InvalidateMain();
  }
  if (!s->win || s->queued) return;
  const int w = std::max(1, static_cast<int>(std::ceil(panel_width)));
  const int h = std::min(std::max(1, static_cast<int>(std::floor(s->options.max_height))),
                         std::max(1, static_cast<int>(std::ceil(panel_height))));
  const bool resize = (w != s->win->width() || h != s->win->height()) && (w != s->width || h != s->height);
  if (*s->open && !resize && s->shown) return;
  s->queued = true;
  port_.Post([this, id = s->id, win = s->win.get(), w, h, resize] {
    FlyoutState* st = FindId(id);
    if (!st || st->win.get() != win) return;
    st->queued = false;
    if (!*st->open) {
      win->Close();
      return;
    }
    if (resize) {
      st->width = w;
      st->height = h;
      win->Resize(w, h);
    }
    if (!st->shown) {
      st->shown = true;
      win->Show();
    }
  });
}

void FlyoutHost::InputChanged(std::uint64_t state_id) {
  if (FlyoutState* s = FindId(state_id)) s->input = true;
}

void FlyoutHost::Closed(std::uint64_t state_id) {
  FlyoutState* s = FindId(state_id);
  if (!s) return;
  s->win.reset();
  s->queued = false;
  s->shown = false;
  if (s->open) *s->open = false;
  active_.erase(s->id);
  // The listener may open it again (a declaration) or end the host.
  const std::function<void()> on_closed = s->options.on_closed;
  port_.InvalidateMain();
  if (on_closed) on_closed();
}

void FlyoutHost::CloseWindow(FlyoutState& s) { s.win->Close(); }

const FlyoutState* FlyoutHost::Find(const std::string& anchor) const {
  auto it = states_.find(anchor);
  return it == states_.end() ? nullptr : it->second.get();
}

FlyoutState* FlyoutHost::FindId(std::uint64_t id) {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

void DeclareFlyout(FlyoutHost& host, QWidget* main, QWidget* anchor, const std::string& key, bool& open,
                   FlyoutOptions options, std::function<void(QWidget* panel)> body) {
  host.Declare(key, open, std::move(options), std::move(body));
  if (!anchor->isVisibleTo(main) || anchor->visibleRegion().isEmpty()) return;
  const QPoint at = anchor->mapTo(main, QPoint(0, 0));
  host.AnchorPainted(key, at.x(), at.y(), anchor->width(), anchor->height());
}

// ---- FlyoutFallback

FlyoutFallback::FlyoutFallback(QWidget* anchor, const std::string& key)
    : anchor_(anchor), popover_(new FloatingPopover(anchor, key)) {
  popover_->OnClosed([this] {
    if (open_) *open_ = false;
  });
}

// The pop-over is the anchor's child and calls back into this.
FlyoutFallback::~FlyoutFallback() { delete popover_.data(); }

FloatingPopover* FlyoutFallback::popover() const noexcept { return popover_; }

void FlyoutFallback::Declare(bool& open, const FlyoutOptions& declared,
                             const std::function<void(QWidget* panel)>& body) {
  const FlyoutOptions options = WithFlyoutDefaults(declared);
  open_ = &open;
  if (!filled_) {
    filled_ = true;
    if (body) body(popover_);
  }
  if (options.fallback) {
    options.fallback(popover_);
  } else {
    if (options.width > 0) popover_->setFixedWidth(static_cast<int>(std::ceil(options.width)));
    popover_->setStyleSheet(QStringLiteral("QFrame#%1 { border-radius: %2px; }")
                                .arg(popover_->objectName())
                                .arg(static_cast<double>(options.radius)));
  }
  popover_->setMaximumHeight(static_cast<int>(std::floor(options.max_height)));
  if (open && !popover_->isVisible()) {
    popover_->Open(options.placement == "bottom-end");
    if (options.after) options.after(popover_);
  } else if (!open && popover_->isVisible()) {
    popover_->hide();
  }
}

// ---- Qt windows

namespace {

class FlyoutWidget : public QWidget {
 public:
  FlyoutWidget(QWidget* main, FlyoutHost& host, std::uint64_t id)
      : QWidget(main, Qt::Tool | Qt::FramelessWindowHint), host_(host), id_(id) {
    setObjectName(QStringLiteral("flyout-window"));
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::StrongFocus);
  }
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    Report();
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    if (shown_once_) Report();
  }
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    shown_once_ = true;
  }
  // The closed listener runs once, on the main loop after the close.
  void Report() {
    if (reported_) return;
    reported_ = true;
    FlyoutHost* host = &host_;
    const std::uint64_t id = id_;
    QTimer::singleShot(0, host_guard_, [host, id] { host->Closed(id); });
  }
  QObject* host_guard_ = nullptr;

 private:
  FlyoutHost& host_;
  std::uint64_t id_;
  bool reported_ = false;
  bool shown_once_ = false;
};

class QtFlyoutWindow : public FlyoutWindow {
 public:
  QtFlyoutWindow(QWidget* main, FlyoutHost& host, std::uint64_t id, const AnchorRect& anchor,
                 const FlyoutOptions& options, int width, int height)
      : main_(main), host_(host), id_(id), options_(options), anchor_(anchor) {
    widget_ = new FlyoutWidget(main, host, id);
    widget_->host_guard_ = main;
    panel_ = new QFrame(widget_);
    panel_->setObjectName(QStringLiteral("flyout-panel"));
    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    panel_->setMaximumWidth(width);
    panel_->setFixedWidth(width);
    panel_->setMaximumHeight(height);
    panel_->setStyleSheet(
        QStringLiteral("QFrame#flyout-panel { border-radius: %1px; }").arg(static_cast<double>(options.radius)));
    if (options.style) options.style(panel_);
    if (const FlyoutState* s = host.FindId(id); s && s->body) s->body(panel_);
    if (options.after) options.after(panel_);
    wanted_ = QSize(width, height);
    widget_->resize(width, height);
    Place();
  }
  ~QtFlyoutWindow() override {
    if (widget_) widget_->deleteLater();
  }
  void Show() override {
    if (!widget_) return;
    Place();
    widget_->show();
    widget_->raise();
  }
  void Close() override {
    if (!widget_) return;
    widget_->close();
    widget_->Report();
  }
  void Resize(int width, int height) override {
    if (!widget_) return;
    wanted_ = QSize(width, height);
    widget_->resize(width, height);
    Place();
  }
  void Reanchor(const AnchorRect& anchor) override {
    anchor_ = anchor;
    Place();
  }
  void Invalidate() override {
    if (!widget_) return;
    widget_->update();
    ScheduleLayoutReport();
  }
  int width() const override { return widget_ ? widget_->width() : 0; }
  int height() const override { return widget_ ? widget_->height() : 0; }

  QWidget* widget() const { return widget_; }
  // After a layout: the panel's laid-out size goes to the host.
  void ScheduleLayoutReport() {
    QPointer<QFrame> panel = panel_;
    FlyoutHost* host = &host_;
    const std::uint64_t id = id_;
    QTimer::singleShot(0, main_, [panel, host, id] {
      if (!panel) return;
      if (panel->layout()) panel->layout()->activate();
      const QSize hint = panel->sizeHint();
      host->PanelLaidOut(id, panel->width(), std::min(hint.height(), panel->maximumHeight()));
    });
  }

 private:
  void Place() {
    if (!widget_) return;
    const QPoint origin = main_->mapToGlobal(QPoint(0, 0));
    AnchorRect global = anchor_;
    global.x += origin.x();
    global.y += origin.y();
    // Where the screen leaves less room than the content asks, the window
    // takes the room there is.
    const FlyoutFit at =
        FitOnScreen(global, main_, options_.placement, options_.gap, wanted_.width(), wanted_.height());
    widget_->setGeometry(at.x, at.y, at.width, at.height);
    panel_->setGeometry(0, 0, std::min(panel_->maximumWidth(), widget_->width()),
                        std::min(widget_->height(), panel_->maximumHeight()));
  }

  QWidget* main_;
  FlyoutHost& host_;
  std::uint64_t id_;
  FlyoutOptions options_;
  AnchorRect anchor_;
  QSize wanted_;  // the size the host asked for
  QPointer<FlyoutWidget> widget_;
  QFrame* panel_ = nullptr;
};

}  // namespace

std::unique_ptr<FlyoutWindow> QtFlyoutPort::Create(FlyoutHost& host, std::uint64_t state_id, const AnchorRect& anchor,
                                                   const FlyoutOptions& options, int width, int height) {
  return std::make_unique<QtFlyoutWindow>(main_, host, state_id, anchor, options, width, height);
}

base::Error QtFlyoutPort::Prepaint(FlyoutWindow& window) {
  auto& w = static_cast<QtFlyoutWindow&>(window);
  if (!w.widget()) return base::Error::New("the window is gone");
  const QPixmap capture = w.widget()->grab();
  if (capture.isNull()) return base::Error::New("the page capture is empty");
  w.ScheduleLayoutReport();
  return {};
}

void QtFlyoutPort::Post(std::function<void()> step) { QTimer::singleShot(0, main_, std::move(step)); }

void QtFlyoutPort::InvalidateMain() { main_->update(); }

}  // namespace wrenmoor::gui

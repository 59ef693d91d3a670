/*
 * Sizes and places the tray's pop-up around its content. Layout requests from the window or its
 * content queue a deferred step, which resizes the window, moves it onto the screen and, the first
 * time, shows it. Each step first asks whether the window is still the current panel, and closing
 * hands over to the stored callback.
 */
#include "desktop/tray_panel.h"

#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace wrenmoor::desktop {

namespace {

constexpr int kWidth = 340;
constexpr int kHeight = 600;

}  // namespace

QRect TrayPanelPlacement(QPoint pointer, QSize size, const QRect& screen) {
  QRect out(QPoint(pointer.x() - size.width() / 2, pointer.y()), size);
  if (!screen.isValid()) return out;
  // QRect::right() is the last column inside, hence the + 1: on a screen 1280 wide, a 340 wide
  // panel starts at 940 at most. The max comes last so that the left edge wins for a panel wider
  // than the screen.
  out.moveLeft(std::max(screen.left(), std::min(out.left(), screen.right() + 1 - size.width())));
  out.moveTop(std::max(screen.top(), std::min(out.top(), screen.bottom() + 1 - size.height())));
  return out;
}

QPoint TrayPanelAnchor(const QRect& icon, QPoint pointer) {
  if (!icon.isValid() || icon.isEmpty()) return pointer;
  return QPoint(icon.center().x(), icon.bottom() + 1);
}

TrayPanelWindow::TrayPanelWindow(std::function<bool(const TrayPanelWindow*)> is_current, QWidget* content,
                                 QPoint pointer)
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint),
      is_current_(std::move(is_current)),
      content_(content),
      pointer_(pointer) {
  setObjectName(QStringLiteral("tray-panel-window"));
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Keeps the layout from forcing its own minimum on the window, which must stay at 600 even when
  // the content asks for 700.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  content_->setParent(this);
  layout->addWidget(content_);
  content_->installEventFilter(this);
  resize(kWidth, kHeight);
  QueueFit();
}

QSize TrayPanelWindow::Needed() const {
  const int width = kWidth;
  const QLayout* layout = content_->layout();
  int height = content_->sizeHint().height();
  // Wrapped text grows as the width shrinks, so the height is computed for the fixed width when
  // the layout supports it.
  if (layout && layout->hasHeightForWidth()) height = layout->totalHeightForWidth(width);
  height = std::max(height, content_->minimumHeight());
  return QSize(width, std::clamp(height, 1, kHeight));
}

// One fitting step at a time, after the layout that asked for it.
void TrayPanelWindow::QueueFit() {
  if (fit_queued_) return;
  fit_queued_ = true;
  // Having the window as context drops the step if the window is deleted first.
  QTimer::singleShot(0, this, [this] {
    fit_queued_ = false;
    if (!is_current_(this)) return;
    const QSize needed = Needed();
    // A size is not asked for twice in a row, so a window system that grants another size cannot
    // cause an endless exchange of resizes and layout requests.
    if (needed != size() && needed != last_asked_) {
      last_asked_ = needed;
      resize(needed);
    }
    const QScreen* screen = QGuiApplication::screenAt(pointer_);
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    const QRect place = TrayPanelPlacement(pointer_, size(), screen ? screen->availableGeometry() : QRect());
    if (pos() != place.topLeft()) move(place.topLeft());
    if (!shown_) {
      shown_ = true;
      show();
      activateWindow();
    }
  });
}

bool TrayPanelWindow::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) QueueFit();
  return QWidget::event(event);
}

bool TrayPanelWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == content_ && event->type() == QEvent::LayoutRequest) QueueFit();
  return QWidget::eventFilter(watched, event);
}

void TrayPanelWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (!event->isAccepted()) return;
  // The callback is taken out of the member before it runs, so a second close from inside it finds
  // nothing to call.
  if (auto closed = std::move(closed_)) {
    closed_ = nullptr;
    closed();
  }
}

}  // namespace wrenmoor::desktop

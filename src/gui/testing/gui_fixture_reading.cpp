#include "gui/testing/gui_fixture_reading.h"

#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QBoxLayout>
#include <QLabel>
#include <QWidget>

#include "gui/testing/gui_fixture.h"

namespace wrenmoor::gui::testing {

// Each parent is put in front, so the outermost comes first, as in "window/panel/ok"; null gives
// an empty string.
std::string WidgetPath(const QWidget* w) {
  std::string path;
  for (; w; w = w->parentWidget()) {
    const QString name =
        w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
    path = name.toStdString() + (path.empty() ? "" : "/" + path);
  }
  return path;
}

bool ShownIn(QWidget* w, QWidget& root) {
  if (!w->isVisible() || w->width() <= 0 || w->height() <= 0) return false;
  // Cut down by each parent's box in root's coordinates: a row at y 500 in a viewport 400 high
  // leaves nothing. `root` must be an ancestor of `w`, as mapTo requires.
  QRect shown(w->mapTo(&root, QPoint(0, 0)), w->size());
  for (QWidget* p = w->parentWidget(); p && p != &root; p = p->parentWidget()) {
    shown &= QRect(p->mapTo(&root, QPoint(0, 0)), p->size());
  }
  return !shown.isEmpty();
}

std::vector<std::string> CutLabels(QWidget& root) {
  std::vector<std::string> cut;
  for (QLabel* label : root.findChildren<QLabel*>()) {
    if (!ShownIn(label, root) || label->wordWrap() || label->hasHeightForWidth() || label->text().trimmed().isEmpty() ||
        !label->pixmap().isNull()) {
      continue;
    }
    // Without wrapping, the size hint has the width of the whole text: a label 80 wide that wants
    // 96 is reported as "80 < 96".
    if (label->width() < label->sizeHint().width()) {
      cut.push_back(WidgetPath(label) + " \"" + label->text().toStdString() + "\": " + std::to_string(label->width()) +
                    " < " + std::to_string(label->sizeHint().width()));
    }
  }
  return cut;
}

std::vector<std::string> SqueezedWidgets(QWidget& root) {
  std::vector<std::string> squeezed;
  const auto box = [](const QRect& r) {
    return std::to_string(r.y()) + ".." + std::to_string(r.y() + r.height()) + " of " + std::to_string(r.x()) + ".." +
           std::to_string(r.x() + r.width());
  };
  for (QBoxLayout* layout : root.findChildren<QBoxLayout*>()) {
    QWidget* owner = layout->parentWidget();
    if (!owner || (owner != &root && !ShownIn(owner, root))) continue;
    QWidget* before = nullptr;
    for (int i = 0; i < layout->count(); ++i) {
      QWidget* w = layout->itemAt(i)->widget();
      if (!w || !w->isVisible() || w->width() <= 0 || w->height() <= 0) continue;
      if (before && before->geometry().intersects(w->geometry())) {
        squeezed.push_back(WidgetPath(w) + " at " + box(w->geometry()) + " overlaps " + WidgetPath(before) + " at " +
                           box(before->geometry()));
      }
      before = w;
    }
  }
  for (QLabel* label : root.findChildren<QLabel*>()) {
    if (!ShownIn(label, root) || !label->wordWrap() || label->text().trimmed().isEmpty()) continue;
    const int needed = label->heightForWidth(label->width());
    if (label->height() < needed) {
      squeezed.push_back(WidgetPath(label) + " \"" + label->text().left(40).toStdString() +
                         "\": " + std::to_string(label->height()) + " high < " + std::to_string(needed) + " at " +
                         std::to_string(label->width()) + " wide");
    }
  }
  return squeezed;
}

std::vector<std::string> OutsideWindow(QWidget& panel, QWidget& window) {
  std::vector<std::string> outside;
  const QRect frame(panel.mapTo(&window, QPoint()), panel.size());
  const auto box = [](const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
  };
  if (!window.rect().contains(frame)) outside.push_back(WidgetPath(&panel) + " at " + box(frame));
  for (auto* b : panel.findChildren<QAbstractButton*>()) {
    // An empty visible region means the button is scrolled out of view; one in another window has
    // no place in this one's coordinates.
    if (!b->isVisibleTo(&panel) || b->window() != &window || b->visibleRegion().isEmpty()) continue;
    const QRect r(b->mapTo(&window, QPoint()), b->size());
    if (!frame.contains(r)) outside.push_back(WidgetPath(b) + " at " + box(r) + ", off the panel");
  }
  return outside;
}

bool WaitForStill(QWidget& root) {
  return WaitUntil([&] {
    // Looked up anew each round, as animations may come and go meanwhile. A paused one counts as
    // still.
    for (auto* motion : root.findChildren<QAbstractAnimation*>()) {
      if (motion->state() == QAbstractAnimation::Running) return false;
    }
    return true;
  });
}

}  // namespace wrenmoor::gui::testing

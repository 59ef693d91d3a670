// Reading what a window shows a person: where a widget sits, whether it
// shows at all, which of its one-line labels are cut.
#pragma once

#include <string>
#include <vector>

class QWidget;

namespace wrenmoor::gui::testing {

// A widget's path of object names (class names where it has none), for
// messages.
std::string WidgetPath(const QWidget* w);

// Whether `w` shows within `root`: visible, and not scrolled or clipped out
// of every parent's box.
bool ShownIn(QWidget* w, QWidget& root);

// The one-line labels below `root` that show narrower than their text, one
// line each; a label that wraps, or lays its lines out itself, is left out.
std::vector<std::string> CutLabels(QWidget& root);

// What a layout below `root` gave less room than it needs, one line each:
// two shown widgets of one box layout that overlap (the layout had less
// than their minimum sizes, or laid them out for what showed before), and
// a wrapping label shorter than its lines.
std::vector<std::string> SqueezedWidgets(QWidget& root);

// What of a dialog's `panel` lies outside `window`: the panel's own box,
// then each shown control that is not inside the panel's box (a control
// scrolled out of a body is left out), one line each.
std::vector<std::string> OutsideWindow(QWidget& panel, QWidget& window);

// Runs the event loop until no animation below `root` runs; whether that
// came in time.
bool WaitForStill(QWidget& root);

}  // namespace wrenmoor::gui::testing

// Content of a scroll area rebuilt from the models on each frame.
#pragma once

class QScrollArea;
class QWidget;

namespace wrenmoor::gui {

// Puts `content` in `area` in place of its widget, which is deleted later
// (a click inside may be running), keeping the scroll position.
void ReplaceScrolled(QScrollArea* area, QWidget* content);

}  // namespace wrenmoor::gui

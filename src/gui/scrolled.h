// Content of a scroll area rebuilt from the models on each frame.
#pragma once

class QScrollArea;
class QWidget;

namespace wrenmoor::gui {

// Puts `content` in `area` in place of its widget, which is deleted later
// (a click inside may be running), keeping the scroll position.
void ReplaceScrolled(QScrollArea* area, QWidget* content);

// Lets what lies beneath `area` show through its viewport and content. The
// rule names the viewport so that it reaches neither the scroll bars nor
// their container, which a style sheet would otherwise draw in the
// toolkit's own look, grooves and arrows included.
void ClearScrolledBackground(QScrollArea* area);

}  // namespace wrenmoor::gui

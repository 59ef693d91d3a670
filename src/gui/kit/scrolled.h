// Content of a scroll area rebuilt from the models on each frame.
#pragma once

class QAbstractScrollArea;
class QScrollArea;
class QWidget;

namespace wrenmoor::gui {

// Puts `content` in `area` in place of its widget, which is deleted later
// (a click inside may be running), keeping the scroll position.
void ReplaceScrolled(QScrollArea* area, QWidget* content);

// Shows or hides the bars of `area` that their ranges ask for now: the
// toolkit does so on its next turn, and until then a bar no longer needed
// would show (or the view keep the width of one that is gone). A bar
// already right is left alone.
void PlaceScrollBars(QAbstractScrollArea* area);

// Keeps the bars of `area` placed as its size changes: the toolkit sets
// the new ranges after it has laid the bars out for the old ones, so a bar
// would show (or stay hidden) wrongly until its next turn.
void PlaceScrollBarsOnResize(QAbstractScrollArea* area);

// Gives the content of the resizable `area` the height its wrapped texts
// take at the viewport's width each time that width changes: the toolkit
// measures the content at the width the viewport had before a scroll bar
// took its place, and keeps the height it found there (rows drawn over
// each other, wrapped texts cut at the bottom).
void FitContentToWidth(QScrollArea* area);

// Lets what lies beneath `area` show through its viewport and content. The
// rule names the viewport so that it reaches neither the scroll bars nor
// their container, which a style sheet would otherwise draw in the
// toolkit's own look, grooves and arrows included.
void ClearScrolledBackground(QScrollArea* area);

}  // namespace wrenmoor::gui

// The option list of page selects: a pop-over at least 140 and at least
// the trigger wide, at most 320 high, whose rows scroll inside 310; the
// selected row is marked and tinted, disabled options are listed but
// cannot be chosen, and the keyboard moves a highlight through the rows.
#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <functional>
#include <vector>

#include "gui/kit/widgets.h"

class QScrollArea;

namespace wrenmoor::gui {

// The popup's width for a trigger of `trigger_width` in a window of
// `window_width` (0: unknown).
int SelectPopupWidth(int trigger_width, int window_width);

class SelectPopup : public QFrame {
 public:
  struct Row {
    QString label;
    const icons::LineIcon* icon = nullptr;
    bool disabled = false;
  };
  // `selected`: the index of the bound value, -1 for none. `choose` runs
  // with the index of an enabled row the user picked, `closed` when the
  // popup closes.
  SelectPopup(QWidget* trigger, std::vector<Row> rows, int selected, bool compact, const KitStyle& style,
              std::function<void(int)> choose, std::function<void()> closed);

  // Shows the popup 5 below the trigger's left edge.
  void Open();
  int highlighted() const noexcept { return highlighted_; }
  QAbstractButton* row(int index) const;
  int row_count() const noexcept { return static_cast<int>(rows_.size()); }
  QScrollArea* scroll() const noexcept { return scroll_; }

  // The background of a row: AccentSoft while highlighted, hovered or
  // pressed (not disabled), else AccentSofter when selected, else none.
  Color RowBackground(int index) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  void hideEvent(QHideEvent* event) override;

 private:
  class RowButton;
  void Pick(int index);
  void Highlight(int index);

  QWidget* trigger_;
  std::vector<Row> options_;
  int selected_;
  bool compact_;
  KitStyle style_;
  std::function<void(int)> choose_;
  std::function<void()> closed_;
  std::vector<RowButton*> rows_;
  QScrollArea* scroll_;
  int highlighted_ = -1;
};

}  // namespace wrenmoor::gui

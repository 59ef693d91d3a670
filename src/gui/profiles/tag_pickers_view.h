// The tag pickers as thin views over gui/profiles/tag_pickers.h: the chip
// box, checklist, search and manage button they share, the tag editor's
// and the tag filter's pop-over bodies, the filter's toolbar button and
// the tag manager with its delete confirmation.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "gui/kit/widgets.h"
#include "gui/profiles/tag_pickers.h"

class QLabel;
class QVBoxLayout;

namespace wrenmoor::gui {

class SearchField;
class TagChipView;

// Widgets in rows that wrap, `gap` apart both ways; hidden ones take no
// room.
class ChipFlow : public QWidget {
 public:
  explicit ChipFlow(int gap, QWidget* parent = nullptr);
  void Add(QWidget* item);
  // Puts `item` before the one at `index`.
  void Insert(std::size_t index, QWidget* item);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Lays the items out again (after one was shown or hidden).
  void Relayout();
  // The rows wrap within `width` when it is narrower than the widget
  // (what shows of it); -1 for the widget's width.
  void SetWrapWidth(int width);
  // The rows the visible items take at the current width.
  int rows() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The height at `width`; places the items when `apply`.
  int Place(int width, bool apply, int* rows = nullptr) const;
  int Wrap(int width) const { return wrap_width_ >= 0 ? std::min(width, wrap_width_) : width; }

  int gap_;
  int wrap_width_ = -1;
  std::vector<QWidget*> items_;
};

// The tags cell's chips, as many as two rows hold at the cell's width,
// then "+k" for the rest; before the first layout `limit` of them.
class PackedTags : public ChipFlow {
 public:
  PackedTags(const std::vector<std::string>& tags, std::size_t limit, const KitStyle& style, QWidget* parent);
  std::size_t shown() const noexcept { return shown_; }
  // Other tags in the chips there are, made only where missing; chips
  // beyond them stay hidden.
  void SetTags(const std::vector<std::string>& tags, const KitStyle& style);
  // The width that shows of it (the rest lies under the table's sticky
  // column): the chips are packed within it; -1 for its whole width.
  void SetShownWidth(int width);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Pack(int width);

  std::vector<TagChipView*> chips_;
  std::size_t count_ = 0;  // the chips that show a tag
  std::vector<float> text_widths_;
  float overflow_ = 0;
  std::size_t limit_;
  std::size_t shown_ = 0;
  int packed_width_ = -1;
  int shown_width_ = -1;
  QColor more_ink_;
  QLabel* more_ = nullptr;
};

// What the pickers call back: the loaded profiles' tags, the save and
// delete actions, the manager's opening, the display text of an error and
// a redraw of the page after a change of state.
struct TagPickerHooks {
  std::function<std::vector<std::string>()> all_tags;
  std::function<void(std::vector<std::string> tags, std::function<void(base::Error)> done)> save;
  std::function<void()> manage;  // may be empty
  std::function<std::string(const base::Error&)> error_text;
  std::function<void()> changed;
};

// The body of the tag editor's pop-over, made again from the state after
// each change; the search field stays, so typing keeps its focus.
class TagEditorBody : public QWidget {
 public:
  TagEditorBody(profiles::TagEditor& state, TagPickerHooks hooks, const KitStyle& style, QWidget* parent = nullptr);
  void Fill();
  SearchField* search() const noexcept { return search_; }

 private:
  void Save();

  profiles::TagEditor& state_;
  TagPickerHooks hooks_;
  KitStyle style_;
  QLabel* count_;
  QWidget* draft_;
  SearchField* search_;
  QWidget* options_;
  QLabel* error_;
  Button* manage_ = nullptr;
  Button* cancel_;
  Button* save_;
};

// The body of the tag filter's pop-over over the page's selection.
class TagFilterBody : public QWidget {
 public:
  TagFilterBody(profiles::TagFilter& state, std::vector<std::string>& selection, TagPickerHooks hooks,
                const KitStyle& style, QWidget* parent = nullptr);
  void Fill();
  SearchField* search() const noexcept { return search_; }

 private:
  void Toggle(const std::string& tag);

  profiles::TagFilter& state_;
  std::vector<std::string>& selection_;
  TagPickerHooks hooks_;
  KitStyle style_;
  Button* clear_;
  QWidget* draft_;
  SearchField* search_;
  QWidget* options_;
  QLabel* count_;
};

// The toolbar's tag filter button: its label, the "+n" badge and the
// chevron after the selection and whether the pop-over is open.
class TagFilterButton : public Hovering<QAbstractButton>, public Styled {
 public:
  explicit TagFilterButton(QWidget* parent = nullptr);
  void Set(const std::vector<std::string>& selection, bool open);
  const QString& label() const noexcept { return label_; }
  int badge() const noexcept { return more_; }
  void Restyle(const KitStyle& style) override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double LabelWidth() const;

  QString label_;
  int more_ = 0;
  bool active_ = false;
  bool open_ = false;
  KitStyle style_;
};

// The tag manager and its delete confirmation over the window.
class TagManagerDialog {
 public:
  using Delete = std::function<void(const std::string& tag, std::function<void(base::Error)> done)>;
  TagManagerDialog(QWidget* window, profiles::TagManager& state, Delete remove,
                   std::function<std::string(const base::Error&)> error_text, std::function<void()> changed);
  ~TagManagerDialog();
  // Opens, updates or closes both dialogs after the state.
  void Refresh(const std::vector<profiles::TagUsage>& usages);
  void Restyle(const KitStyle& style);
  QWidget* panel() const;
  QWidget* confirm_panel() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wrenmoor::gui

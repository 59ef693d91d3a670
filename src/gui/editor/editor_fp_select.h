// The profile editor's searchable select over a preset table: a trigger
// that shows the current value's label, and a popover with a search field
// and the matching rows, driven by mouse or keys. A current value outside
// the table is offered first, so opening the select never loses it.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <functional>
#include <string>
#include <vector>

#include "gui/editor/fp_select.h"
#include "gui/kit/glass.h"
#include "gui/kit/widgets.h"

class QScrollArea;
class QVBoxLayout;

namespace wrenmoor::gui {

class SearchField;

class EditorFpSelect : public QPushButton {
 public:
  EditorFpSelect(const std::string& id, std::vector<locales::FpPreset> options, const std::string& label,
                 QWidget* parent = nullptr);

  void SetValue(const std::string& current, const std::string& placeholder);
  void SetDisabled(bool disabled);
  void Restyle(const KitStyle& style);
  // Runs with the picked row's value (also when it is the current one).
  void OnPicked(std::function<void(const std::string&)> picked) { picked_ = std::move(picked); }

  bool is_open() const { return popover_ != nullptr; }
  FloatingPopover* popover() const { return popover_; }
  SearchField* search() const noexcept { return search_; }
  QScrollArea* list() const noexcept { return scroll_; }
  const std::vector<locales::FpPreset>& filtered() const noexcept { return filtered_; }
  int active() const noexcept { return active_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Open();
  void Fill();
  void Move(int active);
  void Pick(int index);
  void Paint();

  std::string id_;
  std::vector<locales::FpPreset> options_;
  editor::FpSelectList list_;
  std::string current_;
  std::vector<locales::FpPreset> filtered_;
  int active_ = 0;
  bool disabled_ = false;
  KitStyle style_;
  std::function<void(const std::string&)> picked_;
  QPointer<FloatingPopover> popover_;
  SearchField* search_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* rows_box_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
};

}  // namespace wrenmoor::gui

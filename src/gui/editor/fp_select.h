// The searchable option select's rules: the option list that keeps an
// unknown current value as an extra first row, the search filter, the
// highlighted row's moves and the list's scroll offset.
#pragma once

#include <string>
#include <vector>

#include "locales/presets.h"

namespace wrenmoor::gui::editor {

inline constexpr int kFpSelectRowHeight = 34;

struct FpSelectList {
  std::vector<locales::FpPreset> rows;
  std::string display;  // the trigger's text
  bool placeholder = false;
  int current = 0;  // the row the popover opens at
};

FpSelectList FpSelectOptions(const std::string& current, const std::vector<locales::FpPreset>& options,
                             const std::string& placeholder);

// The rows that match the trimmed, lower-cased search text.
std::vector<locales::FpPreset> FpSelectFilter(const std::vector<locales::FpPreset>& rows, const std::string& query);

// The scroll offset that puts `active` fourth from the top.
inline int FpSelectScroll(int active) { return (active > 3 ? active - 3 : 0) * kFpSelectRowHeight; }

}  // namespace wrenmoor::gui::editor

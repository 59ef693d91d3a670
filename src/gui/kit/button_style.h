// The looks of the button family and the rules of the small controls, as
// plain values the widgets paint: kinds and sizes, hover and press colours,
// header-row priorities, and the runs of tabular numbers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gui/kit/theme.h"

namespace wrenmoor::gui {

enum ButtonKind : int {
  kButtonCreate = 0,
  kButtonPrimary = 1,
  kButtonSecondary = 2,
  kButtonGhost = 3,
  kButtonDanger = 4,
  kButtonLink = 5,
  kButtonDangerOutline = 6,
};

enum ButtonSize : int { kButtonSmall = 0, kButtonMedium = 1, kButtonLarge = 2 };

struct ButtonMetrics {
  double height = 32;
  double padding_x = 14;
  double font_size = 0;
  double radius = 6;
  double gap = 6;
  int weight = 400;
  bool operator==(const ButtonMetrics&) const = default;
};

struct ButtonLook {
  ButtonMetrics metrics;
  Color background, text, border, icon;
  bool underline = false;
  bool pointer = true;
  bool disabled = false;
  bool operator==(const ButtonLook&) const = default;
};

struct ButtonState {
  bool busy = false;
  bool hovered = false;
  bool pressed = false;
};

// Height, horizontal padding and font size of a size code (unknown codes:
// medium).
ButtonMetrics SizeButton(const ThemeRecord& theme, int size);

// The look of a button of `kind` (unknown kinds draw as secondary).
ButtonLook StyleButton(const ThemeRecord& theme, const DesignColors& colors, int kind, ButtonState state);

// The collapse priority in an adaptive header row: -1 (never) without an
// icon or a label, 2 for primary actions, else 1.
int ButtonHeaderPriority(int kind, std::string_view key, bool has_icon, bool has_label);

// The text cut into runs of ASCII digits and runs of other characters, each
// drawn with the spaces that ended the run before it in front and without
// its own trailing spaces; spaces at the very end are not drawn.
struct NumericRun {
  std::string text;
  bool digits = false;
  bool operator==(const NumericRun&) const = default;
};
std::vector<NumericRun> NumericRuns(std::string_view text);

// The view-mode toggle: "card" selects segment 1, anything else segment 0.
inline int ViewModeIndex(std::string_view mode) { return mode == "card" ? 1 : 0; }
inline const char* ViewModeText(int index) { return index == 1 ? "card" : "table"; }

}  // namespace wrenmoor::gui

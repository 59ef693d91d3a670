/*
 * Works out the looks of the buttons as plain values from the arguments alone, with no state kept
 * between calls. StyleButton starts from the medium metrics of SizeButton, lays the resting
 * colours of the kind over them, then the hover or press colours over those, and takes the icon
 * colour last from the text that resulted. The header priority and the cutting of text into number
 * runs stand apart from this path.
 */
#include "gui/kit/button_style.h"

#include "gui/kit/header_layout.h"

namespace wrenmoor::gui {
namespace {

constexpr Color kBlack = Hex("#000000");
constexpr Color kWhite = Hex("#ffffff");
constexpr Color kTransparent{};

}  // namespace

// Sets only height, padding and font size; radius, gap and weight keep the defaults of
// ButtonMetrics. The font follows the theme's size, the heights and paddings do not.
ButtonMetrics SizeButton(const ThemeRecord& theme, int size) {
  ButtonMetrics m;
  switch (size) {
    case kButtonSmall:
      m.height = 28;
      m.padding_x = 12;
      m.font_size = FontMultiple(theme, 0.75);
      break;
    case kButtonLarge:
      m.height = 36;
      m.padding_x = 24;
      m.font_size = FontMultiple(theme, 0.875);
      break;
    default:
      m.height = 32;
      m.padding_x = 14;
      m.font_size = FontMultiple(theme, 0.875);
      break;
  }
  return m;
}

ButtonLook StyleButton(const ThemeRecord& theme, const DesignColors& colors, int kind, ButtonState state) {
  ButtonLook look;
  // There is no size parameter here: the look carries medium metrics unless its kind changes them
  // below.
  look.metrics = SizeButton(theme, kButtonMedium);
  look.border = colors.control_border;
  look.text = theme.text;
  look.disabled = state.busy;
  switch (kind) {
    case kButtonCreate:
      look.background = colors.control_muted;
      look.text = Mix(theme.text, theme.text_muted, 0.12);
      // WithAlpha multiplies the alpha already there, so an opaque text colour gives a border
      // alpha of 255 * 0.12 = 30.6, rounded to 31.
      look.border = WithAlpha(theme.text, 0.12);
      look.metrics.height = 34;
      look.metrics.padding_x = 14;
      look.metrics.radius = 7;
      look.metrics.gap = 7;
      // A fixed size: this kind does not follow the theme's font size as the others do.
      look.metrics.font_size = 12;
      look.metrics.weight = 500;
      break;
    case kButtonPrimary: {
      const auto [background, text] = PrimaryButtonAccent(theme);
      look.background = background;
      look.text = text;
      look.border = background;
      break;
    }
    case kButtonGhost:
      look.background = kTransparent;
      look.text = theme.text_muted;
      look.border = kTransparent;
      break;
    case kButtonDanger:
      // The dark theme's red is light: white on it would not be readable.
      look.background = DarkenedForWhiteText(theme.danger);
      look.text = kWhite;
      look.border = look.background;
      break;
    case kButtonLink:
      look.background = kTransparent;
      look.text = colors.accent_ink;
      look.border = kTransparent;
      look.metrics.height = 28;
      look.metrics.padding_x = 0;
      break;
    case kButtonDangerOutline:
      look.background = kTransparent;
      look.text = theme.danger;
      look.border = WithAlpha(theme.danger, 0.35);
      break;
    default:  // secondary
      // An unknown kind becomes secondary here, so that the second switch finds it too; left at
      // 42, say, it would get no hover colour.
      kind = kButtonSecondary;
      look.background = kTransparent;
      look.text = theme.text;
      look.border = colors.control_border;
      break;
  }
  // A busy button keeps its resting colours. When hovered and pressed are both set, the pressed
  // value wins in each case that tells them apart.
  if (!state.busy && (state.hovered || state.pressed)) {
    switch (kind) {
      case kButtonCreate:
        look.background = WithAlpha(theme.text, state.pressed ? 0.10 : 0.07);
        look.border = WithAlpha(theme.text, 0.22);
        look.text = theme.text;
        break;
      case kButtonPrimary:
      case kButtonDanger:
        // Darkens the background chosen by the first switch, so the resting colours must be set
        // before this; the border then follows the fill.
        look.background = Mix(look.background, kBlack, state.pressed ? 0.22 : 0.14);
        look.border = look.background;
        break;
      case kButtonSecondary:
      case kButtonGhost:
        // The border is left as it was: drawn for secondary, transparent for ghost.
        look.background = WithAlpha(theme.text, state.pressed ? 0.08 : 0.05);
        look.text = theme.text;
        break;
      case kButtonLink:
        look.underline = true;
        break;
      case kButtonDangerOutline:
        look.background = WithAlpha(theme.danger, 0.10);
        break;
    }
  }
  look.pointer = !state.busy;
  // Copied after the pointer colours, so that the icon of a hovered ghost button changes together
  // with its text.
  look.icon = look.text;
  if (kind == kButtonCreate) look.icon = theme.dark ? Hex("#79b9a3") : Hex("#287d60");
  return look;
}

int ButtonHeaderPriority(int kind, std::string_view key, bool has_icon, bool has_label) {
  // Tested before the kind, so even a primary button without an icon gets -1.
  if (!has_icon || !has_label) return -1;
  if (kind == kButtonPrimary || GlassPrimaryAction(key)) return 2;
  return 1;
}

// Runs alternate between digits and other characters. "Page 3 of 10" is cut into "Page ", "3", "
// of " and "10"; the trailing space of "Page " moves to the front of "3", that of " of " to the
// front of "10".
std::vector<NumericRun> NumericRuns(std::string_view text) {
  std::vector<NumericRun> runs;
  std::string carried;
  std::size_t i = 0;
  while (i < text.size()) {
    // Compares bytes: those of a multi-byte UTF-8 character are never ASCII digits, so such a
    // character is not split.
    const bool digits = text[i] >= '0' && text[i] <= '9';
    std::size_t j = i;
    while (j < text.size() && (text[j] >= '0' && text[j] <= '9') == digits) ++j;
    std::string_view run = text.substr(i, j - i);
    // A run of spaces only has no body: it adds no entry, and all its spaces go to the next run,
    // so "1  2" gives "1" and "  2". Whatever is still carried after the last run is dropped.
    const std::size_t kept = run.find_last_not_of(' ');
    const std::string_view body = kept == std::string_view::npos ? std::string_view() : run.substr(0, kept + 1);
    const std::string_view trailing = run.substr(body.size());
    if (!body.empty()) {
      runs.push_back(NumericRun{carried + std::string(body), digits});
      carried.clear();
    }
    carried += trailing;
    i = j;
  }
  return runs;
}

}  // namespace wrenmoor::gui

// The theme of a window, rebuilt before every frame from the preferences
// and what the system reports: the toolkit-level record (19 colours,
// metrics, font) that every control reads, and the 28 design colours the
// pages read through Colors.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "gui/kit/color.h"
#include "gui/kit/prefs.h"

namespace wrenmoor::gui {

struct ThemeRecord {
  bool dark = false;
  Color background, surface, surface_hover, surface_pressed, border, text, text_muted, accent, accent_hover,
      accent_pressed, accent_text, danger, warning, success, selection, focus, inverse, inverse_text, scrollbar;
  double scrollbar_width = 6, radius = 6, spacing = 4, font_size = 14;
  std::string font;  // family list; empty: the platform's interface font

  bool operator==(const ThemeRecord&) const = default;
};

struct DesignColors {
  Color sidebar, card, table_header, elevated, popover, control, control_muted, control_off, control_border,
      card_border, nav_text, nav_active, nav_active_border, accent_ink, accent_soft, accent_softer, accent_border, info,
      latency_fast, latency_medium, latency_slow, network_positive, network_caution, network_negative, backdrop,
      nav_hover, nav_hover_border, nav_hover_text;

  bool operator==(const DesignColors&) const = default;
};

// What the system reports about its appearance.
struct SystemAppearance {
  bool dark = false;
  std::optional<Color> accent;  // none, or a colour with non-zero alpha
  bool high_contrast = false;
  double text_scale = 1;

  bool operator==(const SystemAppearance&) const = default;
};

// A size of k times the theme font size (13 when the theme has none).
double FontMultiple(const ThemeRecord& theme, double k);

// The built-in base palette of a scheme.
ThemeRecord WrenTheme(bool dark);

// Whether the frame uses the dark scheme: the preference, or the system's
// scheme for "system".
bool SchemeIsDark(const Prefs& prefs, const SystemAppearance& system);

// The accent in effect and whether it was resolved (a custom or system
// accent) rather than the built-in one.
std::pair<Color, bool> ResolveAccentColor(const Prefs& prefs, const SystemAppearance& system, Color builtin);

// Black or white text on the accent, whichever contrasts more (a tie is
// black).
Color AccentForeground(Color accent);

// The tick colour of a ticked check box.
Color CheckboxForeground(const ThemeRecord& theme, bool high_contrast);

// The background and text colour of primary buttons.
std::pair<Color, Color> PrimaryButtonAccent(const ThemeRecord& theme);

// `background` darkened just enough for white text on it to reach 4.5:1.
Color DarkenedForWhiteText(Color background);

// 1.0, 1.08 or 1.2 for the preference (empty: "medium" on dark, "normal"
// on light).
double ContrastFactor(const std::string& contrast, bool dark);

// Every channel but alpha spread around the middle grey by `factor`.
Color ContrastColor(double factor, Color c);
void ApplyThemeContrast(ThemeRecord& theme, double factor);
void ApplyDesignContrast(DesignColors& colors, double factor);

// The design colours of a theme before contrast is applied.
DesignColors RawDesignColors(const ThemeRecord& theme);

// One window's theme object. Its palette (design colours and contrast
// factor) sits in a process-wide table from the first rebuild until the
// object is destroyed.
class Theme {
 public:
  Theme() = default;
  ~Theme();
  Theme(const Theme&) = delete;
  Theme& operator=(const Theme&) = delete;

  const ThemeRecord& record() const noexcept { return record_; }

  // The rebuild of one frame for the chosen scheme.
  void Rebuild(const Prefs& prefs, const SystemAppearance& system, bool dark);

 private:
  ThemeRecord record_;
  bool registered_ = false;
};

// The design colours stored for `theme`; raw ones for a theme never rebuilt.
DesignColors Colors(const Theme& theme);

// A fixed colour adjusted by the theme's contrast factor.
Color ThemeColor(const Theme& theme, Color c);

// Text colour of setting titles and hints: white at `alpha` on dark, the
// given colour on light, both through ThemeColor.
Color SettingsTextColor(const Theme& theme, Color light, double alpha);

}  // namespace wrenmoor::gui

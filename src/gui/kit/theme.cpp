/*
 * Builds a window's colours from preferences and system appearance, and serves them to the drawing
 * code. Theme::Rebuild starts from the built-in palette, settles the accent, derives the colours
 * that depend on it, then applies contrast. The toolkit record stays in the Theme, while design
 * colours and the contrast factor go into a locked table keyed by the Theme's address. Colors and
 * ThemeColor read that table and fall back to unadjusted values for a theme that was never
 * rebuilt. The remaining functions choose accents and readable text colours.
 */
#include "gui/kit/theme.h"

#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <unordered_map>

namespace wrenmoor::gui {
namespace {

constexpr Color kWhite = Hex("#ffffff");
constexpr Color kBlack = Hex("#000000");

struct ThemePalette {
  DesignColors colors;
  // Kept beside the finished colours so that ThemeColor can adjust fixed colours later by the same
  // amount.
  double factor = 1;
};

// Themes are rebuilt on the main loop; a theme object may be destroyed on
// another thread, so the table is shared.
class PaletteTable {
 public:
  void Store(const Theme* theme, const ThemePalette& palette) {
    std::unique_lock lock(mu_);
    table_[theme] = palette;
  }
  void Remove(const Theme* theme) {
    std::unique_lock lock(mu_);
    table_.erase(theme);
  }
  // Returns a copy made under the lock, so the caller holds nothing that a later Store or Remove
  // could change.
  std::optional<ThemePalette> Find(const Theme* theme) const {
    std::shared_lock lock(mu_);
    auto it = table_.find(theme);
    if (it == table_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::shared_mutex mu_;
  // The address is just a key and is never followed. An entry must go when its theme dies, or a
  // new theme at the same address would find the old palette.
  std::unordered_map<const Theme*, ThemePalette> table_;
};

PaletteTable& Palettes() {
  // Allocated once and never deleted, so a theme destroyed during program exit still finds a live
  // table.
  static auto* table = new PaletteTable;
  return *table;
}

// Reads both accent and text, so it must run after they are set and again whenever the accent is
// replaced.
void SetAccentDerivedColors(ThemeRecord& t) {
  t.accent_hover = Mix(t.accent, t.text, 0.12);
  t.accent_pressed = Mix(t.accent, t.text, 0.24);
  t.selection = WithAlpha(t.accent, 0.3);
  t.focus = t.accent;
}

template <class F>
void ForEachThemeColor(ThemeRecord& t, F&& f) {
  // Names each colour of ThemeRecord by hand. A colour added to the struct but not here would miss
  // the contrast step.
  for (Color* c : {&t.background, &t.surface, &t.surface_hover, &t.surface_pressed, &t.border, &t.text, &t.text_muted,
                   &t.accent, &t.accent_hover, &t.accent_pressed, &t.accent_text, &t.danger, &t.warning, &t.success,
                   &t.selection, &t.focus, &t.inverse, &t.inverse_text, &t.scrollbar}) {
    f(*c);
  }
}

template <class F>
void ForEachDesignColor(DesignColors& d, F&& f) {
  // Must likewise stay in step with DesignColors.
  for (Color* c : {&d.sidebar,           &d.card,
                   &d.table_header,      &d.elevated,
                   &d.popover,           &d.control,
                   &d.control_muted,     &d.control_off,
                   &d.control_border,    &d.card_border,
                   &d.nav_text,          &d.nav_active,
                   &d.nav_active_border, &d.accent_ink,
                   &d.accent_soft,       &d.accent_softer,
                   &d.accent_border,     &d.info,
                   &d.latency_fast,      &d.latency_medium,
                   &d.latency_slow,      &d.network_positive,
                   &d.network_caution,   &d.network_negative,
                   &d.backdrop,          &d.nav_hover,
                   &d.nav_hover_border,  &d.nav_hover_text}) {
    f(*c);
  }
}

std::string FontList(const std::string& family) {
  if (family == "mono") return "JetBrains Mono, Fira Code, SF Mono, Menlo, monospace";
  if (family == "inter") return "Inter";
  if (family == "serif") return "Iowan Old Style, Songti SC, STSong, Georgia, serif";
  // Other family names give an empty list, which means the platform's interface font.
  return "";
}

}  // namespace

double FontMultiple(const ThemeRecord& theme, double k) { return k * (theme.font_size > 0 ? theme.font_size : 13); }

ThemeRecord WrenTheme(bool dark) {
  ThemeRecord t;
  t.dark = dark;
  t.background = dark ? Hex("#181a1e") : Hex("#fafafb");
  t.surface = dark ? Hex("#202328") : Hex("#f0f1f3");
  t.surface_hover = dark ? Hex("#2d3239") : Hex("#e1e5eb");
  t.surface_pressed = dark ? Hex("#363c45") : Hex("#d9dde3");
  t.border = dark ? Hex("#ffffff12") : Hex("#e4e6ea");
  t.text = dark ? Hex("#e6e8ec") : Hex("#202329");
  t.text_muted = dark ? Hex("#9ba2ae") : Hex("#69717e");
  t.accent = dark ? Hex("#687386") : Hex("#007aff");
  t.danger = dark ? Hex("#e0767b") : Hex("#b83d47");
  t.warning = dark ? Hex("#b9a15c") : Hex("#927122");
  t.success = dark ? Hex("#4aa782") : Hex("#247d58");
  // Comes after accent and text, which the derived colours mix.
  SetAccentDerivedColors(t);
  t.accent_text = kWhite;
  t.inverse = Hex("#292d33");
  t.inverse_text = Hex("#e6e8ec");
  t.scrollbar = WithAlpha(t.text_muted, 0.32);
  t.radius = 6;
  t.spacing = 4;
  t.font_size = 14;
  t.scrollbar_width = 6;
  return t;
}

bool SchemeIsDark(const Prefs& prefs, const SystemAppearance& system) {
  if (prefs.theme == "light") return false;
  if (prefs.theme == "dark") return true;
  return system.dark;
}

std::pair<Color, bool> ResolveAccentColor(const Prefs& prefs, const SystemAppearance& system, Color builtin) {
  if (prefs.accent_mode == "custom") {
    // A custom colour that does not parse falls back like no custom colour.
    if (auto parsed = ParseHexColor(prefs.accent_color)) return {*parsed, true};
  }
  // A fully transparent system accent counts as none, so the built-in accent is used.
  if (system.accent && system.accent->a != 0) {
    Color c = *system.accent;
    c.a = 255;
    return {c, true};
  }
  return {builtin, false};
}

Color AccentForeground(Color accent) {
  // Contrast is the ratio of the two luminances, each plus 0.05: 1.05 / x for white and x / 0.05
  // for black. They meet at x of about 0.229, so accents with a luminance above roughly 0.179 get
  // black text.
  const double x = RelativeLuminance(accent) + 0.05;
  return 1.05 / x <= x / 0.05 ? kBlack : kWhite;
}

Color CheckboxForeground(const ThemeRecord& theme, bool high_contrast) {
  // White is kept from a ratio of 3 upwards; high contrast skips this and uses the theme's own
  // accent text.
  if (!high_contrast && WhiteContrast(theme.accent) >= 3) return kWhite;
  return theme.accent_text;
}

Color DarkenedForWhiteText(Color background) {
  // Each step moves 2 % closer to black, so the loop ends well before 50.
  for (int i = 0; i < 200 && WhiteContrast(background) < 4.5; ++i) background = Mix(background, kBlack, 0.02);
  return background;
}

std::pair<Color, Color> PrimaryButtonAccent(const ThemeRecord& theme) {
  // Accents too light for white keep their colour and take the theme's accent text. Those from 3
  // up to 4.5 are darkened instead, and from 4.5 on they stay as they are.
  if (WhiteContrast(theme.accent) < 3) return {theme.accent, theme.accent_text};
  return {DarkenedForWhiteText(theme.accent), kWhite};
}

double ContrastFactor(const std::string& contrast, bool dark) {
  // When the preference is empty this binds to a temporary, whose life the const reference extends
  // to the end of the function. Unknown levels fall through to 1.0.
  const std::string& level = contrast.empty() ? (dark ? std::string("medium") : std::string("normal")) : contrast;
  if (level == "high") return 1.2;
  if (level == "medium") return 1.08;
  return 1.0;
}

Color ContrastColor(double factor, Color c) {
  if (factor == 1.0) return c;
  auto spread = [factor](std::uint8_t v) {
    // At factor 1.2, a channel of 201 becomes 215.7 and so 216, while 10 would become -13.5 and is
    // clamped to 0. The clamp must precede the cast to a byte.
    return static_cast<std::uint8_t>(std::round(std::clamp(127.5 + factor * (v - 127.5), 0.0, 255.0)));
  };
  return Color{spread(c.r), spread(c.g), spread(c.b), c.a};
}

void ApplyThemeContrast(ThemeRecord& theme, double factor) {
  ForEachThemeColor(theme, [factor](Color& c) { c = ContrastColor(factor, c); });
}

void ApplyDesignContrast(DesignColors& colors, double factor) {
  ForEachDesignColor(colors, [factor](Color& c) { c = ContrastColor(factor, c); });
}

DesignColors RawDesignColors(const ThemeRecord& theme) {
  const Color a = theme.accent;
  DesignColors d;
  if (theme.dark) {
    d.sidebar = Hex("#202328");
    d.card = Hex("#22252a");
    d.table_header = Hex("#1d2024");
    d.elevated = Hex("#24272d");
    d.popover = Hex("#292d33");
    d.control = Hex("#2d3138");
    d.control_muted = Hex("#ffffff0a");
    d.control_off = Hex("#ffffff1a");
    d.control_border = Hex("#ffffff1f");
    d.card_border = Hex("#ffffff0f");
    d.nav_text = Hex("#aeb5bf");
    // Mixed from the sidebar, so that must be assigned first.
    d.nav_active = Mix(d.sidebar, a, 0.26);
    d.nav_active_border = WithAlpha(a, 0.45);
    d.accent_ink = Mix(a, kWhite, 0.3);
    // The dark scheme tints with a translucent accent that lets the background through; the light
    // scheme mixes the accent into white instead.
    d.accent_soft = WithAlpha(a, 0.15);
    d.accent_softer = WithAlpha(a, 0.08);
    d.accent_border = WithAlpha(a, 0.35);
    d.info = Hex("#7cb3df");
    d.latency_fast = Hex("#4aa782");
    d.latency_medium = Hex("#b9a15c");
    d.latency_slow = Hex("#e0767b");
    d.network_positive = Hex("#69bd99");
    d.network_caution = Hex("#d4ab67");
    d.network_negative = Hex("#e19393");
    d.backdrop = Hex("#00000099");
    d.nav_hover = Hex("#2d3239");
    d.nav_hover_border = Hex("#ffffff0f");
    d.nav_hover_text = Hex("#f0f2f5");
  } else {
    d.sidebar = Hex("#f0f1f3");
    d.card = Hex("#ffffff");
    d.table_header = Hex("#f5f6f8");
    d.elevated = Hex("#ffffff");
    d.popover = Hex("#ffffff");
    d.control = Hex("#ffffff");
    d.control_muted = Hex("#f1f2f5");
    d.control_off = Hex("#cfd7e4");
    d.control_border = Hex("#d9dde3");
    d.card_border = Hex("#dfe5ee");
    d.nav_text = Hex("#626b78");
    d.nav_active = Mix(d.sidebar, a, 0.12);
    d.nav_active_border = WithAlpha(a, 0.24);
    d.accent_ink = Mix(a, Hex("#111827"), 0.22);
    d.accent_soft = Mix(kWhite, a, 0.12);
    d.accent_softer = Mix(kWhite, a, 0.07);
    d.accent_border = Mix(kWhite, a, 0.36);
    d.info = Hex("#2676b8");
    d.latency_fast = Hex("#247d58");
    d.latency_medium = Hex("#927122");
    d.latency_slow = Hex("#b83d47");
    d.network_positive = Hex("#287d60");
    d.network_caution = Hex("#936421");
    d.network_negative = Hex("#b34747");
    d.backdrop = Hex("#00000059");
    d.nav_hover = Hex("#e1e5eb");
    d.nav_hover_border = Hex("#3c4c6412");
    d.nav_hover_text = Hex("#202833");
  }
  return d;
}

Theme::~Theme() {
  // A theme that was never rebuilt has no entry, so it skips the exclusive lock.
  if (registered_) Palettes().Remove(this);
}

void Theme::Rebuild(const Prefs& prefs, const SystemAppearance& system, bool dark) {
  ThemeRecord t = WrenTheme(dark);
  const auto [accent, resolved] = ResolveAccentColor(prefs, system, t.accent);
  if (resolved) t.accent = accent;
  // WrenTheme derived these from the built-in accent; without this second call, hover, pressed,
  // selection and focus would ignore a resolved one.
  SetAccentDerivedColors(t);
  t.font = FontList(prefs.font_family);
  // A text scale of 0 or less counts as 1.
  t.font_size = prefs.base_font_size * (system.text_scale > 0 ? system.text_scale : 1.0);
  const double factor = ContrastFactor(prefs.contrast, dark);
  // Taken from the record before its contrast step. Done afterwards, the colours mixed from the
  // accent would be spread twice.
  DesignColors design = RawDesignColors(t);
  ApplyDesignContrast(design, factor);
  ApplyThemeContrast(t, factor);
  // Chosen after contrast, because the text has to suit the accent as finally drawn. The built-in
  // accent keeps its white text.
  if (resolved) t.accent_text = AccentForeground(t.accent);
  // Runs last so that border and muted text copy the final text colour.
  if (system.high_contrast) {
    t.border = t.text;
    t.text_muted = t.text;
  }
  record_ = std::move(t);
  registered_ = true;
  // Replaces the entry of the previous rebuild, so Colors and ThemeColor follow the new record.
  Palettes().Store(this, ThemePalette{design, factor});
}

DesignColors Colors(const Theme& theme) {
  if (auto palette = Palettes().Find(&theme)) return palette->colors;
  // A theme that was never rebuilt has the default record, so this gives the light set.
  return RawDesignColors(theme.record());
}

Color ThemeColor(const Theme& theme, Color c) {
  if (auto palette = Palettes().Find(&theme)) return ContrastColor(palette->factor, c);
  return c;
}

Color SettingsTextColor(const Theme& theme, Color light, double alpha) {
  // `light` is ignored on dark and `alpha` on light; ThemeColor leaves the alpha untouched.
  if (theme.record().dark) return ThemeColor(theme, WithAlpha(kWhite, alpha));
  return ThemeColor(theme, light);
}

}  // namespace wrenmoor::gui

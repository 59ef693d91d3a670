#include "gui/kit/theme.h"

#include <gtest/gtest.h>

namespace wrenmoor::gui {
namespace {

// Opaque colours come out with six digits, and others with two more for the alpha, as the tables
// below expect.
std::string H(Color c) { return FormatHexColor(c); }

// Leaves the other preferences at their defaults, so a test varies the contrast alone.
Prefs WithContrast(std::string contrast) {
  Prefs p;
  p.contrast = std::move(contrast);
  return p;
}

TEST(ColorTest, ParsingMixingAndAlpha) {
  struct Case {
    const char* text;
    const char* want;  // "" for none
  };
  // Three, four, six and eight digits parse, with short forms doubling each digit: #abcd becomes
  // #aabbccdd. Other lengths, a missing # and non-hex digits give no colour.
  for (const Case& c :
       {Case{"#abc", "#aabbcc"}, Case{"#abcd", "#aabbccdd"}, Case{"#A1b2C3", "#a1b2c3"}, Case{"#00000059", "#00000059"},
        Case{"#12345", ""}, Case{"abc", ""}, Case{"#ggg", ""}, Case{"#", ""}, Case{"#1234567890", ""}}) {
    auto parsed = ParseHexColor(c.text);
    EXPECT_EQ(parsed ? H(*parsed) : "", c.want) << c.text;
  }
  // The midpoint 127.5 rounds up to 128, which is 80 in hex.
  EXPECT_EQ(H(Mix(Hex("#000000"), Hex("#ffffff"), 0.5)), "#808080");
  // Ratios outside 0 to 1 are held at the ends: 2 gives the second colour, and -1 the first with
  // its alpha intact.
  EXPECT_EQ(H(Mix(Hex("#000000"), Hex("#ffffff"), 2)), "#ffffff");
  EXPECT_EQ(H(Mix(Hex("#10203040"), Hex("#ffffff"), -1)), "#10203040");
  // 0.32 * 255 = 81.6 rounds to 82, which is 52 in hex.
  EXPECT_EQ(H(WithAlpha(Hex("#69717e"), 0.32)), "#69717e52");
}

// A colour that reads at 4.5:1 on its background stays; one that does not
// is moved towards the text only as far as it must, and never past it.
TEST(ColorTest, LegibleMovesTowardsTheTextOnlyAsFarAsItMust) {
  struct Case {
    const char* name;
    Color ink, background, toward;
    // True when the ink is expected back unchanged, either because it already reads or because
    // moving it cannot help.
    bool kept;
  };
  const Case cases[] = {
      {"a group's blue on the dark row", Hex("#2563eb"), Hex("#182338"), Hex("#e6e8eb"), false},
      {"the dark accent on its tint", Hex("#687386"), Hex("#181c22"), Hex("#e6e8eb"), false},
      {"a group's blue on the light row", Hex("#2563eb"), Hex("#e0e8f9"), Hex("#1f2329"), false},
      {"already readable", Hex("#94dcec"), Hex("#172b33"), Hex("#e6e8eb"), true},
      {"text on itself reaches no contrast", Hex("#808080"), Hex("#808080"), Hex("#808080"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Color out = Legible(c.ink, c.background, c.toward);
    if (c.kept) {
      EXPECT_EQ(H(out), H(c.ink));
      continue;
    }
    EXPECT_GE(ContrastRatio(out, c.background), 4.5);
    // On the way from the ink to the text, and short of it by a step
    // would not have read.
    double t = -1;
    // Searches the mix in 25 steps of 0.04 for the one that produced the result. Hex strings are
    // compared, so the match is made after rounding to whole channels.
    for (int i = 0; i <= 25 && t < 0; ++i) {
      if (H(Mix(c.ink, c.toward, i * 0.04)) == H(out)) t = i * 0.04;
    }
    // Fails both when no step matched, leaving -1, and when the ink came back unmoved at 0; the
    // step before it, checked next, exists only for a positive value.
    ASSERT_GT(t, 0) << H(out);
    EXPECT_LT(ContrastRatio(Mix(c.ink, c.toward, t - 0.04), c.background), 4.5);
  }
  // The largest ratio there is: (1 + 0.05) / (0 + 0.05) = 21.
  EXPECT_NEAR(ContrastRatio(Hex("#ffffff"), Hex("#000000")), 21, 1e-9);
}

// Background, text, border, accent, accent hover, Sidebar, NavActive and
// Backdrop for each scheme and contrast level (no system accent).
TEST(ThemeTest, ColoursForBothSchemesAndThreeContrasts) {
  struct Case {
    bool dark;
    const char* contrast;
    std::array<const char*, 8> want;
  };
  // An empty contrast stands for normal in the light scheme but for medium in the dark one, so its
  // rows repeat those. The backdrop, and the translucent dark border, stay the same at each level.
  const Case cases[] = {
      {false, "normal", {"#fafafb", "#202329", "#e4e6ea", "#007aff", "#0470e5", "#f0f1f3", "#d3e3f4", "#00000059"}},
      {false, "", {"#fafafb", "#202329", "#e4e6ea", "#007aff", "#0470e5", "#f0f1f3", "#d3e3f4", "#00000059"}},
      {false, "medium", {"#ffffff", "#181c22", "#eceef3", "#007aff", "#006fed", "#f9fafc", "#daebfd", "#00000059"}},
      {false, "high", {"#ffffff", "#0d1118", "#f8fbff", "#0079ff", "#006df9", "#ffffff", "#e4f7ff", "#00000059"}},
      {true, "normal", {"#181a1e", "#e6e8ec", "#ffffff12", "#687386", "#778192", "#202328", "#333840", "#00000099"}},
      {true, "medium", {"#101216", "#eef0f5", "#ffffff12", "#667287", "#768193", "#181c21", "#2d323b", "#00000099"}},
      {true, "", {"#101216", "#eef0f5", "#ffffff12", "#667287", "#768193", "#181c21", "#2d323b", "#00000099"}},
      {true, "high", {"#03060b", "#fbfdff", "#ffffff12", "#637187", "#758196", "#0d1117", "#242a33", "#00000099"}},
  };
  for (const Case& c : cases) {
    Theme theme;
    theme.Rebuild(WithContrast(c.contrast), SystemAppearance{}, c.dark);
    const ThemeRecord& t = theme.record();
    const DesignColors d = Colors(theme);
    // The order must match the columns of the table, since the two arrays are compared by index.
    const std::array<std::string, 8> got{H(t.background),   H(t.text),    H(t.border),     H(t.accent),
                                         H(t.accent_hover), H(d.sidebar), H(d.nav_active), H(d.backdrop)};
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.want[i]) << (c.dark ? "dark " : "light ") << c.contrast << " colour " << i;
    }
    EXPECT_EQ(H(t.accent_text), "#ffffff");
  }
}

// Normal contrast must change nothing: the rebuilt record equals the base table, and the design
// colours equal those derived from it without contrast.
TEST(ThemeTest, NormalContrastKeepsTheTablesExactly) {
  for (bool dark : {false, true}) {
    Theme theme;
    theme.Rebuild(WithContrast("normal"), SystemAppearance{}, dark);
    ThemeRecord base = WrenTheme(dark);
    EXPECT_EQ(theme.record(), base);
    EXPECT_EQ(Colors(theme), RawDesignColors(base));
  }
}

TEST(ThemeTest, AccentTextTicksAndPrimaryButtons) {
  struct Case {
    const char* accent;
    const char* accent_text;
    const char* tick;
    const char* primary_background;
    const char* primary_text;
  };
  // The first four accents keep their colour under black text. The next four have black accent
  // text but a white tick, and their primary button is darkened to carry white, as #8b5cf6 becomes
  // #8558ec. The last takes white as it is.
  const Case cases[] = {
      {"#06b6d4", "#000000", "#000000", "#06b6d4", "#000000"}, {"#10b981", "#000000", "#000000", "#10b981", "#000000"},
      {"#f59e0b", "#000000", "#000000", "#f59e0b", "#000000"}, {"#f97316", "#000000", "#000000", "#f97316", "#000000"},
      {"#8b5cf6", "#000000", "#ffffff", "#8558ec", "#ffffff"}, {"#3b82f6", "#000000", "#ffffff", "#3574d9", "#ffffff"},
      {"#ef4444", "#000000", "#ffffff", "#d43e3e", "#ffffff"}, {"#ec4899", "#000000", "#ffffff", "#c94081", "#ffffff"},
      {"#687386", "#ffffff", "#ffffff", "#687386", "#ffffff"},
  };
  for (const Case& c : cases) {
    Prefs p;
    // The chosen colour counts only in custom mode; in theme mode it is ignored, as the accent
    // resolution cases show.
    p.accent_mode = "custom";
    p.accent_color = c.accent;
    Theme theme;
    theme.Rebuild(p, SystemAppearance{}, false);
    const ThemeRecord& t = theme.record();
    EXPECT_EQ(H(t.accent), c.accent);
    EXPECT_EQ(H(t.accent_text), c.accent_text) << c.accent;
    EXPECT_EQ(H(CheckboxForeground(t, false)), c.tick) << c.accent;
    // With true passed, the tick follows the accent text even where it would otherwise be white on
    // a black-text accent.
    EXPECT_EQ(H(CheckboxForeground(t, true)), c.accent_text) << c.accent;
    const auto [background, text] = PrimaryButtonAccent(t);
    EXPECT_EQ(H(background), c.primary_background) << c.accent;
    EXPECT_EQ(H(text), c.primary_text) << c.accent;
  }
}

TEST(ThemeTest, AccentResolution) {
  struct Case {
    const char* mode;
    const char* color;
    std::optional<Color> system;
    bool dark;
    const char* want;
    // False when the result is the accent passed in as the theme's own.
    bool resolved;
  };
  // A valid custom colour wins, then the system accent, then the theme's. A custom colour keeps
  // its alpha, while a system accent is made opaque; one with alpha 0 counts as absent. An
  // unreadable custom colour falls through to the next source instead of failing.
  const Case cases[] = {
      {"theme", "#ff0000", std::nullopt, false, "#007aff", false},
      {"theme", "#ff0000", std::nullopt, true, "#687386", false},
      {"custom", "#ff0000", std::nullopt, false, "#ff0000", true},
      {"custom", "#f008", Hex("#00ff00"), false, "#ff000088", true},
      {"theme", "#ff0000", Hex("#11223380"), false, "#112233", true},
      {"theme", "#ff0000", Hex("#11223300"), false, "#007aff", false},
      {"custom", "#zzzzzz", Hex("#112233"), false, "#112233", true},
      {"custom", "#zzzzzz", std::nullopt, true, "#687386", false},
  };
  for (const Case& c : cases) {
    Prefs p;
    p.accent_mode = c.mode;
    p.accent_color = c.color;
    SystemAppearance system;
    system.accent = c.system;
    const auto [accent, resolved] = ResolveAccentColor(p, system, WrenTheme(c.dark).accent);
    EXPECT_EQ(H(accent), c.want) << c.mode << " " << c.color;
    EXPECT_EQ(resolved, c.resolved) << c.mode << " " << c.color;
  }
}

TEST(ThemeTest, SystemHighContrastAndTextScale) {
  SystemAppearance system;
  system.high_contrast = true;
  system.text_scale = 1.5;
  Theme theme;
  theme.Rebuild(Prefs{}, system, false);
  EXPECT_EQ(theme.record().border, theme.record().text);
  EXPECT_EQ(theme.record().text_muted, theme.record().text);
  // The base size of 14 times 1.5.
  EXPECT_EQ(theme.record().font_size, 21);
  EXPECT_EQ(H(CheckboxForeground(theme.record(), true)), H(theme.record().accent_text));
  // A scale of 0 leaves the base size instead of shrinking the text to nothing.
  system.text_scale = 0;
  theme.Rebuild(Prefs{}, system, false);
  EXPECT_EQ(theme.record().font_size, 14);
}

TEST(ThemeTest, SchemeFontsAndContrastHelpers) {
  Prefs p;
  SystemAppearance dark_system{.dark = true};
  // Default preferences follow the system; an explicit light or dark overrides it in both
  // directions.
  EXPECT_TRUE(SchemeIsDark(p, dark_system));
  EXPECT_FALSE(SchemeIsDark(p, SystemAppearance{}));
  p.theme = "light";
  EXPECT_FALSE(SchemeIsDark(p, dark_system));
  p.theme = "dark";
  EXPECT_TRUE(SchemeIsDark(p, SystemAppearance{}));

  struct FontCase {
    const char* family;
    const char* want;
  };
  for (const FontCase& c : {FontCase{"system", ""}, FontCase{"inter", "Inter"},
                            FontCase{"serif", "Iowan Old Style, Songti SC, STSong, Georgia, serif"}}) {
    Prefs q;
    q.font_family = c.family;
    Theme theme;
    theme.Rebuild(q, SystemAppearance{}, false);
    EXPECT_EQ(theme.record().font, c.want);
  }
  // Contrast pushes channels away from mid grey: 250 at 1.2 would pass 255 and is held there,
  // while 80 in hex stays put. The alpha is left alone, and a factor of 1.0 changes nothing.
  EXPECT_EQ(H(ContrastColor(1.2, Hex("#fafafb80"))), "#ffffff80");
  EXPECT_EQ(H(ContrastColor(1.2, Hex("#80808080"))), "#80808080");
  EXPECT_EQ(H(ContrastColor(1.0, Hex("#fafafb"))), "#fafafb");
}

TEST(ThemeTest, PaletteTableFollowsTheThemeObject) {
  auto theme = std::make_unique<Theme>();
  // Never rebuilt: raw colours, no contrast.
  EXPECT_EQ(Colors(*theme), RawDesignColors(theme->record()));
  EXPECT_EQ(H(ThemeColor(*theme, Hex("#fafafb"))), "#fafafb");
  theme->Rebuild(WithContrast("high"), SystemAppearance{}, false);
  EXPECT_EQ(H(ThemeColor(*theme, Hex("#fafafb"))), "#ffffff");
  EXPECT_EQ(H(SettingsTextColor(*theme, Hex("#fafafb"), 0.5)), "#ffffff");
  theme->Rebuild(WithContrast("high"), SystemAppearance{}, true);
  EXPECT_EQ(H(SettingsTextColor(*theme, Hex("#000000"), 0.5)), "#ffffff80");
  // A new object at the same address starts without a palette.
  const Theme* old = theme.get();
  theme.reset();
  Theme fresh;
  if (&fresh == old) {
    EXPECT_EQ(H(ThemeColor(fresh, Hex("#fafafb"))), "#fafafb");
  }
}

TEST(ThemeTest, FontMultiples) {
  ThemeRecord t;
  t.font_size = 0;
  // Without a font size the multiple is taken of 13, so 0.75 gives 9.75. Results stay fractional
  // rather than rounding to whole sizes.
  EXPECT_DOUBLE_EQ(FontMultiple(t, 0.75), 9.75);
  EXPECT_DOUBLE_EQ(FontMultiple(t, 0.875), 11.375);
  t.font_size = 16;
  EXPECT_DOUBLE_EQ(FontMultiple(t, 0.875), 14);
}

}  // namespace
}  // namespace wrenmoor::gui

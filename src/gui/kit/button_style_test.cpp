/*
 * Checks the button looks against colours worked out from the same theme record, so the tests hold
 * the rules (which colour, mixed or faded by how much) and few literal values. Each test builds
 * its own theme through Themed, light or dark, and passes its record and design colours to the
 * functions under test. Tables of cases cover kinds with pointer states, header priorities and
 * number runs; sizes, contrast and icon colours are checked directly.
 */
#include "gui/kit/button_style.h"

#include <gtest/gtest.h>

namespace wrenmoor::gui {
namespace {

// Compares colours as hex text, so that a failure prints them readably. The text holds all four
// channels, alpha left out only at 255, so two colours have equal text only when they are equal.
std::string H(Color c) { return FormatHexColor(c); }

// A theme built from default preferences and a default system appearance, so that only `dark`
// varies. t() hands out a reference, which is why the tests keep the Themed in a local for as long
// as they use the record.
struct Themed {
  explicit Themed(bool dark) { theme.Rebuild(Prefs{}, SystemAppearance{}, dark); }
  const ThemeRecord& t() const { return theme.record(); }
  DesignColors d() const { return Colors(theme); }
  Theme theme;
};

TEST(ButtonStyleTest, KindsAndTheirPointerStates) {
  const Themed light(false);
  const ThemeRecord& t = light.t();
  const DesignColors d = light.d();
  const auto [primary, primary_text] = PrimaryButtonAccent(t);
  const Color black = Hex("#000000");
  struct Case {
    int kind;
    ButtonState state;
    Color background, text, border;
  };
  // A row's state is the whole pointer state, so `.pressed` alone also shows that a press needs no
  // hover to take effect. The resting danger row expects the theme's red unchanged: it holds only
  // while the light theme's red is dark enough for white text, which is why this table uses the
  // light theme. Kind 42 stands for any unknown code and must match the resting secondary row.
  const Case cases[] = {
      {kButtonCreate, {}, d.control_muted, Mix(t.text, t.text_muted, 0.12), WithAlpha(t.text, 0.12)},
      {kButtonCreate, {.hovered = true}, WithAlpha(t.text, 0.07), t.text, WithAlpha(t.text, 0.22)},
      {kButtonCreate, {.pressed = true}, WithAlpha(t.text, 0.10), t.text, WithAlpha(t.text, 0.22)},
      {kButtonPrimary, {}, primary, primary_text, primary},
      {kButtonPrimary, {.hovered = true}, Mix(primary, black, 0.14), primary_text, Mix(primary, black, 0.14)},
      {kButtonPrimary, {.pressed = true}, Mix(primary, black, 0.22), primary_text, Mix(primary, black, 0.22)},
      {kButtonSecondary, {}, Color{}, t.text, d.control_border},
      {kButtonSecondary, {.hovered = true}, WithAlpha(t.text, 0.05), t.text, d.control_border},
      {kButtonGhost, {}, Color{}, t.text_muted, Color{}},
      {kButtonGhost, {.pressed = true}, WithAlpha(t.text, 0.08), t.text, Color{}},
      {kButtonDanger, {}, t.danger, Hex("#ffffff"), t.danger},
      {kButtonDanger, {.hovered = true}, Mix(t.danger, black, 0.14), Hex("#ffffff"), Mix(t.danger, black, 0.14)},
      {kButtonLink, {}, Color{}, d.accent_ink, Color{}},
      {kButtonDangerOutline, {}, Color{}, t.danger, WithAlpha(t.danger, 0.35)},
      {kButtonDangerOutline, {.pressed = true}, WithAlpha(t.danger, 0.10), t.danger, WithAlpha(t.danger, 0.35)},
      {42, {}, Color{}, t.text, d.control_border},
      // Busy: no pointer colours.
      {kButtonSecondary, {.busy = true, .hovered = true, .pressed = true}, Color{}, t.text, d.control_border},
      {kButtonPrimary, {.busy = true, .hovered = true}, primary, primary_text, primary},
  };
  for (const Case& c : cases) {
    const ButtonLook look = StyleButton(t, d, c.kind, c.state);
    // Names the failing row, as the checks all sit on the same lines of the loop.
    const std::string what = "kind " + std::to_string(c.kind) + (c.state.hovered ? " hovered" : "") +
                             (c.state.pressed ? " pressed" : "") + (c.state.busy ? " busy" : "");
    EXPECT_EQ(H(look.background), H(c.background)) << what;
    EXPECT_EQ(H(look.text), H(c.text)) << what;
    EXPECT_EQ(H(look.border), H(c.border)) << what;
    EXPECT_EQ(look.disabled, c.state.busy) << what;
    EXPECT_EQ(look.pointer, !c.state.busy) << what;
  }
  // The underline is not a column of the table; a link shows hover by it alone, with its colours
  // unchanged.
  EXPECT_TRUE(StyleButton(t, d, kButtonLink, {.hovered = true}).underline);
  EXPECT_FALSE(StyleButton(t, d, kButtonLink, {}).underline);
}

// Filled buttons carry white text; in both themes it reaches 4.5:1, also
// over the dark theme's light red.
TEST(ButtonStyleTest, FilledButtonTextIsReadableInBothThemes) {
  for (const bool dark : {false, true}) {
    const Themed themed(dark);
    for (const int kind : {kButtonPrimary, kButtonDanger}) {
      // Hover and press mix the fill with black, which can only raise the contrast of white text,
      // so the resting state is the tightest case; the others guard against a change to mixing
      // that lightens.
      for (const ButtonState state : {ButtonState{}, ButtonState{.hovered = true}, ButtonState{.pressed = true}}) {
        const ButtonLook look = StyleButton(themed.t(), themed.d(), kind, state);
        // Needed beside the next check, which measures white against the fill and would pass
        // whatever the text colour was.
        EXPECT_EQ(H(look.text), "#ffffff");
        EXPECT_GE(WhiteContrast(look.background), 4.5) << (dark ? "dark" : "light") << " kind " << kind;
      }
    }
  }
}

TEST(ButtonStyleTest, MetricsOfSizesAndKinds) {
  const Themed light(false);
  const double f = light.t().font_size;
  // The braces fill height, padding and font size in the order of the struct's fields; radius, gap
  // and weight stay at 6, 6 and 400, so the comparison also fails if a size starts to change
  // those.
  EXPECT_EQ(SizeButton(light.t(), kButtonSmall), (ButtonMetrics{28, 12, 0.75 * f}));
  EXPECT_EQ(SizeButton(light.t(), kButtonMedium), (ButtonMetrics{32, 14, 0.875 * f}));
  EXPECT_EQ(SizeButton(light.t(), kButtonLarge), (ButtonMetrics{36, 24, 0.875 * f}));
  EXPECT_EQ(SizeButton(light.t(), 9), SizeButton(light.t(), kButtonMedium));
  ThemeRecord no_font = light.t();
  // A record without a font size falls back to 13, so the small button gets 0.75 * 13 = 9.75 and
  // not 0.
  no_font.font_size = 0;
  EXPECT_EQ(SizeButton(no_font, kButtonSmall).font_size, 0.75 * 13);

  const DesignColors d = light.d();
  // The create kind replaces every metric, its font size of 12 included; the link kind below
  // changes only height and padding and keeps the medium font.
  EXPECT_EQ(StyleButton(light.t(), d, kButtonCreate, {}).metrics, (ButtonMetrics{34, 14, 12, 7, 7, 500}));
  EXPECT_EQ(StyleButton(light.t(), d, kButtonLink, {}).metrics, (ButtonMetrics{28, 0, 0.875 * f}));
  EXPECT_EQ(StyleButton(light.t(), d, kButtonDanger, {}).metrics, (ButtonMetrics{32, 14, 0.875 * f}));
}

TEST(ButtonStyleTest, CreateIconsAreGreenInBothSchemes) {
  for (bool dark : {false, true}) {
    const Themed th(dark);
    const ButtonLook look = StyleButton(th.t(), th.d(), kButtonCreate, {});
    EXPECT_EQ(H(look.icon), dark ? "#79b9a3" : "#287d60");
    // The create icon has its own colour, while the ghost button checked next stands for the kinds
    // whose icon takes the text colour.
    EXPECT_NE(H(look.text), H(look.icon));
    EXPECT_EQ(H(StyleButton(th.t(), th.d(), kButtonGhost, {}).icon), H(th.t().text_muted));
  }
}

TEST(ButtonStyleTest, HeaderPriorities) {
  struct Case {
    int kind;
    const char* key;
    bool icon, label;
    int want;
  };
  // The keys "new" and "new-group" reach 2 without the primary kind, through the key alone, while
  // "import" stays at 1. The last two rows lack an icon or a label, and there -1 wins even over
  // the primary kind.
  const Case cases[] = {
      {kButtonPrimary, "start", true, true, 2},    {kButtonSecondary, "new", true, true, 2},
      {kButtonCreate, "new-group", true, true, 2}, {kButtonSecondary, "import", true, true, 1},
      {kButtonPrimary, "save", false, true, -1},   {kButtonSecondary, "import", true, false, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ButtonHeaderPriority(c.kind, c.key, c.icon, c.label), c.want) << c.key;
}

TEST(ButtonStyleTest, NumericRunsAndViewModes) {
  struct Case {
    const char* text;
    std::vector<NumericRun> want;
  };
  // In "81–95 / 95" the space before the slash stays, since it starts its run, while the one after
  // it moves to the front of the last 95. A space at the very end, or a text of nothing but
  // spaces, leaves no run behind.
  const Case cases[] = {
      {"12 GB", {{"12", true}, {" GB", false}}},
      {"12 ", {{"12", true}}},
      {"81–95 / 95", {{"81", true}, {"–", false}, {"95", true}, {" /", false}, {" 95", true}}},
      {"Page 3 of 10", {{"Page", false}, {" 3", true}, {" of", false}, {" 10", true}}},
      {"1  2", {{"1", true}, {"  2", true}}},
      {"   ", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(NumericRuns(c.text), c.want) << c.text;

  EXPECT_EQ(ViewModeIndex("card"), 1);
  // Unknown and empty modes fall back to the table segment.
  EXPECT_EQ(ViewModeIndex("grid"), 0);
  EXPECT_EQ(ViewModeIndex(""), 0);
  EXPECT_STREQ(ViewModeText(0), "table");
  EXPECT_STREQ(ViewModeText(1), "card");
}

}  // namespace
}  // namespace wrenmoor::gui

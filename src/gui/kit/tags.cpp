// Built with -ffp-contract=off: the hue and the colour steps fuse exactly
// the operations written with std::fma and no others, so every tag keeps
// its colour on every machine.
#include "gui/kit/tags.h"

#include <unicode/uscript.h>

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "base/utf8.h"

namespace wrenmoor::gui {
namespace {

// Start value and multiplier of the 32-bit FNV hash; changing either one recolours the existing
// tags.
constexpr std::uint32_t kFnvOffset = 0x811c9dc5u;
constexpr std::uint32_t kFnvPrime = 16777619u;
constexpr double kGoldenFraction = 0.61803398875;

// Clamped before the cast, because converting an out-of-range float to a byte is undefined. Halves
// round up here: 0.5 gives 127.5 and so 128.
std::uint8_t ChannelByte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::round(255 * value), 0.0f, 255.0f));
}

// Adds a half and truncates, so 0.14 gives 36.2 and then 36. The early returns keep the cast
// within a byte.
std::uint8_t AlphaByte(float alpha) {
  if (alpha <= 0) return 0;
  if (alpha >= 1) return 255;
  return static_cast<std::uint8_t>(255 * alpha + 0.5f);
}

// For hues from 0 up, the callers' offset of a third of a turn leaves t at most one turn out of
// range, so a single wrap is enough.
float HueChannel(float p, float q, float t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0f / 6) return std::fma(6 * (q - p), t, p);
  if (t < 0.5f) return q;
  if (t < 2.0f / 3) return std::fma(6.0f, (2.0f / 3 - t) * (q - p), p);
  return p;
}

}  // namespace

double TagHue(std::string_view tag) {
  std::string_view rest = base::TrimSpace(tag);
  std::uint32_t hash = kFnvOffset;
  // Blank tags skip the loop and hash to the start value, so they share one fixed hue.
  while (!rest.empty()) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(rest);
    hash ^= static_cast<std::uint32_t>(d.rune);
    hash *= kFnvPrime;
    rest.remove_prefix(d.size);
  }
  const double h = hash;
  const double product = kGoldenFraction * h;
  // Subtracts the floor from the unrounded product, with a single rounding at the end. Using
  // `product` here would lose low bits and could shift the hue by a 0.1 step.
  const double fraction = std::fma(h, kGoldenFraction, -std::floor(product));
  // A fraction of 0.5123 gives 1844.28, then 184.4 degrees. A fraction just under 1 can round up
  // to 360.0, which Hsl wraps to 0.
  return std::round(3600 * fraction) / 10;
}

Color Hsl(float hue, float saturation, float lightness, float alpha) {
  const float h = std::fmod(hue, 360.0f) / 360;
  float r = lightness, g = lightness, b = lightness;
  if (saturation != 0) {
    const float q =
        lightness < 0.5f ? lightness * (1 + saturation) : std::fma(-lightness, saturation, lightness + saturation);
    const float p = 2 * lightness - q;
    r = HueChannel(p, q, h + 1.0f / 3);
    g = HueChannel(p, q, h);
    b = HueChannel(p, q, h - 1.0f / 3);
  }
  return Color{ChannelByte(r), ChannelByte(g), ChannelByte(b), AlphaByte(alpha)};
}

TagChipColors TagChip(std::string_view tag, bool dark) {
  // One hue serves the whole chip; the scheme changes just saturation, lightness and alpha, and
  // the remove hover is the same in both.
  const auto hue = static_cast<float>(TagHue(tag));
  TagChipColors c;
  if (dark) {
    c.text = Hsl(hue, 0.72f, 0.76f, 1);
    c.fill = Hsl(hue, 0.72f, 0.56f, 0.14f);
    c.border = Hsl(hue, 0.68f, 0.64f, 0.26f);
  } else {
    c.text = Hsl(hue, 0.62f, 0.28f, 1);
    c.fill = Hsl(hue, 0.68f, 0.48f, 0.10f);
    c.border = Hsl(hue, 0.65f, 0.42f, 0.25f);
  }
  c.remove_hover = Hsl(hue, 0.72f, 0.65f, 0.2f);
  return c;
}

bool WideRune(char32_t rune) {
  // Tested by range first, because many of these characters, such as the ideographic full stop,
  // belong to the Common script and would fail the lookup below.
  if ((rune >= 0x3000 && rune <= 0x303F) || (rune >= 0xFF00 && rune <= 0xFFEF)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(rune), &status);
  if (U_FAILURE(status)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA || script == USCRIPT_HANGUL;
}

double TextMinWidth(std::string_view text, double font_size, const std::function<double(std::string_view)>& measure) {
  double width = measure(text);
  double wide = 0;
  std::string narrow;
  for (std::string_view rest = text; !rest.empty();) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(rest);
    if (WideRune(d.rune)) {
      wide += font_size;
    } else {
      narrow.append(rest.substr(0, d.size));
    }
    rest.remove_prefix(d.size);
  }
  // Without wide characters the plain measurement stands, and the second call to `measure` is
  // skipped.
  if (wide > 0) width = std::max(width, measure(narrow) + wide);
  return std::ceil(width) + 1;
}

double TextMinWidth(const ThemeRecord& theme, std::string_view text, int weight, double font_size) {
  QFont font = QGuiApplication::font();
  // The separator must match the one in the theme's family list. An empty list keeps the
  // application's font.
  if (!theme.font.empty()) font.setFamilies(QString::fromStdString(theme.font).split(QStringLiteral(", ")));
  // Qt needs a positive whole pixel size, so 12.6 is measured at 13 while each wide character
  // still counts as 12.6.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(font_size))));
  font.setWeight(static_cast<QFont::Weight>(std::clamp(weight > 0 ? weight : 400, 100, 900)));
  const QFontMetricsF metrics(font);
  return TextMinWidth(text, font_size, [&](std::string_view part) {
    return metrics.horizontalAdvance(QString::fromUtf8(part.data(), static_cast<qsizetype>(part.size())));
  });
}

std::string Itoa(std::int64_t value) { return std::to_string(value); }

}  // namespace wrenmoor::gui

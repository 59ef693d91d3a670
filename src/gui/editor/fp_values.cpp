#include "gui/editor/fp_values.h"

#include <re2/re2.h>

#include <charconv>
#include <system_error>

#include "base/strconv.h"
#include "base/strings.h"
#include "chromium/launch.h"

namespace wrenmoor::gui::editor {

std::string ShortestDecimal(double v) {
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

namespace detail {

std::string TextOf(std::string_view s) { return std::string(s); }

std::string TextOf(const c::Texts& list) { return base::Join(list, ","); }

std::string TextOf(const c::TextMap& map) {
  std::string out;
  for (const auto& [key, value] : map) {  // std::map keeps its keys sorted
    if (!out.empty()) out += '\n';
    out += key;
    if (!value.empty()) out.append("=").append(value);
  }
  return out;
}

std::string TextOf(const c::Dimensions& d) { return std::to_string(d.width) + "x" + std::to_string(d.height); }

std::string TextOf(const c::Coordinates& c) {
  return ShortestDecimal(c.latitude) + "," + ShortestDecimal(c.longitude) + "," + ShortestDecimal(c.accuracy);
}

double NumberOfText(std::string_view s) {
  if (s.empty()) return 0;
  auto parsed = base::ParseFloat(base::TrimSpace(s));
  return parsed ? *parsed : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace detail

std::optional<c::Texts> Strs(const std::optional<c::Texts>& v) { return v; }

std::optional<c::Texts> Strs(std::string_view v) {
  if (v.empty()) return std::nullopt;
  return base::Split(v, ",");
}

std::optional<c::Dimensions> DimensionsPointer(std::string_view text) {
  static const RE2 pattern(R"(^\s*(\d+)\s*[xX×*,_]\s*(\d+)\s*$)");
  std::string width;
  std::string height;
  if (!RE2::FullMatch(text, pattern, &width, &height)) return std::nullopt;
  auto w = base::ParseInt(width);
  auto h = base::ParseInt(height);
  if (!w || !h) return std::nullopt;  // more digits than a size can hold
  return c::Dimensions{*w, *h};
}

std::optional<c::Coordinates> CoordinatesPointer(std::string_view text) {
  const auto parts = base::Split(text, ",");
  if (parts.size() != 3) return std::nullopt;
  auto number = [](std::string_view part) {
    // Trimmed as the decimal check trims it, so a value that passed the
    // check is never stored as 0.
    auto parsed = base::ParseFloat(base::TrimSpace(part));
    return parsed ? *parsed : 0.0;
  };
  return c::Coordinates{number(parts[0]), number(parts[1]), number(parts[2])};
}

c::TextMap LaunchArgsPointer(std::string_view text) {
  c::TextMap out;
  for (const auto& raw : base::Split(text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    std::string_view key = line.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    if (key.starts_with("--")) key.remove_prefix(2);
    std::string name(key);
    const auto it = out.find(name);
    const std::string previous = it == out.end() ? std::string() : it->second;
    out[name] = c::MergeArgumentValue(name, previous, value);
  }
  return out;
}

c::Fingerprint MergeFingerprint(const c::Fingerprint& base, const c::Fingerprint& patch) {
  c::Fingerprint out = c::CloneFingerprint(base);
  MergeTyped(out, patch);
  return out;
}

}  // namespace wrenmoor::gui::editor

#include "standin/fontconfig.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "base/strings.h"

namespace wrenmoor::standin {
namespace {

// Families with a free face of the same metrics.
const std::map<std::string, std::string, std::less<>>& MetricFaces() {
  static const std::map<std::string, std::string, std::less<>> faces = {
      {"arial", "Liberation Sans"},
      {"helvetica", "Liberation Sans"},
      {"arial unicode ms", "Liberation Sans"},
      {"helvetica neue", "Liberation Sans"},
      {"arimo", "Liberation Sans"},
      {"times new roman", "Liberation Serif"},
      {"times", "Liberation Serif"},
      {"tinos", "Liberation Serif"},
      {"courier new", "Liberation Mono"},
      {"courier", "Liberation Mono"},
      {"cousine", "Liberation Mono"},
      {"calibri", "Carlito"},
      {"cambria", "Caladea"},
      {"cambria math", "Caladea"},
      {"verdana", "DejaVu Sans"},
      {"bitstream vera sans", "DejaVu Sans"},
      {"bitstream vera serif", "DejaVu Serif"},
      {"bitstream vera sans mono", "DejaVu Sans Mono"},
      {"menlo", "DejaVu Sans Mono"},
  };
  return faces;
}

// Installed faces that answer for a family of their kind without a face of
// its metrics.
constexpr std::string_view kSansFaces[] = {"Noto Sans", "DejaVu Sans", "Liberation Sans", "Carlito"};
constexpr std::string_view kSerifFaces[] = {"Noto Serif", "DejaVu Serif", "Liberation Serif", "Caladea"};
constexpr std::string_view kMonoFaces[] = {"Noto Sans Mono", "DejaVu Sans Mono", "Liberation Mono"};

// Families installed under their own names that a profile may list.
constexpr std::string_view kInstalledFaces[] = {
    "Noto Sans",       "Noto Serif",       "Noto Sans Mono",  "DejaVu Sans", "DejaVu Serif", "DejaVu Sans Mono",
    "Liberation Sans", "Liberation Serif", "Liberation Mono", "Carlito",     "Caladea",      "Noto Color Emoji"};

std::uint32_t NameHash(std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return h;
}

bool Mentions(const std::string& lower, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::string FaceFor(const std::string& family) {
  const std::string lower = base::ToLower(family);
  if (const auto it = MetricFaces().find(lower); it != MetricFaces().end()) return it->second;
  for (std::string_view installed : kInstalledFaces) {
    if (base::ToLower(installed) == lower) return std::string(installed);
  }
  const std::uint32_t h = NameHash(lower);
  if (Mentions(lower, {"mono", "console", "courier", "typewriter", "code", "consolas"})) {
    return std::string(kMonoFaces[h % std::size(kMonoFaces)]);
  }
  if (Mentions(lower, {"serif", "times", "roman", "georgia", "book", "garamond", "baskerville", "palatino", "mincho",
                       "song", "ming", "batang", "caslon", "didot", "bodoni", "cochin"}) &&
      !Mentions(lower, {"sans"})) {
    return std::string(kSerifFaces[h % std::size(kSerifFaces)]);
  }
  return std::string(kSansFaces[h % std::size(kSansFaces)]);
}

std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The generic families' first choices on each platform, where listed.
std::vector<std::pair<std::string, std::vector<std::string>>> Generics(std::string_view platform) {
  if (platform == "MacIntel") {
    return {{"sans-serif", {"Helvetica", "Helvetica Neue", "Arial"}},
            {"serif", {"Times", "Times New Roman"}},
            {"monospace", {"Courier", "Menlo", "Courier New"}},
            {"system-ui", {"Helvetica Neue", "Helvetica"}}};
  }
  if (platform == "Win32") {
    return {{"sans-serif", {"Arial"}},
            {"serif", {"Times New Roman"}},
            {"monospace", {"Consolas", "Courier New"}},
            {"system-ui", {"Segoe UI", "Arial"}}};
  }
  return {{"sans-serif", {"DejaVu Sans", "Liberation Sans"}},
          {"serif", {"DejaVu Serif", "Liberation Serif"}},
          {"monospace", {"DejaVu Sans Mono", "Liberation Mono"}}};
}

}  // namespace

std::string FontConfigText(const std::vector<std::string>& families, std::string_view platform) {
  std::string out =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
  std::set<std::string> listed_lower;
  for (const auto& family : families) listed_lower.insert(base::ToLower(family));
  for (const auto& [generic, choices] : Generics(platform)) {
    std::string preferred;
    for (const auto& choice : choices) {
      if (listed_lower.contains(base::ToLower(choice))) preferred += "<family>" + Escaped(choice) + "</family>";
    }
    if (preferred.empty()) continue;
    out += "  <alias binding=\"strong\"><family>" + generic + "</family><prefer>" + preferred + "</prefer></alias>\n";
  }
  // The generic families take the platform's choices before the system's
  // rules put theirs in front.
  out += "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n";
  std::set<std::string> faces;
  for (const auto& family : families) {
    const std::string face = FaceFor(family);
    faces.insert(face);
    if (base::ToLower(face) == base::ToLower(family)) continue;
    out += "  <match target=\"pattern\"><test qual=\"any\" name=\"family\" ignore-blanks=\"true\"><string>" +
           Escaped(family) + "</string></test><edit name=\"family\" mode=\"assign\" binding=\"same\"><string>" +
           Escaped(face) + "</string></edit></match>\n";
  }
  // Every face is refused but the ones that answer for a listed family (a
  // refusal by file name would outweigh any acceptance).
  out +=
      "  <selectfont>\n    <rejectfont>\n"
      "      <pattern><patelt name=\"scalable\"><bool>true</bool></patelt></pattern>\n"
      "      <pattern><patelt name=\"scalable\"><bool>false</bool></patelt></pattern>\n"
      "    </rejectfont>\n    <acceptfont>\n";
  for (const auto& face : faces) {
    out += "      <pattern><patelt name=\"family\"><string>" + Escaped(face) + "</string></patelt></pattern>\n";
  }
  out += "    </acceptfont>\n  </selectfont>\n</fontconfig>\n";
  return out;
}

}  // namespace wrenmoor::standin

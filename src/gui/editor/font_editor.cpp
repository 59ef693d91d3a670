#include "gui/editor/font_editor.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "gui/editor/fp_values.h"
#include "gui/editor/fpdata.h"

namespace wrenmoor::gui::editor {

std::vector<std::string> SelectedFonts(const c::Fingerprint& fp, std::string_view family) {
  const std::string joined = IncludePlatformFonts(Str(fp.fonts.allowed), family);
  if (joined.empty()) return {};
  return base::Split(joined, ",");
}

std::vector<FontChoice> FontEditorRows(const c::Fingerprint& fp, std::string_view family, std::string_view query) {
  const FontCatalog& catalog = EmbeddedFontCatalog();
  const std::vector<std::string> selected_list = SelectedFonts(fp, family);
  const std::set<std::string_view> selected(selected_list.begin(), selected_list.end());
  std::set<std::string_view> base_fonts;
  if (auto it = catalog.find(std::string(FontCatalogKey(family))); it != catalog.end()) {
    base_fonts.insert(it->second.begin(), it->second.end());
  }
  const std::string needle = base::ToLower(query);
  std::vector<FontChoice> rows;
  const auto all = catalog.find("all");
  if (all == catalog.end()) return rows;
  rows.reserve(all->second.size());
  for (const std::string& name : all->second) {
    if (!needle.empty() && base::ToLower(name).find(needle) == std::string::npos) continue;
    rows.push_back({.name = name, .checked = selected.contains(name), .base = base_fonts.contains(name)});
  }
  return rows;
}

c::Texts ToggleFont(const c::Fingerprint& fp, std::string_view family, const std::string& name) {
  std::vector<std::string> fonts = SelectedFonts(fp, family);
  if (std::find(fonts.begin(), fonts.end(), name) == fonts.end()) {
    fonts.push_back(name);
  } else {
    std::erase(fonts, name);
  }
  const std::string joined = base::Join(fonts, ",");
  return joined.empty() ? c::Texts{} : base::Split(joined, ",");
}

}  // namespace wrenmoor::gui::editor

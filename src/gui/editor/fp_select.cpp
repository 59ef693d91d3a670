#include "gui/editor/fp_select.h"

#include "base/strings.h"

namespace wrenmoor::gui::editor {

FpSelectList FpSelectOptions(const std::string& current, const std::vector<locales::FpPreset>& options,
                             const std::string& placeholder) {
  FpSelectList out;
  out.rows = options;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i].Value != current) continue;
    out.display = options[i].DisplayLabel();
    out.current = static_cast<int>(i);
    return out;
  }
  if (current.empty()) {
    out.display = placeholder;
    out.placeholder = true;
    return out;
  }
  out.rows.insert(out.rows.begin(), locales::FpPreset{.Value = current, .Label = current});
  out.display = current;
  return out;
}

std::vector<locales::FpPreset> FpSelectFilter(const std::vector<locales::FpPreset>& rows, const std::string& query) {
  const std::string needle = base::ToLower(base::TrimSpace(query));
  std::vector<locales::FpPreset> out;
  for (const auto& r : rows) {
    if (needle.empty() ||
        base::ToLower(r.DisplayLabel() + " " + r.Value + " " + r.Secondary).find(needle) != std::string::npos) {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace wrenmoor::gui::editor

// The fingerprint tab's font list: every catalog font in catalog order,
// ticked when the profile allows it, the family's base fonts always ticked,
// filtered by a search that ignores case; and the allowed list after one
// font was clicked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gui/editor/fp_values.h"

namespace wrenmoor::gui::editor {

struct FontChoice {
  std::string name;
  bool checked = false;
  bool base = false;  // one of the family's base fonts: never unticked
};

// The allowed fonts followed by the family's base fonts, once each.
std::vector<std::string> SelectedFonts(const c::Fingerprint& fp, std::string_view family);
// The fonts the query keeps (all for an empty query).
std::vector<FontChoice> FontEditorRows(const c::Fingerprint& fp, std::string_view family, std::string_view query);
// The allowed fonts after a click on `name`: appended when it was not
// selected, every occurrence removed when it was. The base fonts stay in.
c::Texts ToggleFont(const c::Fingerprint& fp, std::string_view family, const std::string& name);

}  // namespace wrenmoor::gui::editor

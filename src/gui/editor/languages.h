// The languages editor's rules: the ordered list of page languages as a
// comma-joined text, its row moves, and the add-language dialog's ticks,
// capped at kMaxLanguages.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "locales/presets.h"

namespace wrenmoor::gui::editor {

inline constexpr std::size_t kMaxLanguages = 10;

// Entries trimmed, blanks dropped, later spellings of a language (ignoring
// case) dropped; the first spelling keeps its case and place.
std::vector<std::string> UniqueLanguages(const std::vector<std::string>& items);

// The list of a comma-joined text, normalised.
std::vector<std::string> LanguageList(const std::string& text);

// L at `from` taken out and put at `to` of the shortened list.
std::vector<std::string> MoveLanguage(std::vector<std::string> list, std::size_t from, std::size_t to);
std::vector<std::string> DeleteLanguage(std::vector<std::string> list, std::size_t at);

// The shown name of a list entry: the preset's label when it has one,
// else the entry itself.
std::string LanguageLabel(const std::string& entry, const std::vector<locales::FpPreset>& presets);

// The add-language dialog over one list.
struct LanguageDialog {
  std::vector<std::string> list;
  std::string query;
  std::vector<std::string> pending;  // ticked preset values, in ticking order

  bool Added(const std::string& value) const;
  bool Checked(const std::string& value) const;
  // Pending entries not in the list.
  std::size_t PendingNew() const;
  bool Full() const { return list.size() + PendingNew() >= kMaxLanguages; }
  bool RowDisabled(const std::string& value, bool editor_disabled) const;
  // Whether the preset is listed under the query.
  bool Matches(const locales::FpPreset& preset) const;
  void Toggle(const std::string& value);
  // The list followed by the new ticks that still fit.
  std::vector<std::string> Confirmed() const;
};

}  // namespace wrenmoor::gui::editor

#include "gui/editor/languages.h"

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace wrenmoor::gui::editor {

std::vector<std::string> UniqueLanguages(const std::vector<std::string>& items) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& item : items) {
    const std::string trimmed(base::TrimSpace(item));
    if (trimmed.empty() || !seen.insert(base::ToLower(trimmed)).second) continue;
    out.push_back(trimmed);
  }
  return out;
}

std::vector<std::string> LanguageList(const std::string& text) { return UniqueLanguages(base::Split(text, ",")); }

std::vector<std::string> MoveLanguage(std::vector<std::string> list, std::size_t from, std::size_t to) {
  if (from >= list.size()) return list;
  std::string entry = std::move(list[from]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
  to = std::min(to, list.size());
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(to), std::move(entry));
  return list;
}

std::vector<std::string> DeleteLanguage(std::vector<std::string> list, std::size_t at) {
  if (at < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
  return list;
}

std::string LanguageLabel(const std::string& entry, const std::vector<locales::FpPreset>& presets) {
  for (const auto& p : presets) {
    if (!base::EqualFold(p.Value, entry)) continue;
    std::string label = p.DisplayLabel();
    if (!base::TrimSpace(label).empty()) return label;
    break;
  }
  return entry;
}

namespace {

bool Has(const std::vector<std::string>& items, const std::string& value) {
  return std::any_of(items.begin(), items.end(), [&](const std::string& s) { return base::EqualFold(s, value); });
}

}  // namespace

bool LanguageDialog::Added(const std::string& value) const { return Has(list, value); }

bool LanguageDialog::Checked(const std::string& value) const { return Added(value) || Has(pending, value); }

std::size_t LanguageDialog::PendingNew() const {
  return static_cast<std::size_t>(
      std::count_if(pending.begin(), pending.end(), [&](const std::string& p) { return !Added(p); }));
}

bool LanguageDialog::RowDisabled(const std::string& value, bool editor_disabled) const {
  if (editor_disabled || Added(value)) return true;
  return !Checked(value) && Full();
}

bool LanguageDialog::Matches(const locales::FpPreset& preset) const {
  const std::string needle = base::ToLower(base::TrimSpace(query));
  if (needle.empty()) return true;
  return base::ToLower(preset.DisplayLabel() + " " + preset.Value).find(needle) != std::string::npos;
}

void LanguageDialog::Toggle(const std::string& value) {
  if (Checked(value)) {
    std::erase_if(pending, [&](const std::string& p) { return base::EqualFold(p, value); });
  } else {
    pending.push_back(value);
  }
}

std::vector<std::string> LanguageDialog::Confirmed() const {
  std::vector<std::string> out = list;
  const std::size_t room = list.size() >= kMaxLanguages ? 0 : kMaxLanguages - list.size();
  std::size_t taken = 0;
  for (const auto& p : pending) {
    if (Added(p)) continue;
    if (taken++ >= room) break;
    out.push_back(p);
  }
  return UniqueLanguages(out);
}

}  // namespace wrenmoor::gui::editor

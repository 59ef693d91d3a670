#include "gui/profiles/tag_pickers.h"

#include <algorithm>

#include "base/strings.h"
#include "locales/messages.h"

namespace wrenmoor::gui::profiles {

TagOptions TagPickerOptions(const std::vector<std::string>& all, const std::vector<std::string>& chosen,
                            std::string_view query, std::string_view locale) {
  TagOptions out;
  std::vector<std::string> both = all;
  both.insert(both.end(), chosen.begin(), chosen.end());
  out.options = UniqueTags(both);
  SortTagOptions(out.options, locale);
  out.visible = FilterTags(out.options, query);
  out.typed = std::string(base::TrimSpace(query));
  out.create = !out.typed.empty() && std::find(out.options.begin(), out.options.end(), out.typed) == out.options.end();
  return out;
}

// ---- Editor

void TagEditor::Open(const std::string& id, const std::vector<std::string>& tags) {
  open = true;
  owner = id;
  draft = UniqueTags(tags);
  query.clear();
  saving = false;
  err.clear();
}

std::string TagEditor::Typed() const { return std::string(base::TrimSpace(query)); }

void TagEditor::Toggle(const std::string& tag) {
  if (saving) return;
  draft = ToggleTag(draft, tag);
  query.clear();
  err.clear();
}

void TagEditor::AddTyped() {
  if (saving) return;
  const std::string typed = Typed();
  if (typed.empty()) return;
  draft.push_back(typed);
  draft = UniqueTags(draft);
  query.clear();
  err.clear();
}

std::optional<std::vector<std::string>> TagEditor::BeginSave() {
  if (saving) return std::nullopt;
  saving = true;
  err.clear();
  std::vector<std::string> tags = draft;
  tags.push_back(Typed());
  return UniqueTags(tags);
}

void TagEditor::Saved(const base::Error& error, std::string_view text) {
  saving = false;
  if (!error) {
    open = false;
    return;
  }
  const std::string_view shown = base::TrimSpace(text);
  err = shown.empty() ? locales::ProfilesTagsSaveError() : std::string(text);
}

bool TagEditor::Close() {
  if (saving) return false;
  open = false;
  return true;
}

// ---- Filter

void TagFilter::Click() {
  open = !open;
  if (open) query.clear();
}

std::vector<std::string> ToggleTag(const std::vector<std::string>& selection, const std::string& tag) {
  std::vector<std::string> out = selection;
  const auto it = std::find(out.begin(), out.end(), tag);
  if (it != out.end()) {
    out.erase(it);
  } else {
    out.push_back(tag);
  }
  return out;
}

TagFilterLabel FilterLabel(const std::vector<std::string>& selection) {
  const std::vector<std::string> s = UniqueTags(selection);
  if (s.empty()) return {.text = locales::ProfilesColTags(), .more = 0};
  const std::vector<std::string> first(s.begin(),
                                       s.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, s.size())));
  return {.text = base::Join(first, " · "), .more = s.size() > 2 ? s.size() - 2 : 0};
}

// ---- Manager

void TagManager::Open() {
  open = true;
  query.clear();
  pending.reset();
  confirm = false;
  deleting = false;
  err.clear();
}

bool TagManager::Close() {
  if (Busy()) return false;
  open = false;
  return true;
}

void TagManager::Ask(const TagUsage& usage) {
  pending = usage;
  confirm = true;
  deleting = false;
  err.clear();
}

bool TagManager::Cancel() {
  if (deleting) return false;
  pending.reset();
  confirm = false;
  err.clear();
  return true;
}

std::optional<std::string> TagManager::BeginDelete() {
  if (!pending || deleting) return std::nullopt;
  deleting = true;
  err.clear();
  return pending->label;
}

void TagManager::Deleted(const base::Error& error, std::string_view text) {
  deleting = false;
  if (!error) {
    pending.reset();
    confirm = false;
    return;
  }
  const std::string_view shown = base::TrimSpace(text);
  err = shown.empty() ? locales::ProfilesTagDeleteError() : std::string(text);
}

std::vector<TagUsage> FilterUsages(const std::vector<TagUsage>& usages, std::string_view query) {
  const std::string q = base::ToLower(base::TrimSpace(query));
  std::vector<TagUsage> out;
  for (const auto& u : usages) {
    if (q.empty() || base::ToLower(u.label).find(q) != std::string::npos) out.push_back(u);
  }
  return out;
}

// ---- Chips of the tags cell

std::size_t PackedTagChips(const std::vector<float>& text_widths, float width, float overflow, std::size_t limit) {
  const std::size_t count = text_widths.size();
  const float available = width - 8;
  if (available <= 0) return std::min(count, limit);
  const float reserve = std::min(overflow, available);
  int rows = 1;
  float used = 0;
  bool row_empty = true;
  for (std::size_t i = 0; i < count; ++i) {
    const float chip = std::min({text_widths[i] + 12, 120.0f, available});
    const float candidate = row_empty ? chip : used + 4 + chip;
    if (candidate > available) {
      ++rows;
      used = chip;
    } else {
      used = candidate;
    }
    row_empty = false;
    int needed = rows;
    if (i + 1 < count && used + 4 + reserve > available) ++needed;
    if (needed > 2) return i;
  }
  return count;
}

}  // namespace wrenmoor::gui::profiles

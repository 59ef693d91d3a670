#include "gui/profiles/tag_list.h"

#include <algorithm>

#include "base/strings.h"

namespace wrenmoor::gui::profiles {

std::vector<std::string> UniqueTags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (const std::string& tag : tags) {
    const std::string_view trimmed = base::TrimSpace(tag);
    if (trimmed.empty() || std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    kept.emplace_back(trimmed);
  }
  return kept;
}

std::vector<std::string> UniqueTagsOf(const std::optional<std::vector<std::string>>& tags) {
  return tags ? UniqueTags(*tags) : std::vector<std::string>{};
}

}  // namespace wrenmoor::gui::profiles

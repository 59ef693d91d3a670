// The cleaned form of a profile's tag list, as every tag view shows it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wrenmoor::gui::profiles {

// Every entry trimmed, blanks dropped, exact duplicates dropped (the first
// occurrence keeps its place; letter case counts).
std::vector<std::string> UniqueTags(const std::vector<std::string>& tags);
// The same for a list that may be absent (none: no tags).
std::vector<std::string> UniqueTagsOf(const std::optional<std::vector<std::string>>& tags);

}  // namespace wrenmoor::gui::profiles

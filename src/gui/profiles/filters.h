// The pure rules of the profile list's filters: the collators of the group
// and tag orders, a profile's search text and kernel major, the cleaned tag
// lists and the tag pickers' order and search.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/group.h"
#include "db/profile.h"
#include "gui/profiles/tag_list.h"

namespace wrenmoor::chromium {
struct Version;
struct Fingerprint;
}  // namespace wrenmoor::chromium

namespace wrenmoor::gui::profiles {

// One choice of a group filter: value "" is every group, "none" no group.
struct GroupFilterChoice {
  std::string value;
  std::string label;
  std::int64_t count = 0;
  db::Group group;
};

// A tag in use and the number of profiles that carry it.
struct TagUsage {
  std::string label;
  std::int64_t count = 0;
  bool operator==(const TagUsage&) const = default;
};

// A Unicode collator of one language ("en", "zh", ...).
class Collator {
 public:
  // `fold`: letter case is ignored and runs of digits compare by value.
  Collator(std::string_view language, bool fold);
  ~Collator();
  Collator(Collator&&) noexcept;
  Collator& operator=(Collator&&) noexcept;
  // Below, equal to or above zero as `a` sorts before, with or after `b`.
  int Compare(std::string_view a, std::string_view b) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The group sort's collator, built on first use and again when the
// language of back-end texts changes ("en": English, else Chinese).
class GroupCollator {
 public:
  const Collator& For(std::string_view backend_language);

 private:
  std::unique_ptr<Collator> collator_;
  bool english_ = false;
};

// The kernel major the profile asks for: the fingerprint's major when
// positive, else its selected version up to the first ".".
std::string ProfileKernelMajor(const db::Profile& profile);
// The same of a decoded kernel section.
std::string KernelMajorOf(const chromium::Version& kernel);

// The lower-case text the search box is matched against: "#id", the id,
// name, "Chromium", kernel major and versions, system, device model and
// chip, tags and notes.
std::string ProfileSearchText(const db::Profile& profile);
// The same from the profile's fingerprint as decoded already (at least its
// kernel, identity and hardware sections; the empty one when it does not
// decode).
std::string ProfileSearchTextOf(const db::Profile& profile, const chromium::Fingerprint& fp);

// 0 for a tag led by a digit (or with no letter or digit at all), 1 for a
// Han character, 2 for any other letter; what leads is the first letter or
// digit.
int TagRank(std::string_view tag);
// Sorts tags for the pickers in the interface locale ("en", "zh-Hans"):
// in Chinese by rank first, then by collation; stable.
void SortTagOptions(std::vector<std::string>& tags, std::string_view locale);
// The entries whose lower-case form contains the trimmed, lower-cased
// search text; every entry for a blank one.
std::vector<std::string> FilterTags(const std::vector<std::string>& tags, std::string_view search);

}  // namespace wrenmoor::gui::profiles

// The changed fingerprint fields of a pre-launch check's fingerprint
// message, sorted into categories for the check dialog. The message is the
// browser service's Chinese text, never a translation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::gui::profiles {

struct FingerprintChangeGroup {
  // "identity", "hardware", "noise", "device", "preferences", "other".
  std::string category;
  std::vector<std::string> fields;
  bool operator==(const FingerprintChangeGroup&) const = default;
};

struct FingerprintChanges {
  std::int64_t count = 0;
  std::vector<FingerprintChangeGroup> groups;  // non-empty, "other" last
  std::vector<std::string> notes;              // the other sentences
  bool operator==(const FingerprintChanges&) const = default;
};

// None when the message lists no changed field.
std::optional<FingerprintChanges> PresentFingerprintChanges(std::string_view message);

// The display text of a category in the interface language.
std::string ChangeCategoryLabel(std::string_view category);

}  // namespace wrenmoor::gui::profiles

// A profile's browser identity in a few words for the table, the cards and
// the column widths, and the rows of its details panel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/profile.h"

namespace wrenmoor::gui::profiles {

struct FingerprintSummary {
  std::string device;  // the template's model, else "No linked template"
  std::string chip;    // empty when unknown
  std::string cpu;
  std::string ram;
  std::string resolution;
  std::string language;
  bool mobile = false;
  std::string os;                                            // the emulated system as stored ("windows", ...)
  std::string platform;                                      // the navigator platform as stored
  std::vector<std::pair<std::string, std::string>> details;  // label, value
  bool operator==(const FingerprintSummary&) const = default;
};

FingerprintSummary SummarizeFingerprint(const db::Profile& profile);

// The summary and ProfileKernelMajor of a profile from one decode of its
// fingerprint: a list shows both for every row.
struct DescribedProfile {
  FingerprintSummary summary;
  std::string kernel_major;
};
DescribedProfile DescribeProfile(const db::Profile& profile);

// What a list's column widths read of every row: the summary's device and
// chip and the kernel's major version, from a decode of only the sections
// they come from (the others are checked as for the summary).
struct ProfileMakeup {
  std::string device;
  std::string chip;
  std::string kernel_major;
  bool operator==(const ProfileMakeup&) const = default;
};
ProfileMakeup DescribeMakeup(const db::Profile& profile);

// A profile's make-up as a page's load made it, with the texts it was
// made from (their hash) and the interface language of its words.
struct ListedProfile {
  ProfileMakeup makeup;
  std::uint64_t texts = 0;
  std::string language;
};
// What a page's load makes of every profile off the event loop, from one
// decode: its search text and its make-up.
struct ProfileListing {
  std::string search_text;
  ListedProfile listed;
};
ProfileListing ListProfile(const db::Profile& profile);
// The hash of the texts a profile's make-up is made from.
std::uint64_t MakeupTexts(const db::Profile& profile);

// The panel's accessible description: its title, then "label: value" lines.
std::string FingerprintDescription(const FingerprintSummary& summary);

}  // namespace wrenmoor::gui::profiles

// The read-only summary of the fingerprint being edited: one labelled row
// per aspect, grouped under four titles, and the Client Hints lines of the
// device tab. Every text is in the current interface language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chromium/fingerprint.h"
#include "chromium/registry.h"
#include "gui/editor/fp_device.h"

namespace wrenmoor::gui::editor {

struct SummaryRow {
  std::string label;
  std::string value;
  friend bool operator==(const SummaryRow&, const SummaryRow&) = default;
};

struct SummaryGroup {
  std::string title;
  std::vector<SummaryRow> rows;
  friend bool operator==(const SummaryGroup&, const SummaryGroup&) = default;
};

struct SummaryGroupDefinition {
  std::string title;
  std::vector<std::string> labels;
};

// 23 rows, then the gyroscope and network-type rows where the target
// emulates them.
std::vector<SummaryRow> BuildSummary(const DeviceDetails* details, const c::Fingerprint& fp,
                                     const c::Binding* binding = nullptr);
// The rows under the four groups by label (a later row of a label wins),
// then "Other information" for any row no group names.
std::vector<SummaryGroup> GroupSummary(const std::vector<SummaryRow>& rows);
std::vector<SummaryGroupDefinition> SummaryGroups();

std::vector<std::string> UserAgentMetadataLines(const c::Opt<c::ClientHints>& hints);
// A short identifier of a noise seed (8 upper-case hexadecimal digits), ""
// for no seed or 0.
std::string NoiseSummaryID(const c::Opt<std::int64_t>& seed);
// "On", "Close" or "Default".
std::string SettingLabel(const c::Opt<std::string>& mode);
std::string LocationSummary(const c::Fingerprint& fp);
std::string ResolutionSummary(const c::Fingerprint& fp);

}  // namespace wrenmoor::gui::editor

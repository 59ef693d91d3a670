// What the device tab shows and how its edits change the fingerprint, apart
// from the widgets: the per-frame facts of the edited fingerprint and its
// device template, the CPU and RAM rows, the ways an edit is written and the
// resolution mode switch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chromium/fingerprint.h"
#include "gui/editor/fp_device.h"

namespace wrenmoor::gui::editor {

// The lists the kernel selector offers beside the fingerprint's version.
struct KernelLists {
  std::vector<std::string> ua_versions;
  std::vector<std::string> installed;
  std::vector<std::string> available;
};

struct DeviceTabFrame {
  std::string os_family;
  bool mobile = false;
  std::string kernel_version;
  std::vector<std::string> versions;         // the version, then the three lists, repeats kept
  std::vector<std::int64_t> cpu_options;     // macOS only
  std::vector<std::int64_t> memory_options;  // macOS only
  std::optional<HardwareOption> matching;    // the template's variant of this identity
  double cores = 0;
  double memory = 0;
  bool template_bound = false;
  bool randomize = false;
  // A segmented choice where the template offers several, else a chip.
  bool cpu_choice = false;
  bool ram_choice = false;
  std::string cpu_chip;
  std::string ram_chip;
  // Device name and MAC address rows: disabled beyond the tab's lock.
  bool device_name_fixed = false;
  bool mac_address_fixed = false;
};

// The frame's facts from the frame's copy of the fingerprint.
DeviceTabFrame DeviceTabFrameOf(const c::Fingerprint& copy, const DeviceDetails* device, const KernelLists& lists);

// An edit written the "reset" way: the generation facts other than
// randomize-on-launch are dropped with it.
void WriteReset(c::Fingerprint& fp, const std::function<void(c::Fingerprint&)>& edit);
// An edit written the "seed-blank" way: a present generation seed becomes "".
void WriteSeedBlank(c::Fingerprint& fp, const std::function<void(c::Fingerprint&)>& edit);

// The template variant for a picked core count or memory size ("16 GB" reads
// as 16), or the message shown when the template has none.
struct HardwareChoice {
  std::optional<HardwareOption> option;
  std::string error;
};
HardwareChoice ChooseCPUCores(const DeviceDetails* device, std::string_view picked);
HardwareChoice ChoosePhysicalMemory(const DeviceDetails* device, std::string_view picked);

// The resolution row's state between frames.
struct ResolutionState {
  bool pending = false;              // "preset" chosen, its value dropped
  std::optional<std::string> draft;  // the typed custom text
};

// A new resolution mode: keeps the size where it still means the same.
void ChangeResolutionMode(c::Fingerprint& fp, ResolutionState& state, std::string_view mode);
// A typed custom size; a text that does not parse leaves no size.
void TypeResolution(c::Fingerprint& fp, ResolutionState& state, std::string_view text);
// A picked preset size.
void PickResolutionPreset(c::Fingerprint& fp, ResolutionState& state, std::string_view value);
// The preset select's placeholder.
std::string PresetResolutionPlaceholder(const c::Fingerprint& fp, const ResolutionState& state);

// The one-line hardware summary of a device template.
std::string DeviceTemplateText(const DeviceDetails& device);

// One row of the kernel selector's list.
struct KernelRow {
  std::string version;
  bool current = false;
  bool installed = false;
  bool downloadable = false;  // every version while the catalog is not loaded
  bool installing = false;
};
// The supported candidates once each, newest first. `available`: none while
// the catalog is not loaded; `installing`: the version an install job runs
// for, empty for none.
std::vector<KernelRow> KernelRows(std::string_view current, const std::vector<std::string>& candidates,
                                  const std::vector<std::string>& installed,
                                  const std::optional<std::vector<std::string>>& available,
                                  std::string_view installing);

// The platform selector's changes, each the whole new list of system keys:
// the family's keys move behind the others'.
// A click on a family's tile: removes the family when any key of it is
// chosen, else chooses all of it.
std::vector<std::string> ToggleFamily(const std::vector<std::string>& keys, std::string_view family);
// A click on the family's "all" row.
std::vector<std::string> ToggleAllVersions(const std::vector<std::string>& keys, std::string_view family);
// A click on a version row; every version chosen becomes the "all" key.
std::vector<std::string> ToggleVersion(const std::vector<std::string>& keys, std::string_view family,
                                       std::string_view version);

}  // namespace wrenmoor::gui::editor

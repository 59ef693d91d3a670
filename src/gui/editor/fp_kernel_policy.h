// Which kernel versions and emulated systems the editor accepts together:
// the kernel version and OS key inside a fingerprint, the kernel family's own
// answer to what it can emulate, the system versions offered for a
// generation, and the resolution of a generation request from the user's
// selection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "chromium/fingerprint.h"
#include "chromium/launch.h"
#include "chromium/registry.h"
#include "gui/editor/fp_device.h"

namespace wrenmoor::gui::editor {

// The display text of a back-end error in the interface language; the shell
// supplies it, so the model shows errors as every other page does.
using ErrorText = std::function<std::string(const base::Error&)>;

// "family:version" of the identity, "family:all" without a version, "" when
// the identity names no OS.
std::string FingerprintOS(const c::Fingerprint& fp);
void SetFingerprintOS(c::Fingerprint& fp, std::string_view key);
// The selected kernel version, else the major, else "".
std::string FingerprintKernelVersion(const c::Fingerprint& fp);
// Selects a kernel version; a different one forgets the full version,
// revision and release date of the previous one.
void SetFingerprintKernelVersion(c::Fingerprint& fp, std::string_view version);

// The kernel family's binding for the editor, without installation roots.
// Built once per family and shared: its services keep no state.
base::Result<c::Binding> GuiBinding(std::string_view family);
// What the family can emulate for the identity's target; empty when no
// binding can be had or the target is refused.
c::Capabilities GuiCapabilities(const c::Fingerprint& fp, const c::Binding* binding = nullptr);
// The support the capabilities give a feature ("override", "unsupported"),
// "" when they do not list it.
std::string FeatureSupport(const c::Capabilities& capabilities, std::string_view feature);

// The editor's copy of a generator's template facts; none without a model.
std::optional<DeviceDetails> DeviceDetailsOf(const std::optional<c::DeviceDetails>& details);

std::string KernelVersionError(std::string_view version);
// The leading ASCII digits of a text as a number, 0 without any.
std::int64_t LeadingInt(std::string_view text);
// Negative, 0 or positive as a is older, equal or newer than b.
std::int64_t CompareVersions(std::string_view a, std::string_view b);

bool IsCompatibleSystemVersion(std::string_view key, std::string_view kernel, const c::Binding* binding = nullptr);
// System version texts ("Mac OS X 14", "Linux") the key may be generated
// with, shuffled.
base::Result<std::vector<std::string>> SystemVersionCandidates(std::string_view key, std::string_view kernel,
                                                               const c::Binding* binding = nullptr);
base::Result<std::string> ChooseSystemVersion(bool keep, const c::Fingerprint& fp, const c::Binding* binding = nullptr);
// Why the identity's kernel and User-Agent disagree, "" when they agree.
// Why the kernel cannot emulate that system version: the kernel's own
// capability error, else the does-not-support text.
std::string UnavailableVersionReason(std::string_view family, std::string_view label, std::string_view version,
                                     std::string_view kernel, const c::Binding* binding, const ErrorText& error_text);
std::string KernelMismatch(const c::Fingerprint& fp, const c::Binding* binding, const ErrorText& error_text);
// The OS and kernel of a generation request picked from the selection.
base::Result<c::Fingerprint> ResolveGenerationSelection(const std::vector<std::string>& installed, bool pinned,
                                                        const c::Binding* binding, const c::Fingerprint& fp);

}  // namespace wrenmoor::gui::editor

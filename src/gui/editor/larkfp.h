// The fingerprint as the profile editor keeps it: the defaults a new profile
// starts from, the repair of a stored one when it is opened, the folding of a
// generator result into the edited one, the generator fields to ask for and
// the clean-up before it is saved. Pure functions of their arguments.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "chromium/fingerprint.h"
#include "chromium/launch.h"
#include "chromium/registry.h"
#include "gui/editor/fp_kernel_policy.h"

namespace wrenmoor::gui::editor {

c::Fingerprint DefaultLarkFingerprint();
// The fingerprint of a new profile on that host ("linux", "windows"; any
// other name gives macOS), every version of the host's family allowed.
c::Fingerprint NewProfileFingerprint(std::string_view host_os);
// A stored fingerprint over the defaults, with modes the editor no longer
// offers mapped to current ones.
c::Fingerprint NormalizeLarkFingerprint(const c::Fingerprint& stored);
// The settings switched to custom mode, unset switches given their
// defaults.
c::LaunchSettings CustomBrowserSettings(c::LaunchSettings settings);
// The generator fields a generation of this fingerprint asks for.
std::vector<c::FieldID> FingerprintGenerationFields(const c::Fingerprint& fp, const c::Binding* binding = nullptr);

// Whether a generated fingerprint fits the selected kernel version (the
// generated one when `selected` is empty) and OS key; the message when not.
base::Error ValidateGeneratedUA(std::string_view selected, std::string_view os_key, const c::Fingerprint& generated,
                                const c::Binding* binding, const ErrorText& error_text);
// The generated identity folded into the edited one: the generator's
// User-Agent, kernel, template hardware, seeds and GPU, the user's own
// choices kept.
base::Result<c::Fingerprint> MergeGeneratedFingerprint(std::string_view os_key, const c::Fingerprint& current,
                                                       const c::Fingerprint& generated, const c::Binding* binding,
                                                       const ErrorText& error_text);
// The same for a device re-roll, which leaves the generation seed empty.
base::Result<c::Fingerprint> MergeGeneratedDeviceProfile(const c::Fingerprint& current, const c::Fingerprint& generated,
                                                         const c::Binding* binding, const ErrorText& error_text);
// The fingerprint as it is stored: derived fields filled in, values of modes
// that do not use them cleared.
c::Fingerprint SerializeLarkFingerprint(const c::Fingerprint& fp);

}  // namespace wrenmoor::gui::editor

// Helpers shared by the steps of the configuration build.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sprintf.h"
#include "browser/larkconfig/config.h"

namespace wrenmoor::browser::larkconfig {

// The member `key` of an object, or nullptr when `map` is absent, not an
// object or has no such member.
const Json* Lookup(const Json* map, std::string_view key);
inline const Json* Lookup(const Json& map, std::string_view key) { return Lookup(&map, key); }

// A finite number from a number or from text in decimal syntax.
std::optional<double> Number(const Json* value);
// A boolean itself, else a number (or numeric text) equal to 1.
bool Enabled(const Json* value);
// A text member trimmed and lower-cased; "" for anything else.
std::string Mode(const Json* map, std::string_view key);
inline std::string Mode(const Json& map, std::string_view key) { return Mode(&map, key); }
// A text member trimmed; "" for anything else.
std::string TrimmedText(const Json* map, std::string_view key);
inline std::string TrimmedText(const Json& map, std::string_view key) { return TrimmedText(&map, key); }
// A shallow copy of an object, else a new empty object.
Json CloneObject(const Json* value);
// The texts of a list (other items skipped), or the trimmed non-empty
// comma-separated items of a text.
std::vector<std::string> StringsOf(const Json* value);
// Trimmed text, or a number in its shortest plain decimal form; "" for
// anything else.
std::string ScalarText(const Json* value);
// The effective browser settings of the advanced map.
Json BrowserSettings(const Json* advanced);
// Merges the items into the list-valued switch `name` of `switches`.
void MergeFeatures(Json& switches, std::string_view name, const std::vector<std::string>& items);

// The major number of the fingerprint's kernel_version: its trimmed text up
// to the first ".", read as a decimal integer; 0 otherwise.
std::int64_t LeadingMajor(const Json& fingerprint);

// "desktop", "android" or "ios".
std::string PlatformKind(const Json& fingerprint);
std::string PlatformFamily(std::string_view text);

struct WebGPUSettings {
  std::string mode;             // "webgl", "real" or "disabled"
  std::optional<Json> adapter;  // only for "webgl"
};
WebGPUSettings EffectiveWebGPUOf(const Json& fingerprint);

template <class... A>
base::Error Invalid(std::string_view format, const A&... args) {
  return base::Errorf("%w: %s", ErrInvalidConfiguration, base::Sprintf(format, args...));
}
inline base::Error Invalid(std::string_view message) {
  return base::Errorf("%w: %s", ErrInvalidConfiguration, std::string(message));
}

// The steps of Build, in the order Build runs them.
struct StepInput {
  const Input& input;
  const Json& fingerprint;  // merged with the defaults
};
base::Error ApplyLaunchPaths(Config& config, const StepInput& in);
void ApplyBasic(Config& config, const StepInput& in);
std::string SpeechVoiceLanguage(const Json& fingerprint);
void ApplySpeechVoices(const Json& fingerprint, std::string_view language, Config& config);
base::Error ApplyUserAgent(Config& config, const StepInput& in);
base::Error ApplyAdvanced(Config& config, const StepInput& in);
base::Error ApplyVirtualCamera(Config& config, const StepInput& in);
base::Error ValidateModes(const Json& fingerprint);
base::Error ApplyModes(Config& config, const StepInput& in);
base::Error ApplyProxy(Config& config, const StepInput& in);
base::Error ApplyArtifacts(Config& config, const StepInput& in);
base::Error BuildArgs(Config& config, const StepInput& in);

// User switches.
base::Error ValidateFlag(std::string_view name);
base::Result<std::map<std::string, std::string>> ParseCommandLine(const Json* value);

// The voice list with the profile's voice marked, or none when the stored
// list does not decode.
std::optional<Json> SelectSpeechVoices(std::string_view language);

// Embedded documents.
std::string_view FontListDocument();
std::string_view SpeechVoicesDocument();

// Writes `data` as `name` inside the directory `root_fd`: a private
// temporary file, synced, renamed over the final name.
base::Error WritePrivate(int root_fd, std::string_view name, std::string_view data);
base::Error RejectSymlinkFile(int root_fd, std::string_view name);

// Renders and stores "custom-icon.png".
base::Error WriteCustomIcon(int root_fd, std::string_view identifier, std::string_view platform,
                            std::string_view theme);
base::Result<std::string> RenderCustomIcon(std::string_view identifier, std::string_view platform,
                                           std::string_view theme);
// The theme picture and the same picture with the identifier drawn on it,
// before normalisation (256x256 non-premultiplied RGBA each).
struct IconCanvases {
  std::vector<std::uint8_t> picture;
  std::vector<std::uint8_t> drawn;
};
base::Result<IconCanvases> CustomIconCanvases(std::string_view identifier, std::string_view theme);

}  // namespace wrenmoor::browser::larkconfig

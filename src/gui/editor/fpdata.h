// The profile editor's fixed data: the emulated OS families with their
// navigator platforms and User-Agent names, the font catalog compiled into
// the program, the help texts of its switches and segments, and the checks of
// the fields the user types.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "chromium/fingerprint.h"
#include "chromium/registry.h"

namespace wrenmoor::gui::editor {

struct OSFamily {
  std::string_view id;                         // "windows", "macos", "linux", "android", "ios"
  std::string_view label;                      // "Windows", "macOS", ...
  std::span<const std::string_view> versions;  // "all" first
};

// The five families in the order the editor offers them.
std::span<const OSFamily> OSFamilies();
// The family of that id, or none.
const OSFamily* FindOSFamily(std::string_view id);
// navigator.platform of a family ("Win32", "MacIntel", ...), "" for others.
std::string_view NavigatorPlatform(std::string_view family);
// The system name in User-Agent system versions ("Mac OS X"), "" for others.
std::string_view UserAgentOSName(std::string_view family);
// The font catalog key of a family's base fonts: win32, darwin, linux or
// mobile; darwin for any other id.
std::string_view FontCatalogKey(std::string_view family);

// Catalog key ("all", "win32", "darwin", "mobile", "linux") to font names.
using FontCatalog = std::map<std::string, std::vector<std::string>>;

// The font lists compiled into the program, shared with the launch
// configuration build.
std::string_view FontCatalogDocument();
base::Result<FontCatalog> DecodeFontCatalog(std::string_view text);
// The decoded catalog; the process stops with "invalid font catalog" when
// the text does not decode.
FontCatalog FontCatalogOrStop(std::string_view text);
// The compiled-in catalog, decoded once; the process stops with "invalid
// font catalog" when it does not decode.
const FontCatalog& EmbeddedFontCatalog();
// Decodes the compiled-in documents before the first frame, so that a broken
// one stops the start rather than the first editor that opens.
void LoadEditorData();

// The user's comma-separated fonts, trimmed, without blanks, "all" and
// repeats, followed by the family's base fonts they did not name; joined
// with ",".
std::string IncludePlatformFonts(std::string_view fonts, std::string_view family);

// A trimmed decimal with at most six decimals within [minimum, maximum].
bool ValidDecimal(std::string_view text, double minimum, double maximum);
// A trimmed run of at most 15 digits within [minimum, maximum].
bool ValidInteger(std::string_view text, std::int64_t minimum, std::int64_t maximum);
// A MAC address of six hexadecimal pairs separated by ":" or "-".
bool ValidMACAddress(std::string_view text);
// "iPhone", "iPad" or "iPod".
bool IsIOSDeviceName(std::string_view platform);

// A typed geoposition "latitude,longitude[,accuracy]".
struct GeoParts {
  std::string latitude;
  std::string longitude;
  std::string accuracy;  // "1000" when not typed
  // The messages of the three parts, empty where a part is valid.
  std::array<std::string, 3> Errors() const;
};

GeoParts ParseGeoposition(std::string_view text);
// The first message of ParseGeoposition(text).Errors(), or "".
std::string ValidateGeoposition(std::string_view text);

// Width and height texts around the first "x" or "×" (untrimmed); without a
// separator the whole text is the width.
std::pair<std::string, std::string> ParseResolution(std::string_view text);
// The live messages of the two parts; a blank part has none.
std::pair<std::string, std::string> ResolutionErrors(std::string_view text);
// The message shown on save, or "" when both parts are sizes.
std::string ValidateResolution(std::string_view text);

// The note under custom media device counts, or "" when none applies.
std::string MediaDeviceSupportMessage(bool automatic, const chromium::Binding* binding,
                                      const chromium::Fingerprint& fp);

// Segment key ("webrtc", "geolocation", ...) to option value to tooltip, in
// the current interface language.
std::map<std::string, std::map<std::string, std::string>> FingerprintOptionHelp();
// Switch label to tooltip, in the current interface language.
std::map<std::string, std::string> FingerprintHelp();

}  // namespace wrenmoor::gui::editor

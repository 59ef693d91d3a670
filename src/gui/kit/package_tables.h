// The lookup tables, compiled text patterns and decoded documents the GUI's
// pages share, built once at start (before the App exists) and only read
// afterwards, from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/kit/color.h"
#include "locales/fingerprint_presets.h"

namespace re2 {
class RE2;
}

namespace wrenmoor::gui {

struct GuiPatterns {
  std::shared_ptr<const re2::RE2> heading;           // a level-two heading line
  std::shared_ptr<const re2::RE2> code_block;        // a fenced code block, shortest match
  std::shared_ptr<const re2::RE2> base_url_export;   // the base-URL export line of a code block
  std::shared_ptr<const re2::RE2> path_placeholder;  // an escaped {NAME} of a path
  std::shared_ptr<const re2::RE2> token_line;        // the guide's line that introduces the token
  std::shared_ptr<const re2::RE2> apple_platform;    // a whole Apple mobile platform value
  std::shared_ptr<const re2::RE2> dimensions_loose;  // width x height, blanks allowed around
  std::shared_ptr<const re2::RE2> decimal;           // at most six fraction digits
  std::shared_ptr<const re2::RE2> unsigned_integer;
  std::shared_ptr<const re2::RE2> mac_address;
  std::shared_ptr<const re2::RE2> dimensions;  // width x height, blanks only around the sign
  std::shared_ptr<const re2::RE2> dimension_separator;
  std::shared_ptr<const re2::RE2> image_data_url;    // a custom group icon
  std::shared_ptr<const re2::RE2> kernel_version;    // four parts, no leading zero
  std::shared_ptr<const re2::RE2> list_item_prefix;  // of a release-note line
  std::shared_ptr<const re2::RE2> mobile_platform;   // anywhere in a text
  std::shared_ptr<const re2::RE2> apple_mobile;      // anywhere in a text
  std::shared_ptr<const re2::RE2> web_address;       // a whole http(s) address
  std::shared_ptr<const re2::RE2> country_code;      // two letters
};

struct ChangeGroup {
  std::string code;
  std::vector<std::string> labels;  // Simplified Chinese, as the check reports them
};

struct PackageTables {
  GuiPatterns patterns;
  std::map<std::string, std::string, std::less<>> navigator_platforms;  // "windows" → "Win32"
  std::map<std::string, std::string, std::less<>> system_names;         // "macos" → "Mac OS X"
  std::map<std::string, std::string, std::less<>> dns_defaults;         // DNS mode → default server
  std::vector<ChangeGroup> change_groups;
  const std::map<std::string, std::string, std::less<>>* guide_snippets = nullptr;  // of the automation guide
  const locales::FingerprintPresets* presets = nullptr;
  std::map<std::string, std::vector<std::string>> fonts;  // "all", "win32", "darwin", "mobile", "linux"
  Color latency_fast, latency_medium, latency_slow;       // of the light theme
};

// Builds the tables (once; later calls return the same). An embedded
// document that does not decode stops the program with its message.
const PackageTables& InitPackageTables();
// A fresh build of the tables (what InitPackageTables does once).
PackageTables BuildPackageTables();
inline const PackageTables& Tables() { return InitPackageTables(); }

// The font catalog document as decoded, or its message.
std::optional<std::map<std::string, std::vector<std::string>>> DecodeFontCatalog(std::string_view text);

// The code of the change group whose list holds `label`, else "other".
std::string ChangeGroupOf(std::string_view label);

// The name that replaces the language library's name of a region, in
// English or Chinese; none for other regions.
std::optional<std::string> RegionNameOverride(std::string_view region, bool english);

// The pattern of the guide line that begins with `token_line` and has at
// least one more character.
std::string TokenLinePattern(std::string_view token_line);

}  // namespace wrenmoor::gui

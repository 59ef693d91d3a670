// The runtime marker file that the browser service leaves in a profile's
// directory: decoding and the identity checks the repair relies on.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace wrenmoor::db {

inline constexpr std::string_view kRuntimeMarkerFileName = ".wrenmoor-runtime.json";
inline constexpr std::size_t kMaxRuntimeMarkerSize = 65536;

struct RuntimeMarker {
  std::string profile_id;
  std::string profile_dir;
  std::string user_id;
  bool ready = false;
};

enum class MarkerDecodeError {
  kInvalid,    // not one JSON object of the four members
  kExtraData,  // something other than white space follows the object
};

// Decodes the marker text: one JSON object (or null) whose members are
// among profile_id, profile_dir, user_id (strings) and ready (boolean),
// matched without regard to ASCII case; nothing but JSON white space after it.
std::expected<RuntimeMarker, MarkerDecodeError> DecodeRuntimeMarker(std::string_view text);

// The JSON text of a runtime identity, as stored in its settings row and
// in the marker file: profile_dir, user_id, profile_id, ready.
std::string EncodeRuntimeMarker(const RuntimeMarker& marker);

// A profile ID that can name a directory inside the profiles folder: not
// empty, "." or "..", and free of slashes, backslashes, colons and NULs.
bool IsSafeProfileDirName(std::string_view id);

}  // namespace wrenmoor::db

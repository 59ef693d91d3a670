#include "db/runtime_marker.h"

#include "jsonutil/json.h"
#include "jsonutil/record.h"

namespace wrenmoor::db {

constexpr auto JsonFields(jsonutil::Tag<RuntimeMarker>) {
  using jsonutil::Field;
  return std::tuple{Field("profile_dir", &RuntimeMarker::profile_dir), Field("user_id", &RuntimeMarker::user_id),
                    Field("profile_id", &RuntimeMarker::profile_id), Field("ready", &RuntimeMarker::ready)};
}

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::expected<RuntimeMarker, MarkerDecodeError> DecodeRuntimeMarker(std::string_view text) {
  jsonutil::ParseLimits limits;
  limits.max_bytes = kMaxRuntimeMarkerSize;
  auto leading = jsonutil::ParseLeading(text, limits);
  if (!leading) return std::unexpected(MarkerDecodeError::kInvalid);
  RuntimeMarker marker;
  jsonutil::DecodeOptions options;
  options.case_insensitive = true;
  options.disallow_unknown = true;
  if (!jsonutil::DecodeFrom(leading->value, marker, options).ok()) return std::unexpected(MarkerDecodeError::kInvalid);
  for (char c : leading->rest) {
    if (!IsJSONSpace(c)) return std::unexpected(MarkerDecodeError::kExtraData);
  }
  return marker;
}

std::string EncodeRuntimeMarker(const RuntimeMarker& marker) { return jsonutil::Encode(marker); }

bool IsSafeProfileDirName(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace wrenmoor::db

// What the cookie readers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cookie/cookie.h"
#include "jsonutil/json.h"

namespace wrenmoor::cookie::internal {

// Expiry times are whole seconds up to the largest whole number a double
// holds exactly (2^53 - 1).
inline constexpr std::int64_t kMaxExpiry = 9007199254740991;

// A decimal whole number of seconds from 0 to kMaxExpiry, or none.
std::optional<std::int64_t> ParseExpirySeconds(std::string_view text);

// The text without one leading UTF-8 byte-order mark, trimmed.
std::string_view Prepared(std::string_view text) noexcept;

// True when `s` holds a tab, carriage return or line feed (or NUL, with
// `nul`).
bool HasControl(std::string_view s, bool nul) noexcept;

// Bounds of every JSON text read here: the kernel's export of 100,000
// cookies is larger than the decoder's default size.
jsonutil::ParseLimits TextLimits();

// The readers of each format; `text` is prepared and not empty.
base::Result<std::vector<Cookie>> ParseJSONText(std::string_view text, std::string_view default_domain);
base::Result<std::vector<Cookie>> ParseNetscapeText(std::string_view text);
base::Result<std::vector<Cookie>> ParseHeaderText(std::string_view text, std::string_view default_domain);

}  // namespace wrenmoor::cookie::internal

// Times of the proxies page's tabs shown in the local time zone.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace wrenmoor::gui::proxies {

// `t` in the local time zone, formatted for `locale` ("en", "zh-Hans") by
// the CLDR date-time skeleton; empty when the formatter is unavailable.
std::string FormatLocalSkeleton(const base::Time& t, std::string_view skeleton, std::string_view locale);

// `t` in the local time zone as "15:04:05.000000"; empty for the zero time.
std::string LocalClockMicros(const base::Time& t);

}  // namespace wrenmoor::gui::proxies

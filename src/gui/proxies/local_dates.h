// Times of the proxies page's tabs shown in the local time zone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"

namespace wrenmoor::gui::proxies {

// Times in the local time zone, formatted for `locale` ("en", "zh-Hans")
// by a CLDR date-time skeleton. Making one costs far more than formatting
// with it: a list keeps one for its rows. The zone is the one in effect
// when it was made.
class SkeletonFormatter {
 public:
  SkeletonFormatter(std::string_view skeleton, std::string_view locale);
  ~SkeletonFormatter();
  SkeletonFormatter(SkeletonFormatter&&) noexcept;
  SkeletonFormatter& operator=(SkeletonFormatter&&) noexcept;
  // Empty when the formatter is unavailable.
  std::string Format(const base::Time& t) const;

 private:
  struct Icu;
  std::unique_ptr<Icu> icu_;
};

// `t` formatted by a formatter made for this one call.
std::string FormatLocalSkeleton(const base::Time& t, std::string_view skeleton, std::string_view locale);

// `t` in the local time zone as "15:04:05.000000"; empty for the zero time.
std::string LocalClockMicros(const base::Time& t);

}  // namespace wrenmoor::gui::proxies

#include "gui/proxies/local_dates.h"

#include <unicode/udat.h>
#include <unicode/udatpg.h>

#include <ctime>
#include <memory>
#include <vector>

#include "base/sprintf.h"
#include "gui/proxies/unicode_text.h"

namespace wrenmoor::gui::proxies {
namespace {

// ICU wants "zh_Hans"-style or BCP 47 tags; both forms read the same.
std::string IcuLocale(std::string_view locale) { return locale.empty() ? std::string("en") : std::string(locale); }

}  // namespace

struct SkeletonFormatter::Icu {
  std::unique_ptr<UDateFormat, decltype(&udat_close)> format{nullptr, udat_close};
};

SkeletonFormatter::SkeletonFormatter(std::string_view skeleton, std::string_view locale)
    : icu_(std::make_unique<Icu>()) {
  const std::string loc = IcuLocale(locale);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UDateTimePatternGenerator, decltype(&udatpg_close)> generator(udatpg_open(loc.c_str(), &status),
                                                                                udatpg_close);
  if (U_FAILURE(status)) return;
  const std::u16string skel = ToUtf16(skeleton);
  std::vector<UChar> pattern(128);
  int32_t length = udatpg_getBestPattern(generator.get(), reinterpret_cast<const UChar*>(skel.data()),
                                         static_cast<int32_t>(skel.size()), pattern.data(),
                                         static_cast<int32_t>(pattern.size()), &status);
  if (U_FAILURE(status)) return;
  // The time zone argument null: the process's local zone.
  UDateFormat* format =
      udat_open(UDAT_PATTERN, UDAT_PATTERN, loc.c_str(), nullptr, -1, pattern.data(), length, &status);
  if (U_FAILURE(status)) {
    if (format) udat_close(format);
    return;
  }
  icu_->format.reset(format);
}

SkeletonFormatter::~SkeletonFormatter() = default;
SkeletonFormatter::SkeletonFormatter(SkeletonFormatter&&) noexcept = default;
SkeletonFormatter& SkeletonFormatter::operator=(SkeletonFormatter&&) noexcept = default;

std::string SkeletonFormatter::Format(const base::Time& t) const {
  if (!icu_ || !icu_->format) return {};
  UDateFormat* format = icu_->format.get();
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> out(128);
  const auto millis = static_cast<UDate>(t.unix_millis());
  int32_t length = udat_format(format, millis, out.data(), static_cast<int32_t>(out.size()), nullptr, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.resize(static_cast<std::size_t>(length) + 1);
    length = udat_format(format, millis, out.data(), static_cast<int32_t>(out.size()), nullptr, &status);
  }
  if (U_FAILURE(status)) return {};
  return FromUtf16(reinterpret_cast<const char16_t*>(out.data()), length);
}

std::string FormatLocalSkeleton(const base::Time& t, std::string_view skeleton, std::string_view locale) {
  return SkeletonFormatter(skeleton, locale).Format(t);
}

std::string LocalClockMicros(const base::Time& t) {
  if (t.IsZero()) return "";
  const auto secs = static_cast<std::time_t>(t.unix_seconds());
  std::tm local{};
  if (::localtime_r(&secs, &local) == nullptr) return "";
  return base::Sprintf("%02d:%02d:%02d.%06d", local.tm_hour, local.tm_min, local.tm_sec, t.nanosecond() / 1000);
}

}  // namespace wrenmoor::gui::proxies

// Local time in a named zone for the span of a test: TZ is set and read
// again, by the C library and by ICU (which keeps the zone it detected
// first), and put back as it was (or unset) at the end.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <unicode/timezone.h>

#include <optional>
#include <string>

namespace wrenmoor::gui::proxies::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) saved_ = old;
    Set(zone);
  }
  ~ScopedTimeZone() { saved_ ? Set(saved_->c_str()) : Unset(); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  void Set(const char* zone) {
    ::setenv("TZ", zone, 1);
    Reread();
  }

 private:
  static void Unset() {
    ::unsetenv("TZ");
    Reread();
  }
  static void Reread() {
    ::tzset();
    icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
  }
  std::optional<std::string> saved_;
};

}  // namespace wrenmoor::gui::proxies::testing

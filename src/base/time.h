// Time points: an instant (seconds and nanoseconds since the Unix epoch)
// together with the UTC offset and zone abbreviation it is shown in.
//
// Text forms:
//   RFC 3339 with nanoseconds: "2026-01-02T03:04:05.5Z", "...+08:00"
//     (fraction without trailing zeros, "Z" for offset 0);
//   the long form bound into SQLite: "2026-01-02 03:04:05.5 +0000 UTC";
//   the forms read back from SQLite DATETIME columns (ParseSQLite).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/result.h"

namespace wrenmoor::base {

// The cause of every time parsing failure.
extern const Error ErrTimeFormat;

class Time {
 public:
  // The zero time: 0001-01-01 00:00:00 UTC.
  Time() = default;

  static Time Now();  // in UTC
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
  static Time UnixNano(std::int64_t nanos) { return Unix(0, nanos); }
  // A civil date and time at a UTC offset (seconds east of UTC).
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec = 0, int offset_seconds = 0,
                   std::string zone = "UTC");

  bool IsZero() const noexcept { return sec_ == kZeroSec && nsec_ == 0; }
  std::int64_t unix_seconds() const noexcept { return sec_; }
  int nanosecond() const noexcept { return nsec_; }
  // Nanoseconds since the epoch; meaningful for the years 1678 to 2262.
  std::int64_t unix_nanos() const noexcept { return sec_ * 1000000000 + nsec_; }
  std::int64_t unix_millis() const noexcept { return sec_ * 1000 + nsec_ / 1000000; }
  int offset_seconds() const noexcept { return offset_; }
  const std::string& zone() const noexcept { return zone_; }

  // The same instant shown in UTC, or at a fixed offset.
  Time UTC() const;
  Time In(int offset_seconds, std::string zone) const;

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;

  // Civil fields in the time's own offset.
  struct Civil {
    int year, month, day, hour, minute, second;
  };
  Civil civil() const;

  // Instants compare; the offset does not take part.
  friend bool operator==(const Time& a, const Time& b) noexcept { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) noexcept {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  static constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec_ = kZeroSec;
  int nsec_ = 0;
  int offset_ = 0;
  std::string zone_ = "UTC";
};

// "2006-01-02T15:04:05.999999999Z07:00".
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z07:00" (whole seconds).
std::string FormatRFC3339(const Time& t);
// RFC 3339 with an optional fraction of any length, "Z" or a ±hh:mm offset.
Result<Time> ParseRFC3339(std::string_view s);

// "2006-01-02 15:04:05.999999999 -0700 MST": the form bound as a statement
// parameter. A time without a zone name shows its offset as the name.
std::string FormatSQLite(const Time& t);

// A DATETIME/TIMESTAMP/DATE column value read into a time point. Forms
// tried in order, after a trailing "Z" is dropped:
//   the long bound form (text from "m=" on ignored, blanks trimmed);
//   date [ |T] time[.fraction][±hh:mm];
//   date [ |T] hh:mm;
//   date.
// Text without an offset is UTC.
Result<Time> ParseSQLite(std::string_view s);

// "YYYY-MM-DD HH:MM:SS" in UTC, the form of datetime('now').
std::string FormatSQLiteUTC(const Time& t);

}  // namespace wrenmoor::base

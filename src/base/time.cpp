#include "base/time.h"

#include <chrono>
#include <cstdio>

#include "base/sprintf.h"
#include "base/strings.h"

namespace wrenmoor::base {

const Error ErrTimeFormat = Error::New("invalid time text");

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void AppendFraction(std::string& out, int nsec) {
  if (nsec == 0) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09d", nsec);
  std::string digits(buf);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out.push_back('.');
  out += digits;
}

// The year with at least four digits after its sign ("-0001", "10000").
void AppendYear(std::string& out, int year) {
  if (year < 0) out.push_back('-');
  const std::string digits = std::to_string(year < 0 ? -static_cast<long>(year) : year);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
}

void AppendDateTime(std::string& out, const Time& t, char sep) {
  auto c = t.civil();
  AppendYear(out, c.year);
  char buf[64];
  std::snprintf(buf, sizeof buf, "-%02d-%02d%c%02d:%02d:%02d", c.month, c.day, sep, c.hour, c.minute, c.second);
  out += buf;
}

// The offset in whole minutes, truncated toward zero: an offset under a
// minute shows as "+00:00" on either side of UTC.
std::string OffsetText(int offset, bool colon) {
  int minutes = offset / 60;
  const char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  char buf[16];
  std::snprintf(buf, sizeof buf, colon ? "%c%02d:%02d" : "%c%02d%02d", sign, minutes / 60, minutes % 60);
  return buf;
}

// A small cursor over the text being parsed.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool Done() const { return i >= s.size(); }
  bool Peek(char c) const { return i < s.size() && s[i] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++i;
    return true;
  }
  bool Digits(int n, int& out) {
    if (i + static_cast<std::size_t>(n) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(n);
    out = v;
    return true;
  }
  // A fraction after the point: one or more digits, beyond nine ignored.
  bool Fraction(int& nsec) {
    std::size_t start = i;
    int v = 0, n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) {
        v = v * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (i == start) return false;
    for (; n < 9; ++n) v *= 10;
    nsec = v;
    return true;
  }
};

struct CivilText {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nsec = 0;
};

bool ParseDate(Cursor& c, CivilText& f) {
  return c.Digits(4, f.year) && c.Eat('-') && c.Digits(2, f.month) && c.Eat('-') && c.Digits(2, f.day);
}

bool Valid(const CivilText& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysIn(f.year, f.month) && f.hour <= 23 &&
         f.minute <= 59 && f.second <= 59;
}

// Seconds of an offset "+hh:mm" (colon) or "+hhmm".
bool ParseOffset(Cursor& c, bool colon, int& offset) {
  if (!(c.Peek('+') || c.Peek('-'))) return false;
  bool neg = c.s[c.i] == '-';
  ++c.i;
  int h, m;
  if (!c.Digits(2, h)) return false;
  if (colon && !c.Eat(':')) return false;
  if (!c.Digits(2, m)) return false;
  if (h > 23 || m > 59) return false;
  offset = (h * 3600 + m * 60) * (neg ? -1 : 1);
  return true;
}

Time Build(const CivilText& f, int offset, std::string zone) {
  return Time::Date(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nsec, offset, std::move(zone));
}

Error Bad(std::string_view what, std::string_view s) {
  return Error::Wrapping(Sprintf("parsing time %q: %s", s, what), {ErrTimeFormat});
}

}  // namespace

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return UnixNano(ns);
}

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  Time t;
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  t.sec_ = sec;
  t.nsec_ = static_cast<int>(nsec);
  return t;
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, int offset_seconds,
                std::string zone) {
  std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  std::int64_t s = days * kSecondsPerDay + hour * 3600 + min * 60 + sec - offset_seconds;
  Time t = Unix(s, nsec);
  t.offset_ = offset_seconds;
  t.zone_ = std::move(zone);
  return t;
}

Time Time::UTC() const { return In(0, "UTC"); }

Time Time::In(int offset_seconds, std::string zone) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  t.zone_ = std::move(zone);
  return t;
}

Time Time::Add(Duration d) const {
  Time t = Unix(sec_, static_cast<std::int64_t>(nsec_) + d.count());
  t.offset_ = offset_;
  t.zone_ = zone_;
  return t;
}

Duration Time::Sub(const Time& other) const {
  return Duration((sec_ - other.sec_) * 1000000000 + (nsec_ - other.nsec_));
}

Time::Civil Time::civil() const {
  std::int64_t local = sec_ + offset_;
  std::int64_t days = FloorDiv(local, kSecondsPerDay);
  std::int64_t rem = local - days * kSecondsPerDay;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  AppendDateTime(out, t, 'T');
  AppendFraction(out, t.nanosecond());
  out += t.offset_seconds() == 0 ? "Z" : OffsetText(t.offset_seconds(), true);
  return out;
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  AppendDateTime(out, t, 'T');
  out += t.offset_seconds() == 0 ? "Z" : OffsetText(t.offset_seconds(), true);
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  Cursor c{s};
  CivilText f;
  if (!ParseDate(c, f) || !c.Eat('T') || !c.Digits(2, f.hour) || !c.Eat(':') || !c.Digits(2, f.minute) || !c.Eat(':') ||
      !c.Digits(2, f.second)) {
    return Fail(Bad("not RFC 3339", s));
  }
  if (c.Eat('.') && !c.Fraction(f.nsec)) return Fail(Bad("not RFC 3339", s));
  int offset = 0;
  std::string zone = "UTC";
  if (!c.Eat('Z')) {
    if (!ParseOffset(c, true, offset)) return Fail(Bad("not RFC 3339", s));
    zone = offset == 0 ? "UTC" : "";
  }
  if (!c.Done()) return Fail(Bad("extra text after RFC 3339 time", s));
  if (!Valid(f)) return Fail(Bad("field out of range", s));
  return Build(f, offset, zone);
}

std::string FormatSQLite(const Time& t) {
  std::string out;
  AppendDateTime(out, t, ' ');
  AppendFraction(out, t.nanosecond());
  out.push_back(' ');
  std::string off = OffsetText(t.offset_seconds(), false);
  out += off;
  out.push_back(' ');
  out += t.zone().empty() ? off : t.zone();
  return out;
}

std::string FormatSQLiteUTC(const Time& t) {
  std::string out;
  AppendDateTime(out, t.UTC(), ' ');
  return out;
}

Result<Time> ParseSQLite(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);

  // 1. "2006-01-02 15:04:05.999999999 -0700 MST", maybe with " m=+0.1".
  {
    std::string_view l = s;
    if (auto m = l.find("m="); m != std::string_view::npos) l = l.substr(0, m);
    l = TrimSpace(l);
    Cursor c{l};
    CivilText f;
    int offset = 0;
    if (ParseDate(c, f) && c.Eat(' ') && c.Digits(2, f.hour) && c.Eat(':') && c.Digits(2, f.minute) && c.Eat(':') &&
        c.Digits(2, f.second) && (!c.Eat('.') || c.Fraction(f.nsec)) && c.Eat(' ') && ParseOffset(c, false, offset) &&
        c.Eat(' ') && !c.Done() && Valid(f)) {
      std::string_view zone = l.substr(c.i);
      bool ok = true;
      for (char ch : zone) {
        if (ch == ' ') ok = false;
      }
      if (ok) return Build(f, offset, offset == 0 && zone == "UTC" ? "UTC" : std::string(zone));
    }
  }
  // 2. Date and time, optional fraction and ±hh:mm offset; 3. date and hh:mm.
  {
    Cursor c{s};
    CivilText f;
    if (ParseDate(c, f) && (c.Eat(' ') || c.Eat('T')) && c.Digits(2, f.hour) && c.Eat(':') && c.Digits(2, f.minute)) {
      std::size_t after_minutes = c.i;
      if (c.Eat(':') && c.Digits(2, f.second)) {
        bool ok = !c.Eat('.') || c.Fraction(f.nsec);
        int offset = 0;
        if (ok && !c.Done()) ok = ParseOffset(c, true, offset);
        if (ok && c.Done() && Valid(f)) return Build(f, offset, offset == 0 ? "UTC" : "");
      }
      c.i = after_minutes;
      f.second = 0;
      f.nsec = 0;
      if (c.Done() && Valid(f)) return Build(f, 0, "UTC");
    }
  }
  // 4. The date alone.
  {
    Cursor c{s};
    CivilText f;
    if (ParseDate(c, f) && c.Done() && Valid(f)) return Build(f, 0, "UTC");
  }
  return Fail(Bad("not a DATETIME text", text));
}

}  // namespace wrenmoor::base

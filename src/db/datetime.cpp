#include "db/datetime.h"

#include <fmt/format.h>

#include <optional>

#include "base/sprintf.h"

namespace wrenmoor::db {

namespace chr = std::chrono;

std::string FormatTime(TimePoint t) {
  auto day = chr::floor<chr::days>(t);
  chr::year_month_day ymd{day};
  chr::hh_mm_ss<chr::nanoseconds> tod{t - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (auto ns = tod.subseconds().count(); ns != 0) {
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += " +0000 UTC";
  return out;
}

namespace {

// A cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool Done() const { return i == s.size(); }
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly n digits.
  std::optional<int> Digits(int n) {
    if (i + static_cast<std::size_t>(n) > s.size()) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(n);
    return v;
  }
};

std::optional<chr::sys_days> Date(Scanner& sc) {
  auto y = sc.Digits(4);
  if (!y || !sc.Eat('-')) return std::nullopt;
  auto m = sc.Digits(2);
  if (!m || !sc.Eat('-')) return std::nullopt;
  auto d = sc.Digits(2);
  if (!d) return std::nullopt;
  chr::year_month_day ymd{chr::year(*y), chr::month(static_cast<unsigned>(*m)), chr::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return chr::sys_days(ymd);
}

// hh:mm, then :ss when `seconds`, each in range.
std::optional<chr::nanoseconds> Clock(Scanner& sc, bool seconds) {
  auto h = sc.Digits(2);
  if (!h || *h > 23 || !sc.Eat(':')) return std::nullopt;
  auto m = sc.Digits(2);
  if (!m || *m > 59) return std::nullopt;
  chr::nanoseconds t = chr::hours(*h) + chr::minutes(*m);
  if (!seconds) return t;
  if (!sc.Eat(':')) return std::nullopt;
  auto s = sc.Digits(2);
  if (!s || *s > 59) return std::nullopt;
  return t + chr::seconds(*s);
}

// An optional fraction: a point and 1 to 9 digits.
std::optional<chr::nanoseconds> Fraction(Scanner& sc) {
  if (!sc.Eat('.')) return chr::nanoseconds(0);
  std::int64_t ns = 0;
  int n = 0;
  while (!sc.Done() && sc.s[sc.i] >= '0' && sc.s[sc.i] <= '9') {
    if (++n > 9) return std::nullopt;
    ns = ns * 10 + (sc.s[sc.i++] - '0');
  }
  if (n == 0) return std::nullopt;
  for (; n < 9; ++n) ns *= 10;
  return chr::nanoseconds(ns);
}

// The written form: date time[.frac] ±hhmm ZONE.
std::optional<TimePoint> LongForm(std::string_view text) {
  if (auto m = text.find("m="); m != std::string_view::npos) text = text.substr(0, m);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  Scanner sc{text};
  auto day = Date(sc);
  if (!day || !sc.Eat(' ')) return std::nullopt;
  auto tod = Clock(sc, true);
  if (!tod) return std::nullopt;
  auto frac = Fraction(sc);
  if (!frac || !sc.Eat(' ')) return std::nullopt;
  int sign = sc.Eat('+') ? 1 : sc.Eat('-') ? -1 : 0;
  if (sign == 0) return std::nullopt;
  auto oh = sc.Digits(2);
  auto om = oh ? sc.Digits(2) : std::nullopt;
  if (!om || *om > 59 || !sc.Eat(' ')) return std::nullopt;
  if (sc.Done()) return std::nullopt;
  for (; !sc.Done(); ++sc.i) {
    if (sc.s[sc.i] == ' ') return std::nullopt;
  }
  auto offset = chr::hours(*oh) + chr::minutes(*om);
  return TimePoint(*day) + *tod + *frac - sign * offset;
}

// date[ T]hh:mm:ss[.frac][±hh:mm], date[ T]hh:mm, or date.
std::optional<TimePoint> ShortForms(std::string_view text) {
  Scanner sc{text};
  auto day = Date(sc);
  if (!day) return std::nullopt;
  if (sc.Done()) return TimePoint(*day);
  if (!sc.Eat(' ') && !sc.Eat('T')) return std::nullopt;
  Scanner probe = sc;
  if (auto tod = Clock(probe, true)) {
    auto frac = Fraction(probe);
    if (!frac) return std::nullopt;
    TimePoint t = TimePoint(*day) + *tod + *frac;
    if (probe.Done()) return t;
    int sign = probe.Eat('+') ? 1 : probe.Eat('-') ? -1 : 0;
    if (sign == 0) return std::nullopt;
    auto oh = probe.Digits(2);
    if (!oh || !probe.Eat(':')) return std::nullopt;
    auto om = probe.Digits(2);
    if (!om || *om > 59 || !probe.Done()) return std::nullopt;
    return t - sign * (chr::hours(*oh) + chr::minutes(*om));
  }
  auto tod = Clock(sc, false);
  if (!tod || !sc.Done()) return std::nullopt;
  return TimePoint(*day) + *tod;
}

}  // namespace

base::Result<TimePoint> ParseTime(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  if (auto t = LongForm(s)) return *t;
  if (auto t = ShortForms(s)) return *t;
  return base::Fail(base::Errorf("parsing time %q: not a stored time text", text));
}

base::Result<TimePoint> ColumnTime(const Stmt& st, int col) { return ParseTime(st.Text(col)); }

}  // namespace wrenmoor::db

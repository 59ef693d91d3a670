#include "base/duration.h"

#include <cstdint>

#include "base/utf8.h"

namespace wrenmoor::base {

namespace {

// The quoting the time package uses in its messages: non-ASCII and control
// bytes as \xHH, backslash and double quote escaped.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Error Invalid(std::string_view orig) { return Error::New("time: invalid duration " + TimeQuote(orig)); }

constexpr std::uint64_t kMaxAbs = std::uint64_t{1} << 63;

std::uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(orig));
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > (kMaxAbs - 1) / 10) return Fail(Invalid(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMaxAbs) return Fail(Invalid(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMaxAbs - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t next = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kMaxAbs) {
          overflow = true;
          continue;
        }
        f = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(Invalid(orig));
    // Unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return Fail(Error::New("time: missing unit in duration " + TimeQuote(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit = UnitValue(u);
    if (unit == 0) {
      return Fail(Error::New("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig)));
    }
    if (v > kMaxAbs / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxAbs) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kMaxAbs) return Fail(Invalid(orig));
  }
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kMaxAbs - 1) return Fail(Invalid(orig));
  return Duration(static_cast<std::int64_t>(total));
}

namespace {

// Writes v / 10^prec's fraction (without trailing zeros, and without the
// point when it is zero) in front of `w` and returns v / 10^prec.
std::uint64_t FormatFraction(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void FormatIntReversed(std::string& rev, std::uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = 0 - u;
  std::string rev;  // built back to front
  if (u < 1000000000ULL) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = FormatFraction(rev, u, prec);
    FormatIntReversed(rev, u);
  } else {
    rev.push_back('s');
    u = FormatFraction(rev, u, 9);
    FormatIntReversed(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      FormatIntReversed(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        FormatIntReversed(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace wrenmoor::base

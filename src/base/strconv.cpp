#include "base/strconv.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/utf8.h"

namespace wrenmoor::base {

const Error ErrSyntax = Error::New("invalid syntax");
const Error ErrRange = Error::New("value out of range");

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r > utf8::kMaxRune) {
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// Shortest round-trip decimal digits of a finite, non-negative v:
// v = 0.d1d2d3... * 10^dp. Zero gives digits "0" and dp 1... kept as Go does
// (nd = 0, dp = 0), represented here by an empty digit string.
struct Digits {
  std::string d;
  int dp = 0;
};

Digits ShortestDigits(double v) {
  Digits out;
  if (v == 0) return out;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  for (char c : mant) {
    if (c != '.') out.d.push_back(c);
  }
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  out.dp = exp + 1;
  return out;
}

void AppendE(std::string& out, const Digits& digs, char e) {
  out.push_back(digs.d.empty() ? '0' : digs.d[0]);
  if (digs.d.size() > 1) {
    out.push_back('.');
    out.append(digs.d, 1);
  }
  out.push_back(e);
  int exp = digs.d.empty() ? 0 : digs.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

void AppendF(std::string& out, const Digits& digs) {
  const int nd = static_cast<int>(digs.d.size());
  if (digs.dp > 0) {
    for (int i = 0; i < digs.dp; ++i) out.push_back(i < nd ? digs.d[i] : '0');
  } else {
    out.push_back('0');
  }
  if (nd > digs.dp) {
    out.push_back('.');
    for (int i = digs.dp; i < nd; ++i) out.push_back(i < 0 ? '0' : digs.d[i]);
  }
}

Error NumFailure(std::string_view func, std::string_view num, const Error& cause) {
  auto detail = std::make_shared<NumError>();
  detail->func = std::string(func);
  detail->num = std::string(num);
  std::string text = "strconv.";
  text.append(func).append(": parsing ");
  AppendQuoted(text, num);
  text.append(": ").append(cause.message());
  return Error::Wrapping(std::move(text), {cause}, std::move(detail));
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores must separate digits, and are allowed only after a base prefix
// or in a literal that starts with a digit (Go's literal rules).
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && DigitValue(c) < 16)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct UintParse {
  std::uint64_t value = 0;
  Error err;  // ErrSyntax or ErrRange
};

UintParse ParseUintCore(std::string_view s0, int base, int bit_size) {
  UintParse r;
  if (s0.empty()) {
    r.err = ErrSyntax;
    return r;
  }
  std::string_view s = s0;
  bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  if (bit_size == 0) bit_size = 64;
  const std::uint64_t max_val =
      bit_size >= 64 ? std::numeric_limits<std::uint64_t>::max() : ((std::uint64_t{1} << bit_size) - 1);
  const auto ubase = static_cast<std::uint64_t>(base);
  bool underscores = false;
  bool overflow = false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) {
      r.err = ErrSyntax;
      return r;
    }
    if (overflow) continue;
    // A digit may exceed max_val itself (bit sizes below 6).
    const auto ud = static_cast<std::uint64_t>(d);
    if (ud > max_val || n > (max_val - ud) / ubase) {
      overflow = true;
      continue;
    }
    n = n * ubase + ud;
  }
  if (underscores && !UnderscoreOK(s0)) {
    r.err = ErrSyntax;
    return r;
  }
  if (overflow) {
    r.value = max_val;
    r.err = ErrRange;
    return r;
  }
  r.value = n;
  return r;
}

// A base or bit size the parsers do not take; checked after the empty
// input, as Go does.
Error ArgumentError(std::string_view func, std::string_view s, int base, int bit_size) {
  if (base != 0 && (base < 2 || base > 36)) {
    return NumFailure(func, s, Error::New("invalid base " + std::to_string(base)));
  }
  if (bit_size < 0 || bit_size > 64) {
    return NumFailure(func, s, Error::New("invalid bit size " + std::to_string(bit_size)));
  }
  return {};
}

Result<std::int64_t> ParseIntAs(std::string_view func, std::string_view s0, int base, int bit_size) {
  if (s0.empty()) return Fail(NumFailure(func, s0, ErrSyntax));
  if (auto err = ArgumentError(func, s0, base, bit_size)) return Fail(err);
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = ParseUintCore(s, base, 64);
  if (u.err && !u.err.Is(ErrRange)) return Fail(NumFailure(func, s0, u.err));
  if (bit_size == 0) bit_size = 64;
  const std::uint64_t cutoff = std::uint64_t{1} << (bit_size - 1);
  if (u.err || (!neg && u.value >= cutoff) || (neg && u.value > cutoff)) {
    return Fail(NumFailure(func, s0, ErrRange));
  }
  if (neg) return static_cast<std::int64_t>(0 - u.value);
  return static_cast<std::int64_t>(u.value);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto d = utf8::DecodeRune(s.substr(i));
    if (d.size == 1 && d.rune == utf8::kRuneError) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else {
      AppendEscapedRune(out, d.rune, '"');
    }
    i += d.size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  if (r > utf8::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::kRuneError;
  AppendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

std::string FormatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  const bool upper = fmt == 'E' || fmt == 'G';
  const char lower_fmt = static_cast<char>(upper ? fmt + ('a' - 'A') : fmt);
  if (prec >= 0) {
    char buf[512];
    std::chars_format cf = lower_fmt == 'e'   ? std::chars_format::scientific
                           : lower_fmt == 'f' ? std::chars_format::fixed
                                              : std::chars_format::general;
    auto res = std::to_chars(buf, buf + sizeof buf, v, cf, prec);
    if (res.ec != std::errc()) return out + "NaN";
    std::string body(buf, res.ptr);
    if (upper) {
      for (char& c : body) {
        if (c == 'e') c = 'E';
      }
    }
    return out + body;
  }
  Digits digs = ShortestDigits(v);
  switch (lower_fmt) {
    case 'e':
      AppendE(out, digs, upper ? 'E' : 'e');
      break;
    case 'f':
      AppendF(out, digs);
      break;
    default: {
      int exp = digs.dp - 1;
      if (digs.d.empty()) exp = 0;
      if (exp < -4 || exp >= 6) {  // shortest %g switches at 1e+06
        AppendE(out, digs, upper ? 'E' : 'e');
      } else {
        AppendF(out, digs);
      }
    }
  }
  return out;
}

void AppendJSONNumber(std::string& out, double v) {
  double a = std::fabs(v);
  if (std::signbit(v)) out.push_back('-');
  Digits digs = ShortestDigits(a);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    AppendF(out, digs);
    return;
  }
  std::size_t start = out.size();
  AppendE(out, digs, 'e');
  // e-07 -> e-7
  std::size_t n = out.size();
  if (n - start >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out.erase(n - 2, 1);
  }
}

std::string FormatJSONNumber(double v) {
  std::string out;
  AppendJSONNumber(out, v);
  return out;
}

std::string FormatInt(std::int64_t v, int base) {
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  return std::string(buf, res.ptr);
}

std::string FormatUint(std::uint64_t v, int base) {
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  return std::string(buf, res.ptr);
}

Result<std::uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  if (s.empty()) return Fail(NumFailure("ParseUint", s, ErrSyntax));
  if (auto err = ArgumentError("ParseUint", s, base, bit_size)) return Fail(err);
  auto u = ParseUintCore(s, base, bit_size);
  if (u.err) return Fail(NumFailure("ParseUint", s, u.err));
  return u.value;
}

Result<std::int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  return ParseIntAs("ParseInt", s, base, bit_size);
}

Result<std::int64_t> Atoi(std::string_view s) { return ParseIntAs("Atoi", s, 10, 64); }

Result<double> ParseFloat(std::string_view s0) {
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return Fail(NumFailure("ParseFloat", s0, ErrSyntax));
  double v = 0;
  std::from_chars_result res;
  bool hex = s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == 'x';
  if (hex) {
    // Go requires the binary exponent of a hexadecimal float.
    if (s.find_first_of("pP") == std::string_view::npos) return Fail(NumFailure("ParseFloat", s0, ErrSyntax));
    res = std::from_chars(s.data() + 2, s.data() + s.size(), v, std::chars_format::hex);
  } else {
    char c = static_cast<char>(s[0] | 0x20);
    if (!((s[0] >= '0' && s[0] <= '9') || s[0] == '.' || c == 'i' || c == 'n')) {
      return Fail(NumFailure("ParseFloat", s0, ErrSyntax));
    }
    if (c == 'n' && neg) {
      // Go accepts a sign only before digits and infinities.
      return Fail(NumFailure("ParseFloat", s0, ErrSyntax));
    }
    res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  }
  if (res.ec == std::errc::invalid_argument || res.ptr != s.data() + s.size()) {
    return Fail(NumFailure("ParseFloat", s0, ErrSyntax));
  }
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the text.
    std::string_view body = hex ? s.substr(2) : s;
    long exp = 0;
    auto epos = body.find_first_of(hex ? "pP" : "eE");
    if (epos != std::string_view::npos) {
      std::string_view es = body.substr(epos + 1);
      bool eneg = !es.empty() && es[0] == '-';
      if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
      long e = 0;
      for (char c : es) e = std::min(e * 10 + (c - '0'), 1L << 40);
      exp = eneg ? -e : e;
      body = body.substr(0, epos);
    }
    // Position of the first significant digit relative to the point.
    long lead = 0;
    auto dot = body.find('.');
    std::string_view ip = body.substr(0, dot);
    auto nz = ip.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      lead = static_cast<long>(ip.size() - nz);
    } else if (dot != std::string_view::npos) {
      std::string_view fp = body.substr(dot + 1);
      auto fz = fp.find_first_not_of('0');
      lead = fz == std::string_view::npos ? -(1L << 40) : -static_cast<long>(fz);
    }
    if (hex) lead *= 4;  // hex digits are four bits; exponent is binary
    bool overflow = lead + exp > 0;
    if (overflow) return Fail(NumFailure("ParseFloat", s0, ErrRange));
    return neg ? -0.0 : 0.0;
  }
  return neg ? -v : v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(NumFailure("ParseBool", s, ErrSyntax));
}

}  // namespace wrenmoor::base

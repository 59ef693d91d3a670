#include "base/strconv.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <system_error>

#include "base/utf8.h"

namespace wrenmoor::base {

const Error ErrSyntax = Error::New("invalid syntax");
const Error ErrRange = Error::New("value out of range");

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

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

namespace {

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? r < 0x80 && IsPrint(r) : IsPrint(r)) {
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
  } else if (r > utf8::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) {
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

template <std::floating_point F>
Digits ShortestDigits(F v) {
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
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'z') return lower - 'a' + 10;
  return 99;
}

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores must separate digits, and are allowed only after a base prefix
// or in a literal that starts with a digit (Go's literal rules).
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char c = Lower(s[1]);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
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
  Error err;  // the cause: ErrSyntax, ErrRange or an argument error
};

// Go's ParseUint of `s` (the text after any sign): an overflow is reported
// as soon as it happens, before the rest of the text is looked at.
UintParse ParseUintCore(std::string_view s, int base, int bit_size) {
  if (s.empty()) return {0, ErrSyntax};
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, Error::New("invalid base " + std::to_string(base))};
  }
  if (bit_size == 0) {
    bit_size = 64;
  } else if (bit_size < 0 || bit_size > 64) {
    return {0, Error::New("invalid bit size " + std::to_string(bit_size))};
  }
  const auto ubase = static_cast<std::uint64_t>(base);
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / ubase + 1;
  const std::uint64_t max_val =
      bit_size == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bit_size) - 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return {0, ErrSyntax};
    if (n >= cutoff) return {max_val, ErrRange};
    n *= ubase;
    const std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
    if (n1 < n || n1 > max_val) return {max_val, ErrRange};
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return {0, ErrSyntax};
  return {n, {}};
}

Result<std::int64_t> ParseIntAs(std::string_view func, std::string_view s0, int base, int bit_size) {
  if (s0.empty()) return Fail(NumFailure(func, s0, ErrSyntax));
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = ParseUintCore(s, base, bit_size);
  if (u.err && !u.err.Is(ErrRange)) return Fail(NumFailure(func, s0, u.err));
  if (bit_size == 0) bit_size = 64;
  const std::uint64_t cutoff = std::uint64_t{1} << (bit_size - 1);
  if (u.err || (!neg && u.value >= cutoff) || (neg && u.value > cutoff)) {
    return Fail(NumFailure(func, s0, ErrRange));
  }
  if (neg) return static_cast<std::int64_t>(0 - u.value);
  return static_cast<std::int64_t>(u.value);
}

// "inf", "infinity" (any case, optional sign) and "nan" (any case, no sign)
// at the start of s: the value and the bytes it takes, or 0 bytes.
std::size_t Special(std::string_view s, double& value) {
  auto common_prefix = [](std::string_view text, std::string_view word) {
    std::size_t n = 0;
    while (n < text.size() && n < word.size() && Lower(text[n]) == word[n]) ++n;
    return n;
  };
  if (s.empty()) return 0;
  std::size_t sign = 0;
  double inf = std::numeric_limits<double>::infinity();
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') inf = -inf;
    sign = 1;
    s.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    if (common_prefix(s, "nan") != 3) return 0;
    value = std::numeric_limits<double>::quiet_NaN();
    return 3;
  }
  std::size_t n = common_prefix(s, "infinity");
  if (n > 3 && n < 8) n = 3;
  if (n != 3 && n != 8) return 0;
  value = inf;
  return sign + n;
}

// Go's float literal syntax: sign, decimal or 0x digits with underscores
// between them, one point, an exponent (required after 0x). On success
// `digits` holds the number without sign, prefix and underscores.
bool ScanFloat(std::string_view s, bool& neg, bool& hex, std::string& digits) {
  std::size_t i = 0;
  neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  hex = i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x';
  if (hex) i += 2;
  const char exp_char = hex ? 'p' : 'e';
  bool underscores = false, saw_dot = false, saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
    } else if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw_digits = true;
    } else {
      break;
    }
    digits.push_back(c);
  }
  if (!saw_digits) return false;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    digits.push_back(exp_char);
    ++i;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') digits.push_back(s[i++]);
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        digits.push_back(s[i]);
      }
    }
  } else if (hex) {
    return false;
  }
  if (i != s.size()) return false;
  return !underscores || UnderscoreOK(s);
}

// Whether a number whose conversion left the double range is too large
// (rather than too small): the position of its first significant digit
// relative to the point, plus its exponent, decides.
bool Overflows(std::string_view body, bool hex) {
  long exp = 0;
  const auto epos = body.find(hex ? 'p' : 'e');
  if (epos != std::string_view::npos) {
    std::string_view es = body.substr(epos + 1);
    const bool eneg = !es.empty() && es[0] == '-';
    if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
    long e = 0;
    for (const char c : es) e = std::min(e * 10 + (c - '0'), 1L << 40);
    exp = eneg ? -e : e;
    body = body.substr(0, epos);
  }
  long lead = 0;
  const auto dot = body.find('.');
  const std::string_view int_part = body.substr(0, dot);
  const auto nz = int_part.find_first_not_of('0');
  if (nz != std::string_view::npos) {
    lead = static_cast<long>(int_part.size() - nz);
  } else if (dot != std::string_view::npos) {
    const std::string_view frac = body.substr(dot + 1);
    const auto fz = frac.find_first_not_of('0');
    lead = fz == std::string_view::npos ? -(1L << 40) : -static_cast<long>(fz);
  }
  if (hex) lead *= 4;  // hex digits are four bits; the exponent is binary
  return lead + exp > 0;
}

}  // namespace

namespace {

void AppendQuotedWith(std::string& out, std::string_view s, bool ascii_only) {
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
      AppendEscapedRune(out, d.rune, '"', ascii_only);
    }
    i += d.size;
  }
  out.push_back('"');
}

std::string QuoteRuneWith(char32_t r, bool ascii_only) {
  std::string out = "'";
  if (r > utf8::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::kRuneError;
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// Exact decimal digits of a finite, non-negative v at a fixed precision,
// through a buffer large enough for any precision.
std::string FixedDigits(double v, std::chars_format format, int prec) {
  // 'f' has at most 309 digits before the point, 'e' an exponent of 5.
  std::string buf(static_cast<std::size_t>(prec) + 330, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, format, prec);
  buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
  return buf;
}

// The 'b' (mantissa "p" binary exponent) and 'x' (hexadecimal mantissa
// and binary exponent) forms of a finite v.
std::string FormatBinary(double v, char fmt, int prec, int bit_size) {
  const int mant_bits = bit_size == 32 ? 23 : 52;
  const int exp_bits = bit_size == 32 ? 8 : 11;
  const int bias = bit_size == 32 ? -127 : -1023;
  std::uint64_t bits;
  if (bit_size == 32) {
    bits = std::bit_cast<std::uint32_t>(static_cast<float>(v));
  } else {
    bits = std::bit_cast<std::uint64_t>(v);
  }
  const bool neg = (bits >> (exp_bits + mant_bits)) != 0;
  int exp = static_cast<int>(bits >> mant_bits) & ((1 << exp_bits) - 1);
  std::uint64_t mant = bits & ((std::uint64_t{1} << mant_bits) - 1);
  if (exp == 0) {
    ++exp;  // denormal
  } else {
    mant |= std::uint64_t{1} << mant_bits;
  }
  exp += bias;
  std::string out = neg ? "-" : "";
  if (fmt == 'b') {
    out += std::to_string(mant);
    out.push_back('p');
    exp -= mant_bits;
    if (exp >= 0) out.push_back('+');
    out += std::to_string(exp);
    return out;
  }
  if (mant == 0) exp = 0;
  // Shift the leading 1 (if any) to bit 60.
  mant <<= 60 - mant_bits;
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const auto shift = static_cast<unsigned>(prec * 4);
    const std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if ((mant & (std::uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back('0');
  out.push_back(fmt);
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      out.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out.push_back(fmt == 'X' ? 'P' : 'p');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
  return out;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { AppendQuotedWith(out, s, false); }

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedWith(out, s, false);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedWith(out, s, true);
  return out;
}

std::string QuoteRune(char32_t r) { return QuoteRuneWith(r, false); }
std::string QuoteRuneToASCII(char32_t r) { return QuoteRuneWith(r, true); }

bool CanBackquote(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = utf8::DecodeRune(s.substr(i));
    i += d.size;
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;  // an invisible byte-order mark
      continue;
    }
    if (d.rune == utf8::kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

std::string FormatFloat(double v, char fmt, int prec, int bit_size) {
  const bool upper = fmt == 'E' || fmt == 'G';
  const char lower_fmt = static_cast<char>(upper ? fmt + ('a' - 'A') : fmt);
  if (lower_fmt != 'e' && lower_fmt != 'f' && lower_fmt != 'g' && fmt != 'b' && fmt != 'x' && fmt != 'X') {
    return std::string("%") + fmt;
  }
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (fmt == 'b' || fmt == 'x' || fmt == 'X') return FormatBinary(v, fmt, prec, bit_size);
  std::string out;
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (prec >= 0) {
    const std::chars_format cf = lower_fmt == 'e'   ? std::chars_format::scientific
                                 : lower_fmt == 'f' ? std::chars_format::fixed
                                                    : std::chars_format::general;
    std::string body = FixedDigits(v, cf, prec);
    if (upper) {
      for (char& c : body) {
        if (c == 'e') c = 'E';
      }
    }
    return out + body;
  }
  Digits digs = bit_size == 32 ? ShortestDigits(static_cast<float>(v)) : ShortestDigits(v);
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
  auto u = ParseUintCore(s, base, bit_size);
  if (u.err) return Fail(NumFailure("ParseUint", s, u.err));
  return u.value;
}

Result<std::int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  return ParseIntAs("ParseInt", s, base, bit_size);
}

Result<std::int64_t> Atoi(std::string_view s) { return ParseIntAs("Atoi", s, 10, 64); }

Result<double> ParseFloat(std::string_view s0) {
  double special = 0;
  if (const std::size_t n = Special(s0, special)) {
    if (n != s0.size()) return Fail(NumFailure("ParseFloat", s0, ErrSyntax));
    return special;
  }
  bool neg = false, hex = false;
  std::string digits;
  if (!ScanFloat(s0, neg, hex, digits)) return Fail(NumFailure("ParseFloat", s0, ErrSyntax));
  double v = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ec == std::errc::invalid_argument || res.ptr != digits.data() + digits.size()) {
    return Fail(NumFailure("ParseFloat", s0, ErrSyntax));
  }
  if (res.ec == std::errc::result_out_of_range) {
    if (Overflows(digits, hex)) return Fail(NumFailure("ParseFloat", s0, ErrRange));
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

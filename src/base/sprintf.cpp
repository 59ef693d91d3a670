#include "base/sprintf.h"

#include <cmath>

#include "base/strconv.h"
#include "base/utf8.h"

namespace wrenmoor::base {

namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool has_width = false, has_prec = false;
  int width = 0, prec = 0;
  char32_t verb = 'v';
};

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    i += utf8::DecodeRune(s.substr(i)).size;
    ++n;
  }
  return n;
}

// Appends `text` padded to the width of `spec`.
void Pad(std::string& out, const Spec& spec, std::string_view text) {
  if (!spec.has_width) {
    out.append(text);
    return;
  }
  std::size_t n = RuneCount(text);
  std::size_t fill = spec.width > 0 && static_cast<std::size_t>(spec.width) > n ? spec.width - n : 0;
  if (spec.minus) {
    out.append(text);
    out.append(fill, ' ');
  } else {
    out.append(fill, spec.zero ? '0' : ' ');
    out.append(text);
  }
}

std::string_view TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      return "string";
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kFloat:
      return "float64";
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kError:
      return "*errors.errorString";
    case FmtArg::Kind::kList:
      return "[]interface {}";
  }
  return "?";
}

void FormatOne(std::string& out, const Spec& spec, const FmtArg& a, std::vector<Error>* wrapped);

void AppendVerb(std::string& out, char32_t verb) { utf8::AppendRune(out, verb); }

void BadVerb(std::string& out, const Spec& spec, const FmtArg& a) {
  out += "%!";
  AppendVerb(out, spec.verb);
  out.push_back('(');
  if (a.kind() == FmtArg::Kind::kError && a.error().ok()) {
    out += "<nil>";
  } else {
    out.append(TypeName(a));
    out.push_back('=');
    Spec plain;
    FormatOne(out, plain, a, nullptr);
  }
  out.push_back(')');
}

std::string TruncateRunes(std::string_view s, const Spec& spec) {
  if (!spec.has_prec) return std::string(s);
  std::size_t i = 0;
  for (int n = 0; n < spec.prec && i < s.size(); ++n) i += utf8::DecodeRune(s.substr(i)).size;
  return std::string(s.substr(0, i));
}

void FormatHexBytes(std::string& out, const Spec& spec, std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::size_t len = s.size();
  if (spec.has_prec && static_cast<std::size_t>(spec.prec) < len) len = static_cast<std::size_t>(spec.prec);
  std::string text;
  for (std::size_t i = 0; i < len; ++i) {
    if (spec.space && i > 0) text.push_back(' ');
    if (spec.sharp && (spec.space || i == 0)) text += upper ? "0X" : "0x";
    auto c = static_cast<unsigned char>(s[i]);
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 0xF]);
  }
  Pad(out, spec, text);
}

void FormatString(std::string& out, const Spec& spec, std::string_view s) {
  switch (spec.verb) {
    case 'v':
    case 's':
      Pad(out, spec, TruncateRunes(s, spec));
      return;
    case 'q':
      Pad(out, spec, Quote(TruncateRunes(s, spec)));
      return;
    case 'x':
    case 'X':
      FormatHexBytes(out, spec, s, spec.verb == 'X');
      return;
    default:
      break;
  }
  BadVerb(out, spec, FmtArg(s));
}

void FormatInteger(std::string& out, const Spec& spec, bool neg, std::uint64_t mag, const FmtArg& a) {
  int base = 10;
  bool upper = false;
  switch (spec.verb) {
    case 'v':
    case 'd':
      break;
    case 'b':
      base = 2;
      break;
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      upper = true;
      break;
    case 'c': {
      std::string text;
      utf8::AppendRune(text, neg || mag > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(mag));
      Pad(out, spec, text);
      return;
    }
    case 'q':
      Pad(out, spec, QuoteRune(neg || mag > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(mag)));
      return;
    case 'U': {
      std::string hex = FormatUint(mag, 16);
      for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      while (hex.size() < 4) hex.insert(hex.begin(), '0');
      Pad(out, spec, (neg ? "-U+" : "U+") + hex);
      return;
    }
    default:
      BadVerb(out, spec, a);
      return;
  }
  std::string digits = FormatUint(mag, base);
  if (upper) {
    for (char& ch : digits) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  int min_digits = 0;
  if (spec.has_prec) {
    min_digits = spec.prec;
    if (spec.prec == 0 && mag == 0) digits.clear();
  } else if (spec.zero && spec.has_width && !spec.minus) {
    min_digits = spec.width;
    if (neg || spec.plus || spec.space) --min_digits;
  }
  while (static_cast<int>(digits.size()) < min_digits) digits.insert(digits.begin(), '0');
  std::string prefix;
  if (spec.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  if (spec.verb == 'O') prefix = "0o";
  std::string sign = neg ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  Spec pad = spec;
  pad.zero = false;  // zeros, if any, are already among the digits
  Pad(out, pad, sign + prefix + digits);
}

void FormatFloatArg(std::string& out, const Spec& spec, double v, const FmtArg& a) {
  char verb;
  int prec;
  switch (spec.verb) {
    case 'v':
      verb = 'g';
      prec = -1;
      break;
    case 'g':
    case 'G':
      verb = static_cast<char>(spec.verb);
      prec = -1;
      break;
    case 'e':
    case 'E':
    case 'f':
      verb = static_cast<char>(spec.verb);
      prec = 6;
      break;
    case 'F':
      verb = 'f';
      prec = 6;
      break;
    default:
      BadVerb(out, spec, a);
      return;
  }
  if (spec.has_prec) prec = spec.prec;
  std::string num = FormatFloat(v, verb, prec);
  std::string sign;
  if (!num.empty() && (num[0] == '-' || num[0] == '+')) {
    sign = num.substr(0, 1);
    num.erase(0, 1);
  }
  if (sign == "+" && !spec.plus) sign = "";  // "+Inf" only with the plus flag
  if (sign.empty() && spec.plus) sign = "+";
  if (sign.empty() && spec.space) sign = " ";
  const bool special = std::isinf(v) || std::isnan(v);
  if (spec.zero && spec.has_width && !spec.minus && !special) {
    std::size_t total = sign.size() + num.size();
    if (static_cast<std::size_t>(spec.width) > total) num.insert(0, spec.width - total, '0');
    out += sign + num;
    return;
  }
  Spec pad = spec;
  pad.zero = false;
  Pad(out, pad, sign + num);
}

void FormatOne(std::string& out, const Spec& spec, const FmtArg& a, std::vector<Error>* wrapped) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      if (spec.verb == 'w') break;
      FormatString(out, spec, a.str());
      return;
    case FmtArg::Kind::kInt: {
      std::int64_t v = a.int_value();
      bool neg = v < 0;
      std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      FormatInteger(out, spec, neg, mag, a);
      return;
    }
    case FmtArg::Kind::kUint:
      FormatInteger(out, spec, false, a.uint_value(), a);
      return;
    case FmtArg::Kind::kFloat:
      FormatFloatArg(out, spec, a.float_value(), a);
      return;
    case FmtArg::Kind::kBool:
      if (spec.verb == 'v' || spec.verb == 't') {
        Pad(out, spec, a.int_value() ? "true" : "false");
        return;
      }
      break;
    case FmtArg::Kind::kError: {
      const Error& e = a.error();
      if (e.ok()) {
        if (spec.verb == 'v') {
          Pad(out, spec, "<nil>");
          return;
        }
        break;
      }
      if (spec.verb == 'w') {
        if (wrapped) wrapped->push_back(e);
        Spec s = spec;
        s.verb = 'v';
        FormatString(out, s, e.message());
        return;
      }
      FormatString(out, spec, e.message());
      return;
    }
    case FmtArg::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : a.list()) {
        if (!first) out.push_back(' ');
        first = false;
        FormatOne(out, spec, e, nullptr);
      }
      out.push_back(']');
      return;
    }
  }
  BadVerb(out, spec, a);
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t argi = 0;
  std::size_t i = 0;
  const std::size_t n = format.size();
  while (i < n) {
    std::size_t next = format.find('%', i);
    if (next == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, next - i));
    i = next + 1;
    Spec spec;
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = !spec.minus;
      } else {
        break;
      }
    }
    while (i < n && format[i] >= '0' && format[i] <= '9') {
      spec.has_width = true;
      spec.width = spec.width * 10 + (format[i] - '0');
      if (spec.width > 1000000) spec.width = 1000000;
      ++i;
    }
    if (i < n && format[i] == '.') {
      ++i;
      spec.has_prec = true;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        spec.prec = spec.prec * 10 + (format[i] - '0');
        if (spec.prec > 1000000) spec.prec = 1000000;
        ++i;
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    auto d = utf8::DecodeRune(format.substr(i));
    spec.verb = d.rune;
    i += d.size;
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      AppendVerb(out, spec.verb);
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, spec, args[argi++], wrapped);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      const FmtArg& a = args[k];
      if (a.kind() == FmtArg::Kind::kError && a.error().ok()) {
        out += "<nil>";
        continue;
      }
      out.append(TypeName(a));
      out.push_back('=');
      FormatOne(out, Spec{}, a, nullptr);
    }
    out.push_back(')');
  }
  return out;
}

Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::vector<Error> wrapped;
  std::string text = FormatArgs(format, args, &wrapped);
  if (wrapped.empty()) return Error::New(std::move(text));
  return Error::Wrapping(std::move(text), std::move(wrapped));
}

}  // namespace wrenmoor::base

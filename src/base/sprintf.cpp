#include "base/sprintf.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <utility>

#include "base/strconv.h"
#include "base/utf8.h"

namespace wrenmoor::base {

namespace {

constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
// Widths, precisions and argument indexes above this are refused.
constexpr int kMaxNumber = 1000000;

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    i += utf8::DecodeRune(s.substr(i)).size;
    ++n;
  }
  return n;
}

struct Flags {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

// One formatting run, following the structure of Go's fmt printer.
class Printer {
 public:
  explicit Printer(std::vector<Error>* wrapped) : wrapped_(wrapped) {}

  void Run(std::string_view format, std::span<const FmtArg> args);
  std::string Take() { return std::move(out_); }

 private:
  void WritePadding(int n) {
    if (n > 0) out_.append(static_cast<std::size_t>(n), f_.zero ? '0' : ' ');
  }
  void Pad(std::string_view b) {
    if (!f_.wid_present || f_.wid == 0) {
      out_.append(b);
      return;
    }
    const int width = f_.wid - static_cast<int>(RuneCount(b));
    if (!f_.minus) {
      WritePadding(width);
      out_.append(b);
    } else {
      out_.append(b);
      WritePadding(width);
    }
  }
  // Pad with blanks even when zero padding is asked for.
  void PadBlank(std::string_view b) {
    const bool old_zero = f_.zero;
    f_.zero = false;
    Pad(b);
    f_.zero = old_zero;
  }

  void FmtUnicode(std::uint64_t u);
  void FmtInteger(std::uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits);
  std::string_view TruncateString(std::string_view s) const;
  void FmtSbx(std::string_view s, std::string_view digits);
  void FmtQ(std::string_view s);
  void FmtC(std::uint64_t c);
  void FmtQc(std::uint64_t c);
  void FmtFloat(double v, int size, char verb, int prec);

  void PrintInteger(std::uint64_t v, bool is_signed, char32_t verb, const FmtArg& a);
  void PrintFloat(double v, int size, char32_t verb, const FmtArg& a);
  void PrintString(std::string_view v, char32_t verb, const FmtArg& a);
  void PrintBytes(std::string_view v, char32_t verb, const FmtArg& a);
  void PrintError(const Error& e, char32_t verb, const FmtArg& a);
  void PrintList(const FmtArg& a, char32_t verb);
  void PrintArg(const FmtArg& a, char32_t verb);
  void BadVerb(char32_t verb, const FmtArg* a);
  void AppendVerb(char32_t verb) { utf8::AppendRune(out_, verb); }

  std::string out_;
  Flags f_;
  std::vector<Error>* wrapped_;
  bool erroring_ = false;
};

void Printer::FmtUnicode(std::uint64_t u) {
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string hex = FormatUint(u, 16);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string text = "U+";
  if (static_cast<int>(hex.size()) < prec) text.append(static_cast<std::size_t>(prec) - hex.size(), '0');
  text += hex;
  if (f_.sharp && u <= utf8::kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    text += " '";
    utf8::AppendRune(text, static_cast<char32_t>(u));
    text += "'";
  }
  PadBlank(text);
}

void Printer::FmtInteger(std::uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits) {
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  if (negative) u = 0 - u;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      const bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  std::string buf;  // built right to left, reversed at the end
  const auto ubase = static_cast<std::uint64_t>(base);
  while (u >= ubase) {
    buf.push_back(digits[u % ubase]);
    u /= ubase;
  }
  buf.push_back(digits[u]);
  while (static_cast<int>(buf.size()) < prec) buf.push_back('0');
  if (f_.sharp) {
    switch (base) {
      case 2:
        buf += "b0";
        break;
      case 8:
        if (buf.back() != '0') buf.push_back('0');
        break;
      case 16:
        buf.push_back(digits[16]);
        buf.push_back('0');
        break;
      default:
        break;
    }
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf.push_back('-');
  } else if (f_.plus) {
    buf.push_back('+');
  } else if (f_.space) {
    buf.push_back(' ');
  }
  std::string text(buf.rbegin(), buf.rend());
  PadBlank(text);
}

std::string_view Printer::TruncateString(std::string_view s) const {
  if (!f_.prec_present) return s;
  std::size_t i = 0;
  for (int n = 0; n < f_.prec && i < s.size(); ++n) i += utf8::DecodeRune(s.substr(i)).size;
  return s.substr(0, i);
}

void Printer::FmtSbx(std::string_view s, std::string_view digits) {
  long length = static_cast<long>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  long width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - static_cast<int>(width));
  if (f_.sharp) {
    out_.push_back('0');
    out_.push_back(digits[16]);
  }
  for (long i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      out_.push_back(' ');
      if (f_.sharp) {
        out_.push_back('0');
        out_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    out_.push_back(digits[c >> 4]);
    out_.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - static_cast<int>(width));
}

void Printer::FmtQ(std::string_view s) {
  s = TruncateString(s);
  if (f_.sharp && CanBackquote(s)) {
    std::string raw;
    raw.reserve(s.size() + 2);
    raw.push_back('`');
    raw.append(s);
    raw.push_back('`');
    Pad(raw);
    return;
  }
  Pad(f_.plus ? QuoteToASCII(s) : Quote(s));
}

char32_t RuneOf(std::uint64_t c) { return c > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(c); }

void Printer::FmtC(std::uint64_t c) {
  std::string text;
  utf8::AppendRune(text, RuneOf(c));
  Pad(text);
}

void Printer::FmtQc(std::uint64_t c) { Pad(f_.plus ? QuoteRuneToASCII(RuneOf(c)) : QuoteRune(RuneOf(c))); }

void Printer::FmtFloat(double v, int size, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // num holds the sign first: "+" when the number has none.
  std::string num = FormatFloat(v, verb, prec, size);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are never padded with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    PadBlank(num);
    return;
  }
  // The sharp flag forces a decimal point and keeps trailing zeros.
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false, saw_nonzero = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) --digits;  // significant digits after the first non-zero one
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
      num.push_back('.');
    }
    if (digits > 0) num.append(static_cast<std::size_t>(digits), '0');
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      out_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::PrintInteger(std::uint64_t v, bool is_signed, char32_t verb, const FmtArg& a) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        const bool sharp = f_.sharp;
        f_.sharp = true;
        FmtInteger(v, 16, false, 'v', kLowerDigits);
        f_.sharp = sharp;
      } else {
        FmtInteger(v, 10, is_signed, verb, kLowerDigits);
      }
      return;
    case 'd':
      FmtInteger(v, 10, is_signed, verb, kLowerDigits);
      return;
    case 'b':
      FmtInteger(v, 2, is_signed, verb, kLowerDigits);
      return;
    case 'o':
    case 'O':
      FmtInteger(v, 8, is_signed, verb, kLowerDigits);
      return;
    case 'x':
      FmtInteger(v, 16, is_signed, verb, kLowerDigits);
      return;
    case 'X':
      FmtInteger(v, 16, is_signed, verb, kUpperDigits);
      return;
    case 'c':
      FmtC(v);
      return;
    case 'q':
      FmtQc(v);
      return;
    case 'U':
      FmtUnicode(v);
      return;
    default:
      BadVerb(verb, &a);
  }
}

void Printer::PrintFloat(double v, int size, char32_t verb, const FmtArg& a) {
  switch (verb) {
    case 'v':
      FmtFloat(v, size, 'g', -1);
      return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloat(v, size, static_cast<char>(verb), -1);
      return;
    case 'f':
    case 'e':
    case 'E':
      FmtFloat(v, size, static_cast<char>(verb), 6);
      return;
    case 'F':
      FmtFloat(v, size, 'f', 6);
      return;
    default:
      BadVerb(verb, &a);
  }
}

void Printer::PrintString(std::string_view v, char32_t verb, const FmtArg& a) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(v);
      } else {
        Pad(TruncateString(v));
      }
      return;
    case 's':
      Pad(TruncateString(v));
      return;
    case 'x':
      FmtSbx(v, kLowerDigits);
      return;
    case 'X':
      FmtSbx(v, kUpperDigits);
      return;
    case 'q':
      FmtQ(v);
      return;
    default:
      BadVerb(verb, &a);
  }
}

void Printer::PrintBytes(std::string_view v, char32_t verb, const FmtArg& a) {
  if (verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
    PrintString(v, verb, a);  // as the string of those bytes
    return;
  }
  // Every other verb applies to each byte as a number.
  const bool sharp_v = f_.sharp_v && (verb == 'v' || verb == 'd');
  out_ += sharp_v ? "[]byte{" : "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out_ += sharp_v ? ", " : " ";
    const auto byte = static_cast<unsigned char>(v[i]);
    if (sharp_v) {
      const bool sharp = f_.sharp;
      f_.sharp = true;
      FmtInteger(byte, 16, false, 'v', kLowerDigits);
      f_.sharp = sharp;
    } else if (verb == 'v' || verb == 'd') {
      FmtInteger(byte, 10, false, verb, kLowerDigits);
    } else {
      PrintInteger(byte, false, verb, FmtArg(std::uint8_t{byte}));
    }
  }
  out_ += sharp_v ? "}" : "]";
}

void Printer::PrintError(const Error& e, char32_t verb, const FmtArg& a) {
  if (verb == 'w') {
    // Only Errorf wraps; elsewhere %w is a bad verb.
    if (!wrapped_) {
      BadVerb(verb, &a);
      return;
    }
    wrapped_->push_back(e);
    verb = 'v';
  }
  if (erroring_) {
    // Inside a bad-verb report the error shows as the value it is.
    out_ += "&{";
    PrintString(e.message(), verb, FmtArg(e.message()));
    out_ += "}";
    return;
  }
  if (f_.sharp_v) {
    out_ += "&errors.errorString{s:";
    out_ += Quote(e.message());
    out_ += "}";
    return;
  }
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q':
      PrintString(e.message(), verb, a);
      return;
    default:
      out_ += "&{";
      PrintString(e.message(), verb, FmtArg(e.message()));
      out_ += "}";
  }
}

void Printer::PrintList(const FmtArg& a, char32_t verb) {
  if (f_.sharp_v) {
    out_.append(a.type_name());
    out_.push_back('{');
    bool first = true;
    for (const auto& e : a.list()) {
      if (!first) out_ += ", ";
      first = false;
      PrintArg(e, verb);
    }
    out_.push_back('}');
    return;
  }
  out_.push_back('[');
  bool first = true;
  for (const auto& e : a.list()) {
    if (!first) out_.push_back(' ');
    first = false;
    PrintArg(e, verb);
  }
  out_.push_back(']');
}

void Printer::PrintArg(const FmtArg& a, char32_t verb) {
  if (a.kind() == FmtArg::Kind::kError && a.error().ok()) {
    // A nil error is Go's nil interface.
    if (verb == 'T' || verb == 'v') {
      PadBlank("<nil>");
    } else {
      BadVerb(verb, nullptr);
    }
    return;
  }
  if (verb == 'T') {
    Pad(TruncateString(a.type_name()));
    return;
  }
  switch (a.kind()) {
    case FmtArg::Kind::kBool:
      if (verb == 't' || verb == 'v') {
        Pad(a.int_value() ? "true" : "false");
      } else {
        BadVerb(verb, &a);
      }
      return;
    case FmtArg::Kind::kFloat:
      PrintFloat(a.float_value(), a.float_bit_size(), verb, a);
      return;
    case FmtArg::Kind::kInt:
      PrintInteger(static_cast<std::uint64_t>(a.int_value()), true, verb, a);
      return;
    case FmtArg::Kind::kUint:
      PrintInteger(a.uint_value(), false, verb, a);
      return;
    case FmtArg::Kind::kString:
      PrintString(a.str(), verb, a);
      return;
    case FmtArg::Kind::kBytes:
      PrintBytes(a.str(), verb, a);
      return;
    case FmtArg::Kind::kError:
      PrintError(a.error(), verb, a);
      return;
    case FmtArg::Kind::kList:
      PrintList(a, verb);
      return;
  }
}

void Printer::BadVerb(char32_t verb, const FmtArg* a) {
  erroring_ = true;
  out_ += "%!";
  AppendVerb(verb);
  out_.push_back('(');
  if (a) {
    out_.append(a->type_name());
    out_.push_back('=');
    PrintArg(*a, 'v');
  } else {
    out_ += "<nil>";
  }
  out_.push_back(')');
  erroring_ = false;
}

// A decimal number at s[start, end): the value, whether there was one, and
// where it ends; a number beyond the limit consumes the whole text.
struct Number {
  int num = 0;
  bool is_num = false;
  std::size_t end = 0;
};

Number ParseNum(std::string_view s, std::size_t start, std::size_t end) {
  Number n;
  n.end = start;
  if (start >= end) {
    n.end = end;
    return n;
  }
  for (; n.end < end && s[n.end] >= '0' && s[n.end] <= '9'; ++n.end) {
    if (n.num > kMaxNumber) return {0, false, end};
    n.num = n.num * 10 + (s[n.end] - '0');
    n.is_num = true;
  }
  return n;
}

// An int argument for * widths and precisions.
bool IntFromArg(std::span<const FmtArg> args, std::size_t& arg_num, int& num) {
  if (arg_num >= args.size()) return false;
  const FmtArg& a = args[arg_num++];
  bool is_int = false;
  if (a.kind() == FmtArg::Kind::kInt && a.int_value() >= -kMaxNumber && a.int_value() <= kMaxNumber) {
    num = static_cast<int>(a.int_value());
    is_int = true;
  } else if (a.kind() == FmtArg::Kind::kUint && a.uint_value() <= kMaxNumber) {
    num = static_cast<int>(a.uint_value());
    is_int = true;
  }
  if (!is_int) num = 0;
  return is_int;
}

void Printer::Run(std::string_view format, std::span<const FmtArg> args) {
  out_.reserve(format.size() + 16 * args.size());
  const std::size_t end = format.size();
  std::size_t arg_num = 0;
  bool after_index = false;
  bool reordered = false;
  bool good_arg_num = true;
  // An explicit [n] index at format[i]: moves arg_num when valid.
  auto arg_number = [&](std::size_t i) {
    if (i >= end || format[i] != '[') return std::pair{i, false};
    reordered = true;
    std::size_t consumed = 1;
    bool ok = false;
    int index = 0;
    if (end - i >= 3) {
      for (std::size_t k = i + 1; k < end; ++k) {
        if (format[k] == ']') {
          Number n = ParseNum(format, i + 1, k);
          consumed = k - i + 1;
          ok = n.is_num && n.end == k;
          index = n.num - 1;
          break;
        }
      }
    }
    if (ok && index >= 0 && static_cast<std::size_t>(index) < args.size()) {
      arg_num = static_cast<std::size_t>(index);
      return std::pair{i + consumed, true};
    }
    good_arg_num = false;
    return std::pair{i + consumed, ok};
  };

  std::size_t i = 0;
  while (i < end) {
    good_arg_num = true;
    const std::size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) out_.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;
    f_ = Flags{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only on the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }
    std::tie(i, after_index) = arg_number(i);
    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, arg_num, f_.wid);
      if (!f_.wid_present) out_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      Number n = ParseNum(format, i, end);
      f_.wid = n.num;
      f_.wid_present = n.is_num;
      i = n.end;
      if (after_index && f_.wid_present) good_arg_num = false;  // "%[3]2d"
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;  // "%[3].2d"
      std::tie(i, after_index) = arg_number(i);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, arg_num, f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) out_ += "%!(BADPREC)";
        after_index = false;
      } else {
        Number n = ParseNum(format, i, end);
        f_.prec = n.num;
        f_.prec_present = true;  // "%.d" is precision 0
        i = n.end;
      }
    }
    if (!after_index) std::tie(i, after_index) = arg_number(i);
    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    const auto decoded = utf8::DecodeRune(format.substr(i));
    const char32_t verb = decoded.rune;
    i += decoded.size;
    if (verb == '%') {
      out_.push_back('%');  // takes no argument and ignores width and precision
    } else if (!good_arg_num) {
      out_ += "%!";
      AppendVerb(verb);
      out_ += "(BADINDEX)";
    } else if (arg_num >= args.size()) {
      out_ += "%!";
      AppendVerb(verb);
      out_ += "(MISSING)";
    } else {
      if (verb == 'v') {
        // # asks for Go syntax and + for field names; neither is a flag here.
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args[arg_num++], verb);
    }
  }
  if (!reordered && arg_num < args.size()) {
    f_ = Flags{};
    out_ += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) out_ += ", ";
      const FmtArg& a = args[k];
      if (a.kind() == FmtArg::Kind::kError && a.error().ok()) {
        out_ += "<nil>";
        continue;
      }
      out_.append(a.type_name());
      out_.push_back('=');
      PrintArg(a, 'v');
    }
    out_.push_back(')');
  }
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args, std::vector<Error>* wrapped) {
  Printer p(wrapped);
  p.Run(format, args);
  return p.Take();
}

Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::vector<Error> wrapped;
  std::string text = FormatArgs(format, args, &wrapped);
  if (wrapped.empty()) return Error::New(std::move(text));
  return Error::Wrapping(std::move(text), std::move(wrapped));
}

}  // namespace wrenmoor::base

#include "migrate/legacy_value.h"

#include <cmath>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "jsonutil/tokens.h"

namespace wrenmoor::migrate {

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}
Value Value::Number(std::string literal) {
  Value v;
  v.kind = Kind::kNumber;
  v.text = std::move(literal);
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::kString;
  v.text = std::move(s);
  return v;
}
Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::kArray;
  v.array = std::move(items);
  return v;
}
Value Value::MakeObject(Object members) {
  Value v;
  v.kind = Kind::kObject;
  v.object = std::move(members);
  return v;
}

const Value* Find(const Object& object, std::string_view name) {
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &it->second;
}
Value* Find(Object& object, std::string_view name) {
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &it->second;
}
bool HasValue(const Object& object, std::string_view name) {
  const Value* v = Find(object, name);
  return v && !v->is_null();
}

// ---- reading ----------------------------------------------------------------------

namespace {

using jsonutil::TokenReader;

base::Error ReadInto(TokenReader& r, Value& out) {
  switch (r.Peek()) {
    case TokenReader::Kind::kObject: {
      WRENMOOR_RETURN_IF_ERROR(r.BeginObject());
      out.kind = Value::Kind::kObject;
      while (r.More()) {
        auto key = r.Key();
        if (!key) return key.error();
        Value member;
        WRENMOOR_RETURN_IF_ERROR(ReadInto(r, member));
        out.object.insert_or_assign(std::move(*key), std::move(member));
      }
      return r.EndObject();
    }
    case TokenReader::Kind::kArray: {
      WRENMOOR_RETURN_IF_ERROR(r.BeginArray());
      out.kind = Value::Kind::kArray;
      while (r.More()) {
        Value& item = out.array.emplace_back();
        WRENMOOR_RETURN_IF_ERROR(ReadInto(r, item));
      }
      return r.EndArray();
    }
    case TokenReader::Kind::kString: {
      auto s = r.String();
      if (!s) return s.error();
      out.kind = Value::Kind::kString;
      out.text = std::move(*s);
      return {};
    }
    default: {
      auto literal = r.Value();
      if (!literal) return literal.error();
      if (*literal == "null") {
        out.kind = Value::Kind::kNull;
      } else if (*literal == "true" || *literal == "false") {
        out.kind = Value::Kind::kBool;
        out.boolean = *literal == "true";
      } else {
        out.kind = Value::Kind::kNumber;
        out.text = std::string(*literal);
      }
      return {};
    }
  }
}

}  // namespace

base::Result<Value> ParseValue(std::string_view text) {
  TokenReader reader(text);
  Value v;
  if (auto err = ReadInto(reader, v)) return base::Fail(err);
  if (!reader.AtEnd()) {
    (void)reader.Value();  // the error for the trailing data
    return base::Fail(reader.error() ? reader.error() : jsonutil::ErrSyntax);
  }
  return v;
}

namespace {

base::Result<Object> ObjectOf(Value v) {
  switch (v.kind) {
    case Value::Kind::kObject:
      return std::move(v.object);
    case Value::Kind::kNull:
      return Object{};
    default: {
      std::string_view what = v.kind == Value::Kind::kArray    ? "array"
                              : v.kind == Value::Kind::kString ? "string"
                              : v.kind == Value::Kind::kBool   ? "bool"
                                                               : "number";
      return base::Fail(base::Error::Wrapping(
          base::Sprintf("json: cannot unmarshal %s into Go value of type map[string]interface {}", what),
          {jsonutil::ErrTypeMismatch}));
    }
  }
}

}  // namespace

base::Result<Object> ReadLegacyJSON(std::string_view text) {
  auto v = ParseValue(text);
  if (!v) return base::Fail(base::Error::New("无效 JSON"));
  return ObjectOf(std::move(*v));
}

base::Result<Object> DecodeObjectText(std::string_view text) {
  auto v = ParseValue(text);
  if (!v) {
    auto parsed = jsonutil::Parse(text);
    return base::Fail(parsed ? v.error() : parsed.error());
  }
  return ObjectOf(std::move(*v));
}

// ---- writing ----------------------------------------------------------------------

void AppendEncoded(jsonutil::Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      w.Null();
      break;
    case Value::Kind::kBool:
      w.Bool(v.boolean);
      break;
    case Value::Kind::kNumber:
      w.Raw(v.text);
      break;
    case Value::Kind::kString:
      w.String(v.text);
      break;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const Value& e : v.array) AppendEncoded(w, e);
      w.EndArray();
      break;
    case Value::Kind::kObject:
      w.BeginObject();
      for (const auto& [name, member] : v.object) {
        w.Key(name);
        AppendEncoded(w, member);
      }
      w.EndObject();
      break;
  }
}

std::string EncodeValue(const Value& v) {
  jsonutil::Writer w;
  AppendEncoded(w, v);
  return w.Take();
}

namespace {

void AppendPlain(std::string& out, const Value& v, bool nested) {
  switch (v.kind) {
    case Value::Kind::kNull:
      // Go prints a nil interface as <nil>; alone it is the empty text form.
      if (nested) out += "<nil>";
      break;
    case Value::Kind::kBool:
      out += v.boolean ? "true" : "false";
      break;
    case Value::Kind::kNumber:
    case Value::Kind::kString:
      out += v.text;
      break;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& e : v.array) {
        if (!first) out += ' ';
        first = false;
        AppendPlain(out, e, true);
      }
      out += ']';
      break;
    }
    case Value::Kind::kObject: {
      out += "map[";
      bool first = true;
      for (const auto& [name, member] : v.object) {
        if (!first) out += ' ';
        first = false;
        out += name;
        out += ':';
        AppendPlain(out, member, true);
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

std::string Scalar(const Value* v) {
  if (!v) return {};
  std::string out;
  AppendPlain(out, *v, false);
  return out;
}

std::string PlainText(const Value& v) {
  std::string out;
  AppendPlain(out, v, true);
  return out;
}

std::string_view GoTypeName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return "<nil>";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "json.Number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "[]interface {}";
    case Value::Kind::kObject:
      return "map[string]interface {}";
  }
  return "<nil>";
}

bool Equivalent(const Value* a, const Value* b) {
  if (a && b && *a == *b) return true;
  if (!a && !b) return true;
  return Scalar(a) == Scalar(b);
}

base::Result<bool> ParseBool(const Value& v) {
  const std::string s = Scalar(v);
  if (s.empty() || s == "0" || s == "off" || s == "false") return false;
  if (s == "1" || s == "on" || s == "true") return true;
  return base::Fail(base::Errorf("expected boolean, got %v", PlainText(v)));
}

// ---- numbers ----------------------------------------------------------------------

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view StripLeadingZeros(std::string_view digits) {
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// A decimal number as significant digits (no leading or trailing zeros;
// empty for zero) times ten to `exponent`.
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
};

// [sign] digits [. digits] [(e|E) [sign] digits], at least one mantissa
// digit.
std::optional<Decimal> ParseDecimal(std::string_view s) {
  Decimal d;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.negative = s[i++] == '-';
  std::string mantissa;
  std::int64_t fraction_digits = 0;
  bool any = false;
  while (i < s.size() && IsDigit(s[i])) {
    mantissa += s[i++];
    any = true;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) {
      mantissa += s[i++];
      ++fraction_digits;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
    if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
    while (i < s.size() && IsDigit(s[i])) {
      // Saturates far beyond any exponent that could still give a 64-bit
      // whole number or a finite double.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (negative_exponent) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  std::string_view significant = StripLeadingZeros(mantissa);
  std::int64_t trailing = 0;
  while (!significant.empty() && significant.back() == '0') {
    significant.remove_suffix(1);
    ++trailing;
  }
  d.digits = std::string(significant);
  d.exponent = d.digits.empty() ? 0 : exponent - fraction_digits + trailing;
  if (d.digits.empty()) d.negative = false;
  return d;
}

constexpr std::string_view kMaxInt64Digits = "9223372036854775807";
constexpr std::string_view kMinInt64Digits = "9223372036854775808";

// Compares two digit strings without leading zeros.
int CompareDigits(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The whole number negative·digits (no leading zeros) when it fits.
std::optional<std::int64_t> FitInt64(bool negative, std::string_view digits) {
  if (digits.empty()) return 0;
  if (CompareDigits(digits, negative ? kMinInt64Digits : kMaxInt64Digits) > 0) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// digits × factor, as digits without leading zeros.
std::string MultiplyDigits(std::string_view digits, std::uint64_t factor) {
  if (digits.empty() || factor == 0) return {};
  std::string out(digits.size() + 20, '0');
  unsigned __int128 carry = 0;
  std::size_t pos = out.size();
  for (std::size_t i = digits.size(); i-- > 0;) {
    unsigned __int128 cur = static_cast<unsigned __int128>(digits[i] - '0') * factor + carry;
    out[--pos] = static_cast<char>('0' + static_cast<int>(cur % 10));
    carry = cur / 10;
  }
  while (carry > 0) {
    out[--pos] = static_cast<char>('0' + static_cast<int>(carry % 10));
    carry /= 10;
  }
  return std::string(StripLeadingZeros(out));
}

// a / b with a signed decimal dividend and an unsigned divisor, when the
// quotient is whole and fits 64 bits.
std::optional<std::int64_t> ParseFraction(std::string_view a, std::string_view b) {
  bool negative = false;
  if (!a.empty() && (a.front() == '+' || a.front() == '-')) {
    negative = a.front() == '-';
    a.remove_prefix(1);
  }
  if (a.empty() || b.empty()) return std::nullopt;
  for (char c : a) {
    if (!IsDigit(c)) return std::nullopt;
  }
  for (char c : b) {
    if (!IsDigit(c)) return std::nullopt;
  }
  a = StripLeadingZeros(a);
  b = StripLeadingZeros(b);
  if (b.empty()) return std::nullopt;
  if (a.empty()) return 0;
  // |a / b| must not exceed 2^63, which has 19 digits.
  if (a.size() < b.size() || a.size() > b.size() + 20) return std::nullopt;
  // The largest q in [0, 2^63] with q·b <= a, then q·b must be a.
  std::uint64_t lo = 0;
  std::uint64_t hi = std::uint64_t{1} << 63;
  while (lo < hi) {
    std::uint64_t mid = lo + (hi - lo + 1) / 2;
    if (CompareDigits(MultiplyDigits(b, mid), a) <= 0) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  if (MultiplyDigits(b, lo) != a) return std::nullopt;
  if (lo == (std::uint64_t{1} << 63)) {
    if (!negative) return std::nullopt;
    return std::numeric_limits<std::int64_t>::min();
  }
  return negative ? -static_cast<std::int64_t>(lo) : static_cast<std::int64_t>(lo);
}

}  // namespace

std::optional<std::int64_t> ParseWholeText(std::string_view text) {
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    return ParseFraction(text.substr(0, slash), text.substr(slash + 1));
  }
  auto d = ParseDecimal(text);
  if (!d) return std::nullopt;
  if (d->digits.empty()) return 0;
  if (d->exponent < 0 || d->exponent > 19) return std::nullopt;
  std::string digits = d->digits + std::string(static_cast<std::size_t>(d->exponent), '0');
  return FitInt64(d->negative, digits);
}

base::Result<std::int64_t> ParseWhole(const Value& v) {
  if (auto n = ParseWholeText(Scalar(v))) return *n;
  return base::Fail(base::Errorf("expected integral number, got %v", PlainText(v)));
}

base::Result<double> ParseFinite(const Value& v) {
  auto f = base::ParseFloat(Scalar(v));
  if (f && std::isfinite(*f)) return *f;
  return base::Fail(base::Errorf("expected finite number, got %v", PlainText(v)));
}

bool IsZeroNumber(std::string_view literal) {
  auto d = ParseDecimal(literal);
  return d && d->digits.empty();
}

// ---- conversions ------------------------------------------------------------------

base::Error CheckObjectList(const Value& v) {
  bool fits = v.is_null() || v.is_array();
  if (v.is_array()) {
    for (const Value& e : v.array) fits = fits && (e.is_object() || e.is_null());
  }
  if (fits) return {};
  std::vector<std::map<std::string, jsonutil::OrderedJson>> shape;
  auto err = DecodeJSON(v, shape);
  return err ? err : jsonutil::ErrTypeMismatch;
}

namespace {

// The literal is a whole number and the double is exactly it.
bool ExactWhole(const Decimal& literal, double d) {
  auto exact = ParseDecimal(base::FormatFloat(d, 'f', 0));
  return exact && exact->digits == literal.digits && exact->exponent == literal.exponent &&
         exact->negative == literal.negative;
}

}  // namespace

base::Result<chromium::JSONValue> JSONValueFromAny(const Value& v) {
  chromium::JSONValue out;
  switch (v.kind) {
    case Value::Kind::kNull:
      out.kind = std::string(chromium::kJSONNull);
      return out;
    case Value::Kind::kBool:
      out.kind = std::string(chromium::kJSONBool);
      out.boolean = v.boolean;
      return out;
    case Value::Kind::kString:
      out.kind = std::string(chromium::kJSONString);
      out.string = v.text;
      return out;
    case Value::Kind::kNumber: {
      auto f = base::ParseFloat(v.text);
      if (!f || !std::isfinite(*f)) return base::Fail(base::Error::New("vendor JSON number is not a finite double"));
      auto literal = ParseDecimal(v.text);
      if (literal && literal->exponent >= 0 && !ExactWhole(*literal, *f)) {
        return base::Fail(base::Error::New("integer vendor JSON number cannot be represented exactly"));
      }
      out.kind = std::string(chromium::kJSONNumber);
      out.number = *f;
      return out;
    }
    case Value::Kind::kArray:
      out.kind = std::string(chromium::kJSONArray);
      out.array.reserve(v.array.size());
      for (std::size_t i = 0; i < v.array.size(); ++i) {
        auto e = JSONValueFromAny(v.array[i]);
        if (!e) return base::Fail(base::Errorf("vendor array[%d]: %w", i, e.error()));
        out.array.push_back(std::move(*e));
      }
      return out;
    case Value::Kind::kObject:
      out.kind = std::string(chromium::kJSONObject);
      out.object.reserve(v.object.size());
      for (const auto& [name, member] : v.object) {
        auto e = JSONValueFromAny(member);
        if (!e) return base::Fail(base::Errorf("vendor member %s: %w", name, e.error()));
        out.object.push_back({name, std::move(*e)});
      }
      return out;
  }
  return base::Fail(base::Errorf("unsupported JSON value %s", GoTypeName(v)));
}

base::Result<std::map<std::string, std::string>> ReadStringMap(const Value& v) {
  std::map<std::string, std::string> out;
  std::vector<std::string_view> lines;
  std::vector<std::string> split;
  switch (v.kind) {
    case Value::Kind::kObject:
      for (const auto& [name, member] : v.object) out[name] = Scalar(member);
      return out;
    case Value::Kind::kArray:
      for (const Value& e : v.array) {
        if (!e.is_string()) return base::Fail(base::Error::New("expected string argument"));
        lines.push_back(e.text);
      }
      break;
    case Value::Kind::kString:
      split = base::Split(v.text, "\n");
      for (const auto& line : split) lines.push_back(line);
      break;
    default:
      return base::Fail(base::Errorf("expected string map or command lines, got %s", GoTypeName(v)));
  }
  for (std::string_view raw : lines) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (!line.starts_with("--")) return base::Fail(base::Error::New("expected --flag[=value]"));
    line.remove_prefix(2);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      out[std::string(line)] = "";
    } else {
      out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
  }
  return out;
}

base::Result<chromium::Dimensions> ParseDimensions(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto d = base::utf8::DecodeRune(rest);
    std::size_t size = d.size > 0 ? d.size : 1;
    const bool separator =
        d.rune == U'x' || d.rune == U'X' || d.rune == U'\u00D7' || d.rune == U'*' || d.rune == U',' || d.rune == U'_';
    if (separator) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(rest.substr(0, size));
    }
    rest.remove_prefix(size);
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  auto fail = [&] { return base::Fail(base::Errorf("invalid dimensions %q", text)); };
  if (pieces.size() != 2) return fail();
  std::int64_t numbers[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    auto n = base::Atoi(base::TrimSpace(pieces[static_cast<std::size_t>(i)]));
    if (!n || *n <= 0) return fail();
    numbers[i] = *n;
  }
  return chromium::Dimensions{numbers[0], numbers[1]};
}

std::vector<std::string> DropMembers(Object& object, const std::function<bool(std::string_view)>& keep,
                                     const std::function<std::string(std::string_view)>& warning) {
  std::vector<std::string> warnings;
  for (auto it = object.begin(); it != object.end();) {
    if (keep(it->first)) {
      ++it;
      continue;
    }
    warnings.push_back(warning(it->first));
    it = object.erase(it);
  }
  return warnings;
}

std::vector<std::string> PruneObject(Object& object, std::string_view path, const std::set<std::string_view>& allowed) {
  return DropMembers(
      object, [&](std::string_view name) { return allowed.contains(name); },
      [&](std::string_view name) { return base::Sprintf("丢弃未知键: %s.%s", path, name); });
}

std::vector<std::string> SplitCommas(std::string_view text) {
  if (text.empty()) return {};
  return base::Split(text, ",");
}

}  // namespace wrenmoor::migrate

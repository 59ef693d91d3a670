#include "jsonutil/json.h"

#include <climits>

#include <array>
#include <charconv>
#include <concepts>
#include <system_error>

#include "base/hex.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/utf8.h"
#include "jsonutil/bytes.h"
#include "jsonutil/cursor.h"

namespace wrenmoor::jsonutil {

// The errors built below wrap one of these three, so a caller can tell the kinds apart whatever
// the message says.
const base::Error ErrSyntax = base::Error::New("invalid JSON");
const base::Error ErrTooLarge = base::Error::New("JSON text too large");
const base::Error ErrTooDeep = base::Error::New("JSON nested too deeply");

namespace {

base::Error CheckSize(std::string_view text, const ParseLimits& limits) {
  if (text.size() <= limits.max_bytes) return {};
  return base::Errorf("%w: %d bytes, at most %d", ErrTooLarge, text.size(), limits.max_bytes);
}

base::Error TooDeep(int max_depth) { return base::Errorf("%w: more than %d levels", ErrTooDeep, max_depth); }

// Checks size and nesting depth over the whole text without recursion.
base::Error CheckLimits(std::string_view text, const ParseLimits& limits) {
  if (auto err = CheckSize(text, limits)) return err;
  // Only counts brackets: neither their kind nor their balance is checked, so the depth may even
  // fall below zero in faulty text. Judging the grammar is left to Reader.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (in_string) {
      while (i < text.size() && text[i] != '"' && text[i] != '\\') ++i;
      if (i >= text.size()) break;
      if (text[i] == '\\') {
        // Steps onto the escaped byte, and the loop's own increment then passes it. Without this
        // the quote in \" would end the string, and brackets inside the string would be counted.
        ++i;
      } else {
        in_string = false;
      }
      continue;
    }
    const char c = text[i];
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // With max_depth 2, the text [[[ is refused at its third bracket, while [[],[]] passes, as
      // each closing bracket gives a level back.
      if (++depth > limits.max_depth) return TooDeep(limits.max_depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return {};
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the run at `pos` of string bytes that stand for themselves:
// printable ASCII other than the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();
// Looks at eight bytes per step while eight remain, which keeps Load8 inside the text, and lets
// the table finish the tail.
std::size_t PlainRun(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  for (; i + 8 <= text.size(); i += 8) {
    const std::uint64_t w = bytes::Load8(text.data() + i);
    // These masks and kPlain must stop at the same bytes, or the result would depend on how near
    // the end of the text a byte lies.
    const std::uint64_t care = bytes::Below(w, 0x20) | bytes::Equal(w, '"') | bytes::Equal(w, '\\') | bytes::High(w);
    // If `pos` is 0 and the second word has its first flagged byte at index 3, the run is 8 + 3 =
    // 11 bytes long.
    if (care != 0) return i + bytes::FirstFlagged(care) - pos;
  }
  while (i < text.size() && kPlain[static_cast<unsigned char>(text[i])]) ++i;
  return i - pos;
}

// A number literal already checked against the grammar, as the value it
// reads as; false (and the value 0) beyond the double range.
template <class J>
bool NumberValue(std::string_view literal, bool integer, Numbers numbers, J& out) {
  const bool negative = literal.front() == '-';
  if (integer && numbers == Numbers::kExact) {
    // Read without its sign into an unsigned type, so that the whole range up to
    // 18446744073709551615 stays exact. One more than that fails the conversion and falls through
    // to the double below.
    std::uint64_t magnitude = 0;
    const char* first = literal.data() + (negative ? 1 : 0);
    const auto res = std::from_chars(first, literal.data() + literal.size(), magnitude);
    if (res.ec == std::errc()) {
      if (!negative) {
        out = magnitude;
        return true;
      }
      // A negative literal fits down to -9223372036854775808, whose magnitude is exactly 2^63. The
      // subtraction wraps in unsigned arithmetic: 5 becomes 2^64 - 5, which the cast turns into
      // -5. Negating a signed value instead would overflow at that lowest number.
      if (magnitude <= std::uint64_t{1} << 63) {
        out = static_cast<std::int64_t>(0 - magnitude);
        return true;
      }
    }
  }
  // Starts at 0 because from_chars leaves its output untouched on a range error, and `out` is
  // assigned either way.
  double v = 0;
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  out = v;
  return res.ec == std::errc();
}

// The value type of a reader that only checks: whatever it is given, it
// keeps nothing.
struct Discard {
  Discard() = default;
  // Lets Reader's J(true) and J(nullptr) compile for the checking type.
  template <class T>
  explicit Discard(T&&) {}
  // Needed even for strings: in Value the statements after the early return of CheckString are
  // still compiled when J is Discard.
  template <class T>
  Discard& operator=(T&&) {
    return *this;
  }
};

// A recursive-descent reader with Go's grammar and error texts. Objects of
// an OrderedJson keep a repeated member at every occurrence when asked.
template <class J>
class Reader {
 public:
  // Containers nested deeper than `max_depth` stop the reader, which bounds
  // its recursion.
  Reader(std::string_view text, Numbers numbers, bool keep_repeated, int max_depth = INT_MAX)
      : text_(text), numbers_(numbers), keep_repeated_(keep_repeated), max_depth_(max_depth) {}

  // The first value; `pos()` is then just after it. Without kBuild the value
  // is only checked: `out` stays as it was and nothing is allocated per
  // value.
  template <bool kBuild = true>
  bool Value(J& out) {
    SkipSpace();
    if (AtEnd()) return Eof();
    const char c = text_[pos_];
    switch (c) {
      case '{':
        return Object<kBuild>(out);
      case '[':
        return Array<kBuild>(out);
      case '"': {
        if constexpr (!kBuild) return CheckString();
        std::string s;
        if (!String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        return Literal("true", J(true), out);
      case 'f':
        return Literal("false", J(false), out);
      case 'n':
        return Literal("null", J(nullptr), out);
      default:
        // A leading plus sign or decimal point is no start of a number, so +1 and .5 fail here.
        if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
        return Fail(c, "looking for beginning of value");
    }
  }

  // Only white space may follow the value.
  bool End() {
    SkipSpace();
    if (!AtEnd()) return Fail(text_[pos_], "after top-level value");
    return true;
  }

  // The string token at `pos`, decoded into `out`; returns the position
  // after it. Only for text that has been checked.
  std::size_t StringAt(std::size_t pos, std::string& out) {
    // String appends, so `out` must arrive empty; TakeStringView clears it first.
    pos_ = pos;
    String(out);
    return pos_;
  }

  std::size_t pos() const noexcept { return pos_; }
  base::Error error() const { return err_; }
  // A number out of the double range, reported only for a well-formed text.
  base::Error deferred() const { return deferred_; }

 private:
  bool AtEnd() const noexcept { return pos_ >= text_.size(); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(text_[pos_])) ++pos_;
  }
  bool Eof() {
    err_ = base::Error::Wrapping("unexpected end of JSON input", {ErrSyntax});
    return false;
  }
  bool Fail(char c, std::string_view context) {
    err_ = base::Error::Wrapping(
        "invalid character " + base::QuoteRune(static_cast<unsigned char>(c)) + " " + std::string(context),
        {ErrSyntax});
    return false;
  }

  // The byte at pos_, or the blank Go's scanner feeds at the end of the
  // input: a token cut short there is reported as if a blank followed it.
  char Current() const { return AtEnd() ? ' ' : text_[pos_]; }

  // Comparing through Current makes a word cut short at the end of the text, such as nul, fail as
  // if a blank stood in place of its last letter. Letters after a full word are left unread, and
  // the caller then refuses them.
  bool Literal(std::string_view word, J value, J& out) {
    for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
      if (Current() != word[k]) {
        return Fail(Current(), base::Sprintf("in literal %s (expecting %s)", word,
                                             base::QuoteRune(static_cast<unsigned char>(word[k]))));
      }
    }
    out = std::move(value);
    return true;
  }

  // Requires at least one digit, which is what refuses a lone minus, 1. and 1e+.
  bool Digits(std::string_view context) {
    if (Current() < '0' || Current() > '9') return Fail(Current(), context);
    while (!AtEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return true;
  }

  bool Number(J& out) {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    // A leading zero stands alone. In 01 the literal ends after the 0, and the 1 is then refused
    // by whatever reads on, such as End or Array.
    if (Current() == '0') {
      ++pos_;
    } else if (!Digits("in numeric literal")) {
      return false;
    }
    // Cleared by the form of the literal, not by its value: 1.0 and 1e2 read as doubles even when
    // integers are exact.
    bool integer = true;
    if (!AtEnd() && text_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (!Digits("after decimal point in numeric literal")) return false;
    }
    if (!AtEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!AtEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!Digits("in exponent of numeric literal")) return false;
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    // Only checking: an integer of at most 308 digits is within the double
    // range, so there is nothing to convert.
    if constexpr (std::same_as<J, Discard>) {
      if (integer && literal.size() <= 308) return true;
    }
    // NumberValue comes first in the condition so that `out` is set for each number, while
    // deferred_ keeps the first failure: [1e400,2e400] names 1e400.
    if (!NumberValue(literal, integer, numbers_, out) && !deferred_) {
      // Beyond the double range (1e400): Go refuses the number once the
      // whole text has proved well-formed.
      deferred_ = base::Error::Wrapping(
          base::Sprintf("json: cannot unmarshal number %s into Go value of type float64", literal), {ErrSyntax});
    }
    return true;
  }

  // Four hex digits of a \u escape at pos_ (just after "\u").
  bool Hex4(char32_t& r) {
    r = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      const int d = base::HexDigitValue(Current());
      if (d < 0) return Fail(Current(), "in \\u hexadecimal character escape");
      r = r * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  // A second \uXXXX that completes the high surrogate `high`, if one follows.
  bool LowSurrogate(char32_t high, char32_t& combined) {
    if (pos_ + 6 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
    char32_t low = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      const int d = base::HexDigitValue(text_[pos_ + k]);
      if (d < 0) return false;
      low = low * 16 + static_cast<char32_t>(d);
    }
    if (high < 0xD800 || high > 0xDBFF || low < 0xDC00 || low > 0xDFFF) return false;
    combined = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
    pos_ += 6;
    return true;
  }

  // As String, keeping nothing: bytes above ASCII need no look, as every
  // sequence of them reads (invalid ones as U+FFFD).
  bool CheckString() {
    // The faults found here, and their order, must stay those of String, or CheckDocument would
    // report something other than ParseDocument does.
    ++pos_;
    while (true) {
      pos_ += PlainRun(text_, pos_);
      if (AtEnd()) return Eof();
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Fail(c, "in string literal");
      ++pos_;
      if (c != '\\') continue;
      // At the end of the text this is a blank, which is no escape letter, so a trailing backslash
      // fails below as a bad escape.
      const char e = Current();
      ++pos_;
      if (e == 'u') {
        char32_t r = 0;
        if (!Hex4(r)) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return Fail(e, "in string escape code");
      }
    }
  }

  bool String(std::string& out) {
    ++pos_;  // the opening quote
    while (true) {
      const std::size_t plain = PlainRun(text_, pos_);
      out.append(text_.data() + pos_, plain);
      pos_ += plain;
      if (AtEnd()) return Eof();
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Fail(c, "in string literal");
      if (c != '\\') {
        if (static_cast<unsigned char>(c) < 0x80) {
          out.push_back(c);
          ++pos_;
          continue;
        }
        // Invalid UTF-8 reads as U+FFFD, byte by byte.
        const auto d = base::utf8::DecodeRune(text_.substr(pos_));
        // The size tells a decoding failure from a real U+FFFD in the text, which takes three
        // bytes and is copied as it stands.
        if (d.size == 1 && d.rune == base::utf8::kRuneError) {
          base::utf8::AppendRune(out, base::utf8::kRuneError);
        } else {
          out.append(text_.substr(pos_, d.size));
        }
        pos_ += d.size;
        continue;
      }
      ++pos_;
      const char e = Current();
      ++pos_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t r = 0;
          if (!Hex4(r)) return false;
          if (r >= 0xD800 && r <= 0xDFFF) {
            // A lone or mismatched surrogate reads as U+FFFD.
            char32_t combined = 0;
            r = LowSurrogate(r, combined) ? combined : base::utf8::kRuneError;
          }
          base::utf8::AppendRune(out, r);
          break;
        }
        default:
          return Fail(e, "in string escape code");
      }
    }
  }

  // Counted on the way in and given back only where a container closes. A failed read ends the
  // whole parse, so error returns leave depth_ as it is.
  bool Deeper() {
    if (++depth_ <= max_depth_) return true;
    err_ = TooDeep(max_depth_);
    return false;
  }

  template <bool kBuild>
  bool Array(J& out) {
    if (!Deeper()) return false;
    ++pos_;
    if constexpr (kBuild) out = J::array();
    SkipSpace();
    if (AtEnd()) return Eof();
    // The empty array is settled before the loop, because inside it a value must follow each
    // comma. That is why [1,] is refused: Value meets the bracket where a value should begin.
    if (text_[pos_] == ']') {
      ++pos_;
      --depth_;
      return true;
    }
    while (true) {
      J element;
      if (!Value<kBuild>(element)) return false;
      if constexpr (kBuild) out.push_back(std::move(element));
      SkipSpace();
      if (AtEnd()) return Eof();
      const char c = text_[pos_++];
      if (c == ']') {
        --depth_;
        return true;
      }
      if (c != ',') return Fail(c, "after array element");
    }
  }

  template <bool kBuild>
  bool Object(J& out) {
    if (!Deeper()) return false;
    ++pos_;
    if constexpr (kBuild) out = J::object();
    SkipSpace();
    if (AtEnd()) return Eof();
    if (text_[pos_] == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (AtEnd()) return Eof();
      // Also refuses a comma before the closing brace, as in {"a":1,}, since the loop comes back
      // here expecting a key.
      if (text_[pos_] != '"') return Fail(text_[pos_], "looking for beginning of object key string");
      // When only checking, CheckString is called instead and this string stays empty, so it
      // allocates nothing.
      std::string key;
      if (!(kBuild ? String(key) : CheckString())) return false;
      SkipSpace();
      if (AtEnd()) return Eof();
      if (text_[pos_] != ':') return Fail(text_[pos_], "after object key");
      ++pos_;
      J member;
      if (!Value<kBuild>(member)) return false;
      if constexpr (kBuild) Add(out, std::move(key), std::move(member));
      SkipSpace();
      if (AtEnd()) return Eof();
      const char c = text_[pos_++];
      if (c == '}') {
        --depth_;
        return true;
      }
      if (c != ',') return Fail(c, "after object key:value pair");
    }
  }

  void Add(J& object, std::string key, J member) {
    if constexpr (std::same_as<J, OrderedJson>) {
      if (keep_repeated_) {
        // Appends to the underlying vector directly. Going through operator[] would find the
        // earlier member of that name and overwrite it.
        object.template get_ref<OrderedJson::object_t&>().emplace_back(std::move(key), std::move(member));
        return;
      }
    }
    object[std::move(key)] = std::move(member);  // a repeated member keeps its last value
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Numbers numbers_;
  bool keep_repeated_;
  int max_depth_;
  int depth_ = 0;
  base::Error err_;
  base::Error deferred_;
};

// The reader stops at the first fault it meets, while the limits are
// reported first wherever in the text they are exceeded; they are looked
// for only once the text has proved faulty.
base::Error FirstFault(std::string_view text, const ParseLimits& limits, base::Error reader_error) {
  // Example: with max_depth 2, the text x[[[ stops the reader at the x, yet the error returned is
  // the one about depth.
  if (auto err = CheckLimits(text, limits)) return err;
  return reader_error;
}

// The size is tested before anything is read, and the reader bounds the depth as it goes, so good
// text is read once. The deferred number error comes last: [1e400 without its closing bracket is
// reported as cut short, not as a number out of range.
template <class J>
base::Result<J> ParseAs(std::string_view text, const ParseLimits& limits, Numbers numbers, bool keep_repeated) {
  if (auto err = CheckSize(text, limits)) return base::Fail(err);
  Reader<J> reader(text, numbers, keep_repeated, limits.max_depth);
  J value;
  if (!reader.Value(value) || !reader.End()) return base::Fail(FirstFault(text, limits, reader.error()));
  if (auto err = reader.deferred()) return base::Fail(err);
  return value;
}

// Recurses once per nesting level and writes members in the order the container iterates them.
// Discarded and binary values have no JSON form and become null.
template <class J>
void WriteAny(Writer& w, const J& v) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      w.Null();
      return;
    case T::boolean:
      w.Bool(v.template get<bool>());
      return;
    case T::number_integer:
      w.Int(v.template get<std::int64_t>());
      return;
    // Kept apart from the signed case so that integers above the int64 maximum are not forced
    // through a signed type.
    case T::number_unsigned:
      w.Uint(v.template get<std::uint64_t>());
      return;
    case T::number_float:
      w.Double(v.template get<double>());
      return;
    case T::string:
      w.String(v.template get_ref<const std::string&>());
      return;
    case T::binary:
      w.Null();
      return;
    case T::array:
      w.BeginArray();
      for (const auto& e : v) WriteAny(w, e);
      w.EndArray();
      return;
    case T::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteAny(w, it.value());
      }
      w.EndObject();
      return;
  }
}

}  // namespace

// Of repeated members the last value wins, here and in ParseOrdered: {"a":1,"a":2} gives one
// member with the value 2.
base::Result<Json> Parse(std::string_view text, const ParseLimits& limits, Numbers numbers) {
  return ParseAs<Json>(text, limits, numbers, false);
}
base::Result<OrderedJson> ParseOrdered(std::string_view text, const ParseLimits& limits, Numbers numbers) {
  return ParseAs<OrderedJson>(text, limits, numbers, false);
}
// Keeps repeated members, so {"a":1,"a":2} gives two members in text order. Looking up by name
// does not show both; iterating does.
base::Result<OrderedJson> ParseDocument(std::string_view text, const ParseLimits& limits, Numbers numbers) {
  return ParseAs<OrderedJson>(text, limits, numbers, true);
}

base::Result<Leading> ParseLeading(std::string_view text, const ParseLimits& limits) {
  // Scans the whole text, including what follows the first value, so the limits cover the rest as
  // well. It must run before the reader, which is given no depth bound here and recurses once per
  // level.
  if (auto err = CheckLimits(text, limits)) return base::Fail(err);
  Reader<OrderedJson> reader(text, Numbers::kExact, true);
  Leading out;
  if (!reader.Value(out.value)) return base::Fail(reader.error());
  if (auto err = reader.deferred()) return base::Fail(err);
  // End is not called, so anything may follow. For {"a":1} tail the rest is the word with the
  // blank before it.
  out.rest = std::string(text.substr(reader.pos()));
  return out;
}

namespace {

// A copy in another form; a repeated member keeps its last value at its
// first position.
template <class To, class From>
To Convert(const From& v) {
  if (v.is_array()) {
    To out = To::array();
    for (const auto& e : v) out.push_back(Convert<To>(e));
    return out;
  }
  if (v.is_object()) {
    To out = To::object();
    // Assigning by name merges repeats at each level: in ordered form {"a":1,"b":2,"a":3} becomes
    // {"a":3,"b":2}.
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Convert<To>(it.value());
    return out;
  }
  if (v.is_string()) return v.template get_ref<const std::string&>();
  if (v.is_boolean()) return v.template get<bool>();
  // Must be tested before is_number_integer, which is true for unsigned numbers too and would send
  // large ones through int64.
  if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
  if (v.is_number_integer()) return v.template get<std::int64_t>();
  if (v.is_number_float()) return v.template get<double>();
  return nullptr;
}

}  // namespace

Json ToSorted(const OrderedJson& v) { return Convert<Json>(v); }
OrderedJson ToOrdered(const Json& v) { return Convert<OrderedJson>(v); }
// Converting to the same type is not a plain copy: passing through Convert is what drops the
// earlier repeats.
OrderedJson LastOccurrences(const OrderedJson& v) { return Convert<OrderedJson>(v); }

void WriteValue(Writer& w, const Json& v) { WriteAny(w, v); }
void WriteValue(Writer& w, const OrderedJson& v) { WriteAny(w, v); }

// Returns what the writer holds without asking for its error. Where a value may contain a
// non-finite number, Marshal is the one that reports it.
std::string Compact(const Json& v) {
  Writer w;
  WriteAny(w, v);
  return w.Take();
}
std::string Compact(const OrderedJson& v) {
  Writer w;
  WriteAny(w, v);
  return w.Take();
}

// Gives either the complete text or the writer's error, never text from a writer that failed.
base::Result<std::string> Marshal(const Json& v) {
  Writer w;
  WriteAny(w, v);
  if (w.error()) return base::Fail(w.error());
  return w.Take();
}
base::Result<std::string> Marshal(const OrderedJson& v) {
  Writer w;
  WriteAny(w, v);
  if (w.error()) return base::Fail(w.error());
  return w.Take();
}

std::string Indent(const Json& v) { return IndentCompact(Compact(v)); }
std::string Indent(const OrderedJson& v) { return IndentCompact(Compact(v)); }

// Takes the same steps in the same order as ParseAs, with nothing built. A change to one must be
// made in the other, since Cursor relies on this verdict.
base::Error CheckDocument(std::string_view text, const ParseLimits& limits, Numbers numbers) {
  if (auto err = CheckSize(text, limits)) return err;
  Reader<Discard> reader(text, numbers, true, limits.max_depth);
  Discard unused;
  if (!reader.Value<false>(unused) || !reader.End()) return FirstFault(text, limits, reader.error());
  return reader.deferred();
}

void Cursor::SkipString() {
  ++pos_;
  while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
  ++pos_;
}

void Cursor::Skip() {
  // Tracks depth with a counter instead of recursing, so nesting costs no stack. Strings are
  // passed as a unit because they may contain brackets: from the start of ["]"],2 the cursor ends
  // on the comma before the 2.
  SkipSpace();
  int depth = 0;
  do {
    const char c = text_[pos_];
    if (c == '"') {
      SkipString();
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++pos_;
    } else if (depth > 0) {
      ++pos_;  // separators, white space and the bytes of scalars
    } else {
      // A number or literal at the top: it ends at a delimiter or the end.
      while (pos_ < text_.size() && !IsSpace(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != ']' &&
             text_[pos_] != '}') {
        ++pos_;
      }
    }
  } while (depth > 0);
}

OrderedJson Cursor::TakeValue() {
  SkipSpace();
  const std::size_t start = pos_;
  // Skip finds where the value ends, so that the parser is handed this value alone; it would
  // refuse anything after it. The limits are set to the value's own length and INT_MAX, so they
  // cannot reject it.
  Skip();
  auto value =
      ParseDocument(text_.substr(start, pos_ - start), {.max_bytes = pos_ - start, .max_depth = INT_MAX}, numbers_);
  return value ? std::move(*value) : OrderedJson();
}

bool Cursor::TakeBool() {
  SkipSpace();
  const bool value = text_[pos_] == 't';
  // The lengths of true and false.
  pos_ += value ? 4 : 5;
  return value;
}

OrderedJson Cursor::TakeNumber() {
  SkipSpace();
  const std::size_t start = pos_;
  // The grammar is already known to hold, so it is enough to collect the bytes a number can
  // contain and note whether a fraction or exponent occurs, which decides between an exact integer
  // and a double.
  bool integer = true;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '.' || c == 'e' || c == 'E') {
      integer = false;
    } else if (c != '-' && c != '+' && (c < '0' || c > '9')) {
      break;
    }
    ++pos_;
  }
  OrderedJson out;
  NumberValue(text_.substr(start, pos_ - start), integer, numbers_, out);
  return out;
}

std::string_view Cursor::TakeStringView(std::string& scratch) {
  SkipSpace();
  // The run also stops at bytes above ASCII, so a string with such bytes is decoded into `scratch`
  // even if it has no escapes.
  const std::size_t plain = PlainRun(text_, pos_ + 1);
  if (text_[pos_ + 1 + plain] == '"') {
    const std::string_view s = text_.substr(pos_ + 1, plain);
    // Passes the contents and both quotes: "abc" moves the cursor by 5. The view returned points
    // into the text and is valid only as long as the text is.
    pos_ += plain + 2;
    return s;
  }
  scratch.clear();
  // The reader gets the whole text, not a piece of it, so that the position it returns can be used
  // as pos_ directly.
  Reader<OrderedJson> reader(text_, numbers_, true);
  pos_ = reader.StringAt(pos_, scratch);
  return scratch;
}

void Cursor::TakeString(std::string& out) {
  const std::string_view s = TakeStringView(out);
  // `out` served as the scratch string, so equal pointers mean the decoded text is already in
  // place. Otherwise the view lies in the JSON text and is copied.
  if (s.data() != out.data()) out.assign(s);
}

std::string_view Cursor::TakeKey(std::string& scratch) {
  // The name may live in `scratch`, so the caller must be done with it before using the same
  // string for the value.
  const std::string_view key = TakeStringView(scratch);
  SkipSpace();
  ++pos_;  // the colon
  return key;
}

std::string_view Cursor::IntegerText() {
  // Leaves the cursor at the start of the literal. TakeInteger moves it only after a successful
  // conversion, so on failure the same number can still be taken with TakeNumber.
  SkipSpace();
  if (numbers_ != Numbers::kExact) return {};
  std::size_t end = pos_;
  if (text_[end] == '-') ++end;
  while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
  // A fraction or exponent rules the literal out whatever its value: 12.5 and 1e3 both give an
  // empty view.
  if (end < text_.size() && (text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E')) return {};
  return text_.substr(pos_, end - pos_);
}

std::size_t Cursor::CountElements() {
  SkipSpace();
  const std::size_t start = pos_;
  ++pos_;
  SkipSpace();
  // Counts one more than the commas directly inside this array: [1,[2,3],4] has two at depth 1,
  // hence three elements. An empty array has no comma either, so it is told apart here.
  std::size_t count = text_[pos_] == ']' ? 0 : 1;
  int depth = 1;
  while (depth > 0) {
    const char c = text_[pos_];
    if (c == '"') {
      // Passed whole, so commas and brackets inside strings are not counted.
      SkipString();
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      ++count;
    }
    ++pos_;
  }
  // Back to the opening bracket, so the array can still be entered. The count has cost a walk over
  // the entire array.
  pos_ = start;
  return count;
}

}  // namespace wrenmoor::jsonutil

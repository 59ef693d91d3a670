#include "jsonutil/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>

#include "base/strconv.h"
#include "base/utf8.h"
#include "jsonutil/bytes.h"

namespace wrenmoor::jsonutil {

const base::Error ErrUnsupportedValue = base::Error::New("json: unsupported value");

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Bytes that need attention inside a string: controls, '"', '\\', '<', '>',
// '&' and every non-ASCII byte.
constexpr auto kNeedsCare = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return table;
}();
constexpr bool NeedsCare(unsigned char c) { return kNeedsCare[c]; }
}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0, start = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!NeedsCare(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto d = base::utf8::DecodeRune(s.substr(i));
    if (d.size == 1 && d.rune == base::utf8::kRuneError) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void Writer::Grow(std::size_t at_least) {
  out_.resize(std::max({out_.size() * 2, size_ + at_least, std::size_t{256}}));
}

void Writer::Quoted(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t w = bytes::Load8(s.data() + i);
    const std::uint64_t care = bytes::Below(w, 0x20) | bytes::Equal(w, '"') | bytes::Equal(w, '\\') |
                               bytes::Equal(w, '<') | bytes::Equal(w, '>') | bytes::Equal(w, '&') | bytes::High(w);
    if (care != 0) break;
  }
  const bool plain =
      std::none_of(s.begin() + i, s.end(), [](char c) { return NeedsCare(static_cast<unsigned char>(c)); });
  if (plain) {
    Put('"');
    Put(s);
    Put('"');
    return;
  }
  std::string escaped;
  AppendString(escaped, s);
  Put(escaped);
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) Put(',');
    first_.back() = false;
  }
}

void Writer::Null() {
  BeforeValue();
  Put("null");
}

void Writer::Bool(bool v) {
  BeforeValue();
  Put(v ? "true" : "false");
}

void Writer::Int(std::int64_t v) {
  BeforeValue();
  char digits[24];
  const auto res = std::to_chars(std::begin(digits), std::end(digits), v);
  Put(std::string_view(digits, res.ptr - digits));
}

void Writer::Uint(std::uint64_t v) {
  BeforeValue();
  char digits[24];
  const auto res = std::to_chars(std::begin(digits), std::end(digits), v);
  Put(std::string_view(digits, res.ptr - digits));
}

void Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    SetError(base::Error::Wrapping("json: unsupported value: " + base::FormatFloat(v, 'g', -1), {ErrUnsupportedValue}));
    Put("null");
    return;
  }
  std::string number;
  base::AppendJSONNumber(number, v);
  Put(number);
}

void Writer::String(std::string_view v) {
  BeforeValue();
  Quoted(v);
}

void Writer::Raw(std::string_view compact) {
  BeforeValue();
  Put(compact);
}

void Writer::BeginObject() {
  BeforeValue();
  Put('{');
  first_.push_back(true);
}

void Writer::Key(std::string_view name) {
  if (!first_.empty()) {
    if (!first_.back()) Put(',');
    first_.back() = false;
  }
  Quoted(name);
  Put(':');
  after_key_ = true;
}

void Writer::EndObject() {
  Put('}');
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  Put('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  Put(']');
  if (!first_.empty()) first_.pop_back();
}

std::string IndentCompact(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);
          break;
        }
        ++depth;
        newline(depth);
        break;
      case '}':
      case ']':
        --depth;
        newline(depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace wrenmoor::jsonutil

#include "jsonutil/writer.h"

#include <array>
#include <cmath>

#include "base/strconv.h"
#include "base/utf8.h"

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

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Int(std::int64_t v) {
  BeforeValue();
  out_ += base::FormatInt(v);
}

void Writer::Uint(std::uint64_t v) {
  BeforeValue();
  out_ += base::FormatUint(v);
}

void Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    SetError(base::Error::Wrapping("json: unsupported value: " + base::FormatFloat(v, 'g', -1), {ErrUnsupportedValue}));
    out_ += "null";
    return;
  }
  base::AppendJSONNumber(out_, v);
}

void Writer::String(std::string_view v) {
  BeforeValue();
  AppendString(out_, v);
}

void Writer::Raw(std::string_view compact) {
  BeforeValue();
  out_.append(compact);
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::Key(std::string_view name) {
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
  AppendString(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::EndObject() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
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

#include "jsonutil/tokens.h"

#include "base/hex.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace wrenmoor::jsonutil {

namespace {

bool IsSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The four hex digits at s[at..], or -1.
int Hex4(std::string_view s, std::size_t at) noexcept {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int h = base::HexDigitValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

std::string Describe(char c, std::string_view context) {
  return base::Sprintf("invalid character %s %s", base::QuoteRune(static_cast<unsigned char>(c)), context);
}

}  // namespace

TokenReader::TokenReader(std::string_view text, const ParseLimits& limits) : text_(text), limits_(limits) {
  if (text.size() > limits.max_bytes) {
    err_ = base::Errorf("%w: %d bytes, at most %d", ErrTooLarge, text.size(), limits.max_bytes);
  }
}

void TokenReader::SkipSpace() noexcept {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

base::Error TokenReader::Fail(base::Error err) {
  if (err_.ok()) err_ = std::move(err);
  return err_;
}

base::Error TokenReader::Fail(std::string_view what) {
  return Fail(base::Error::Wrapping(std::string(what), {ErrSyntax}));
}

// What is wrong at pos_: the end of the text or the character there.
base::Error TokenReader::Unexpected(std::string_view context) {
  if (pos_ >= text_.size()) return Fail("unexpected end of JSON input");
  return Fail(Describe(text_[pos_], context));
}

base::Error TokenReader::BeforeValue() {
  if (err_) return err_;
  SkipSpace();
  if (frames_.empty()) {
    if (top_done_) return Fail("more than one top-level value");
    return {};
  }
  Frame& f = frames_.back();
  if (f.open == '[') {
    if (f.state == State::kAfterValue) {
      if (pos_ >= text_.size() || text_[pos_] != ',') {
        return Fail(Unexpected("after array element"));
      }
      ++pos_;
      SkipSpace();
      f.state = State::kAfterComma;
    }
    return {};
  }
  if (f.state != State::kAfterKey) return Fail("an object member without a name");
  return {};
}

void TokenReader::AfterValue() noexcept {
  if (frames_.empty()) {
    top_done_ = true;
  } else {
    frames_.back().state = State::kAfterValue;
  }
}

base::Error TokenReader::Begin(char open) {
  WRENMOOR_RETURN_IF_ERROR(BeforeValue());
  if (pos_ >= text_.size() || text_[pos_] != open) {
    return Unexpected(open == '[' ? "looking for beginning of an array" : "looking for beginning of an object");
  }
  if (static_cast<int>(frames_.size()) + 1 > limits_.max_depth) {
    return Fail(base::Errorf("%w: more than %d levels", ErrTooDeep, limits_.max_depth));
  }
  ++pos_;
  frames_.push_back({open, State::kStart});
  return {};
}

base::Error TokenReader::End(char close) {
  if (err_) return err_;
  SkipSpace();
  char open = close == ']' ? '[' : '{';
  if (frames_.empty() || frames_.back().open != open ||
      (frames_.back().state != State::kStart && frames_.back().state != State::kAfterValue)) {
    return Fail(Unexpected("where a value or member was expected"));
  }
  if (pos_ >= text_.size() || text_[pos_] != close) {
    return Unexpected(close == ']' ? "looking for end of an array" : "looking for end of an object");
  }
  ++pos_;
  frames_.pop_back();
  AfterValue();
  return {};
}

base::Error TokenReader::BeginArray() { return Begin('['); }
base::Error TokenReader::BeginObject() { return Begin('{'); }
base::Error TokenReader::EndArray() { return End(']'); }
base::Error TokenReader::EndObject() { return End('}'); }

bool TokenReader::More() {
  if (err_) return false;
  SkipSpace();
  return pos_ < text_.size() && text_[pos_] != ']' && text_[pos_] != '}';
}

base::Result<std::string> TokenReader::Key() {
  if (err_) return base::Fail(err_);
  SkipSpace();
  if (frames_.empty() || frames_.back().open != '{' || frames_.back().state == State::kAfterKey) {
    return base::Fail(Fail("a member name outside an object"));
  }
  Frame& f = frames_.back();
  if (f.state == State::kAfterValue) {
    if (pos_ >= text_.size() || text_[pos_] != ',') {
      return base::Fail(Fail(Unexpected("after object key:value pair")));
    }
    ++pos_;
    SkipSpace();
  }
  std::size_t start = pos_;
  if (auto err = ScanString()) return base::Fail(err);
  std::string key = StringToken(start);
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') {
    return base::Fail(Fail(Unexpected("after object key")));
  }
  ++pos_;
  f.state = State::kAfterKey;
  return key;
}

TokenReader::Kind TokenReader::Peek() {
  if (err_) return Kind::kNone;
  SkipSpace();
  std::size_t at = pos_;
  if (!frames_.empty() && frames_.back().open == '[' && frames_.back().state == State::kAfterValue) {
    if (at >= text_.size() || text_[at] != ',') return Kind::kNone;
    ++at;
    while (at < text_.size() && IsSpace(text_[at])) ++at;
  }
  if (at >= text_.size()) return Kind::kNone;
  switch (text_[at]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return text_[at] == '-' || IsDigit(text_[at]) ? Kind::kNumber : Kind::kNone;
  }
}

base::Error TokenReader::ScanString() {
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    return Unexpected("looking for beginning of a string");
  }
  std::size_t i = pos_ + 1;
  bool plain = true;
  while (i < text_.size()) {
    auto c = static_cast<unsigned char>(text_[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      plain = plain && c < 0x80;
      ++i;
      continue;
    }
    if (c == '"') {
      pos_ = i + 1;
      last_string_plain_ = plain;
      return {};
    }
    if (c < 0x20) {
      pos_ = i;
      return Unexpected("in string literal");
    }
    if (c == '\\') {
      plain = false;
      if (i + 1 >= text_.size()) break;
      char e = text_[i + 1];
      if (e == 'u') {
        if (Hex4(text_, i + 2) < 0) {
          pos_ = i;
          return Fail("invalid character in \\u hexadecimal character escape");
        }
        i += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        pos_ = i + 1;
        return Unexpected("in string escape code");
      }
      i += 2;
      continue;
    }
  }
  pos_ = text_.size();
  return Unexpected("");
}

base::Error TokenReader::ScanNumber() {
  std::size_t i = pos_;
  auto at = [&](std::size_t k) { return k < text_.size() ? text_[k] : '\0'; };
  if (at(i) == '-') ++i;
  if (at(i) == '0') {
    ++i;
  } else if (IsDigit(at(i)) && at(i) != '0') {
    while (IsDigit(at(i))) ++i;
  } else {
    pos_ = i;
    return Unexpected("in numeric literal");
  }
  if (at(i) == '.') {
    ++i;
    if (!IsDigit(at(i))) {
      pos_ = i;
      return Unexpected("after decimal point in numeric literal");
    }
    while (IsDigit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (!IsDigit(at(i))) {
      pos_ = i;
      return Unexpected("in exponent of numeric literal");
    }
    while (IsDigit(at(i))) ++i;
  }
  pos_ = i;
  return {};
}

// One complete value from pos_, iteratively; containers count towards the
// depth limit on top of the open frames.
base::Error TokenReader::ScanValue() {
  std::string stack;  // the open containers of this value
  bool need_value = true;
  for (;;) {
    if (!need_value && stack.empty()) return {};
    SkipSpace();
    char c = pos_ < text_.size() ? text_[pos_] : '\0';
    if (need_value) {
      if (c == '{' || c == '[') {
        if (static_cast<int>(frames_.size() + stack.size()) + 1 > limits_.max_depth) {
          return Fail(base::Errorf("%w: more than %d levels", ErrTooDeep, limits_.max_depth));
        }
        stack.push_back(c);
        ++pos_;
        SkipSpace();
        char next = pos_ < text_.size() ? text_[pos_] : '\0';
        if (next == (c == '{' ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
          need_value = false;
        } else if (c == '{') {
          WRENMOOR_RETURN_IF_ERROR(ScanString());
          SkipSpace();
          if (pos_ >= text_.size() || text_[pos_] != ':') {
            return Fail(Unexpected("after object key"));
          }
          ++pos_;
        }
        continue;
      }
      if (c == '"') {
        WRENMOOR_RETURN_IF_ERROR(ScanString());
      } else if (c == '-' || IsDigit(c)) {
        WRENMOOR_RETURN_IF_ERROR(ScanNumber());
      } else if (c == 't' || c == 'f' || c == 'n') {
        std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (text_.substr(pos_, word.size()) != word) {
          std::size_t k = 0;
          while (k < word.size() && pos_ + k < text_.size() && text_[pos_ + k] == word[k]) ++k;
          pos_ += k;
          return Fail(Unexpected("in literal"));
        }
        pos_ += word.size();
      } else {
        return Unexpected("looking for beginning of value");
      }
      need_value = false;
      continue;
    }
    char open = stack.back();
    if (c == ',') {
      ++pos_;
      if (open == '{') {
        SkipSpace();
        WRENMOOR_RETURN_IF_ERROR(ScanString());
        SkipSpace();
        if (pos_ >= text_.size() || text_[pos_] != ':') {
          return Fail(Unexpected("after object key"));
        }
        ++pos_;
      }
      need_value = true;
    } else if (c == (open == '{' ? '}' : ']')) {
      ++pos_;
      stack.pop_back();
    } else {
      return Unexpected(open == '{' ? "after object key:value pair" : "after array element");
    }
  }
}

base::Result<std::string_view> TokenReader::Value() {
  if (auto err = BeforeValue()) return base::Fail(err);
  std::size_t start = pos_;
  if (auto err = ScanValue()) return base::Fail(err);
  AfterValue();
  return text_.substr(start, pos_ - start);
}

base::Result<std::string> TokenReader::String() {
  if (auto err = BeforeValue()) return base::Fail(err);
  std::size_t start = pos_;
  if (auto err = ScanString()) return base::Fail(err);
  AfterValue();
  return StringToken(start);
}

std::string TokenReader::StringToken(std::size_t start) const {
  if (last_string_plain_) return std::string(text_.substr(start + 1, pos_ - start - 2));
  return DecodeStringToken(text_.substr(start, pos_ - start));
}

bool TokenReader::AtEnd() {
  if (err_) return false;
  SkipSpace();
  return pos_ >= text_.size();
}

std::string DecodeStringToken(std::string_view token) {
  std::string_view s = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
  std::string out;
  // Plain text: nothing to resolve.
  std::size_t plain = 0;
  while (plain < s.size() && s[plain] != '\\' && static_cast<unsigned char>(s[plain]) < 0x80) ++plain;
  if (plain == s.size()) return std::string(s);
  out.reserve(s.size());
  out.append(s.substr(0, plain));
  std::size_t i = plain;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      switch (e) {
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
          int r = Hex4(s, i + 2);
          if (r < 0) {  // not a checked token
            base::utf8::AppendRune(out, base::utf8::kRuneError);
            i += 2;
            continue;
          }
          i += 6;
          if (r >= 0xD800 && r < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            int low = Hex4(s, i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              base::utf8::AppendRune(
                  out, 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
              i += 6;
              continue;
            }
          }
          // A lone surrogate is written as U+FFFD by AppendRune.
          base::utf8::AppendRune(out, static_cast<char32_t>(r));
          continue;
        }
        default:  // " \ /
          out.push_back(e);
          break;
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto d = base::utf8::DecodeRune(s.substr(i));
    if (d.size == 1 && d.rune == base::utf8::kRuneError) {
      base::utf8::AppendRune(out, base::utf8::kRuneError);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

void AppendCompactSource(std::string& out, std::string_view src) {
  bool in_string = false;
  for (std::size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (!in_string && IsSpace(c)) continue;
    if (in_string) {
      if (c == '\\' && i + 1 < src.size()) {
        out.push_back(c);
        out.push_back(src[++i]);
        continue;
      }
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    }
    if (c == '<' || c == '>' || c == '&') {
      out.append(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
      continue;
    }
    if (c == '\xE2' && i + 2 < src.size() && src[i + 1] == '\x80' && (src[i + 2] == '\xA8' || src[i + 2] == '\xA9')) {
      out.append(src[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
      continue;
    }
    out.push_back(c);
  }
}

}  // namespace wrenmoor::jsonutil

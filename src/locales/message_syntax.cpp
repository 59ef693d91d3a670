#include "locales/message_syntax.h"

#include <algorithm>
#include <string>

namespace wrenmoor::locales {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  base::Result<MessageParts> Run() {
    MessageParts parts;
    if (!ParseParts(parts, /*nested=*/false, /*in_plural=*/false)) return base::Fail(Failure());
    return parts;
  }

 private:
  base::Error Failure() const {
    return base::Error::New("message syntax: " + error_ + " at byte " + std::to_string(error_pos_));
  }

  bool Fail(std::string what) {
    if (error_.empty()) {
      error_ = std::move(what);
      error_pos_ = pos_;
    }
    return false;
  }

  static void AppendText(MessageParts& parts, std::string_view text) {
    if (text.empty()) return;
    if (parts.empty() || parts.back().kind != MessagePart::Kind::kText) {
      parts.push_back(MessagePart{MessagePart::Kind::kText, std::string(text), {}});
    } else {
      parts.back().text.append(text);
    }
  }

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  // Parses message text up to the end (top level) or up to the closing
  // brace of a plural case (nested), which it consumes.
  bool ParseParts(MessageParts& parts, bool nested, bool in_plural) {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\'') {
        ParseApostrophe(parts, in_plural);
      } else if (c == '{') {
        if (!ParseArgument(parts)) return false;
      } else if (c == '}') {
        if (!nested) return Fail("unmatched \"}\"");
        ++pos_;
        return true;
      } else if (c == '#' && in_plural) {
        parts.push_back(MessagePart{MessagePart::Kind::kNumberSign, "", {}});
        ++pos_;
      } else {
        std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '\'' && text_[pos_] != '{' && text_[pos_] != '}' &&
               !(in_plural && text_[pos_] == '#')) {
          ++pos_;
        }
        AppendText(parts, text_.substr(start, pos_ - start));
      }
    }
    if (nested) return Fail("unterminated plural case");
    return true;
  }

  void ParseApostrophe(MessageParts& parts, bool in_plural) {
    // text_[pos_] == '\''
    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
      AppendText(parts, "'");
      pos_ += 2;
      return;
    }
    char next = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
    if (next == '{' || next == '}' || (in_plural && next == '#')) {
      ++pos_;
      std::string quoted;
      while (pos_ < text_.size()) {
        if (text_[pos_] == '\'') {
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
            quoted.push_back('\'');
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        quoted.push_back(text_[pos_++]);
      }
      AppendText(parts, quoted);
      return;
    }
    AppendText(parts, "'");
    ++pos_;
  }

  bool ParseArgument(MessageParts& parts) {
    ++pos_;  // "{"
    SkipSpace();
    std::size_t start = pos_;
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
    std::string name(text_.substr(start, pos_ - start));
    if (name.empty()) return Fail("argument without a name");
    SkipSpace();
    if (pos_ >= text_.size()) return Fail("unterminated argument");
    if (text_[pos_] == '}') {
      ++pos_;
      parts.push_back(MessagePart{MessagePart::Kind::kArgument, std::move(name), {}});
      return true;
    }
    if (text_[pos_] != ',') return Fail("unexpected character in argument");
    ++pos_;
    SkipSpace();
    start = pos_;
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
    std::string_view type = text_.substr(start, pos_ - start);
    if (type != "plural") return Fail("unsupported argument type \"" + std::string(type) + "\"");
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != ',') return Fail("plural argument without cases");
    ++pos_;
    MessagePart plural{MessagePart::Kind::kPlural, std::move(name), {}};
    for (;;) {
      SkipSpace();
      if (pos_ >= text_.size()) return Fail("unterminated plural argument");
      if (text_[pos_] == '}') {
        ++pos_;
        break;
      }
      std::size_t sel_start = pos_;
      if (text_[pos_] == '=') {
        ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        std::size_t digits = pos_;
        while (pos_ < text_.size() && ((text_[pos_] >= '0' && text_[pos_] <= '9') || text_[pos_] == '.')) ++pos_;
        if (pos_ == digits) return Fail("plural selector \"=\" without a number");
      } else {
        while (pos_ < text_.size() &&
               ((text_[pos_] >= 'a' && text_[pos_] <= 'z') || (text_[pos_] >= 'A' && text_[pos_] <= 'Z'))) {
          ++pos_;
        }
        if (pos_ == sel_start) return Fail("plural case without a selector");
        if (pos_ < text_.size() && text_[pos_] == ':') return Fail("plural offsets are not supported");
      }
      std::string selector(text_.substr(sel_start, pos_ - sel_start));
      for (const auto& c : plural.cases) {
        if (c.selector == selector) return Fail("plural selector \"" + selector + "\" given twice");
      }
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '{') return Fail("plural selector without a case text");
      ++pos_;
      PluralCase pc{std::move(selector), {}};
      if (!ParseParts(pc.parts, /*nested=*/true, /*in_plural=*/true)) return false;
      plural.cases.push_back(std::move(pc));
    }
    if (std::none_of(plural.cases.begin(), plural.cases.end(),
                     [](const PluralCase& c) { return c.selector == "other"; })) {
      return Fail("plural argument without the case \"other\"");
    }
    parts.push_back(std::move(plural));
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
  std::size_t error_pos_ = 0;
};

void CollectNames(const MessageParts& parts, std::vector<std::string>& out) {
  for (const auto& p : parts) {
    if (p.kind == MessagePart::Kind::kArgument || p.kind == MessagePart::Kind::kPlural) {
      if (std::find(out.begin(), out.end(), p.text) == out.end()) out.push_back(p.text);
    }
    for (const auto& c : p.cases) CollectNames(c.parts, out);
  }
}

void CollectPlurals(const MessageParts& parts, bool nested, std::vector<PluralUse>& out) {
  for (const auto& p : parts) {
    if (p.kind == MessagePart::Kind::kPlural) {
      PluralUse use{p.text, {}, nested};
      for (const auto& c : p.cases) use.selectors.push_back(c.selector);
      out.push_back(std::move(use));
    }
    for (const auto& c : p.cases) CollectPlurals(c.parts, /*nested=*/true, out);
  }
}

}  // namespace

base::Result<MessageParts> ParseMessage(std::string_view text) { return Parser(text).Run(); }

std::vector<std::string> ArgumentNames(const MessageParts& parts) {
  std::vector<std::string> out;
  CollectNames(parts, out);
  return out;
}

std::vector<PluralUse> PluralUses(const MessageParts& parts) {
  std::vector<PluralUse> out;
  CollectPlurals(parts, /*nested=*/false, out);
  return out;
}

}  // namespace wrenmoor::locales

// Every message the back end writes has a dictionary entry, so that both
// languages can show it. This test reads every source file under src/
// (except test files: names ending in "_test.cpp" or holding "testutil")
// and checks three kinds of string literal, after joining adjacent literals
// and decoding escapes, outside comments:
//
//  1. A literal holding a Chinese (Han) character must be a Chinese key of a
//     Chinese-to-English dictionary (application, backend, check or
//     interface .json), with its English as the value.
//  2. The format of base::Errorf(...) that holds "%w" and no Chinese, and
//     has more than one byte of text besides its placeholders (so "%w: %w"
//     is exempt), is the English context of a wrapped error: it must be an
//     English text of the dictionaries, normally a key of english.json with
//     its Chinese as the value ("read schema version: %w": "读取架构版本失败：%w").
//  3. The context of base::Wrap(err, "context") gives the text
//     "context: %w", which must be an entry like those of rules 1 and 2
//     (a Chinese key when the context holds Chinese, else an English text).
//  4. The English text of an Error::New("text") in the GUI (outside its
//     testing folders), which it shows as a back-end text, must be an
//     English text of the dictionaries.
//
// A line that holds the comment "i18n-exempt" is skipped (for Chinese text
// that is data, not a message). Add the missing entries to the dictionary
// that fits (see i18n/dictionaries.h); the failure names each one.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "i18n/translate_internal.h"

namespace wrenmoor::i18n {
namespace {

struct Token {
  enum Kind { kIdent, kString, kPunct } kind;
  std::string text;
  int line;
};

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escapes of an ordinary string literal's body.
std::string Unescape(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {
        int v = 0;
        while (i + 1 < body.size() && HexValue(body[i + 1]) >= 0) v = v * 16 + HexValue(body[++i]);
        out += static_cast<char>(v);
        break;
      }
      case 'u':
      case 'U': {
        int n = e == 'u' ? 4 : 8;
        char32_t v = 0;
        for (int k = 0; k < n && i + 1 < body.size() && HexValue(body[i + 1]) >= 0; ++k)
          v = v * 16 + HexValue(body[++i]);
        base::utf8::AppendRune(out, v);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0';
          for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k) {
            v = v * 8 + (body[++i] - '0');
          }
          out += static_cast<char>(v);
        } else {
          out += e;  // \" \' \\ \?
        }
    }
  }
  return out;
}

// A small C++ lexer: identifiers, string literals (adjacent ones joined) and
// single punctuation characters; comments, character literals and numbers
// are skipped. Lines marked "i18n-exempt" are collected.
std::vector<Token> Lex(std::string_view src, std::set<int>& exempt) {
  std::vector<Token> tokens;
  int line = 1;
  std::size_t i = 0;
  auto add_string = [&](std::string text, int at) {
    if (!tokens.empty() && tokens.back().kind == Token::kString) {
      tokens.back().text += text;
    } else {
      tokens.push_back({Token::kString, std::move(text), at});
    }
  };
  while (i < src.size()) {
    char c = src[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (src.substr(i, 2) == "//") {
      std::size_t end = src.find('\n', i);
      if (end == std::string_view::npos) end = src.size();
      if (src.substr(i, end - i).find("i18n-exempt") != std::string_view::npos) exempt.insert(line);
      i = end;
    } else if (src.substr(i, 2) == "/*") {
      std::size_t end = src.find("*/", i + 2);
      end = end == std::string_view::npos ? src.size() : end + 2;
      for (std::size_t k = i; k < end; ++k) line += src[k] == '\n';
      i = end;
    } else if (c == '"' || (c == 'R' && i + 1 < src.size() && src[i + 1] == '"')) {
      int at = line;
      if (c == 'R') {
        std::size_t open = src.find('(', i + 2);
        std::string delim = ")" + std::string(src.substr(i + 2, open - i - 2)) + "\"";
        std::size_t close = src.find(delim, open);
        if (open == std::string_view::npos || close == std::string_view::npos) break;
        std::string body(src.substr(open + 1, close - open - 1));
        for (char b : body) line += b == '\n';
        add_string(std::move(body), at);
        i = close + delim.size();
      } else {
        std::size_t k = i + 1;
        while (k < src.size() && src[k] != '"' && src[k] != '\n') k += src[k] == '\\' ? 2 : 1;
        add_string(Unescape(src.substr(i + 1, k - i - 1)), at);
        i = k + 1;
      }
    } else if (c == '\'') {
      std::size_t k = i + 1;
      while (k < src.size() && src[k] != '\'' && src[k] != '\n') k += src[k] == '\\' ? 2 : 1;
      i = k + 1;
    } else if (IsIdentChar(c)) {
      std::size_t k = i;
      while (k < src.size() && (IsIdentChar(src[k]) || (src[k] == '\'' && k > i && (src[i] >= '0' && src[i] <= '9'))))
        ++k;
      std::string word(src.substr(i, k - i));
      // A string prefix (u8"", L"", u8R"") joins the literal that follows.
      if (k < src.size() && (src[k] == '"' || (src[k] == 'R' && k + 1 < src.size() && src[k + 1] == '"')) &&
          (word == "u8" || word == "u" || word == "U" || word == "L")) {
        i = k;
        continue;
      }
      if (word.size() > 1 && word.back() == 'R' && k < src.size() && src[k] == '"' &&
          (word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
        i = k - 1;
        continue;
      }
      if (!(word[0] >= '0' && word[0] <= '9')) tokens.push_back({Token::kIdent, word, line});
      i = k;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else {
      tokens.push_back({Token::kPunct, std::string(1, c), line});
      ++i;
    }
  }
  return tokens;
}

bool HasHan(std::string_view s) {
  while (!s.empty()) {
    auto d = base::utf8::DecodeRune(s);
    char32_t r = d.rune;
    if ((r >= 0x3400 && r <= 0x4DBF) || (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xF900 && r <= 0xFAFF) ||
        (r >= 0x20000 && r <= 0x3134F)) {
      return true;
    }
    s.remove_prefix(d.size > 0 ? d.size : 1);
  }
  return false;
}

// More than one byte of text is left when placeholders are removed.
bool HasWords(std::string_view format) {
  std::string rest;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      rest += format[i];
      continue;
    }
    ++i;
    while (i < format.size() && std::string_view("-+#0 .[]0123456789").find(format[i]) != std::string_view::npos) ++i;
  }
  std::size_t b = rest.find_first_not_of(" \t\n");
  std::size_t e = rest.find_last_not_of(" \t\n");
  return b != std::string::npos && e - b + 1 > 1;
}

struct Missing {
  std::string where;
  std::string what;
  std::string text;
};

// The index of the token after the first top-level "," of the call whose
// "(" is at `open`.
std::size_t SecondArgument(const std::vector<Token>& t, std::size_t open) {
  int depth = 0;
  for (std::size_t k = open; k < t.size(); ++k) {
    if (t[k].kind != Token::kPunct) continue;
    const std::string& p = t[k].text;
    if (p == "(" || p == "[" || p == "{") ++depth;
    if (p == ")" || p == "]" || p == "}") {
      if (--depth == 0) return t.size();
    }
    if (p == "," && depth == 1) return k + 1;
  }
  return t.size();
}

void ScanFile(const std::filesystem::path& path, const std::string& shown, const detail::State& s,
              std::vector<Missing>& missing) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string src = ss.str();
  std::set<int> exempt;
  std::vector<Token> t = Lex(src, exempt);
  std::set<std::size_t> contexts;  // string tokens that are Wrap contexts
  for (std::size_t k = 0; k + 2 < t.size(); ++k) {
    if (t[k].kind != Token::kIdent || t[k + 1].text != "(") continue;
    if (t[k].text == "Errorf" && t[k + 2].kind == Token::kString) {
      const Token& f = t[k + 2];
      if (exempt.contains(f.line) || HasHan(f.text)) continue;
      if (f.text.find("%w") != std::string::npos && HasWords(f.text) && !s.en_zh.contains(f.text)) {
        missing.push_back({shown + ":" + std::to_string(f.line), "English error context", f.text});
      }
    } else if (t[k].text == "New" && k >= 3 && t[k - 3].text == "Error" && t[k + 2].kind == Token::kString &&
               shown.starts_with("src/gui/") && shown.find("/testing/") == std::string::npos) {
      const Token& m = t[k + 2];
      if (exempt.contains(m.line) || HasHan(m.text) || !HasWords(m.text)) continue;
      if (!s.en_zh.contains(m.text)) {
        missing.push_back({shown + ":" + std::to_string(m.line), "English GUI error", m.text});
      }
    } else if (t[k].text == "Wrap") {
      std::size_t a = SecondArgument(t, k + 1);
      if (a >= t.size() || t[a].kind != Token::kString) continue;
      contexts.insert(a);
      if (exempt.contains(t[a].line)) continue;
      std::string text = t[a].text + ": %w";
      bool chinese = HasHan(text);
      if (chinese ? !s.zh_en.contains(text) : !s.en_zh.contains(text)) {
        missing.push_back(
            {shown + ":" + std::to_string(t[a].line), chinese ? "Chinese wrap context" : "English wrap context", text});
      }
    }
  }
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k].kind != Token::kString || contexts.contains(k) || exempt.contains(t[k].line)) continue;
    if (HasHan(t[k].text) && !s.zh_en.contains(t[k].text)) {
      missing.push_back({shown + ":" + std::to_string(t[k].line), "Chinese text", t[k].text});
    }
  }
}

bool Scanned(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  std::string ext = p.extension().string();
  if (ext != ".h" && ext != ".cpp" && ext != ".cc" && ext != ".hpp") return false;
  return !name.ends_with("_test.cpp") && name.find("testutil") == std::string::npos;
}

TEST(SourceScanTest, EveryBackEndMessageHasADictionaryEntry) {
  const std::filesystem::path root = WRENMOOR_SOURCE_ROOT;
  const detail::State& s = detail::GetState();
  std::vector<Missing> missing;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
    if (!entry.is_regular_file() || !Scanned(entry.path())) continue;
    ++files;
    ScanFile(entry.path(), std::filesystem::relative(entry.path(), root).string(), s, missing);
  }
  EXPECT_GT(files, 0u);
  std::string report;
  for (const auto& m : missing) report += m.where + ": " + m.what + " without a dictionary entry: \"" + m.text + "\"\n";
  EXPECT_TRUE(missing.empty()) << missing.size() << " texts need entries:\n" << report;
}

TEST(SourceScanTest, LexerFindsTheThreeKinds) {
  const char* code = R"code(
    // 不是消息 in a comment
    auto a = base::Errorf("read thing %d: %w", n, err);
    auto b = base::Wrap(f(x, y), "open" " file");
    auto c = Error::New("中文"  "消息");
    auto d = "带\x41转义";  // i18n-exempt
    char q = '"'; int n = 1'000;
    auto e = R"x(原始 "字符串")x";
  )code";
  std::set<int> exempt;
  auto t = Lex(code, exempt);
  std::vector<std::string> strings;
  for (const auto& tok : t) {
    if (tok.kind == Token::kString) strings.push_back(tok.text);
  }
  EXPECT_EQ(strings,
            (std::vector<std::string>{"read thing %d: %w", "open file", "中文消息", "带A转义", "原始 \"字符串\""}));
  EXPECT_EQ(exempt, (std::set<int>{6}));
  EXPECT_TRUE(HasWords("read thing %d: %w"));
  EXPECT_FALSE(HasWords("%w: %w"));
  EXPECT_FALSE(HasHan("、；：（）"));
  EXPECT_TRUE(HasHan("图"));
}

}  // namespace
}  // namespace wrenmoor::i18n

#include "i18n/translate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/strconv.h"
#include "base/strings.h"
#include "i18n/dictionaries.h"
#include "i18n/translate_internal.h"

namespace wrenmoor::i18n {
namespace {

constexpr int kMaxDepth = 5;
constexpr std::size_t kMaxText = 32768;

// Leading phrases, tried in this order; the English side comes from the
// Chinese-to-English map.
constexpr std::string_view kPrefixes[] = {
    "指纹配置与上次成功启动不同：",
    "实际地区与语言和上次成功启动不同：",
    "出口 GEO 信息与上次成功启动不同：",
    "继续启动将按新 IP 重新匹配：",
    "无法解析出口 IP，当前基于 IP 的设置无法启动：",
    "未能验证网络出口，请检查连接后决定是否继续：",
    "暂时无法恢复指纹：",
    "代理检测失败：",
    "代理协议：",
    // The refusals of a fingerprint, generator or launch request lead with
    // their sentinel's English text.
    "本地指纹请求无效：",
};

constexpr std::string_view kListSeparator = "、";
constexpr std::string_view kSentenceSeparator = "；";

RE2::Options ByteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);  // bytes, so that any text can be matched
  options.set_log_errors(false);
  return options;
}

const RE2& PlaceholderExpression() {
  static const RE2 re(R"(\{[0-9]+\}|%(?:\[[0-9]+\])?[-+#0 ]*(?:[0-9]+)?(?:\.[0-9]+)?[a-zA-Z%])", ByteOptions());
  return re;
}

// Every placeholder of `text` with its byte offset.
std::vector<std::pair<std::size_t, std::string_view>> Placeholders(std::string_view text) {
  std::vector<std::pair<std::size_t, std::string_view>> out;
  const RE2& re = PlaceholderExpression();
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    std::size_t at = static_cast<std::size_t>(match.data() - text.data());
    out.emplace_back(at, std::string_view(match.data(), match.size()));
    pos = at + std::max<std::size_t>(match.size(), 1);
  }
  return out;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Finds `needle` in `hay` from `from`, in linear time.
std::size_t FindFrom(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from;
  if (from > hay.size()) return std::string_view::npos;
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(p) - hay.data());
}

}  // namespace

namespace detail {

// The literal pieces around the captures must appear in order, the first
// at the start and the last at the end; when they do, the expression
// matches, so only real matches reach the regular-expression engine.
bool MessagePattern::Possible(std::string_view text) const {
  const std::string& first = literals.front();
  const std::string& last = literals.back();
  if (literals.size() == 1) return text == first;
  if (text.size() < first.size() + last.size()) return false;
  if (!text.starts_with(first) || !text.ends_with(last)) return false;
  std::size_t pos = first.size();
  std::size_t end = text.size() - last.size();
  std::string_view window = text.substr(0, end);
  for (std::size_t i = 1; i + 1 < literals.size(); ++i) {
    pos = FindFrom(window, literals[i], pos);
    if (pos == std::string_view::npos) return false;
    pos += literals[i].size();
  }
  return pos <= end;
}

std::optional<MessagePattern> CompilePattern(std::string_view source, std::string_view target) {
  auto found = Placeholders(source);
  if (found.empty()) return std::nullopt;
  std::string rest;
  std::size_t pos = 0;
  for (const auto& [at, ph] : found) {
    rest.append(source.substr(pos, at - pos));
    pos = at + ph.size();
  }
  rest.append(source.substr(pos));
  if (base::TrimSpace(rest).size() <= 1) return std::nullopt;

  MessagePattern p;
  std::string expression = "(?s)^";
  std::string literal;
  pos = 0;
  for (const auto& [at, ph] : found) {
    std::string_view before = source.substr(pos, at - pos);
    expression += RE2::QuoteMeta(re2::StringPiece(before.data(), before.size()));
    literal.append(before);
    if (ph == "%%") {
      expression += "%";
      literal += '%';
    } else {
      expression += "(.*?)";
      p.literals.push_back(std::move(literal));
      literal.clear();
      p.tokens.emplace_back(ph);
      p.recursive.push_back(ph.back() == 'w' || ph.back() == 'v');
    }
    pos = at + ph.size();
  }
  std::string_view tail = source.substr(pos);
  expression += RE2::QuoteMeta(re2::StringPiece(tail.data(), tail.size()));
  literal.append(tail);
  p.literals.push_back(std::move(literal));
  expression += "$";
  if (p.tokens.empty()) return std::nullopt;

  p.expression = std::make_shared<const RE2>(expression, ByteOptions());
  if (!p.expression->ok()) return std::nullopt;
  p.source = std::string(source);
  p.output = std::string(target);
  return p;
}

namespace {

[[noreturn]] void Abort(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

Pairs Decode(std::string_view name, const char* failure) {
  for (const auto& d : EmbeddedDictionaries()) {
    if (d.name != name) continue;
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(d.text.begin(), d.text.end(), nullptr, false);
    if (!doc.is_object()) Abort(failure);
    Pairs out;
    for (const auto& [k, v] : doc.items()) {
      if (!v.is_string()) Abort(failure);
      out.emplace_back(k, v.get<std::string>());
    }
    return out;
  }
  Abort(failure);
}

PatternIndex Index(const std::vector<MessagePattern>& patterns) {
  PatternIndex index;
  for (std::uint32_t i = 0; i < patterns.size(); ++i) {
    const std::string& first = patterns[i].literals.front();
    if (first.empty()) {
      index.any.push_back(i);
    } else {
      index.by_first_byte[static_cast<unsigned char>(first[0])].push_back(i);
    }
  }
  return index;
}

bool LongerFirst(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a < b;
}

}  // namespace

State BuildState(const Pairs& application, const Pairs& backend, const Pairs& check, const Pairs& interface,
                 const Pairs& english) {
  State s;
  for (const Pairs* d : {&application, &backend, &check}) {
    for (const auto& [zh, en] : *d) s.zh_en[zh] = en;
  }
  for (const auto& [zh, en] : interface) s.zh_en.try_emplace(zh, en);
  for (const auto& [en, zh] : english) s.zh_en.try_emplace(zh, en);

  std::vector<std::string> chinese;
  chinese.reserve(s.zh_en.size());
  for (const auto& [zh, en] : s.zh_en) chinese.push_back(zh);
  std::sort(chinese.begin(), chinese.end(), LongerFirst);
  for (const auto& zh : chinese) {
    const std::string& en = s.zh_en.find(zh)->second;
    s.en_zh.try_emplace(en, zh);
    if (auto p = CompilePattern(zh, en)) s.to_english.push_back(std::move(*p));
    if (auto p = CompilePattern(en, zh)) s.to_chinese.push_back(std::move(*p));
  }

  std::vector<std::size_t> order(english.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return english[a].first.size() > english[b].first.size(); });
  for (std::size_t i : order) {
    const auto& [en, zh] = english[i];
    s.en_zh[en] = zh;
    if (auto p = CompilePattern(en, zh)) s.to_chinese.push_back(std::move(*p));
  }
  for (std::string_view zh : kPrefixes) {
    if (auto it = s.zh_en.find(zh); it != s.zh_en.end()) s.prefixes.emplace_back(std::string(zh), it->second);
  }
  s.english_index = Index(s.to_english);
  s.chinese_index = Index(s.to_chinese);
  return s;
}

State LoadCatalog() {
  return BuildState(Decode("application.json", "invalid application message catalog"),
                    Decode("backend.json", "invalid backend message catalog"),
                    Decode("check.json", "invalid check message catalog"),
                    Decode("interface.json", "invalid interface message catalog"),
                    Decode("english.json", "invalid English message catalog"));
}

const State& GetState() {
  static const State state = LoadCatalog();
  return state;
}

std::string TranslateText(std::string_view text, std::string_view language, int depth) {
  return TranslateText(GetState(), text, language, depth);
}

namespace {

// The first pattern of the list that matches the whole text gives the
// result: its output with every placeholder filled. Printf verbs take the captures by position, indexed
// placeholders the capture of the same token; "%w" and "%v" captures are
// translated again.
// A leading phrase's English without its trailing blanks: one blank stands
// between it and the rest, whether the phrase's English ends in one or not.
std::string_view Lead(std::string_view english) {
  while (english.ends_with(' ')) english.remove_suffix(1);
  return english;
}

std::optional<std::string> ApplyPatterns(const State& s, const std::vector<MessagePattern>& patterns,
                                         const PatternIndex& index, std::string_view text, std::string_view language,
                                         int depth) {
  // The candidates in list order: those whose leading literal starts with
  // the text's first byte, merged with those that start with a capture.
  const auto& lead = index.by_first_byte[static_cast<unsigned char>(text[0])];
  std::size_t li = 0, ai = 0;
  while (li < lead.size() || ai < index.any.size()) {
    std::uint32_t next;
    if (ai >= index.any.size() || (li < lead.size() && lead[li] < index.any[ai])) {
      next = lead[li++];
    } else {
      next = index.any[ai++];
    }
    const MessagePattern& p = patterns[next];
    if (!p.Possible(text)) continue;
    std::vector<re2::StringPiece> captures(p.tokens.size());
    std::vector<RE2::Arg> args(p.tokens.size());
    std::vector<const RE2::Arg*> arg_ptrs(p.tokens.size());
    for (std::size_t i = 0; i < captures.size(); ++i) {
      args[i] = RE2::Arg(&captures[i]);
      arg_ptrs[i] = &args[i];
    }
    if (!RE2::FullMatchN(re2::StringPiece(text.data(), text.size()), *p.expression, arg_ptrs.data(),
                         static_cast<int>(arg_ptrs.size()))) {
      continue;
    }
    const std::string& output = p.output;
    std::string out;
    std::size_t pos = 0;
    std::size_t counter = 0;
    for (const auto& [at, ph] : Placeholders(output)) {
      out.append(output, pos, at - pos);
      pos = at + ph.size();
      if (ph == "%%") {
        out += '%';
        continue;
      }
      std::size_t position = counter++;
      if (ph.front() == '{') {
        auto same = std::find(p.tokens.begin(), p.tokens.end(), ph);
        if (same == p.tokens.end()) {
          out.append(ph);
          continue;
        }
        position = static_cast<std::size_t>(same - p.tokens.begin());
      }
      if (position >= captures.size()) {
        out.append(ph);
        continue;
      }
      std::string_view captured(captures[position].data(), captures[position].size());
      if (p.recursive[position]) {
        out += TranslateText(s, captured, language, depth + 1);
      } else {
        out.append(captured);
      }
    }
    out.append(output, pos, std::string::npos);
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string TranslateText(const State& s, std::string_view text, std::string_view language, int depth) {
  if (text.empty() || depth > kMaxDepth || text.size() > kMaxText) return std::string(text);
  const bool chinese = language == kChinese;
  if (chinese && s.zh_en.contains(text)) return std::string(text);
  const auto& map = chinese ? s.en_zh : s.zh_en;
  const auto& patterns = chinese ? s.to_chinese : s.to_english;
  const PatternIndex& index = chinese ? s.chinese_index : s.english_index;

  if (auto it = map.find(text); it != map.end()) return it->second;
  if (!chinese && s.en_zh.contains(text)) return std::string(text);

  for (const auto& [zh, en] : s.prefixes) {
    const std::string_view lead = Lead(en);
    // A phrase already in English is kept, and the rest translated, so
    // that a Chinese reason behind it reads in English too.
    if (!chinese && (text.starts_with(zh) || text.starts_with(lead))) {
      const std::size_t phrase = text.starts_with(zh) ? zh.size() : lead.size();
      return std::string(lead) + " " + TranslateText(s, base::TrimSpace(text.substr(phrase)), language, depth + 1);
    }
    if (chinese && text.starts_with(lead)) {
      return zh + TranslateText(s, base::TrimSpace(text.substr(lead.size())), language, depth + 1);
    }
  }

  if (text.find(kListSeparator) != std::string_view::npos) {
    std::vector<std::string> parts = base::Split(text, kListSeparator);
    bool all = std::all_of(parts.begin(), parts.end(),
                           [&](const std::string& p) { return s.zh_en.contains(p) || IsAscii(p); });
    if (all) {
      for (auto& p : parts) p = TranslateText(s, p, language, depth + 1);
      return base::Join(parts, chinese ? kListSeparator : std::string_view(", "));
    }
  }

  if (auto out = ApplyPatterns(s, patterns, index, text, language, depth)) return *out;

  std::string_view separator;
  std::string_view joiner;
  if (text.find(kSentenceSeparator) != std::string_view::npos) {
    separator = kSentenceSeparator;
    joiner = chinese ? kSentenceSeparator : std::string_view("; ");
  } else if (text.find('\n') != std::string_view::npos) {
    separator = "\n";
    joiner = "\n";
  } else {
    return std::string(text);
  }
  std::vector<std::string> parts = base::Split(text, separator);
  for (auto& part : parts) part = TranslateText(s, part, language, depth + 1);
  return base::Join(parts, joiner);
}

}  // namespace detail

std::string Language(std::string_view value) {
  std::string chosen;
  double best = -1;
  for (const std::string& entry : base::Split(base::ToLower(value), ",")) {
    std::vector<std::string> parts = base::Split(base::TrimSpace(entry), ";");
    std::string tag(base::TrimSpace(parts[0]));
    if (!(tag == "en" || tag == "zh" || tag.starts_with("en-") || tag.starts_with("zh-"))) continue;
    double weight = 1;
    if (parts.size() > 1) {
      std::string_view q = base::TrimSpace(parts[1]);
      if (q.starts_with("q=")) q.remove_prefix(2);
      auto parsed = base::ParseFloat(q);
      if (!parsed || !(*parsed > 0) || *parsed > 1) continue;
      weight = *parsed;
    }
    if (weight > best) {
      best = weight;
      chosen = tag;
    }
  }
  return chosen.starts_with("zh") ? std::string(kChinese) : std::string(kEnglish);
}

std::string Translate(std::string_view text, std::string_view value) {
  return detail::TranslateText(text, Language(value), 0);
}

std::optional<Message> Describe(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Message m;
  m.Text = std::string(text);
  m.Translations.emplace(std::string(kEnglish), detail::TranslateText(text, kEnglish, 0));
  m.Translations.emplace(std::string(kChinese), detail::TranslateText(text, kChinese, 0));
  return m;
}

}  // namespace wrenmoor::i18n

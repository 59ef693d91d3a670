/*
 * Writes and reads domain rule sets in a binary form and compiles them into a matcher. The writer
 * and the decoder mirror each other field by field, so a change to one needs the same change in
 * the other. Data flows from file bytes through a tree of Rule values to a tree of CompiledRule
 * values, which keeps its own copies of the names. Names are brought to one spelling both when
 * compiled and when matched. Any failure on the way rejects the whole set.
 */
#include "proxy/engine/route/rule_set_file.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/route/name_set.h"

namespace wrenmoor::proxy::engine::route {
namespace {

constexpr std::string_view kMagic = "WRNS";
// Bounds the recursion of Decoder::Rules, so that a deeply nested file ends in an error and not in
// an exhausted stack.
constexpr int kMaxDepth = 32;
constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 is written as
// 0xAC 0x02.
void PutNumber(std::string& out, std::uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

void PutTexts(std::string& out, const std::vector<std::string>& texts) {
  PutNumber(out, texts.size());
  for (const auto& text : texts) {
    PutNumber(out, text.size());
    out += text;
  }
}

void PutRules(std::string& out, const std::vector<Rule>& rules) {
  PutNumber(out, rules.size());
  for (const auto& rule : rules) {
    // The numeric values of kind and mode are part of the file format, so renumbering either enum
    // changes what existing files mean.
    out.push_back(static_cast<char>(rule.kind));
    if (rule.kind == Rule::Kind::kDomain) {
      PutTexts(out, rule.domain.domain);
      PutTexts(out, rule.domain.domain_suffix);
      PutTexts(out, rule.domain.domain_regex);
      PutTexts(out, rule.domain.adguard_domain);
    } else {
      out.push_back(static_cast<char>(rule.mode));
      PutRules(out, rule.rules);
    }
    out.push_back(rule.invert ? 1 : 0);
  }
}

const base::Error ErrTruncated = base::Error::New("rule set: truncated data");

class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : rest_(bytes) {}

  // Reverses PutNumber: 0xAC 0x02 gives 0x2C | 2 << 7 = 300. Ten bytes are the most it reads, the
  // last at shift 63.
  base::Result<std::uint64_t> Number() {
    std::uint64_t n = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return base::Fail(ErrTruncated);
      auto byte = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      n |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return n;
    }
    return base::Fail(base::Error::New("rule set: number too long"));
  }

  base::Result<std::uint8_t> Byte() {
    if (rest_.empty()) return base::Fail(ErrTruncated);
    auto byte = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return byte;
  }

  base::Result<std::vector<std::string>> Texts() {
    WRENMOOR_ASSIGN_OR_RETURN(auto count, Number());
    // Every text takes at least its length byte.
    if (count > rest_.size()) return base::Fail(ErrTruncated);
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      WRENMOOR_ASSIGN_OR_RETURN(auto length, Number());
      // The length comes from the file, and substr would quietly shorten a text that runs past the
      // end, so it is compared first.
      if (length > rest_.size()) return base::Fail(ErrTruncated);
      texts.emplace_back(rest_.substr(0, length));
      rest_.remove_prefix(length);
    }
    return texts;
  }

  base::Result<std::vector<Rule>> Rules(int depth) {
    if (depth > kMaxDepth) return base::Fail(base::Error::New("rule set: rules nested too deeply"));
    WRENMOOR_ASSIGN_OR_RETURN(auto count, Number());
    // Each rule takes at least its kind byte, so a larger count cannot be honest and is refused
    // before memory is reserved for it.
    if (count > rest_.size()) return base::Fail(ErrTruncated);
    std::vector<Rule> rules;
    rules.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      Rule rule;
      WRENMOOR_ASSIGN_OR_RETURN(auto kind, Byte());
      if (kind == static_cast<std::uint8_t>(Rule::Kind::kDomain)) {
        WRENMOOR_ASSIGN_OR_RETURN(rule.domain.domain, Texts());
        WRENMOOR_ASSIGN_OR_RETURN(rule.domain.domain_suffix, Texts());
        WRENMOOR_ASSIGN_OR_RETURN(rule.domain.domain_regex, Texts());
        WRENMOOR_ASSIGN_OR_RETURN(rule.domain.adguard_domain, Texts());
      } else if (kind == static_cast<std::uint8_t>(Rule::Kind::kLogical)) {
        rule.kind = Rule::Kind::kLogical;
        WRENMOOR_ASSIGN_OR_RETURN(auto mode, Byte());
        // Checked before the cast, so the enum never holds a value that the matcher has no branch
        // for.
        if (mode > 1) return base::Fail(base::Errorf("rule set: unknown logical mode %d", mode));
        rule.mode = static_cast<Rule::Mode>(mode);
        WRENMOOR_ASSIGN_OR_RETURN(rule.rules, Rules(depth + 1));
      } else {
        return base::Fail(base::Errorf("rule set: unknown rule kind %d", kind));
      }
      WRENMOOR_ASSIGN_OR_RETURN(auto invert, Byte());
      if (invert > 1) return base::Fail(base::Error::New("rule set: invalid invert flag"));
      rule.invert = invert == 1;
      rules.push_back(std::move(rule));
    }
    return rules;
  }

  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Drops one trailing dot and lowers ASCII capitals: "Example.COM." becomes "example.com". The
// result points into `name` or, if letters changed, into `storage`; both must outlive it, and the
// next call with the same storage overwrites it.
std::string_view Canonical(std::string_view name, std::string& storage) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      storage = base::ToLower(name);
      return storage;
    }
  }
  return name;
}

// A domain rule uses the two name sets and the expressions, a logical one the mode and the inner
// rules. `expressions` stays null when the rule has no regular expressions or patterns.
struct CompiledRule {
  Rule::Kind kind = Rule::Kind::kDomain;
  NameSet exact;
  NameSet suffixes;
  std::unique_ptr<RE2::Set> expressions;
  Rule::Mode mode = Rule::Mode::kAnd;
  std::vector<CompiledRule> rules;
  bool invert = false;

  // Expects a name that has been through Canonical. The hash lookups come first and the
  // expressions run only if both miss.
  bool Match(std::string_view name) const {
    bool matched = false;
    if (kind == Rule::Kind::kDomain) {
      matched = exact.Contains(name);
      if (!matched && !suffixes.empty()) {
        // Tries the name and then each parent: a.example.com, example.com, com. Cutting only at
        // dots keeps the suffix "example.com" from matching "badexample.com".
        for (std::string_view rest = name;;) {
          if (suffixes.Contains(rest)) {
            matched = true;
            break;
          }
          auto dot = rest.find('.');
          if (dot == std::string_view::npos) break;
          rest.remove_prefix(dot + 1);
        }
      }
      // The null argument asks only whether any expression matches, not which ones.
      if (!matched && expressions) matched = expressions->Match(re2::StringPiece(name.data(), name.size()), nullptr);
    } else if (mode == Rule::Mode::kAnd) {
      // An And without inner rules matches nothing, where the loop alone would have let it match
      // every name.
      matched = !rules.empty();
      for (const auto& rule : rules) {
        if (!rule.Match(name)) {
          matched = false;
          break;
        }
      }
    } else {
      for (const auto& rule : rules) {
        if (rule.Match(name)) {
          matched = true;
          break;
        }
      }
    }
    // Inversion comes last, so an inverted rule with no entries matches every name.
    return matched != invert;
  }
};

base::Result<CompiledRule> Compile(const Rule& rule) {
  CompiledRule compiled;
  compiled.kind = rule.kind;
  compiled.invert = rule.invert;
  compiled.mode = rule.mode;
  if (rule.kind == Rule::Kind::kLogical) {
    for (const auto& inner : rule.rules) {
      WRENMOOR_ASSIGN_OR_RETURN(auto sub, Compile(inner));
      compiled.rules.push_back(std::move(sub));
    }
    return compiled;
  }
  std::string storage;
  compiled.exact.Reserve(rule.domain.domain.size());
  compiled.suffixes.Reserve(rule.domain.domain_suffix.size());
  for (const auto& name : rule.domain.domain) compiled.exact.Insert(Canonical(name, storage));
  for (const auto& name : rule.domain.domain_suffix) compiled.suffixes.Insert(Canonical(name, storage));
  // Rules with plain names only skip RE2 altogether.
  if (rule.domain.domain_regex.empty() && rule.domain.adguard_domain.empty()) return compiled;
  RE2::Options options;
  options.set_log_errors(false);
  // One automaton serves all expressions of the rule, so large lists need a far higher memory
  // limit than RE2's default.
  options.set_max_mem(std::int64_t{256} << 20);
  // Unanchored, so an expression may match anywhere in the name; patterns bring their own anchors
  // from AdGuardPatternRegex.
  auto set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
  for (const auto& expression : rule.domain.domain_regex) {
    std::string error;
    if (set->Add(expression, &error) < 0) {
      return base::Fail(base::Errorf("rule set: invalid domain expression %q: %s", expression, error));
    }
  }
  for (const auto& pattern : rule.domain.adguard_domain) {
    std::string error;
    if (set->Add(AdGuardPatternRegex(pattern), &error) < 0) {
      return base::Fail(base::Errorf("rule set: invalid domain pattern %q: %s", pattern, error));
    }
  }
  // RE2 requires this step after the last Add and before the first Match.
  if (!set->Compile()) return base::Fail(base::Error::New("rule set: domain expressions too large"));
  compiled.expressions = std::move(set);
  return compiled;
}

class Matcher final : public RuleSetMatcher {
 public:
  explicit Matcher(std::vector<CompiledRule> rules) : rules_(std::move(rules)) {}
  // The name is normalized once here for the whole rule tree. Top-level rules act as an Or, and a
  // set without rules matches nothing.
  bool MatchDomain(std::string_view domain) const override {
    std::string storage;
    auto name = Canonical(domain, storage);
    for (const auto& rule : rules_) {
      if (rule.Match(name)) return true;
    }
    return false;
  }

 private:
  std::vector<CompiledRule> rules_;
};

}  // namespace

base::Result<std::string> WriteRuleSet(const RuleSet& set, std::uint8_t version) {
  if (version != kRuleSetVersion) return base::Fail(base::Errorf("rule set: unsupported version %d", version));
  std::string out(kMagic);
  out.push_back(static_cast<char>(version));
  PutRules(out, set.rules);
  return out;
}

base::Result<RuleSet> ReadRuleSet(std::string_view bytes) {
  if (!bytes.starts_with(kMagic)) return base::Fail(base::Error::New("rule set: not a binary rule set"));
  bytes.remove_prefix(kMagic.size());
  Decoder decoder(bytes);
  WRENMOOR_ASSIGN_OR_RETURN(auto version, decoder.Byte());
  if (version != kRuleSetVersion) return base::Fail(base::Errorf("rule set: unsupported version %d", version));
  RuleSet set;
  WRENMOOR_ASSIGN_OR_RETURN(set.rules, decoder.Rules(0));
  // Bytes left over mean that the counts and the content disagree, so the file is refused and not
  // partly used.
  if (!decoder.AtEnd()) return base::Fail(base::Error::New("rule set: trailing data"));
  return set;
}

// The longer marks are tested first, or "||" would leave a "|" in the body. "||ads.example^" gives
// label_start, end and the body "ads.example", which is a view into the caller's pattern.
AdGuardAnchors SplitAdGuardAnchors(std::string_view pattern) {
  AdGuardAnchors anchors;
  if (pattern.starts_with("||")) {
    anchors.label_start = true;
    pattern.remove_prefix(2);
  } else if (pattern.starts_with("|")) {
    anchors.start = true;
    pattern.remove_prefix(1);
  }
  if (pattern.ends_with("^|")) {
    pattern.remove_suffix(2);
    anchors.end = true;
  } else if (pattern.ends_with("^") || pattern.ends_with("|")) {
    pattern.remove_suffix(1);
    anchors.end = true;
  }
  anchors.body = pattern;
  return anchors;
}

// "||ads*.example^" becomes "(?:^|\.)ads.*\.example$". The closing "^" turns into "$", while one
// inside the body accepts a dot or the end of the name.
std::string AdGuardPatternRegex(std::string_view pattern) {
  auto anchors = SplitAdGuardAnchors(pattern);
  std::string out = anchors.label_start ? "(?:^|\\.)" : anchors.start ? "^" : "";
  bool anchored_end = anchors.end;
  pattern = anchors.body;
  for (char c : pattern) {
    if (c == '*') {
      out += ".*";
    } else if (c == '^') {
      out += "(?:$|\\.)";
    } else {
      // Punctuation is escaped so that the dot in a name matches only a dot.
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) out.push_back('\\');
      out.push_back(c);
    }
  }
  if (anchored_end) out += "$";
  return out;
}

base::Result<std::shared_ptr<const RuleSetMatcher>> CompileRuleSet(const RuleSet& set) {
  std::vector<CompiledRule> rules;
  rules.reserve(set.rules.size());
  for (const auto& rule : set.rules) {
    WRENMOOR_ASSIGN_OR_RETURN(auto compiled, Compile(rule));
    rules.push_back(std::move(compiled));
  }
  return std::shared_ptr<const RuleSetMatcher>(std::make_shared<Matcher>(std::move(rules)));
}

base::Result<std::shared_ptr<const RuleSetMatcher>> LoadRuleSetFile(const RuleSetOptions& options) {
  if (options.type != "local" || options.format != "binary") {
    return base::Fail(base::Errorf("rule set %q: only local binary rule sets are read", options.tag));
  }
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open from
  // waiting for a writer if the path is a FIFO, which the regular-file test then turns away.
  base::UniqueFd fd(::open(options.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return base::Fail(base::Errorf("rule set %q: %w", options.tag, base::PathError("open", options.path, errno)));
  }
  struct stat st {};
  // Asking the descriptor and not the path makes sure that the file tested is the one that gets
  // read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("rule set %q: %s is not a regular file", options.tag, options.path));
  }
  // The size is tested before a buffer of that size is allocated.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return base::Fail(base::Errorf("rule set %q: file too large", options.tag));
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return base::Fail(base::Errorf("rule set %q: %w", options.tag, base::PathError("read", options.path, errno)));
    // The file may have shrunk since fstat. The buffer is then cut to what arrived, and the
    // decoder judges whether that is complete.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  auto set = ReadRuleSet(bytes);
  if (!set) return base::Fail(base::Errorf("rule set %q: %w", options.tag, set.error()));
  auto matcher = CompileRuleSet(*set);
  if (!matcher) return base::Fail(base::Errorf("rule set %q: %w", options.tag, matcher.error()));
  return matcher;
}

}  // namespace wrenmoor::proxy::engine::route

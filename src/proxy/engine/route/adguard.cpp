/*
 * Turns the text of a filter list into a single rule, line by line. Each line lands in one of two
 * sides, blocking or excepted, and a side sorts its entries into exact names, suffixes, regular
 * expressions and wildcard patterns. Hosts-file syntax is tried before network-rule syntax, and a
 * line that neither accepts only raises the skipped count. At the end the blocking side stands
 * alone or is joined with the inverted exceptions.
 */
#include "proxy/engine/route/adguard.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "base/strings.h"
#include "proxy/engine/route/name_set.h"

namespace wrenmoor::proxy::engine::route {
namespace {

constexpr std::string_view kCosmeticMarkers[] = {"##", "#@#", "#$#", "#@$#", "#?#", "#@?#", "#%#", "#@%#", "$$"};
constexpr std::string_view kHostsNamesKept[] = {"localhost", "localhost.localdomain", "local", "broadcasthost"};

// A carriage return is dropped only at the end, which takes care of lists with CRLF line ends.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The copy gives inet_pton the terminating zero that a string_view lacks; 16 bytes hold an IPv6
// address, the larger of the two.
bool IsIPLiteral(std::string_view text) {
  std::string copy(text);
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, copy.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'; }

// A host name of letters, digits, "-" and "_" in non-empty labels.
bool IsDomain(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// One list of the rule, each entry kept once, in the order first seen.
class Entries {
 public:
  explicit Entries(std::vector<std::string>& out) : out_(out) {}
  void Add(std::string entry) {
    // The set stores its own copy of the bytes, so the entry can still be moved into the list
    // afterwards.
    if (seen_.Insert(entry)) out_.push_back(std::move(entry));
  }

 private:
  std::vector<std::string>& out_;
  NameSet seen_;
};

// `rule` must stay the first member, since the Entries bind references to its lists. A copied Side
// would go on writing to the lists of the original, so pass it by reference.
struct Side {
  DomainRule rule;
  Entries domain{rule.domain};
  Entries suffix{rule.domain_suffix};
  Entries regex{rule.domain_regex};
  Entries pattern{rule.adguard_domain};

  bool Empty() const {
    return rule.domain.empty() && rule.domain_suffix.empty() && rule.domain_regex.empty() &&
           rule.adguard_domain.empty();
  }
};

bool HostsLine(std::string_view line, Side& block) {
  auto space = line.find_first_of(" \t");
  if (space == std::string_view::npos || !IsIPLiteral(line.substr(0, space))) return false;
  std::string_view rest = line.substr(space);
  bool any = false;
  while (!(rest = Trim(rest)).empty()) {
    auto end = rest.find_first_of(" \t");
    std::string name = base::ToLower(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (name.starts_with("#")) break;
    bool kept = name.starts_with("ip6-");
    for (auto local : kHostsNamesKept) kept = kept || name == local;
    if (kept || IsIPLiteral(name) || !IsDomain(name)) continue;
    block.domain.Add(std::move(name));
    any = true;
  }
  return any;
}

// A network rule without "@@"; false when it names no usable domain.
bool NetworkRule(std::string_view rule, Side& side) {
  // Regular expressions come before the "$" test because "$" is an ordinary anchor in them. They
  // also keep their case, as lowering "\D" would turn it into "\d".
  if (rule.size() > 2 && rule.front() == '/' && rule.back() == '/') {
    std::string expression(rule.substr(1, rule.size() - 2));
    RE2::Options options;
    options.set_log_errors(false);
    RE2 compiled(expression, options);
    if (!compiled.ok()) return false;
    side.regex.Add(std::move(expression));
    return true;
  }
  if (rule.find('$') != std::string_view::npos) return false;
  std::string lowered;
  std::string_view text = rule;
  // `lowered` owns the text that the views below point into, so it has to live as long as they do.
  if (std::any_of(rule.begin(), rule.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    lowered = base::ToLower(rule);
    text = lowered;
  }
  auto anchors = SplitAdGuardAnchors(text);
  std::string_view body = anchors.body;
  bool suffix_anchor = anchors.label_start;
  bool start_anchor = anchors.start;
  bool end_anchor = anchors.end;
  if (body.empty()) return false;
  bool wildcard = false;
  for (char c : body) {
    if (c == '*') {
      wildcard = true;
    } else if (!IsNameChar(c)) {
      return false;  // paths, ports, queries, separators inside the name
    }
  }
  if (wildcard) {
    if (body.find_first_not_of("*.") == std::string_view::npos) return false;  // would match everything
    // The pattern keeps its anchors, because AdGuardPatternRegex splits them off again when the
    // set is compiled.
    side.pattern.Add(std::string(text));
    return true;
  }
  if (!IsDomain(body)) return false;
  // "||ads.example^" becomes a suffix, "ads.example" and "|ads.example^" an exact name.
  // Half-anchored forms such as "||ads.example" or "ads.example^" stay patterns. A single label
  // like "ads" is refused as an exact name.
  if (suffix_anchor && end_anchor) {
    side.suffix.Add(std::string(body));
  } else if (!suffix_anchor && start_anchor == end_anchor) {
    if (body.find('.') == std::string_view::npos) return false;
    side.domain.Add(std::string(body));
  } else {
    side.pattern.Add(std::string(text));
  }
  return true;
}

}  // namespace

base::Result<AdGuardConversion> ConvertAdGuardFilter(std::string_view text) {
  Side block;
  Side allow;
  AdGuardConversion conversion;
  while (!text.empty()) {
    auto newline = text.find('\n');
    std::string_view line = Trim(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.empty() || line.front() == '!' || line.front() == '#' || line.starts_with("[Adblock")) continue;
    bool cosmetic = false;
    for (auto marker : kCosmeticMarkers) cosmetic = cosmetic || line.find(marker) != std::string_view::npos;
    bool used = false;
    if (cosmetic) {
      used = false;
    } else if (line.starts_with("@@")) {
      used = NetworkRule(line.substr(2), allow);
    } else {
      used = HostsLine(line, block) || NetworkRule(line, block);
    }
    if (!used) ++conversion.skipped;
  }
  // Exceptions alone do not count, as they have nothing to unblock.
  if (block.Empty()) return base::Fail(base::Error::New("adguard filter: no supported blocking rule"));
  Rule blocked;
  blocked.domain = std::move(block.rule);
  if (allow.Empty()) {
    conversion.rules.rules.push_back(std::move(blocked));
    return conversion;
  }
  // With "||example.com^" and "@@||good.example.com^", the name good.example.com matches both
  // sides; the inverted exception is then false and so is the And. For bad.example.com both parts
  // are true and the name is blocked.
  Rule excepted;
  excepted.domain = std::move(allow.rule);
  excepted.invert = true;
  Rule both;
  both.kind = Rule::Kind::kLogical;
  both.mode = Rule::Mode::kAnd;
  both.rules.push_back(std::move(blocked));
  both.rules.push_back(std::move(excepted));
  conversion.rules.rules.push_back(std::move(both));
  return conversion;
}

}  // namespace wrenmoor::proxy::engine::route

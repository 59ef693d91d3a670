// The policy-path sources of a Surge configuration's policy groups.
#include <set>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "proxy/link_readers.h"
#include "proxy/subscription.h"
#include "proxy/surge.h"
#include "proxy/url.h"

namespace wrenmoor::proxy {
namespace {

base::Error Message(std::string_view text) { return base::Error::New(std::string(text)); }

constexpr std::size_t kMaxPolicySources = 100;
constexpr std::int64_t kMaxUpdateIntervalSeconds = 2592000;
constexpr std::int64_t kDefaultRefreshMinutes = 1440;
constexpr std::size_t kMaxGroupNameRunes = 160;

bool IsURLWithSchemeAndHost(std::string_view text) {
  auto url = ParseURL(text);
  return url && !url->scheme.empty() && !url->Hostname().empty();
}

bool FieldsHavePath(const std::vector<std::string_view>& fields) {
  // Field 0 is the group type, such as "select", so the search starts at 1.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    auto assignment = SurgeAssign(fields[i]);
    if (assignment && base::EqualFold(base::TrimSpace(assignment->key), "policy-path")) return true;
  }
  return false;
}

// Two things must hold for the whole text: no line is a section header, and at least one group
// line has a policy-path.
bool HasBarePolicyGroups(std::string_view text) {
  bool header = false;
  bool group = false;
  for (const std::string& line : base::Split(text, "\n")) {
    const std::string_view cleaned = SurgeCleanLine(line);
    if (IsSurgeSectionHeader(cleaned)) {
      header = true;
      break;
    }
    // A group was found, but the scan goes on because a header further down still makes the answer
    // false.
    if (group) continue;
    auto assignment = SurgeAssign(cleaned);
    // A share link can contain "=" too; "://" in the key tells it from a group name.
    if (!assignment || assignment->key.find("://") != std::string_view::npos) continue;
    auto fields = SurgeFields(assignment->value);
    group = fields && FieldsHavePath(*fields);
  }
  return !header && group;
}

bool ContainsMultipleURLs(std::string_view path) {
  const std::vector<std::string> parts = base::Split(path, ",");
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (IsURLWithSchemeAndHost(base::TrimSpace(parts[i]))) return true;
  }
  return false;
}

bool ValidGroupName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t runes = 0;
  for (std::size_t i = 0; i < name.size();) {
    const auto decoded = base::utf8::DecodeRune(name.substr(i));
    if (decoded.rune <= 0x1F || (decoded.rune >= 0x7F && decoded.rune <= 0x9F)) return false;
    if (++runes > kMaxGroupNameRunes) return false;
    i += decoded.size;
  }
  return true;
}

// The port of "host:port" or "[v6]:port", when one is written.
std::optional<std::string_view> WrittenPort(std::string_view host) {
  std::size_t colon;
  // A bracketed address has colons of its own, so only one directly after "]" starts a port.
  // "host:" yields an empty port rather than none, which PolicyURL refuses.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') return std::nullopt;
    colon = close + 1;
  } else {
    colon = host.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
  }
  return host.substr(colon + 1);
}

base::Result<std::string> PolicyURL(std::string_view path) {
  const base::Error invalid = Message("Surge policy-path 必须是有效的 HTTP 或 HTTPS 订阅链接");
  auto url = ParseURL(path);
  if (!url || !url->opaque.empty() || url->Hostname().empty() || url->user ||
      path.find_first_of("# \t\r\n") != std::string_view::npos) {
    return base::Fail(invalid);
  }
  url->scheme = base::ToLower(url->scheme);
  if (url->scheme != "http" && url->scheme != "https") return base::Fail(invalid);
  if (auto port = WrittenPort(url->host)) {
    auto n = base::ParseInt(*port);
    if (port->empty() || port->find_first_not_of("0123456789") != std::string_view::npos || !n || *n < 1 ||
        *n > 65535) {
      return base::Fail(invalid);
    }
  }
  return url->String();
}

struct GroupLine {
  bool has_path = false;
  SurgePolicySource source;
};

// Has three outcomes: an error, which the caller turns into a warning; a line with has_path false,
// which it passes over; and a filled source.
base::Result<GroupLine> SurgePolicySourceOf(std::string_view cleaned) {
  const base::Error malformed = Message("Surge 策略组订阅参数格式无效");
  auto assignment = SurgeAssign(cleaned);
  if (!assignment) return base::Fail(malformed);
  auto fields = SurgeFields(assignment->value);
  if (!fields) return base::Fail(malformed);
  GroupLine line;
  if (!FieldsHavePath(*fields)) return line;
  bool bare_url = false;
  std::optional<std::string> path;
  std::optional<std::string> interval;
  for (std::size_t i = 1; i < fields->size(); ++i) {
    auto value = SurgeValue((*fields)[i]);
    if (!value) return base::Fail(malformed);
    // A URL standing alone as a field is noted here and judged after the loop, so it conflicts
    // with policy-path whichever comes first.
    if (IsURLWithSchemeAndHost(*value)) {
      bare_url = true;
      continue;
    }
    auto parameter = SurgeAssign((*fields)[i]);
    if (!parameter) continue;
    const std::string key = base::ToLower(base::TrimSpace(parameter->key));
    // Both parameters share the duplicate check and the unquoting through this pointer; other keys
    // are ignored.
    std::optional<std::string>* slot = key == "policy-path" ? &path : key == "update-interval" ? &interval : nullptr;
    if (slot == nullptr) continue;
    if (slot->has_value()) return base::Fail(Message("Surge 策略组订阅参数重复"));
    auto text = SurgeValue(parameter->value);
    if (!text) return base::Fail(malformed);
    *slot = std::move(*text);
  }
  if (!path) return line;
  if (bare_url || ContainsMultipleURLs(*path)) return base::Fail(Message("Surge 策略组每项仅支持一个订阅链接"));
  auto name = SurgeValue(assignment->key);
  if (!name || !ValidGroupName(*name)) return base::Fail(Message("Surge 策略组订阅名称无效"));
  WRENMOOR_ASSIGN_OR_RETURN(std::string url, PolicyURL(*path));
  std::int64_t minutes = kDefaultRefreshMinutes;
  if (interval) {
    auto seconds = base::ParseInt(*interval);
    if (!seconds || *seconds < 0 || *seconds > kMaxUpdateIntervalSeconds) {
      return base::Fail(Message("Surge update-interval 应为 0 到 2592000 秒"));
    }
    // Rounds up to whole minutes so that a short interval does not become 0: 90 s gives 149 / 60 =
    // 2, 1 s gives 1, and 0 stays 0.
    minutes = (*seconds + 59) / 60;
  }
  line.has_path = true;
  line.source = {std::move(*name), std::move(url), minutes};
  return line;
}

}  // namespace

base::Result<SurgePolicySources> ParseSurgePolicySources(std::string_view body) {
  if (body.size() > kMaxSubscriptionBytes) return base::Fail(Message("订阅内容超过 8 MB"));
  std::string_view text = SubscriptionText(body);
  const auto qualifies = [](std::string_view t) { return HasSurgePolicyGroupSection(t) || HasBarePolicyGroups(t); };
  // After decoding, text becomes a view of this string, so it is declared outside the block to
  // outlive the loop below.
  std::string decoded;
  if (!qualifies(text)) {
    auto bytes = DecodeNodeBase64(WithoutWhiteSpace(text));
    if (!bytes) return SurgePolicySources{};
    decoded = std::move(*bytes);
    text = SubscriptionText(decoded);
    if (!qualifies(text)) return SurgePolicySources{};
  }
  // Bare group lines are read from the first line on; with a policy-group section, reading waits
  // for its header.
  bool reading = !HasSurgePolicyGroupSection(text);
  SurgePolicySources result;
  std::set<std::string, std::less<>> urls;
  std::int64_t number = 0;
  for (std::string_view rest = text;;) {
    // Counts physical lines from 1, blank and comment lines included, for use in the warnings.
    ++number;
    const auto end = rest.find('\n');
    const std::string_view cleaned = SurgeCleanLine(rest.substr(0, end));
    if (IsSurgeSectionHeader(cleaned)) {
      reading = base::EqualFold(cleaned, "[Proxy Group]");
    } else if (reading && base::ToLower(cleaned).find("policy-path") != std::string::npos) {
      auto line = SurgePolicySourceOf(cleaned);
      if (!line) {
        result.warnings.push_back(base::Sprintf("第 %d 行：%v", number, line.error()));
      } else if (line->has_path && !urls.contains(line->source.URL)) {
        // Checked after the duplicate test, so a repeated URL does not count towards the limit.
        // Exceeding it fails the whole call, whereas a bad line costs only a warning.
        if (result.sources.size() >= kMaxPolicySources) return base::Fail(Message("Surge 配置最多支持 100 个订阅链接"));
        urls.insert(line->source.URL);
        result.sources.push_back(std::move(line->source));
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return result;
}

}  // namespace wrenmoor::proxy

// Subscription bodies: the format choice and the reading of each format.
#include "proxy/subscription.h"

#include <set>
#include <unordered_set>

#include "base/sha256.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "proxy/clash_yaml.h"
#include "proxy/link_readers.h"
#include "proxy/links.h"
#include "proxy/options.h"
#include "proxy/subscription_nodes.h"
#include "proxy/surge.h"

namespace wrenmoor::proxy {
namespace {

base::Error Message(std::string_view text) { return base::Error::New(std::string(text)); }

// Names that providers give pseudo-nodes carrying account information.
constexpr std::string_view kMetadataPrefixes[] = {"剩余流量", "套餐到期", "到期时间", "订阅到期",   // i18n-exempt
                                                  "距离下次", "流量重置", "订阅更新", "更新订阅"};  // i18n-exempt

// Matches a prefix of the trimmed name only: "剩余流量：12.5 GB" is an account entry, while a node that
// has the same words further on in its name is kept.
bool IsMetadataName(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  for (std::string_view prefix : kMetadataPrefixes) {
    if (trimmed.starts_with(prefix)) return true;
  }
  return false;
}

// Candidates in body order and their warnings.
class Candidates {
 public:
  void Append(std::int64_t number, base::Result<Node> node) {
    if (!node) {
      warnings.push_back(base::Sprintf("第 %d 项：%v", number, node.error()));
      return;
    }
    if (node->Name.empty()) node->Name = node->Protocol + " " + NodeEndpoint(*node);
    nodes.push_back(std::move(*node));
  }
  void NotAnObject(std::int64_t number) { warnings.push_back(base::Sprintf("第 %d 项不是节点对象", number)); }

  std::vector<Node> nodes;
  std::vector<std::string> warnings;
};

// An error here refuses the whole document, while a bad outbound only adds a warning. The tags are
// collected before any node is built because a detour may name an outbound further down. The map
// points into the local document, so every node has to be made before this function returns.
base::Error ReadEngineJSON(std::string_view text, Candidates& candidates) {
  auto document = ParseOptionDocument(text);
  if (!document || !document->is_object()) return Message("订阅 JSON 格式无效");
  const Json* outbounds = Member(*document, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return Message("订阅 JSON 不包含 outbounds 节点列表");
  const SubscriptionDNS dns(*document);
  OutboundTags tags;
  for (const Json& outbound : *outbounds) {
    const std::string_view tag = TextMember(outbound, "tag");
    if (tag.empty()) continue;
    if (!tags.emplace(std::string(tag), &outbound).second) return Message("订阅 JSON 包含重复的 outbound tag");
  }
  // ShadowTLS outbounds that carry a Shadowsocks outbound. They are folded into that outbound's
  // node and skipped below as entries of their own; a ShadowTLS outbound nobody detours through is
  // still read alone. The views refer to the keys of the tag map, which no longer changes.
  std::unordered_set<std::string_view> paired;
  for (const auto& [tag, outbound] : tags) {
    if (TextMember(*outbound, "type") != "shadowsocks") continue;
    auto target = tags.find(TextMember(*outbound, "detour"));
    if (target != tags.end() && TextMember(*target->second, "type") == "shadowtls") paired.insert(target->first);
  }
  std::int64_t number = 0;
  for (const Json& outbound : *outbounds) {
    ++number;
    if (!outbound.is_object()) {
      candidates.NotAnObject(number);
      continue;
    }
    const std::string_view type = TextMember(outbound, "type");
    // Groups and built-in outbounds are no servers. They give neither a warning nor a Skipped
    // count, but have already used up a number.
    if (type == "selector" || type == "urltest" || type == "direct" || type == "block" || type == "dns") continue;
    if (type == "shadowtls" && paired.contains(TextMember(outbound, "tag"))) continue;
    candidates.Append(number, NodeFromSubscriptionOutbound(outbound, tags, dns));
  }
  return {};
}

void ReadLinks(std::string_view text, Candidates& candidates) {
  std::int64_t number = 0;
  while (true) {
    ++number;
    const auto end = text.find('\n');
    // Without a final newline the end is npos and substr takes the rest, so the last line is read
    // as well. Trimming also removes the carriage return of CRLF bodies.
    const std::string_view line = base::TrimSpace(text.substr(0, end));
    if (!line.empty() && !line.starts_with('#') && !line.starts_with("//")) {
      candidates.Append(number, ParseNodeURL(line));
    }
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::string_view SubscriptionText(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return base::TrimSpace(text);
}

std::string WithoutWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Steps by whole runes, so a multi-byte space is dropped complete; the loop ends only if each
  // decoded rune has a size above 0.
  for (std::size_t i = 0; i < text.size();) {
    const auto rune = base::utf8::DecodeRune(text.substr(i));
    if (!base::IsSpace(rune.rune)) out.append(text.substr(i, rune.size));
    i += rune.size;
  }
  return out;
}

std::string SubscriptionContent::NodeKey(const Node& node) const {
  if (Format != "surge") return Key(node);
  std::string text = "surge";
  text.push_back('\0');
  text += node.Name;
  text.push_back('\0');
  text += Key(node);
  return base::Sha256Hex(text);
}

ParsedSubscription ParseSubscriptionWithExternalNodes(std::string_view body, const std::vector<Node>& external_nodes) {
  // The raw body is measured, before trimming: exactly 8388608 bytes pass, one more is refused
  // even if it is a space.
  if (body.size() > kMaxSubscriptionBytes) return {std::nullopt, Message("订阅内容超过 8 MB")};
  std::string_view text = SubscriptionText(body);
  SubscriptionContent content;
  std::string decoded;
  const auto has = [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; };
  // Base64 is tried only when no plain format shows itself. An empty body lands here too and
  // decodes to nothing, which ends in the no-node error and not in the unrecognised-format one.
  if (!has("://") && !has("proxies:") && !text.starts_with('{') && !IsSurgeNodeContent(text)) {
    auto bytes = DecodeNodeBase64(WithoutWhiteSpace(text));
    if (!bytes) {
      return {std::nullopt,
              base::Errorf("无法识别订阅格式，请使用节点链接、Base64、Clash YAML、Surge 或 %s JSON", kEngineName)};
    }
    // The text becomes a view into this string, which is why it is declared outside the block. The
    // label set here lasts only for link lists; the other formats overwrite it below.
    decoded = std::move(*bytes);
    text = SubscriptionText(decoded);
    content.Format = "base64";
  }

  Candidates candidates;
  if (IsSurgeNodeContent(text)) {
    content.Format = "surge";
    SurgeNodes surge = ParseSurgeSubscriptionWithExternalNodes(text, external_nodes);
    candidates.nodes = std::move(surge.nodes);
    candidates.warnings = std::move(surge.warnings);
    content.Skipped = surge.skipped;
  } else if (text.starts_with('{')) {
    if (auto err = ReadEngineJSON(text, candidates)) return {std::nullopt, err};
    content.Format = kEngineName;
  } else if (text.find("proxies:") == std::string_view::npos) {
    ReadLinks(text, candidates);
  } else {
    // Errors of single entries arrive through the callback and become warnings; the returned error
    // concerns the document and ends the reading.
    auto err = ReadClashProxies(text, [&](std::size_t number, const Json* entry, const base::Error& error) {
      const auto item = static_cast<std::int64_t>(number);
      if (!error.ok()) {
        candidates.Append(item, base::Fail(error));
      } else if (entry == nullptr || !entry->is_object()) {
        candidates.NotAnObject(item);
      } else {
        candidates.Append(item, NodeFromClash(*entry));
      }
    });
    if (err) return {std::nullopt, err};
    content.Format = "clash";
  }

  std::unordered_set<std::string> seen;
  for (Node& node : candidates.nodes) {
    // Runs before the key is taken, so an account entry sharing a real node's endpoint cannot
    // claim the key and push the real node out.
    if (content.Format != "surge" && IsMetadataName(node.Name)) {
      ++content.Skipped;
      continue;
    }
    std::string key = content.NodeKey(node);
    // Copied before the duplicate check, so later duplicates stay available as references although
    // only the first one enters Nodes.
    content.ReferenceNodes.push_back(node);
    if (!seen.insert(std::move(key)).second) {
      ++content.Skipped;
      continue;
    }
    content.Nodes.push_back(std::move(node));
  }
  content.Warnings = std::move(candidates.warnings);
  if (content.Nodes.empty()) {
    return {std::move(content), Message("订阅中没有可解析的代理节点，原有列表未变更")};
  }
  return {std::move(content), {}};
}

}  // namespace wrenmoor::proxy

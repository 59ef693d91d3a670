// Surge text: line and value rules, section tests and the proxy lines.
#include "proxy/surge.h"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "proxy/link_readers.h"
#include "proxy/options.h"

namespace wrenmoor::proxy {
namespace {

// Turns Surge configuration text into nodes, line by line, and reports the lines that fail as
// numbered warnings. A line loses its comment, is split at its first equals sign and then at its
// commas, and the parameters go to NodeFromSurge. These splitting steps share one quote-aware scan
// and hand out views into the caller's text, which must outlive them. Reading takes two passes:
// the lines first become records in a table by name, then underlying-proxy names are looked up
// there, so a proxy may name one defined further down.
base::Error Message(std::string_view text) { return base::Error::New(std::string(text)); }

bool IsQuote(char c) { return c == '\'' || c == '"'; }

// Walks `text` calling `at(i)` for every byte outside quoted runs; `at`
// returns true to stop there. Returns the stop position, or npos; `open`
// tells whether a quoted run was still open at the end.
template <class At>
std::size_t ScanOutsideQuotes(std::string_view text, At at, bool* open = nullptr) {
  // Holds the mark that opened the run, so the other mark inside it is ordinary text.
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        // Steps over the escaped byte, so an escaped quote does not close the run. A backslash as
        // the last byte ends the loop with the run still open.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (IsQuote(c)) {
      quote = c;
      continue;
    }
    if (at(i)) return i;
  }
  // Written only when the scan reaches the end; a caller that needs `open` must pass an `at` that
  // does not stop early.
  if (open != nullptr) *open = quote != 0;
  return std::string_view::npos;
}

constexpr std::string_view kProxyTypes[] = {"ss",     "http",   "https",  "snell",    "vmess",
                                            "socks5", "trojan", "anytls", "hysteria2"};
constexpr std::string_view kBuiltinTypes[] = {"direct", "reject", "reject-drop", "reject-no-drop", "reject-tinygif"};

template <std::size_t N>
bool Contains(const std::string_view (&names)[N], std::string_view value) {
  return std::find(std::begin(names), std::end(names), value) != std::end(names);
}

bool HasSection(std::string_view text, std::string_view header) {
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    if (base::EqualFold(SurgeCleanLine(rest.substr(0, end)), header)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// One line of the text at a time, numbered from 1.
template <class Visit>
void ForEachLine(std::string_view text, Visit visit) {
  // Text that ends in a newline gets one more visit with an empty line, and empty text gets a
  // single visit, so visitors must cope with empty lines.
  std::int64_t number = 0;
  while (true) {
    ++number;
    const auto end = text.find('\n');
    visit(number, text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The outcome of one proxy line or external node. Failures stay in `err` instead of dropping the
// record, so that its name remains taken and a chain that refers to it fails too.
struct SurgeProxy {
  Node node;
  // Name of the proxy this one connects through; empty ends the chain here.
  std::string underlying;
  std::int64_t line = 0;
  bool builtin = false;
  // Set for a built-in policy without parameters, which is counted and not warned about; one with
  // parameters has `err` set instead.
  bool skipped = false;
  bool external = false;
  base::Error err;
};

using ProxyTable = std::unordered_map<std::string, SurgeProxy>;

// Removes repeated and unpaired brackets too: "[::1]" and "[[::1]" both give "::1".
std::string_view StripBrackets(std::string_view server) {
  while (!server.empty() && server.front() == '[') server.remove_prefix(1);
  while (!server.empty() && server.back() == ']') server.remove_suffix(1);
  return server;
}

SurgeProxy ParseSurgeProxy(const std::string& name, std::string_view value) {
  SurgeProxy proxy;
  // Name and protocol are set before the first check that can fail, because chain resolution reads
  // them from records that hold no full node.
  proxy.node.Name = name;
  auto fields = SurgeFields(value);
  if (!fields) {
    proxy.err = fields.error();
    return proxy;
  }
  const std::string type = base::ToLower(base::TrimSpace((*fields)[0]));
  proxy.node.Protocol = type;
  // Must come before the field count check: "direct" alone is a complete policy with one field.
  if (Contains(kBuiltinTypes, type)) {
    proxy.builtin = true;
    if (fields->size() == 1) {
      proxy.skipped = true;
    } else {
      proxy.err = Message("暂不支持带连接参数的 Surge 内建策略");
    }
    return proxy;
  }
  if (!Contains(kProxyTypes, type)) {
    proxy.err = Message("暂不支持此 Surge 代理协议");
    return proxy;
  }
  if (fields->size() < 3) {
    proxy.err = Message("Surge 节点缺少服务器或端口");
    return proxy;
  }
  auto server = SurgeValue((*fields)[1]);
  auto port_text = SurgeValue((*fields)[2]);
  // The port is parsed only if its text could be unquoted; otherwise that error is carried over,
  // so the check below can test `port` before reading it.
  auto port = port_text ? base::ParseInt(*port_text) : base::Result<std::int64_t>(base::Fail(port_text.error()));
  if (!server || !port || *port < 1 || *port > 65535) {
    proxy.err = Message("Surge 服务器或端口无效");
    return proxy;
  }
  SurgeParameters parameters;
  std::vector<std::string> positional;
  for (std::size_t i = 3; i < fields->size(); ++i) {
    const std::string_view field = (*fields)[i];
    // An equals sign inside quotes does not count, so a quoted "a=b" stays a positional value.
    if (auto assignment = SurgeAssign(field)) {
      std::string key = base::ToLower(base::TrimSpace(assignment->key));
      // Keys are compared in lower case, so "TLS=true, tls=false" is a duplicate and fails the
      // line.
      if (key.empty() || parameters.contains(key)) {
        proxy.err = Message("Surge 节点参数重复或无效");
        return proxy;
      }
      auto parameter = SurgeValue(assignment->value);
      if (!parameter) {
        proxy.err = parameter.error();
        return proxy;
      }
      parameters.emplace(std::move(key), std::move(*parameter));
      continue;
    }
    auto parameter = SurgeValue(field);
    if (!parameter) {
      proxy.err = parameter.error();
      return proxy;
    }
    positional.push_back(std::move(*parameter));
  }
  if (!positional.empty()) {
    if ((type != "http" && type != "https" && type != "socks5") || positional.size() > 2) {
      proxy.err = Message("Surge 位置参数无效，请使用具名连接参数");
      return proxy;
    }
    // Positional values are named by their order: "http, host, 8080, bob, pw" yields username
    // "bob" and password "pw".
    const char* names[] = {"username", "password"};
    for (std::size_t i = 0; i < positional.size(); ++i) {
      // emplace refuses a key that is already there, so "bob, username=eve" fails instead of one
      // value silently winning.
      if (!parameters.emplace(names[i], std::move(positional[i])).second) {
        proxy.err = Message("Surge 认证参数重复");
        return proxy;
      }
    }
  }
  if (auto it = parameters.find("underlying-proxy"); it != parameters.end()) proxy.underlying = it->second;
  auto node = NodeFromSurge(name, type, std::string(StripBrackets(*server)), *port, parameters);
  if (!node) {
    proxy.err = node.error();
    return proxy;
  }
  proxy.node = std::move(*node);
  return proxy;
}

// Seeds the table with nodes from outside the text, so that chains can end in them. Nodes without
// a name are left out, since no line could refer to them.
ProxyTable SurgeExternalProxies(const std::vector<Node>& nodes) {
  ProxyTable table;
  for (const Node& node : nodes) {
    if (node.Name.empty()) continue;
    if (auto it = table.find(node.Name); it != table.end()) {
      // The same node listed twice is harmless and the first stays. Two different nodes under one
      // name make the name ambiguous, so the record is marked failed and a chain using it is
      // refused.
      if (Key(it->second.node) != Key(node)) it->second.err = Message("Surge 外部前置代理名称重复");
      continue;
    }
    SurgeProxy proxy;
    proxy.node = node;
    proxy.external = true;
    if (!Validate(node).ok()) proxy.err = Message("Surge 外部前置代理配置无效");
    table.emplace(node.Name, std::move(proxy));
  }
  return table;
}

Json NodeObject(const Node& node) {
  return {{"name", node.Name},
          {"protocol", node.Protocol},
          {"host", node.Host},
          {"port", node.Port},
          {"username", node.Username},
          {"password", node.Password},
          {"config_json", node.ConfigJSON}};
}

// Follows the underlying names from `proxy` outwards and stores the hops as "upstreams" in its
// options, farthest first. With A through B through C the chain is A, B, C and the upstreams of A
// are C, B. The pointers and views kept here refer to `proxy` and `table`, which must not change
// meanwhile.
base::Result<Node> ResolveSurgeProxy(const SurgeProxy& proxy, const ProxyTable& table) {
  std::vector<const SurgeProxy*> chain = {&proxy};
  std::unordered_set<std::string_view> visited = {proxy.node.Name};
  while (!chain.back()->underlying.empty()) {
    const std::string& name = chain.back()->underlying;
    auto it = table.find(name);
    if (it == table.end()) {
      // Checked only after the lookup fails, so a record that is itself named DIRECT takes
      // precedence.
      if (base::EqualFold(name, "DIRECT")) break;
      return base::Fail(Message("Surge 前置代理不存在或引用了暂不支持的策略组"));
    }
    const SurgeProxy& next = it->second;
    // A policy such as "Home = direct" ends the chain just as the plain word DIRECT does.
    if (next.builtin && next.err.ok() && base::EqualFold(next.node.Protocol, "direct")) break;
    // Other built-in policies cannot carry a connection. An external node passes on its own error,
    // because no line of the text reports it.
    if (!next.err.ok() || next.builtin) {
      if (next.external && !next.err.ok()) return base::Fail(next.err);
      return base::Fail(Message("Surge 前置代理不可用"));
    }
    // Tested before the length, so that a short loop such as A, B, A is reported as a loop.
    if (visited.contains(name)) return base::Fail(Message("Surge 前置代理存在循环引用"));
    // The count includes `proxy` itself, which leaves room for at most seven upstreams.
    if (chain.size() >= 8) return base::Fail(Message("Surge 代理链不能超过 8 跳"));
    visited.insert(name);
    chain.push_back(&next);
  }
  if (chain.size() == 1) return proxy.node;
  WRENMOOR_ASSIGN_OR_RETURN(Json options, Options(proxy.node));
  Json upstreams = Json::array();
  // Walks from the farthest hop back and stops before the first element, which is `proxy` itself.
  for (auto hop = chain.rbegin(); hop + 1 != chain.rend(); ++hop) {
    Node node = (*hop)->node;
    node.Name.clear();
    upstreams.push_back(NodeObject(node));
  }
  options["upstreams"] = std::move(upstreams);
  return NodeWithOptions(proxy.node, options);
}

}  // namespace

std::string_view SurgeCleanLine(std::string_view line) {
  const std::size_t cut = ScanOutsideQuotes(line, [&](std::size_t i) {
    const char c = line[i];
    const bool marker = c == '#' || c == ';' || (c == '/' && i + 1 < line.size() && line[i + 1] == '/');
    return marker && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t');
  });
  return base::TrimSpace(line.substr(0, cut));
}

base::Result<std::vector<std::string_view>> SurgeFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  bool open = false;
  // The callback never stops the scan, so `open` is sure to be written.
  ScanOutsideQuotes(
      text,
      [&](std::size_t i) {
        if (text[i] == ',') {
          fields.push_back(base::TrimSpace(text.substr(start, i - start)));
          start = i + 1;
        }
        return false;
      },
      &open);
  if (open) return base::Fail(Message("Surge 节点参数引号未闭合"));
  // The text after the last comma is a field even when empty: "a,,b" gives three fields and empty
  // text gives one.
  fields.push_back(base::TrimSpace(text.substr(start)));
  return fields;
}

std::optional<SurgeAssignment> SurgeAssign(std::string_view text) {
  // Stops at the first match, so "k=a=b" gives key "k" and value "a=b". Quotes stay on both sides
  // until SurgeValue removes them.
  const std::size_t eq = ScanOutsideQuotes(text, [&](std::size_t i) { return text[i] == '='; });
  if (eq == std::string_view::npos) return std::nullopt;
  return SurgeAssignment{base::TrimSpace(text.substr(0, eq)), base::TrimSpace(text.substr(eq + 1))};
}

base::Result<std::string> SurgeValue(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || !IsQuote(text[0])) return std::string(text);
  const char quote = text[0];
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == quote) {
      // Nothing but blanks may follow the closing mark; '"a" b' is an error.
      if (!base::TrimSpace(text.substr(i + 1)).empty()) return base::Fail(Message("Surge 引号参数格式无效"));
      return value;
    }
    // The backslash is dropped only before the opening mark or another backslash. In "a\nb" both
    // the backslash and the n are kept.
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == quote || text[i + 1] == '\\')) {
      value.push_back(text[++i]);
      continue;
    }
    // The cast keeps bytes of UTF-8 text from 0x80 up from comparing as negative and being
    // refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return base::Fail(Message("Surge 参数包含控制字符"));
    value.push_back(c);
  }
  return base::Fail(Message("Surge 节点参数引号未闭合"));
}

bool IsSurgeSectionHeader(std::string_view cleaned) { return cleaned.starts_with('[') && cleaned.ends_with(']'); }

bool HasSurgeProxySection(std::string_view text) { return HasSection(text, "[Proxy]"); }

bool HasSurgePolicyGroupSection(std::string_view text) { return HasSection(text, "[Proxy Group]"); }

bool IsSurgeNodeContent(std::string_view text) {
  if (HasSurgeProxySection(text) || HasSurgePolicyGroupSection(text)) return true;
  bool first = true;
  bool found = false;
  bool refused = false;
  ForEachLine(text, [&](std::int64_t, std::string_view line) {
    if (refused) return;
    const std::string_view cleaned = SurgeCleanLine(line);
    if (cleaned.empty()) return;
    // The two known sections were handled above, so a header found here belongs to some other
    // format or section and rules the text out.
    if (IsSurgeSectionHeader(cleaned)) {
      refused = true;
      return;
    }
    if (first) {
      first = false;
      // Openings of JSON and YAML documents, tested on the first line with content only.
      for (std::string_view prefix : {"{", "[", "proxies:", "- "}) {
        if (cleaned.starts_with(prefix)) {
          refused = true;
          return;
        }
      }
    }
    // ForEachLine cannot be stopped, and later lines must still be checked for a section header
    // even after a proxy line was found.
    if (found) return;
    auto assignment = SurgeAssign(cleaned);
    // A share link may hold an equals sign after its scheme; "://" in the key tells it from a
    // named proxy.
    if (!assignment || assignment->key.empty() || assignment->key.find("://") != std::string_view::npos) return;
    const std::string_view value = assignment->value;
    const std::size_t comma = ScanOutsideQuotes(value, [&](std::size_t i) { return value[i] == ','; });
    const std::string type = base::ToLower(base::TrimSpace(value.substr(0, comma)));
    found = Contains(kProxyTypes, type) || Contains(kBuiltinTypes, type);
  });
  return found && !refused;
}

SurgeNodes ParseSurgeSubscriptionWithExternalNodes(std::string_view text, const std::vector<Node>& external_nodes) {
  ProxyTable table = SurgeExternalProxies(external_nodes);
  const bool has_proxy = HasSurgeProxySection(text);
  // Bare proxy lines are read from the start; once the text has a known section, reading waits for
  // a "[Proxy]" header.
  bool reading = !has_proxy && !HasSurgePolicyGroupSection(text);
  SurgeNodes result;
  std::vector<SurgeProxy> records;
  // Holds positions and not pointers, because `records` may move its elements as it grows.
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;
  ForEachLine(text, [&](std::int64_t number, std::string_view line) {
    const std::string_view cleaned = SurgeCleanLine(line);
    if (IsSurgeSectionHeader(cleaned)) {
      reading = base::EqualFold(cleaned, "[Proxy]");
      return;
    }
    if (cleaned.empty() || !reading) return;
    auto assignment = SurgeAssign(cleaned);
    if (!assignment) {
      result.warnings.push_back(base::Sprintf("第 %d 行：Surge 节点缺少名称或等号", number));
      return;
    }
    auto name = SurgeValue(assignment->key);
    if (!name || name->empty()) {
      result.warnings.push_back(base::Sprintf("第 %d 行：Surge 节点名称无效", number));
      return;
    }
    SurgeProxy proxy = ParseSurgeProxy(*name, assignment->value);
    proxy.line = number;
    auto& earlier = by_name[*name];
    if (!earlier.empty()) {
      // No copy of a repeated name wins: the earlier records fail, and so does this one, before it
      // enters the table.
      for (std::size_t index : earlier) records[index].err = Message("Surge 节点名称重复");
      proxy.err = Message("Surge 节点名称重复");
    }
    earlier.push_back(records.size());
    // Replaces an external node or earlier line of the same name, even when this line failed. It
    // must copy, since the record is moved away next.
    table.insert_or_assign(*name, proxy);
    records.push_back(std::move(proxy));
  });
  // Resolving waits until the table is complete. Warnings from here therefore follow those for
  // lines without a usable name, whatever their line numbers.
  for (const SurgeProxy& proxy : records) {
    if (!proxy.err.ok()) {
      result.warnings.push_back(base::Sprintf("第 %d 行：%v", proxy.line, proxy.err));
      continue;
    }
    if (proxy.skipped) {
      ++result.skipped;
      continue;
    }
    auto node = ResolveSurgeProxy(proxy, table);
    if (!node) {
      result.warnings.push_back(base::Sprintf("第 %d 行：%v", proxy.line, node.error()));
      continue;
    }
    result.nodes.push_back(std::move(*node));
  }
  return result;
}

}  // namespace wrenmoor::proxy

#include "proxy/clash_yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <istream>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/strconv.h"
#include "proxy/options.h"

namespace wrenmoor::proxy {
namespace {

base::Error YAMLInvalid() { return base::Error::New("订阅 YAML 格式无效"); }

// Thrown inside the reader to stop at the first refusal.
struct Refused {};

struct YNode {
  enum Kind : std::uint8_t { kNull, kScalar, kSequence, kMapping } kind = kNull;
  bool resolved = false;   // a scalar read by the core schema: plain, or tagged with a core type
  bool mergeable = false;  // "<<" here is a merge key: plain, or tagged as one
  bool open = false;       // a collection whose end has not been read yet
  std::string value;
  std::vector<std::uint32_t> items;  // a mapping holds key, value, key, value, ...
  // The fewest bytes of its JSON, from its own members alone (merges only
  // add), saturating just past the budget: an entry that cannot fit is
  // refused before any of it is written.
  std::size_t least_json = 0;
};

bool IsMergeKey(const YNode& key) { return key.kind == YNode::kScalar && key.mergeable && key.value == "<<"; }

// A scalar written as a JSON text: quoted, or tagged as a string.
bool IsTextScalar(const YNode& node) { return !node.resolved; }

std::string_view KeyText(const YNode& key) {
  return key.kind == YNode::kNull ? std::string_view("null") : std::string_view(key.value);
}

// Builds the tree of the first document from the parser's events; an alias
// is the index of its anchored node, so repeated structure is shared.
class TreeBuilder : public YAML::EventHandler {
 public:
  // A deque: growing never moves the nodes already read.
  std::deque<YNode> nodes;
  std::int64_t root = -1;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Add(YNode{}, anchor); }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || anchors_[anchor] < 0) throw Refused{};
    const auto index = static_cast<std::uint32_t>(anchors_[anchor]);
    if (nodes[index].open) throw Refused{};  // a node that holds itself
    Attach(index);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    YNode node;
    node.kind = YNode::kScalar;
    // "?" marks a plain scalar, "!" a quoted one.
    constexpr std::string_view kCore = "tag:yaml.org,2002:";
    node.resolved = tag == "?" || (tag.starts_with(kCore) && tag != "tag:yaml.org,2002:str");
    node.mergeable = tag == "?" || tag == "tag:yaml.org,2002:merge";
    node.value = value;
    Add(std::move(node), anchor);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(YNode::kSequence, anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(YNode::kMapping, anchor);
  }
  void OnMapEnd() override {
    const std::uint32_t index = stack_.back();
    // Keys are scalars, each once.
    std::unordered_set<std::string_view> keys;
    const auto& items = nodes[index].items;
    for (std::size_t i = 0; i < items.size(); i += 2) {
      const YNode& key = nodes[items[i]];
      if (key.kind == YNode::kSequence || key.kind == YNode::kMapping) throw Refused{};
      if (!keys.insert(key.kind == YNode::kNull ? std::string_view("null") : std::string_view(key.value)).second) {
        throw Refused{};
      }
    }
    Close();
  }

 private:
  std::uint32_t Add(YNode node, YAML::anchor_t anchor) {
    if (node.kind == YNode::kNull) node.least_json = 4;
    if (node.kind == YNode::kScalar) node.least_json = IsTextScalar(node) ? node.value.size() + 2 : 1;
    if (node.kind == YNode::kSequence || node.kind == YNode::kMapping) node.least_json = 2;
    const auto index = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(std::move(node));
    if (anchor != YAML::NullAnchor) {
      if (anchor >= anchors_.size()) anchors_.resize(anchor + 1, -1);
      anchors_[anchor] = index;
    }
    Attach(index);
    return index;
  }

  void Attach(std::uint32_t index) {
    if (stack_.empty()) {
      if (root < 0) root = index;
      return;
    }
    nodes[stack_.back()].items.push_back(index);
  }

  void Open(YNode::Kind kind, YAML::anchor_t anchor) {
    if (static_cast<int>(stack_.size()) >= kMaxYAMLDepth) throw Refused{};
    YNode node;
    node.kind = kind;
    node.open = true;
    stack_.push_back(Add(std::move(node), anchor));
  }

  void Close() {
    constexpr std::size_t kCap = kMaxYAMLEntryJSONBytes + 1;
    YNode& node = nodes[stack_.back()];
    std::size_t size = 2 + (node.items.empty() ? 0 : node.items.size() - 1);
    if (node.kind == YNode::kSequence) {
      for (std::uint32_t item : node.items) size = std::min(kCap, size + nodes[item].least_json);
    } else {
      size = 2;
      for (std::size_t k = 0; k < node.items.size(); k += 2) {
        if (IsMergeKey(nodes[node.items[k]])) continue;
        size = std::min(kCap, size + KeyText(nodes[node.items[k]]).size() + 4 + nodes[node.items[k + 1]].least_json);
      }
    }
    node.least_json = size;
    nodes[stack_.back()].open = false;
    stack_.pop_back();
  }

  std::vector<std::int64_t> anchors_;  // anchor number to node index
  std::vector<std::uint32_t> stack_;   // the open collections
};

// An input stream over the text without copying it.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// The parser scans a line of flow collections into tokens before it hands
// out the first one, so flow nesting is measured before parsing. Brackets in
// quoted text are counted too: real documents stay far below the limit.
bool FlowNestingWithinLimit(std::string_view text) {
  int depth = 0;
  for (char c : text) {
    if (c == '[' || c == '{') {
      if (++depth > kMaxYAMLDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

bool AllOf(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view kDigits = "0123456789";

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool CoreFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !dot) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!AllOf(s.substr(i), kDigits)) return false;
    return true;
  }
  return i == s.size();
}

// A radix integer (0o17, 0x1F) as the nearest double.
double RadixValue(std::string_view digits, int base) {
  double value = 0;
  for (char c : digits) {
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * base + d;
  }
  return value;
}

// A plain scalar by the core schema: null, boolean, integer, float or text.
void WritePlainScalar(jsonutil::Writer& w, const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return w.Null();
  if (s == "true" || s == "True" || s == "TRUE") return w.Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return w.Bool(false);
  const std::string_view v(s);
  if (v.size() > 2 && v.starts_with("0o") && AllOf(v.substr(2), "01234567"))
    return w.Double(RadixValue(v.substr(2), 8));
  if (v.size() > 2 && v.starts_with("0x") && AllOf(v.substr(2), "0123456789abcdefABCDEF")) {
    return w.Double(RadixValue(v.substr(2), 16));
  }
  if (CoreFloatSyntax(v)) {
    if (auto number = base::ParseFloat(v)) return w.Double(*number);
  }
  std::string_view unsigned_part = v;
  if (!unsigned_part.empty() && (unsigned_part[0] == '-' || unsigned_part[0] == '+')) unsigned_part.remove_prefix(1);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return w.Double(v[0] == '-' ? -HUGE_VAL : HUGE_VAL);
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return w.Double(NAN);
  w.String(s);
}

// Writes entries of the tree as JSON under the depth limit and one budget
// for all entries together. The members of each mapping with its merges are
// gathered once and count against the budget too, so repeated merges cannot
// multiply the work unseen.
class JSONConverter {
 public:
  explicit JSONConverter(const std::deque<YNode>& nodes) : nodes_(nodes) {}

  using Members = std::vector<std::pair<std::string_view, std::uint32_t>>;

  // Own keys first, then merged keys not yet present, earlier merges winning.
  const Members& MembersOf(std::uint32_t index, int depth) {
    if (auto it = members_.find(index); it != members_.end()) return it->second;
    if (depth > kMaxYAMLDepth) throw Refused{};
    const YNode& map = nodes_[index];
    Members out;
    std::unordered_set<std::string_view> present;
    std::vector<std::uint32_t> sources;
    for (std::size_t i = 0; i < map.items.size(); i += 2) {
      const YNode& key = nodes_[map.items[i]];
      if (!IsMergeKey(key)) {
        present.insert(KeyText(key));
        out.emplace_back(KeyText(key), map.items[i + 1]);
        continue;
      }
      const YNode& source = nodes_[map.items[i + 1]];
      if (source.kind == YNode::kMapping) {
        sources.push_back(map.items[i + 1]);
      } else if (source.kind == YNode::kSequence) {
        for (std::uint32_t item : source.items) {
          if (nodes_[item].kind != YNode::kMapping) throw Refused{};
          sources.push_back(item);
        }
      } else {
        throw Refused{};
      }
    }
    for (std::uint32_t source : sources) {
      for (const auto& member : MembersOf(source, depth + 1)) {
        spent_ += member.first.size() + 16;
        if (spent_ > kMaxYAMLEntryJSONBytes) throw Refused{};
        if (present.insert(member.first).second) out.push_back(member);
      }
    }
    return members_.emplace(index, std::move(out)).first->second;
  }

  // One entry, refused when even its least size passes the budget left.
  void WriteEntry(jsonutil::Writer& w, std::uint32_t index, int depth) {
    if (spent_ + nodes_[index].least_json > kMaxYAMLEntryJSONBytes) throw Refused{};
    Write(w, index, depth);
    spent_ += w.str().size();
  }

 private:
  void Write(jsonutil::Writer& w, std::uint32_t index, int depth) {
    if (depth > kMaxYAMLDepth || spent_ + w.str().size() > kMaxYAMLEntryJSONBytes) throw Refused{};
    const YNode& node = nodes_[index];
    switch (node.kind) {
      case YNode::kNull:
        w.Null();
        return;
      case YNode::kScalar:
        if (IsTextScalar(node)) {
          w.String(node.value);
        } else {
          WritePlainScalar(w, node.value);
        }
        return;
      case YNode::kSequence:
        w.BeginArray();
        for (std::uint32_t item : node.items) Write(w, item, depth + 1);
        w.EndArray();
        return;
      case YNode::kMapping: {
        const Members& members = MembersOf(index, depth);
        w.BeginObject();
        for (const auto& [key, value] : members) {
          w.Key(key);
          Write(w, value, depth + 1);
        }
        w.EndObject();
        return;
      }
    }
  }

  const std::deque<YNode>& nodes_;
  std::unordered_map<std::uint32_t, Members> members_;
  std::size_t spent_ = 0;
};

}  // namespace

base::Error ReadClashProxies(std::string_view text, const ClashProxyVisitor& visit) {
  if (!FlowNestingWithinLimit(text)) return YAMLInvalid();
  TreeBuilder tree;
  try {
    ViewBuffer buffer(text);
    std::istream in(&buffer);
    YAML::Parser parser(in);
    parser.HandleNextDocument(tree);
  } catch (const Refused&) {
    return YAMLInvalid();
  } catch (const std::exception&) {
    return YAMLInvalid();
  }
  if (tree.root < 0 || tree.nodes[tree.root].kind != YNode::kMapping) return YAMLInvalid();
  try {
    JSONConverter converter(tree.nodes);
    const JSONConverter::Members& top = converter.MembersOf(static_cast<std::uint32_t>(tree.root), 1);
    const YNode* proxies = nullptr;
    for (const auto& [key, value] : top) {
      if (key == "proxies") {
        proxies = &tree.nodes[value];
        break;
      }
    }
    if (proxies == nullptr || proxies->kind != YNode::kSequence) {
      return base::Error::New("Clash 订阅不包含 proxies 节点列表");
    }
    std::size_t number = 0;
    for (std::uint32_t item : proxies->items) {
      ++number;
      if (tree.nodes[item].kind != YNode::kMapping) {
        visit(number, nullptr, {});
        continue;
      }
      jsonutil::Writer w;
      converter.WriteEntry(w, item, 3);
      if (!w.error().ok()) {
        visit(number, nullptr, w.error());
        continue;
      }
      auto object = ParseOptionDocument(w.str());
      if (!object) {
        visit(number, nullptr, object.error());
        continue;
      }
      visit(number, &*object, {});
    }
  } catch (const Refused&) {
    return YAMLInvalid();
  }
  return {};
}

}  // namespace wrenmoor::proxy

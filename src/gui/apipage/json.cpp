/*
 * Parses JSON into a tree of nodes that keep both decoded values and a view of their source text.
 * JsonTree::Parse first validates the whole text, moves it into the tree and then lets Build walk
 * it recursively; Build does no error checks of its own and relies on that validation. Nodes and
 * views belong to the tree and are valid only while it lives. The lookups on a node treat absent
 * and wrongly typed members alike.
 */
#include "gui/apipage/json.h"

#include <deque>

#include "jsonutil/cursor.h"
#include "jsonutil/tokens.h"
#include "jsonutil/writer.h"

namespace wrenmoor::gui::apipage {

// Build holds a reference to a node while its children are added. Appending to a deque leaves such
// references valid; a vector would move the nodes.
struct JsonTree::Storage {
  std::deque<JsonNode> nodes;
};

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void SkipSpace(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
}

// Starts on the opening quote and returns the token with both quotes, leaving pos behind it. An
// escape is skipped as two characters, so the quote in \" does not end the string. The loop has no
// bounds check and needs a terminated string.
std::string_view StringToken(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos++;
  while (text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
  ++pos;
  return text.substr(start, pos - start);
}

}  // namespace

// Takes pos at or before a value and leaves it right behind it. The recursion is as deep as the
// nesting of the document.
JsonNode* JsonTree::Build(std::string_view text, std::size_t& pos, Storage& storage) {
  SkipSpace(text, pos);
  JsonNode& node = storage.nodes.emplace_back();
  const std::size_t start = pos;
  switch (text[pos]) {
    case '{': {
      node.kind_ = JsonNode::Kind::kObject;
      ++pos;
      SkipSpace(text, pos);
      if (text[pos] == '}') {
        ++pos;
        break;
      }
      for (;;) {
        SkipSpace(text, pos);
        // Names are decoded before they are stored, so an escaped spelling is found under its
        // plain name.
        std::string name = jsonutil::DecodeStringToken(StringToken(text, pos));
        SkipSpace(text, pos);
        ++pos;  // ':'
        const JsonNode* value = Build(text, pos, storage);
        node.fields_.push_back({std::move(name), value});
        SkipSpace(text, pos);
        // Consumes either the comma or the closing brace; validation has ruled out everything
        // else.
        if (text[pos++] == '}') break;
      }
      break;
    }
    case '[': {
      node.kind_ = JsonNode::Kind::kArray;
      ++pos;
      SkipSpace(text, pos);
      if (text[pos] == ']') {
        ++pos;
        break;
      }
      for (;;) {
        node.elements_.push_back(Build(text, pos, storage));
        SkipSpace(text, pos);
        if (text[pos++] == ']') break;
      }
      break;
    }
    case '"':
      node.kind_ = JsonNode::Kind::kString;
      node.text_ = jsonutil::DecodeStringToken(StringToken(text, pos));
      break;
    // The first letter is enough to tell the literals apart in validated text. No truth value is
    // stored; Flag reads it from raw_.
    case 't':
      node.kind_ = JsonNode::Kind::kBool;
      pos += 4;
      break;
    case 'f':
      node.kind_ = JsonNode::Kind::kBool;
      pos += 5;
      break;
    case 'n':
      node.kind_ = JsonNode::Kind::kNull;
      pos += 4;
      break;
    default:
      node.kind_ = JsonNode::Kind::kNumber;
      // Here the end of the text needs a check, since a number can be the whole document. The
      // digits stay as text and lose no precision.
      while (pos < text.size() && !IsSpace(text[pos]) && text[pos] != ',' && text[pos] != '}' && text[pos] != ']') {
        ++pos;
      }
  }
  node.raw_ = text.substr(start, pos - start);
  return &node;
}

// Defined where Storage is complete, as creating and destroying it through unique_ptr requires.
JsonTree::JsonTree() : storage_(std::make_unique<Storage>()) {}
JsonTree::~JsonTree() = default;

base::Result<std::shared_ptr<const JsonTree>> JsonTree::Parse(std::string text) {
  if (auto err = jsonutil::CheckDocument(text, {}, jsonutil::Numbers::kExact)) return base::Fail(err);
  std::shared_ptr<JsonTree> tree(new JsonTree());
  // The text has to reach its final place before Build runs, because every raw_ is a view into
  // this string.
  tree->text_ = std::move(text);
  std::size_t pos = 0;
  tree->root_ = Build(tree->text_, pos, *tree->storage_);
  return std::shared_ptr<const JsonTree>(std::move(tree));
}

// Searches from the back, so the last of several equal names wins: {"a":1,"a":2} gives 2. Nodes
// that are not objects have no fields and give null.
const JsonNode* JsonNode::Member(std::string_view name) const noexcept {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (it->name == name) return it->value;
  }
  return nullptr;
}

std::string JsonNode::Text(std::string_view name) const {
  const JsonNode* m = Member(name);
  return m && m->IsString() ? m->text_ : std::string();
}

std::vector<std::string> JsonNode::Texts(std::string_view name) const {
  std::vector<std::string> out;
  if (const JsonNode* m = Member(name); m && m->IsArray()) {
    for (const JsonNode* e : m->elements_) {
      if (e->IsString()) out.push_back(e->text_);
    }
  }
  return out;
}

// Compares the source text, so the string "true", whose raw text includes its quotes, is not a set
// flag.
bool JsonNode::Flag(std::string_view name) const noexcept {
  const JsonNode* m = Member(name);
  return m && m->raw_ == "true";
}

namespace {

// Parsed once on first use and kept for the rest of the program, so references to the empty values
// do not depend on a document.
const JsonTree& EmptyValues() {
  static const std::shared_ptr<const JsonTree> tree = *JsonTree::Parse("[{},[]]");
  return *tree;
}

}  // namespace

const JsonNode& EmptyJsonObject() { return *EmptyValues().root().elements()[0]; }
const JsonNode& EmptyJsonArray() { return *EmptyValues().root().elements()[1]; }

std::string ApiJSON(std::string_view json, bool indented) {
  // Text that is not valid JSON becomes "null", so the result is valid JSON either way.
  if (jsonutil::CheckDocument(json, {}, jsonutil::Numbers::kExact)) return "null";
  std::string compact;
  compact.reserve(json.size());
  jsonutil::AppendCompactSource(compact, json);
  if (!indented) return compact;
  std::string out = jsonutil::IndentCompact(compact);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  jsonutil::AppendString(out, text);
  return out;
}

}  // namespace wrenmoor::gui::apipage

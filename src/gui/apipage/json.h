// JSON texts read as an immutable tree that keeps every value's source text,
// so that values are re-emitted exactly as written (member order, number
// spelling), and the writer the API page uses for what it shows and copies.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wrenmoor::gui::apipage {

class JsonNode;

// One member of an object, in document order.
struct JsonField {
  std::string name;
  const JsonNode* value = nullptr;
};

// One value of a parsed text. Reads are tolerant: a missing member or one of
// another kind reads as empty.
class JsonNode {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind() const noexcept { return kind_; }
  bool IsObject() const noexcept { return kind_ == Kind::kObject; }
  bool IsArray() const noexcept { return kind_ == Kind::kArray; }
  bool IsString() const noexcept { return kind_ == Kind::kString; }
  bool IsNull() const noexcept { return kind_ == Kind::kNull; }
  // The value's source text.
  std::string_view raw() const noexcept { return raw_; }
  // A string's decoded contents; empty for other kinds.
  const std::string& string() const noexcept { return text_; }

  // Members in document order, repeated names included (objects only).
  const std::vector<JsonField>& fields() const noexcept { return fields_; }
  // Elements (arrays only).
  const std::vector<const JsonNode*>& elements() const noexcept { return elements_; }

  // The member of that name, its last occurrence; null when absent or when
  // this is not an object.
  const JsonNode* Member(std::string_view name) const noexcept;
  // The member decoded as a string; "" when absent or not a string.
  std::string Text(std::string_view name) const;
  // The member decoded as a list of strings; elements that are not strings
  // are left out.
  std::vector<std::string> Texts(std::string_view name) const;
  // True only when the member's text is exactly `true`.
  bool Flag(std::string_view name) const noexcept;

 private:
  friend class JsonTree;
  Kind kind_ = Kind::kNull;
  std::string_view raw_;
  std::string text_;
  std::vector<JsonField> fields_;
  std::vector<const JsonNode*> elements_;
};

// A parsed JSON text. Never changed after Parse returns; safe to read from
// any thread.
class JsonTree {
 public:
  // Fails with the decoder's error (Go's texts) when the text is not
  // exactly one JSON value.
  static base::Result<std::shared_ptr<const JsonTree>> Parse(std::string text);
  ~JsonTree();
  JsonTree(const JsonTree&) = delete;
  JsonTree& operator=(const JsonTree&) = delete;

  const JsonNode& root() const noexcept { return *root_; }
  std::string_view text() const noexcept { return text_; }

  struct Storage;

 private:
  JsonTree();
  // The value at `pos` of a text the decoder has accepted; `pos` ends after it.
  static JsonNode* Build(std::string_view text, std::size_t& pos, Storage& storage);
  std::string text_;
  std::unique_ptr<Storage> storage_;
  const JsonNode* root_ = nullptr;
};

// Shared empty values for "absent but never null" members.
const JsonNode& EmptyJsonObject();
const JsonNode& EmptyJsonArray();

// A JSON text re-emitted compactly (no insignificant white space) or
// indented by two blanks per level with a blank after each colon; member
// order and numbers are kept as written, and "<", ">", "&", U+2028 and
// U+2029 inside strings are escaped. Text that is not valid JSON gives
// "null".
std::string ApiJSON(std::string_view json, bool indented);

// A text as a JSON string literal, with the same escaping.
std::string JsonQuote(std::string_view text);

}  // namespace wrenmoor::gui::apipage

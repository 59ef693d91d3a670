#include "db/json_columns.h"

#include <simdjson.h>

#include "jsonutil/record.h"

namespace wrenmoor::db::internal {
namespace {

const base::Error ErrNotStringList = base::Error::New("json: value is not a list of strings");
const base::Error ErrNotObject = base::Error::New("json: value is not an object");

base::Error DecodeError(simdjson::error_code code) { return base::Error::New(simdjson::error_message(code)); }

}  // namespace

std::string EncodeStringList(const std::optional<std::vector<std::string>>& list) { return jsonutil::Encode(list); }

struct ColumnDecoder::Impl {
  simdjson::dom::parser parser;
  std::string buffer;  // the text with simdjson's padding behind it

  simdjson::simdjson_result<simdjson::dom::element> Parse(std::string_view json) {
    buffer.reserve(json.size() + simdjson::SIMDJSON_PADDING);
    buffer.assign(json);
    return parser.parse(buffer);  // sees the spare capacity as padding
  }
};

ColumnDecoder::ColumnDecoder() : impl_(std::make_unique<Impl>()) {}
ColumnDecoder::~ColumnDecoder() = default;

base::Error ColumnDecoder::StringList(std::string_view json, std::optional<std::vector<std::string>>& out) {
  auto doc = impl_->Parse(json);
  if (doc.error()) return DecodeError(doc.error());
  simdjson::dom::element root = doc.value_unsafe();
  if (root.is_null()) {
    out.reset();
    return {};
  }
  simdjson::dom::array array;
  if (root.get_array().get(array)) return ErrNotStringList;
  std::vector<std::string> items;
  items.reserve(array.size());
  for (simdjson::dom::element item : array) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    std::string_view text;
    if (item.get_string().get(text)) return ErrNotStringList;
    items.emplace_back(text);
  }
  out = std::move(items);
  return {};
}

base::Error ColumnDecoder::Object(std::string_view json, IdentityJSON& out, bool& was_null) {
  // The text is copied once, into a string with room for the parser's
  // padding behind it, and kept when it is an object.
  std::string text;
  text.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  text.assign(json);
  auto doc = impl_->parser.parse(text);  // sees the spare capacity as padding
  if (doc.error()) return DecodeError(doc.error());
  simdjson::dom::element root = doc.value_unsafe();
  was_null = root.is_null();
  if (was_null) return {};
  if (!root.is_object()) return ErrNotObject;
  out.json = std::move(text);
  return {};
}

}  // namespace wrenmoor::db::internal

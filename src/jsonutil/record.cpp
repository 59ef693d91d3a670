#include "jsonutil/record.h"

#include "base/sprintf.h"

namespace wrenmoor::jsonutil {

const base::Error ErrTypeMismatch = base::Error::New("json: cannot unmarshal");
const base::Error ErrUnknownField = base::Error::New("json: unknown field");

namespace {

std::string Kind(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::string:
      return "string";
    case OrderedJson::value_t::boolean:
      return "bool";
    case OrderedJson::value_t::array:
      return "array";
    case OrderedJson::value_t::object:
      return "object";
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
    case OrderedJson::value_t::number_float:
      return "number " + Compact(v);
    default:
      return "null";
  }
}

}  // namespace

void DecodeContext::Mismatch(const OrderedJson& value, std::string_view type) {
  if (err_) return;
  std::string where;
  if (path_.empty()) {
    where = "Go value";
  } else {
    where = "Go struct field ";
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i) where.push_back('.');
      where.append(path_[i]);
    }
  }
  err_ = base::Errorf("json: cannot unmarshal %s into %s of type %s", Kind(value), where, type);
  err_ = base::Error::Wrapping(err_.message(), {ErrTypeMismatch});
}

void DecodeContext::Mismatch(Cursor& cursor, std::string_view type) {
  if (err_) {
    cursor.Skip();
    return;
  }
  Mismatch(cursor.TakeValue(), type);
}

void DecodeContext::Unknown(std::string_view key) {
  if (err_) return;
  err_ = base::Error::Wrapping(base::Sprintf("json: unknown field %q", key), {ErrUnknownField});
}

}  // namespace wrenmoor::jsonutil

#include "proxy/options.h"

#include "base/sprintf.h"
#include "base/strconv.h"

namespace wrenmoor::proxy {

base::Result<Json> ParseOptionDocument(std::string_view text) {
  return jsonutil::Parse(text, {}, jsonutil::Numbers::kDoubles);
}

std::string CompactWithout(const Json& object, std::string_view key) {
  jsonutil::Writer w;
  w.BeginObject();
  for (const auto& [name, value] : object.items()) {
    if (name == key) continue;
    w.Key(name);
    jsonutil::WriteValue(w, value);
  }
  w.EndObject();
  return w.Take();
}

base::Error InvalidNode(std::string_view detail) { return base::Errorf("%w: %s", ErrInvalidNodeConfig, detail); }

const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string_view TextMember(const Json& object, std::string_view key) {
  const Json* value = Member(object, key);
  if (value == nullptr || !value->is_string()) return {};
  return value->get_ref<const std::string&>();
}

bool BoolMemberIs(const Json& object, std::string_view key, bool expected) {
  const Json* value = Member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>() == expected;
}

std::string PlainText(const Json* value) {
  if (value == nullptr) return "<nil>";
  switch (value->type()) {
    case Json::value_t::string:
      return value->get<std::string>();
    case Json::value_t::boolean:
      return value->get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return base::FormatInt(value->get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return base::FormatUint(value->get<std::uint64_t>());
    case Json::value_t::number_float:
      return base::FormatFloat(value->get<double>(), 'f', -1);
    case Json::value_t::object:
    case Json::value_t::array:
      return jsonutil::Compact(*value);
    default:
      return "<nil>";
  }
}

std::int64_t IntegerField(const Json& options, std::string_view key) {
  auto n = base::ParseInt(PlainText(Member(options, key)));
  return n ? *n : 0;
}

}  // namespace wrenmoor::proxy

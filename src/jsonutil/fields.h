// Describing a record's JSON form once, without any JSON header:
//
//   struct Group { std::string id; std::string name; std::optional<std::string> icon; };
//   constexpr auto JsonFields(jsonutil::Tag<Group>) {
//     return std::tuple{jsonutil::Field("id", &Group::id),
//                       jsonutil::Field("name", &Group::name),
//                       jsonutil::Field("icon", &Group::icon, jsonutil::kOmitEmpty)};
//   }
//
// Declare JsonFields in the record's own namespace (it is found by argument-
// dependent lookup). Members are written in the order listed; see
// jsonutil/record.h for encoding and decoding.
#pragma once

#include <string_view>
#include <tuple>

namespace wrenmoor::jsonutil {

template <class T>
struct Tag {};

enum FieldOption : unsigned {
  // Leave the member out when the value is empty: false, 0, "", an empty
  // list or map, an absent optional, a null JSON value.
  kOmitEmpty = 1u,
};

template <class R, class M>
struct FieldDesc {
  std::string_view key;
  M R::*member;
  unsigned options;
};

template <class R, class M>
constexpr FieldDesc<R, M> Field(std::string_view key, M R::*member, unsigned options = 0) {
  return {key, member, options};
}

}  // namespace wrenmoor::jsonutil

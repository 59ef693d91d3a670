// The JSON form of the identity-model values kept inside a profile: each is
// written as the JSON object it holds. Include this (not only profile.h)
// where profiles or extensions are encoded or decoded with jsonutil.
#pragma once

#include <concepts>
#include <string>

#include "db/extension.h"
#include "db/profile.h"
#include "jsonutil/record.h"

namespace wrenmoor::jsonutil {

template <class T>
requires std::derived_from<T, db::IdentityJSON>
struct Codec<T> {
  static void Encode(Writer& w, const T& v) {
    auto parsed = ParseOrdered(v.json.empty() ? std::string_view("{}") : std::string_view(v.json));
    if (!parsed) {
      w.SetError(parsed.error());
      w.Raw("{}");
      return;
    }
    WriteValue(w, *parsed);
  }
  static void Decode(const OrderedJson& j, T& v, DecodeContext& ctx) {
    if (j.is_null()) return;
    if (!j.is_object()) {
      ctx.Mismatch(j, TypeName());
      return;
    }
    v.json = Compact(ToSorted(j));
  }
  static bool IsEmpty(const T&) { return false; }
  static std::string TypeName() { return "struct"; }
};

}  // namespace wrenmoor::jsonutil

// The JSON codec of the identity model's byte fields (standard Base64 text),
// for the sources that encode or decode launch artifacts.
#pragma once

#include <string>

#include "chromium/launch.h"
#include "jsonutil/record.h"

namespace wrenmoor::jsonutil {

template <>
struct Codec<chromium::Bytes> {
  static void Encode(Writer& w, const chromium::Bytes& v);
  static void Decode(const OrderedJson& j, chromium::Bytes& v, DecodeContext& ctx);
  static bool IsEmpty(const chromium::Bytes& v) { return v.data.empty(); }
  static std::string TypeName() { return "[]uint8"; }
};

}  // namespace wrenmoor::jsonutil

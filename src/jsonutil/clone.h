// Deep copy through the JSON form: the copy shares no storage with the
// original and holds exactly what the JSON form carries.
#pragma once

#include "jsonutil/record.h"

namespace wrenmoor::jsonutil {

// Encodes `v` and decodes the text into a fresh T. A value that cannot be
// encoded (a non-finite number somewhere) gives T{}; decoding mismatches are
// ignored, leaving what could be read.
template <class T>
T Clone(const T& v) {
  Writer w;
  EncodeValue(w, v);
  T out{};
  if (w.error()) return out;
  // A text that does not parse leaves `out` as it is.
  (void)DecodeInto(w.str(), out);
  return out;
}

}  // namespace wrenmoor::jsonutil

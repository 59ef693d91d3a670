// Bytes as lower-case hex digits and back, for the known-answer tests.
#pragma once

#include <string>
#include <string_view>

#include "base/sprintf.h"

namespace wrenmoor::proxy::engine::testing {

inline std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += base::Sprintf("%02x", c);
  return out;
}

inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace wrenmoor::proxy::engine::testing

#include "kernelversion/major.h"

namespace wrenmoor::kernelversion {

std::int64_t Major(std::string_view version) noexcept {
  if (version.empty() || version.size() > 40) return 0;
  std::int64_t first = -1;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = version.find('.', start);
    std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (++parts > 4 || part.empty()) return 0;
    if (part.size() > 1 && part[0] == '0') return 0;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return 0;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 4294967295ULL) return 0;
    }
    if (first < 0) first = static_cast<std::int64_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return first >= 1 ? first : 0;
}

}  // namespace wrenmoor::kernelversion

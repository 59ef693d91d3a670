#include "kernelversion/supported.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "kernelversion/major.h"

namespace wrenmoor::kernelversion {
namespace {

std::vector<std::uint64_t> Parts(std::string_view version) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    const std::string_view part = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    std::uint64_t n = 0;
    std::from_chars(part.data(), part.data() + part.size(), n);
    out.push_back(n);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool Newer(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace

bool Supported(std::string_view version) noexcept { return Major(version) > 139; }

std::vector<std::string> SupportedNewestFirst(const std::vector<std::string>& versions) {
  std::vector<std::string> out;
  for (const std::string& v : versions) {
    if (Supported(v) && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return Newer(Parts(a), Parts(b)); });
  return out;
}

}  // namespace wrenmoor::kernelversion

// Which kernel versions the pages still offer: majors from 140 on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::kernelversion {

// Whether `version` is a version text whose major is above 139.
bool Supported(std::string_view version) noexcept;

// The supported versions without repeats, newest first: parts compared as
// numbers, a missing part counting as 0; equal versions keep their order.
std::vector<std::string> SupportedNewestFirst(const std::vector<std::string>& versions);

}  // namespace wrenmoor::kernelversion

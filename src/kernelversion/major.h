// The major number of a kernel version text.
#pragma once

#include <cstdint>
#include <string_view>

namespace wrenmoor::kernelversion {

// The first part of a version text of 1 to 40 bytes made of one to four
// parts separated by ".", each part ASCII digits without a leading zero
// (unless it is exactly "0") and at most 4294967295, the first at least 1.
// 0 when the text is not such a version.
std::int64_t Major(std::string_view version) noexcept;

}  // namespace wrenmoor::kernelversion

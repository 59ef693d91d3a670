// UTF-8 and UTF-16 conversions for the ICU calls of the proxies page's
// models; invalid UTF-8 becomes U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wrenmoor::gui::proxies {

std::u16string ToUtf16(std::string_view utf8);
std::string FromUtf16(const char16_t* s, std::int32_t length);

}  // namespace wrenmoor::gui::proxies

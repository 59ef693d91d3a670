// What Chromium's cookie store keeps of imported cookies. It drops a cookie
// whose name and value together exceed 4096 bytes or whose domain or path
// exceeds 1024 bytes, keeps at most 180 cookies per domain and 3300 in all,
// and evicts the rest. An import is not refused for it; the user is told
// what the browser will not keep.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cookie/cookie.h"

namespace wrenmoor::cookie {

inline constexpr std::size_t kBrowserMaxNameValueBytes = 4096;
inline constexpr std::size_t kBrowserMaxAttributeBytes = 1024;
inline constexpr std::size_t kBrowserMaxCookiesPerDomain = 180;
inline constexpr std::size_t kBrowserMaxCookies = 3300;

// One sentence per limit the cookies pass, in the order above; none when
// the browser keeps them all. Cookies are counted per domain as written,
// without a leading ".", so cookies of several subdomains of one site are
// not added up.
std::vector<std::string> BrowserLimitWarnings(const std::vector<Cookie>& cookies);

}  // namespace wrenmoor::cookie

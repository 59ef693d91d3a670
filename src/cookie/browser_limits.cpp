#include "cookie/browser_limits.h"

#include <map>
#include <string_view>

#include "base/sprintf.h"

namespace wrenmoor::cookie {

std::vector<std::string> BrowserLimitWarnings(const std::vector<Cookie>& cookies) {
  std::vector<std::string> warnings;
  std::size_t oversized = 0, first_oversized = 0;
  std::size_t long_attribute = 0, first_long_attribute = 0;
  std::map<std::string_view, std::size_t> per_domain;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    const Cookie& c = cookies[i];
    if (c.name.size() + c.value.size() > kBrowserMaxNameValueBytes && oversized++ == 0) first_oversized = i + 1;
    if ((c.domain.size() > kBrowserMaxAttributeBytes || c.path.size() > kBrowserMaxAttributeBytes) &&
        long_attribute++ == 0) {
      first_long_attribute = i + 1;
    }
    std::string_view domain = c.domain;
    if (domain.starts_with('.')) domain.remove_prefix(1);
    ++per_domain[domain];
  }
  if (oversized > 0) {
    warnings.push_back(base::Sprintf("%d 个 Cookie 的名称和值合计超过 4096 字节，浏览器不会保存（首个为第 %d 项）",
                                     oversized, first_oversized));
  }
  if (long_attribute > 0) {
    warnings.push_back(base::Sprintf("%d 个 Cookie 的域名或路径超过 1024 字节，浏览器不会保存（首个为第 %d 项）",
                                     long_attribute, first_long_attribute));
  }
  for (const auto& [domain, count] : per_domain) {
    if (count > kBrowserMaxCookiesPerDomain) {
      const std::string shown = domain.size() > 64 ? std::string(domain.substr(0, 64)) + "…" : std::string(domain);
      warnings.push_back(
          base::Sprintf("域名 %s 有 %d 个 Cookie，浏览器每个域名最多保存 180 个，其余会被清除", shown, count));
    }
  }
  if (cookies.size() > kBrowserMaxCookies) {
    warnings.push_back(base::Sprintf("共 %d 个 Cookie，浏览器最多保存 3300 个，其余会被清除", cookies.size()));
  }
  return warnings;
}

}  // namespace wrenmoor::cookie

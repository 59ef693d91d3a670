#include "cookie/browser_limits.h"

#include <gtest/gtest.h>

namespace wrenmoor::cookie {
namespace {

Cookie Sized(std::size_t name, std::size_t value, std::string domain = ".a.example", std::string path = "/") {
  return Cookie{.domain = std::move(domain),
                .name = std::string(name, 'n'),
                .value = std::string(value, 'v'),
                .path = std::move(path)};
}

std::vector<Cookie> Many(std::size_t n, const std::string& domain) {
  std::vector<Cookie> cookies;
  for (std::size_t i = 0; i < n; ++i) cookies.push_back(Sized(1 + i % 7, 1, domain));
  return cookies;
}

// Each limit at its edge: what the browser keeps gives no warning, one byte
// or one cookie more gives one.
TEST(BrowserLimitWarnings, EachLimitAtItsEdge) {
  const std::string long_name(1025, 'd');
  struct Case {
    const char* what;
    std::vector<Cookie> cookies;
    std::vector<std::string> want;
  };
  std::vector<Cookie> both_kinds_of_domain = Many(100, ".b.example");
  for (Cookie& c : Many(81, "b.example")) both_kinds_of_domain.push_back(c);
  std::vector<Cookie> spread;
  for (int d = 0; d < 19; ++d) {
    for (Cookie& c : Many(174, "s" + std::to_string(d) + ".example")) spread.push_back(c);
  }
  const Case cases[] = {
      {"none", {}, {}},
      {"4096 bytes", {Sized(96, 4000)}, {}},
      {"4097 bytes",
       {Sized(1, 1), Sized(97, 4000), Sized(1, 1 << 20)},
       {"2 个 Cookie 的名称和值合计超过 4096 字节，浏览器不会保存（首个为第 2 项）"}},
      {"domain of 1024 bytes", {Sized(1, 1, std::string(1024, 'd'))}, {}},
      {"domain of 1025 bytes",
       {Sized(1, 1, long_name)},
       {"1 个 Cookie 的域名或路径超过 1024 字节，浏览器不会保存（首个为第 1 项）"}},
      {"path of 1025 bytes",
       {Sized(1, 1), Sized(1, 1, ".a.example", "/" + std::string(1024, 'p'))},
       {"1 个 Cookie 的域名或路径超过 1024 字节，浏览器不会保存（首个为第 2 项）"}},
      {"180 on one domain", Many(180, ".a.example"), {}},
      {"181 on one domain, with and without the dot",
       both_kinds_of_domain,
       {"域名 b.example 有 181 个 Cookie，浏览器每个域名最多保存 180 个，其余会被清除"}},
      {"3306 in all", spread, {"共 3306 个 Cookie，浏览器最多保存 3300 个，其余会被清除"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BrowserLimitWarnings(c.cookies), c.want) << c.what;
  }
}

}  // namespace
}  // namespace wrenmoor::cookie

#include "proxy/bulk.h"

#include <gtest/gtest.h>

namespace wrenmoor::proxy {
namespace {

ParsedProxy Socks5(std::string host, std::int64_t port, std::string user = "", std::string password = "") {
  ParsedProxy p;
  p.Protocol = "socks5";
  p.Host = std::move(host);
  p.Port = port;
  p.Username = std::move(user);
  p.Password = std::move(password);
  return p;
}

TEST(ParseBulkTest, LineForms) {
  const std::string text =
      "# a comment\r\n"
      "\r\n"
      "// another\r\n"
      "10.0.0.1:1080\r\n"
      "h:abc\r\n"
      "h\r\n"
      "h:1:u\r\n"
      "  h2:1080:user:pa:ss:word  \r\n"
      "u:p@h3:1080\r\n"
      "u:p:x@h4:1080\r\n"
      "u:p@h5\r\n"
      "u%40x:p%3A@h6:1\r\n"
      "socks5://u:p@h7:1#named\r\n"
      "socks5://u:p@h8:1/\r\n"
      "u:p@[::1]:1080\r\n"
      "u:p@a b:1\r\n"
      "h9:0\r\n";
  BulkResult result = ParseBulk(text);
  ParsedProxy named = Socks5("h7", 1, "u", "p");
  named.Name = "named";
  named.ConfigJSON = "{}";
  EXPECT_EQ(result.proxies,
            (std::vector<ParsedProxy>{Socks5("10.0.0.1", 1080), Socks5("h2", 1080, "user", "pa:ss:word"),
                                      Socks5("h3", 1080, "u", "p"), Socks5("h6", 1, "u@x", "p:"), named}));
  EXPECT_EQ(result.errors, (std::vector<std::string>{
                               "line 5: invalid port \"abc\"",
                               "line 6: unrecognised format",
                               "line 7: unrecognised format",
                               "line 10: invalid port \"p\"",
                               "line 11: port 0 out of range (1-65535)",
                               "line 14: HTTP/SOCKS 代理链接不能包含路径",
                               // An IPv6 address gives the at-sign form four fields.
                               "line 15: invalid port \"p@[\"",
                               "line 16: parse URI: parse \"socks5://u:p@a b:1\": invalid character \" \" in host name",
                               "line 17: port 0 out of range (1-65535)",
                           }));
  // Line feeds alone read the same.
  BulkResult lf = ParseBulk(std::string("10.0.0.1:1080\nh:abc"));
  EXPECT_EQ(lf.proxies, (std::vector<ParsedProxy>{Socks5("10.0.0.1", 1080)}));
  EXPECT_EQ(lf.errors, (std::vector<std::string>{"line 2: invalid port \"abc\""}));
}

TEST(ParseURITest, Forms) {
  auto proxy = ParseURI("HTTP://user:pa%20ss@host.example:8080");
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(proxy->Protocol, "http");
  EXPECT_EQ(proxy->Host, "host.example");
  EXPECT_EQ(proxy->Port, 8080);
  EXPECT_EQ(proxy->Password, "pa ss");
  proxy = ParseURI("//h:1");
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(proxy->Protocol, "socks5");
  proxy = ParseURI("socks5://[::1]");
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(proxy->Host, "[::1]");
  EXPECT_EQ(proxy->Port, 0);
  EXPECT_EQ(ParseURI("socks5://h:").error().message(), "invalid port \"\"");
}

}  // namespace
}  // namespace wrenmoor::proxy

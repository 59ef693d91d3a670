#include <gtest/gtest.h>

#include "db/traffic.h"

namespace wrenmoor::db {
namespace {

TEST(TrafficProxyHostTest, SafeHostOrEmpty) {
  struct Case {
    std::string_view in, host;
  } cases[] = {
      {"", ""},
      {"  Saved proxy ", ""},
      {"Direct", ""},
      {"203.0.113.7", "203.0.113.7"},
      {" [2001:db8:0:0:0:0:0:1] ", "2001:db8::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"[::ffff:192.0.2.1]", "192.0.2.1"},  // IPv4-mapped IPv6 shows as IPv4
      {"::ffff:c000:0201", "192.0.2.1"},
      {"::1", "::1"},
      {"fe80::1%eth0", ""},  // zones are not addresses here
      {"proxy.example.com", "proxy.example.com"},
      {"Proxy.Example.COM:8080", "Proxy.Example.COM"},
      {"proxy.example.com:0", ""},
      {"proxy.example.com:65536", ""},
      {"proxy.example.com:http", ""},
      {"[2001:db8::5]:443", "2001:db8::5"},
      {"[not-ip:x]:443", ""},
      {"socks5://user:secret@198.51.100.4:1080/path?q=1#f", "198.51.100.4"},
      {"http://[2001:db8::7]:8080", "2001:db8::7"},
      {"http://[2001:db8:0::7]", "2001:db8:0::7"},  // URL hosts are kept as written
      {"http://host name:80", ""},
      {"http:///nohost", ""},
      {"http://host:port", ""},
      {"://host", ""},
      {"user:pass@proxy.example.com:1080", ""},
      {"proxy/example", ""},
      {"a b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrafficProxyHost(c.in), c.host) << c.in;
  // Not an address (leading zero), but a plain host name as far as display
  // goes: no colon, no separator.
  EXPECT_EQ(TrafficProxyHost("1.2.3.04"), "1.2.3.04");
}

TEST(SafeTrafficProxyHistoryLabelTest, OnlySchemeHostAndPortSurvive) {
  struct Case {
    std::string_view in, label;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {" Saved proxy ", "Saved proxy"},
      {"Direct", "Direct"},
      {"socks5://alice:s3cret@203.0.113.9:1080/private/path", "socks5://203.0.113.9:1080"},
      {"alice:s3cret@203.0.113.9:1080", ""},
      {"203.0.113.9:0", ""},
      {"203.0.113.9:70000", ""},
      {"socks5://203.0.113.9:0", ""},
      {"socks5://203.0.113.9:70000", ""},
      {"http://[2001:db8::1]:8080 → 198.51.100.2:443", "http://[2001:db8::1]:8080 → 198.51.100.2:443"},
      {"  HTTPS://Proxy.Example.com:0443?token=x  ", "https://Proxy.Example.com:0443"},
      {"http://[::ffff:10.0.0.1]:3128", "http://[::ffff:10.0.0.1]:3128"},
      {"[2001:db8::2]:1080", "[2001:db8::2]:1080"},
      {"proxy.example.com", "proxy.example.com"},
      {"2001:db8::3", "2001:db8::3"},
      {"[2001:db8::3]", "[2001:db8::3]"},
      {"trojan://pw@node.example:443#name → http://[::1]:80 → 10.0.0.1:8",
       "trojan://node.example:443 → http://[::1]:80 → 10.0.0.1:8"},
      {"socks5://1.2.3.4:1080 → user:pw@5.6.7.8:80", ""},
      {"socks5://1.2.3.4:1080 → ", ""},
      {"http://host:80/%zz", ""},
      {"http://a@b@host:80", "http://host:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeTrafficProxyHistoryLabel(c.in), c.label) << c.in;
}

TEST(TrafficProxyHistoryAddressTest, HostsOfEveryHop) {
  struct Case {
    std::string_view in, address;
  } cases[] = {
      {"http://[2001:db8::1]:8080 → 198.51.100.2:443", "2001:db8::1 → 198.51.100.2"},
      {"socks5://203.0.113.9:1080", "203.0.113.9"},
      {"Saved proxy", ""},
      {"Direct", ""},
      {"", ""},
      {"proxy.example.com:80 → bad host", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrafficProxyHistoryAddress(c.in), c.address) << c.in;
}

}  // namespace
}  // namespace wrenmoor::db

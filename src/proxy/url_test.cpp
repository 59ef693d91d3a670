#include "proxy/url.h"

#include <gtest/gtest.h>

namespace wrenmoor::proxy {
namespace {

TEST(URLTest, Parts) {
  auto url = ParseURL("SOCKS5://user:pa%40ss@10.0.0.1:1080#A%20B+%F0%9F%87%AF%F0%9F%87%B5");
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_EQ(url->scheme, "socks5");
  ASSERT_TRUE(url->user.has_value());
  EXPECT_EQ(url->user->username, "user");
  EXPECT_EQ(url->user->password, "pa@ss");
  EXPECT_TRUE(url->user->password_set);
  EXPECT_EQ(url->host, "10.0.0.1:1080");
  EXPECT_EQ(url->Hostname(), "10.0.0.1");
  EXPECT_EQ(url->Port(), "1080");
  EXPECT_EQ(url->fragment, "A B+🇯🇵");
  EXPECT_EQ(url->path, "");

  url = ParseURL("ss://YWVz@[2001:db8::1]:8388/?plugin=x#raw name 名");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->Hostname(), "2001:db8::1");
  EXPECT_EQ(url->Port(), "8388");
  EXPECT_EQ(url->path, "/");
  EXPECT_EQ(url->raw_query, "plugin=x");
  EXPECT_EQ(url->fragment, "raw name 名");
  ASSERT_TRUE(url->user.has_value());
  EXPECT_FALSE(url->user->password_set);

  url = ParseURL("http://h:");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->Hostname(), "h");
  EXPECT_EQ(url->Port(), "");
  url = ParseURL("http://%E4%B8%AD.example/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->Hostname(), "中.example");
  url = ParseURL("vless:opaque");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->opaque, "opaque");
  EXPECT_EQ(url->host, "");
}

TEST(URLTest, Refusals) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://h:80x", "parse \"http://h:80x\": invalid port \":80x\" after host"},
      {"http://[::1]x", "parse \"http://[::1]x\": invalid port \"x\" after host"},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
      {"http://a{b", "parse \"http://a{b\": invalid character \"{\" in host name"},
      {"http://%41", "parse \"http://%41\": invalid URL escape \"%41\""},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h#100%", "parse \"http://h#100%\": invalid URL escape \"%\""},
      {"http://u\x01@h", "parse \"http://u\\x01@h\": net/url: invalid control character in URL"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://中@h", "parse \"http://中@h\": net/url: invalid userinfo"},
      {"http://u%zz@h", "parse \"http://u%zz@h\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.text);
    ASSERT_FALSE(url.has_value()) << c.text;
    EXPECT_EQ(url.error().message(), c.error);
  }
  // Control characters are not looked for in the fragment.
  EXPECT_TRUE(ParseURL("http://h#a\tb").has_value());
}

TEST(URLTest, Query) {
  QueryValues q = ParseQuery("a=1&a=2&b=x+y%21&c=%zz&&d=obfs-local;obfs=http&e&=f");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(FirstQueryValue(q, "b"), "x y!");
  EXPECT_EQ(q.count("c"), 0u);
  EXPECT_EQ(FirstQueryValue(q, "d"), "obfs-local;obfs=http");
  EXPECT_EQ(q["e"], (std::vector<std::string>{""}));
  EXPECT_EQ(FirstQueryValue(q, ""), "f");
  EXPECT_EQ(FirstQueryValue(q, "missing"), "");
  EXPECT_EQ(EncodeQuery({{"wren-options", {"x_y-z.~"}}, {"a b", {"c&d;e=f", "é"}}}),
            "a+b=c%26d%3Be%3Df&a+b=%C3%A9&wren-options=x_y-z.~");
}

TEST(URLTest, Writing) {
  URL url;
  url.scheme = "socks5";
  url.user = URLUserinfo{"u$&+,;=", "p:@/?é", true};
  url.host = "[::1]:1080";
  url.SetFragment("A B/:?@!()*'#%é");
  EXPECT_EQ(url.String(), "socks5://u$&+,;=:p%3A%40%2F%3F%C3%A9@[::1]:1080#A%20B/:?@!()*%27%23%25%C3%A9");
  url.user.reset();
  url.host = "a{b%:1";
  url.fragment.clear();
  url.raw_query = "k=v";
  EXPECT_EQ(url.String(), "socks5://a%7Bb%25:1?k=v");

  // A path reference keeps its escaping through a query rewrite.
  auto ref = ParseURL("/a%2Fb?ed=2048&x=1#f");
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->path, "/a/b");
  ref->raw_query = "x=1";
  EXPECT_EQ(ref->String(), "/a%2Fb?x=1#f");
  // A raw form that is not validly escaped is written from the decoded path.
  ref = ParseURL("/a%2Fb c");
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->String(), "/a/b%20c");
  ref = ParseURL("/p?ed=1");
  ASSERT_TRUE(ref.has_value());
  ref->raw_query.clear();
  EXPECT_EQ(ref->String(), "/p");

  for (std::string_view text : {"ss://a:b@h:1?x=1#n%20m", "vless://id@[2001:db8::1]:443?type=tcp#%E5%90%8D", "http://h",
                                "http://h/", "mailto:x@y"}) {
    auto parsed = ParseURL(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->String(), text);
  }
}

}  // namespace
}  // namespace wrenmoor::proxy

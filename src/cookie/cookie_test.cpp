#include "cookie/cookie.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "jsonutil/record.h"

namespace wrenmoor::cookie {
namespace {

// The cookies in a short form that shows every field, or the error text.
std::string Show(const base::Result<std::vector<Cookie>>& got) {
  if (!got) {
    EXPECT_TRUE(got.error().Is(ErrInvalidCookieInput)) << got.error().message();
    return "error: " + got.error().message();
  }
  std::string out;
  for (const Cookie& c : *got) {
    if (!out.empty()) out += " | ";
    out += base::Sprintf("%s %s=%s %s", c.domain, c.name, c.value, c.path);
    if (c.secure) out += " secure";
    if (c.http_only) out += " httponly";
    if (!c.same_site.empty()) out += " " + c.same_site;
    if (c.expiry_time != 0) out += base::Sprintf(" exp=%v", c.expiry_time);
    if (c.session) out += " session";
    for (const auto& [k, v] : c.larkspire) out += base::Sprintf(" %s:%s", k, v);
  }
  return out;
}

struct Case {
  std::string in, want;
};

TEST(ParseTextTest, DetectionAndFormats) {
  struct FormatCase {
    std::string text, format, want;
  } cases[] = {
      {"", "json", ""},
      {"\xEF\xBB\xBF", "netscape", ""},
      {" \n\t ", "bogus", ""},
      {R"(  [{"name":"a","value":"1"}])", "", "example.com a=1 / Unspecified"},
      {R"({"name":"a","value":"1"})", "AUTO", "example.com a=1 / Unspecified"},
      {"\xEF\xBB\xBF a=1; b=2 ", "", "example.com a=1 / | example.com b=2 /"},
      {"# only a comment\n# and another", "auto", ""},
      {".x.org\tTRUE\t/\tFALSE\t0\tn\tv", "", ".x.org n=v / session"},
      {".x.org\tTRUE\t/\tFALSE\t0\tn\tv", " TXT ", ".x.org n=v / session"},
      {"a=1", "Header", "example.com a=1 /"},
      {"a=1", "name=value", "example.com a=1 /"},
      {"a=1", "yaml", "error: invalid cookie input: unsupported format"},
      {"[]", "netscape", "error: invalid cookie input: Netscape line 1 needs seven fields and a name"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ParseText(c.text, c.format, "example.com")), c.want) << c.text;
}

TEST(ParseTextTest, JSONItems) {
  Case cases[] = {
      {R"({"name":"a","value":""})", "d.com a= / Unspecified"},
      {R"([{"name":"a","value":"v","domain":".x.com","path":"/p","secure":true,"httpOnly":true,"sameSite":"STRICT"}])",
       ".x.com a=v /p secure httponly Strict"},
      {R"([{"name":"a","value":"v","sameSite":"no_restriction"},{"name":"b","value":"v","sameSite":" Lax "}])",
       "d.com a=v / None | d.com b=v / Lax"},
      {R"([{"name":"a","value":"v","expires":"1700000000.5"},{"name":"b","value":"v","expirationDate":1700000000.5}])",
       "d.com a=v / Unspecified exp=1.7000000005e+09 | d.com b=v / Unspecified exp=1.7000000005e+09"},
      {R"([{"name":"a","value":"v","expires":"5","expirationDate":9}])", "d.com a=v / Unspecified exp=5"},
      {R"([{"name":"a","value":"v","expires":null,"expirationDate":9}])", "d.com a=v / Unspecified exp=9"},
      {R"([{"name":"a","value":"v","expires":"  ","expirationDate":9}])", "d.com a=v / Unspecified"},
      {R"([{"name":"a","value":"v","expirationDate":-1.5e3}])", "d.com a=v / Unspecified exp=-1500"},
      {R"([{"name":"a","value":"v","session":true,"expirationDate":0}])", "d.com a=v / Unspecified session"},
      {R"([{"name":"a","value":"v","name":"b","domain":null,"path":null,"secure":null,"extra":{"deep":[1]}}])",
       "d.com b=v / Unspecified"},
      {R"([{"name":"\u00e9\ud83d\ude00","value":"a\ud800b"}])",
       "d.com é😀=a\xEF\xBF\xBD"
       "b / Unspecified"},
      {"[{\"name\":\"a\",\"value\":\"x\xff\"}]", "d.com a=x\xEF\xBF\xBD / Unspecified"},
      // Refusals, with the item number.
      {"[1]", "error: invalid cookie input: JSON item 1 is not an object"},
      {R"([{"name":"a","value":"v"},null])", "error: invalid cookie input: JSON item 2 is not an object"},
      {"null", "error: invalid cookie input: expected a JSON cookie array"},
      {"[", "error: invalid cookie input: expected a JSON cookie object or array"},
      {"[{}] x", "error: invalid cookie input: expected a JSON cookie object or array"},
      {R"([{"name":"a","value":"v"},{"name":])", "error: invalid cookie input: expected a JSON cookie object or array"},
      {"{", "error: invalid cookie input: JSON item 1 is not an object"},
      {R"({"name":"a","value":"v"} [])", "error: invalid cookie input: JSON item 1 is not an object"},
      {R"([{"name":1,"value":"v"}])", "error: invalid cookie input: JSON item 1 has invalid name"},
      {R"([{"name":"a","value":"v","sameSite":1,"secure":"yes"}])",
       "error: invalid cookie input: JSON item 1 has invalid sameSite"},
      {R"([{"name":"a","value":"v","httpOnly":"true"}])",
       "error: invalid cookie input: JSON item 1 has invalid httpOnly"},
      {R"([{"name":"a","value":"v","session":1}])", "error: invalid cookie input: JSON item 1 has invalid session"},
      {R"([{"name":"","value":"v"}])", "error: invalid cookie input: JSON item 1 has no name"},
      {R"([{"value":"v"}])", "error: invalid cookie input: JSON item 1 has no name"},
      {R"([{"name":"a"}])", "error: invalid cookie input: JSON item 1 has no string value"},
      {R"([{"name":"a","value":null}])", "error: invalid cookie input: JSON item 1 has no string value"},
      {R"([{"name":"a","value":"v","expires":"soon"}])",
       "error: JSON item 1: invalid cookie input: expiration must be a finite number"},
      {R"([{"name":"a","value":"v","expirationDate":true}])",
       "error: JSON item 1: invalid cookie input: expiration must be a finite number"},
      {R"([{"name":"a","value":"v","expirationDate":1e999}])",
       "error: JSON item 1: invalid cookie input: expiration must be a finite number"},
      {R"([{"name":"a","value":"v","expires":"NaN"}])",
       "error: JSON item 1: invalid cookie input: expiration must be a finite number"},
      {R"([{"name":"a","value":"v","session":true,"expirationDate":5}])",
       "error: invalid cookie input: JSON item 1 has conflicting session and expiration"},
      {R"([{"name":"a","value":"v","sameSite":"bogus"}])",
       "error: invalid cookie input: JSON item 1 has invalid sameSite"},
      {R"([{"name":"a","value":"v\n"}])", "error: invalid cookie input: JSON item 1 has invalid fields"},
      {R"([{"name":"a","value":"v","domain":"x\u0000"}])",
       "error: invalid cookie input: JSON item 1 has invalid fields"},
      {R"([{"name":"a","value":"v","path":"p"}])", "error: invalid cookie input: JSON item 1 has invalid fields"},
      // The first fault counts, even before a later syntax error is seen.
      {R"([{"name":"a","value":"v"},{"value":"v"},{"name":"b"}])",
       "error: invalid cookie input: JSON item 2 has no name"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ParseText(c.in, "json", "d.com")), c.want) << c.in;
}

TEST(ParseTextTest, NestingBeyondTheLimitIsRefusedNotFollowed) {
  std::string deep =
      R"([{"name":"a","value":"v","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}]";
  EXPECT_EQ(Show(ParseText(deep, "json", "d")), "error: invalid cookie input: expected a JSON cookie object or array");
  std::string deep_object = R"({"name":"a","value":"v","extra":)" + std::string(100000, '{');
  EXPECT_EQ(Show(ParseText(deep_object, "json", "d")), "error: invalid cookie input: JSON item 1 is not an object");
}

// A browser extension's export: hostOnly, storeId, id and fractional dates.
constexpr std::string_view kExtensionExport = R"([
{
    "domain": ".example.com",
    "expirationDate": 1767225600.123456,
    "hostOnly": false,
    "httpOnly": true,
    "name": "SID",
    "path": "/",
    "sameSite": "no_restriction",
    "secure": true,
    "session": false,
    "storeId": "0",
    "value": "abc=def",
    "id": 1
},
{
    "domain": "www.example.com",
    "hostOnly": true,
    "httpOnly": false,
    "name": "pref",
    "path": "/app",
    "sameSite": "unspecified",
    "secure": false,
    "session": true,
    "storeId": "0",
    "value": "",
    "id": 2
}
])";

TEST(ParseTextTest, BrowserExtensionExport) {
  EXPECT_EQ(Show(ParseText(kExtensionExport, "", "")),
            ".example.com SID=abc=def / secure httponly None exp=1.767225600123456e+09 | "
            "www.example.com pref= /app Unspecified session");
  auto wrapped =
      NormalizeJSONText(std::string("\xEF\xBB\xBF {\"cookies\": ") + std::string(kExtensionExport) + "}\n", "");
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
  EXPECT_EQ(wrapped->text, kExtensionExport);
  EXPECT_EQ(wrapped->cookies.size(), 2u);
}

// The kernel's export, with members of its own beside the cookie's.
constexpr std::string_view kKernelExport =
    R"([{"name":"SID","value":"v1","domain":".example.com","path":"/","expiration_time":"1767225600",)"
    R"("secure":"1","http_only":"1","same_site":"0","priority":"1","source_port":"443"},)"
    "\n"
    R"( {"name":"tmp","value":"","domain":"example.com","path":"/a","expiration_time":"0",)"
    R"("secure":"0","http_only":"0","same_site":"-1"}])"
    "\n";

TEST(LarkspireExportTest, Items) {
  EXPECT_EQ(Show(ParseLarkspireExport(kKernelExport)),
            ".example.com SID=v1 / secure httponly None exp=1.7672256e+09 priority:1 source_port:443 | "
            "example.com tmp= /a Unspecified session");
  std::string item =
      R"("name":"n","value":"v","domain":"d","path":"/","expiration_time":"9007199254740991","secure":"0",)"
      R"("http_only":"0")";
  Case cases[] = {
      {"[{" + item + R"(,"same_site":"1"}])", "d n=v / Lax exp=9.007199254740991e+15"},
      {"[{" + item + R"(,"same_site":"2","name":"last"}])", "d last=v / Strict exp=9.007199254740991e+15"},
      {"[]", ""},
      {" [ ] \n\t", ""},
      {"", "error: invalid cookie input: expected a Larkspire cookie array"},
      {"{}", "error: invalid cookie input: expected a Larkspire cookie array"},
      {"[1]", "error: invalid cookie input: Larkspire item 1 is not an object"},
      {"[null]", "error: invalid cookie input: Larkspire item 1 is not an object"},
      {"[{" + item + R"(,"same_site":"1"},])", "error: invalid cookie input: Larkspire item 2 is not an object"},
      {"[{" + item + R"(,"same_site":1}])", "error: invalid cookie input: Larkspire item 1 has a non-string field"},
      {"[{" + item + R"(,"same_site":null}])", "error: invalid cookie input: Larkspire item 1 has a non-string field"},
      {R"([{"name":"n","value":"v","path":"/","expiration_time":"1","secure":"0","http_only":"0"}])",
       "error: invalid cookie input: Larkspire item 1 lacks domain"},
      {"[{" + item + "}]", "error: invalid cookie input: Larkspire item 1 lacks same_site"},
      {"[{" + item + R"(,"same_site":"1","domain":""}])",
       "error: invalid cookie input: Larkspire item 1 has invalid name, domain, or path"},
      {"[{" + item + R"(,"same_site":"1","path":"x"}])",
       "error: invalid cookie input: Larkspire item 1 has invalid name, domain, or path"},
      {"[{" + item + R"(,"same_site":"1","domain":"a\tb","path":"/\n"}])",
       "error: invalid cookie input: Larkspire item 1 has invalid domain"},
      {"[{" + item + R"(,"same_site":"1","path":"/\u0000"}])",
       "error: invalid cookie input: Larkspire item 1 has invalid path"},
      {"[{" + item + R"(,"same_site":"1","secure":"true"}])",
       "error: invalid cookie input: Larkspire item 1 has invalid secure"},
      {"[{" + item + R"(,"same_site":"1","http_only":"2"}])",
       "error: invalid cookie input: Larkspire item 1 has invalid http_only"},
      {"[{" + item + R"(,"same_site":"3"}])", "error: invalid cookie input: Larkspire item 1 has invalid same_site"},
      {"[{" + item + R"(,"same_site":"1","expiration_time":"-1"}])",
       "error: invalid cookie input: Larkspire item 1 has invalid expiration_time"},
      {"[{" + item + R"(,"same_site":"1","expiration_time":"9007199254740992"}])",
       "error: invalid cookie input: Larkspire item 1 has invalid expiration_time"},
      {"[{" + item + R"(,"same_site":"1","expiration_time":"1.5"}])",
       "error: invalid cookie input: Larkspire item 1 has invalid expiration_time"},
      {"[{" + item + R"(,"same_site":"1"})",
       "error: invalid cookie input: expected the end of the Larkspire cookie array"},
      {"[{" + item + R"(,"same_site":"1"}] [])",
       "error: invalid cookie input: unexpected data after Larkspire cookie array"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ParseLarkspireExport(c.in)), c.want) << c.in;
}

TEST(LarkspireExportTest, JSONTextWithExportMembersIsReadAsExport) {
  EXPECT_EQ(Show(ParseText(kKernelExport, "auto", "ignored")), Show(ParseLarkspireExport(kKernelExport)));
  // One export member in any item is enough; then every item is held to
  // the export's rules.
  EXPECT_EQ(Show(ParseText(R"([{"name":"a","value":"v"},{"same_site":"1"}])", "json", "d")),
            "error: invalid cookie input: Larkspire item 1 lacks domain");
}

std::string Items(std::size_t n, std::string_view item) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",\n";
    out += item;
  }
  return out + "]";
}

TEST(LimitsTest, ItemCounts) {
  constexpr std::string_view kExportItem =
      R"({"name":"n","value":"v","domain":"d","path":"/","expiration_time":"0","secure":"0","http_only":"0","same_site":"1"})";
  auto ok = ParseLarkspireExport(Items(kMaxLarkspireCookies, kExportItem));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->size(), kMaxLarkspireCookies);
  EXPECT_EQ(Show(ParseLarkspireExport(Items(kMaxLarkspireCookies + 1, kExportItem))),
            "error: invalid cookie input: too many Larkspire cookies");
  // The limit acts before a broken item past it is read.
  std::string full = Items(kMaxLarkspireCookies, kExportItem);
  full.pop_back();
  EXPECT_EQ(Show(ParseLarkspireExport(full + ",oops]")), "error: invalid cookie input: too many Larkspire cookies");

  constexpr std::string_view kImportItem = R"({"name":"n","value":"v"})";
  auto imported = NormalizeJSONText(Items(kMaxImportCookies, kImportItem), "d");
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  EXPECT_EQ(imported->cookies.size(), kMaxImportCookies);
  auto refused = NormalizeJSONText(Items(kMaxImportCookies + 1, kImportItem), "d");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid cookie input: too many imported cookies");
}

TEST(NormalizeJSONTextTest, Documents) {
  struct NormCase {
    std::string in, text, error;
    std::size_t cookies = 0;
  } cases[] = {
      {"", "", "invalid cookie input: expected a JSON cookie document"},
      {"\xEF\xBB\xBF", "", "invalid cookie input: expected a JSON cookie document"},
      {"[1,", "", "invalid cookie input: expected a JSON cookie document"},
      {"a=1", "", "invalid cookie input: expected a JSON cookie document"},
      {R"({"cookies": []})", "[]", ""},
      {R"({"cookies": {}})", "", "invalid cookie input: wrapped cookies must be an array"},
      {R"({"cookies": null})", "", "invalid cookie input: wrapped cookies must be an array"},
      {R"({"cookies": {}, "cookies": [ ]})", "[ ]", ""},
      {R"( {"name":"a","value":"v"} )", R"({"name":"a","value":"v"})", "", 1},
      {R"([{"name":"a","value":"v"}, 3])", "", "invalid cookie input: JSON cookie item 2 is not an object"},
      {R"([{"name":"a","value":"v"}])", "", "invalid cookie input: JSON cookie item 1 lacks a valid domain or path"},
      {"null", "", "invalid cookie input: expected a JSON cookie array"},
      {"7", "", "invalid cookie input: expected a JSON cookie object or array"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeJSONText(c.in, c.error.find("lacks") == std::string::npos ? "d.com" : "");
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
      EXPECT_TRUE(got.error().Is(ErrInvalidCookieInput));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->cookies.size(), c.cookies) << c.in;
  }
}

TEST(NormalizeJSONTextTest, KernelExportBecomesTheIndentedCookieList) {
  auto got = NormalizeJSONText(kKernelExport, "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->text, R"([
  {
    "domain": ".example.com",
    "name": "SID",
    "value": "v1",
    "path": "/",
    "secure": true,
    "httpOnly": true,
    "sameSite": "None",
    "expirationDate": 1767225600,
    "larkSpire": {
      "priority": "1",
      "source_port": "443"
    }
  },
  {
    "domain": "example.com",
    "name": "tmp",
    "value": "",
    "path": "/a",
    "secure": false,
    "httpOnly": false,
    "sameSite": "Unspecified",
    "session": true
  }
])");
  // The normalised list reads back as the same cookies.
  auto again = ParseText(got->text, "", "");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  std::vector<Cookie> want = got->cookies;
  for (auto& c : want) c.larkspire.clear();  // kept only inside larkSpire, which the import ignores
  EXPECT_EQ(*again, want);
}

TEST(CookieJSONTest, MembersInOrderWithEmptyOnesLeftOut) {
  Cookie c;
  c.domain = "d";
  c.name = "<n>";
  c.path = "/";
  EXPECT_EQ(
      jsonutil::Encode(c),
      R"({"domain":"d","name":"\u003cn\u003e","value":"","path":"/","secure":false,"httpOnly":false,"sameSite":""})");
  c.expiry_time = 1.5;
  c.session = true;
  c.larkspire = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(jsonutil::Encode(c),
            R"({"domain":"d","name":"\u003cn\u003e","value":"","path":"/","secure":false,"httpOnly":false,)"
            R"("sameSite":"","expirationDate":1.5,"session":true,"larkSpire":{"a":"1","b":"2"}})");
}

// curl's cookie jar, as `curl -c` writes it.
constexpr std::string_view kCurlJar =
    "# Netscape HTTP Cookie File\n"
    "# https://curl.se/docs/http-cookies.html\n"
    "# This file was generated by libcurl! Edit at your own risk.\n"
    "\n"
    "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\thttponly\th1\n"
    ".example.test\tTRUE\t/sub\tTRUE\t1893456000\tdomain\td1\n"
    "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\ts1\n";

TEST(NetscapeTest, Lines) {
  EXPECT_EQ(Show(ParseText(kCurlJar, "", "")),
            "127.0.0.1 httponly=h1 / httponly session | .example.test domain=d1 /sub secure exp=1.893456e+09 | "
            "127.0.0.1 session=s1 / session");
  Case cases[] = {
      {"d\tfalse\t/\tTrue\t5\tn\tv=w x\r\n\r\n  \r\n  # note\r\nd2\tFALSE\t/\tFALSE\t0\tn2\t\r\n",
       "d n=v=w x / secure exp=5 | d2 n2= / session"},
      {"d\tFALſE\t/\tFALSE\t0\tn\tv", "d n=v / session"},   // case folding as Unicode does
      {"# c\n #HttpOnly_d\tFALSE\t/\tFALSE\t0\tn\tv", ""},  // the prefix counts at the first character only
      {"d\tFALSE\t/\tFALSE\t0\tn\tv\textra",
       "error: invalid cookie input: Netscape line 1 needs seven fields and a name"},
      {"# c\nd\tFALSE\t/\tFALSE\t0\t\tv", "error: invalid cookie input: Netscape line 2 needs seven fields and a name"},
      {"d\tYES\t/\tFALSE\t0\tn\tv", "error: invalid cookie input: Netscape line 1 has invalid domain, path, or flags"},
      {"d\tFALSE\t/\t1\t0\tn\tv", "error: invalid cookie input: Netscape line 1 has invalid domain, path, or flags"},
      {"# c\n\tFALSE\t/\tFALSE\t0\tn\tv",
       "error: invalid cookie input: Netscape line 2 has invalid domain, path, or flags"},
      {"d\tFALSE\tp\tFALSE\t0\tn\tv",
       "error: invalid cookie input: Netscape line 1 has invalid domain, path, or flags"},
      {"d\tFALSE\t/\tFALSE\t1e9\tn\tv", "error: invalid cookie input: Netscape line 1 has invalid expiration"},
      {"d\tFALSE\t/\tFALSE\t-5\tn\tv", "error: invalid cookie input: Netscape line 1 has invalid expiration"},
      {"d\tFALSE\t/\tFALSE\t9007199254740992\tn\tv",
       "error: invalid cookie input: Netscape line 1 has invalid expiration"},
      {"d\tFALSE\t/\tFALSE\t9007199254740991\tn\tv", "d n=v / exp=9.007199254740991e+15"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ParseText(c.in, "netscape", "")), c.want) << c.in;
}

TEST(HeaderTest, Pairs) {
  Case cases[] = {
      {"a=1; b = two=2 ;;  ; c=", "d a=1 / | d b=two=2 / | d c= /"},
      {"a=1;\nb=2", "d a=1 / | d b=2 /"},
      {"a", "error: invalid cookie input: expected Name=Value pairs"},
      {"a=1; =2", "error: invalid cookie input: expected Name=Value pairs"},
      {"a=1\r2", "error: invalid cookie input: expected Name=Value pairs"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ParseText(c.in, "header", "d")), c.want) << c.in;
}

Cookie Make(std::string domain, std::string name, std::string value, std::string path, double expiry = 0) {
  Cookie c;
  c.domain = std::move(domain);
  c.name = std::move(name);
  c.value = std::move(value);
  c.path = std::move(path);
  c.expiry_time = expiry;
  return c;
}

TEST(NetscapeTextTest, Export) {
  Cookie host = Make("example.com", "a", "1", "/", 1.2);
  Cookie wide = Make(".example.com", "b", "", "/p");
  wide.secure = wide.http_only = true;
  Cookie past = Make("x", "c", "v", "/", -7);
  past.session = true;
  Cookie cookies[] = {host, wide, past};
  auto text = NetscapeText(cookies);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "# Netscape HTTP Cookie File\n# Generated by Wrenmoor\n\n"
            "example.com\tFALSE\t/\tFALSE\t2\ta\t1\n"
            "#HttpOnly_.example.com\tTRUE\t/p\tTRUE\t0\tb\t\n"
            "x\tFALSE\t/\tFALSE\t0\tc\tv\n");
  EXPECT_EQ(*NetscapeText({}), "# Netscape HTTP Cookie File\n# Generated by Wrenmoor\n\n");

  struct Bad {
    Cookie cookie;
    std::string want;
  } bad[] = {
      {Make("", "a", "", "/"), "invalid cookie input: Netscape export needs a domain; set the profile's first tab URL"},
      {Make("d", "a", "1\t2", "/"), "invalid cookie input: Netscape fields cannot contain tabs or newlines"},
      {Make("d", "a", "", "/\n"), "invalid cookie input: Netscape fields cannot contain tabs or newlines"},
      {Make("d\r", "a", "", "/"), "invalid cookie input: Netscape fields cannot contain tabs or newlines"},
      {Make("d", "a", "", "/", 9007199254740992.0), "invalid cookie input: Netscape expiration is out of range"},
      {Make("d", "a", "", "/", std::numeric_limits<double>::quiet_NaN()),
       "invalid cookie input: Netscape expiration is out of range"},
      {Make("d", "a", "", "/", -std::numeric_limits<double>::infinity()),
       "invalid cookie input: Netscape expiration is out of range"},
  };
  for (const auto& b : bad) {
    Cookie list[] = {host, b.cookie};
    auto got = NetscapeText(list);
    ASSERT_FALSE(got.has_value()) << b.want;
    EXPECT_EQ(got.error().message(), b.want);
    EXPECT_TRUE(got.error().Is(ErrInvalidCookieInput));
  }
}

TEST(NetscapeTextTest, ParsesBack) {
  auto cookies = ParseText(kExtensionExport, "json", "");
  ASSERT_TRUE(cookies.has_value());
  auto text = NetscapeText(*cookies);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(Show(ParseText(*text, "", "")),
            ".example.com SID=abc=def / secure httponly exp=1.767225601e+09 | www.example.com pref= /app session");
}

TEST(MergeJSONTextTest, Merges) {
  constexpr std::string_view kTwo = R"([{"name":"a","value":"1","b":1.50,"b":2},{"value":"2","name":"b"}])";
  auto merged = MergeJSONText("[]", kTwo);
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  EXPECT_EQ(*merged, R"([
  {
    "name": "a",
    "value": "1",
    "b": 1.50,
    "b": 2
  },
  {
    "value": "2",
    "name": "b"
  }
])");
  // The other text empty: the first returned byte for byte.
  std::string first = "\xEF\xBB\xBF [ {\"name\":\"a\",\"value\":\"1\"} ]\n";
  EXPECT_EQ(MergeJSONText(first, "").value(), first);
  EXPECT_EQ(MergeJSONText(first, "\xEF\xBB\xBF  []  ").value(), first);
  // Objects and arrays together, duplicates kept.
  EXPECT_EQ(MergeJSONText(R"({"name":"a","value":"<1>"})", R"([{"name":"a","value":"<1>"}])").value(), R"([
  {
    "name": "a",
    "value": "\u003c1\u003e"
  },
  {
    "name": "a",
    "value": "\u003c1\u003e"
  }
])");
  EXPECT_EQ(MergeJSONText("", R"({"name":"a","value":""})").value(),
            "[\n  {\n    \"name\": \"a\",\n    \"value\": \"\"\n  }\n]");

  auto bad_first = MergeJSONText("a=1", kTwo);
  ASSERT_FALSE(bad_first.has_value());
  EXPECT_EQ(bad_first.error().message(),
            "Cookie 格式有误，请输入 JSON 格式的 Cookie：invalid cookie input: expected a JSON cookie object or array");
  EXPECT_TRUE(bad_first.error().Is(ErrInvalidCookieInput));
  auto bad_other = MergeJSONText(kTwo, R"([{"name":"a"}])");
  ASSERT_FALSE(bad_other.has_value());
  EXPECT_EQ(bad_other.error().message(),
            "其他 Cookie 格式有误，请输入 JSON 格式的 Cookie：invalid cookie input: JSON item 1 has no string value");
}

}  // namespace
}  // namespace wrenmoor::cookie

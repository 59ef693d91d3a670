// The cookie texts exchanged with users and with the kernel: the JSON cookie
// format (a list of cookie objects, or one object, optionally wrapped as the
// member "cookies"), the kernel's own export file "lk_cookie.txt", the
// Netscape cookies.txt format and a plain header text of name=value pairs.
// Texts in, texts out: nothing here touches a file or keeps state.
//
// Every refusal of bad input wraps ErrInvalidCookieInput and names the first
// problem only, with its 1-based item or line number; no partial list is
// ever returned.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "jsonutil/fields.h"

namespace wrenmoor::cookie {

// "invalid cookie input"
extern const base::Error ErrInvalidCookieInput;

// A JSON cookie import holds at most this many items, the kernel's export
// file at most kMaxLarkspireCookies.
inline constexpr std::size_t kMaxImportCookies = 10000;
inline constexpr std::size_t kMaxLarkspireCookies = 100000;

struct Cookie {
  // A leading "." means the domain and its subdomains.
  std::string domain;
  std::string name;
  std::string value;
  std::string path;
  bool secure = false;
  bool http_only = false;
  // "Lax", "None", "Strict" or "Unspecified"; empty for cookies read from
  // Netscape or header text.
  std::string same_site;
  // Seconds since the Unix epoch; 0 means none.
  double expiry_time = 0;
  bool session = false;
  // The other members of a kernel export item, by name.
  std::map<std::string, std::string> larkspire;

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<Cookie>) {
  return std::tuple{jsonutil::Field("domain", &Cookie::domain),
                    jsonutil::Field("name", &Cookie::name),
                    jsonutil::Field("value", &Cookie::value),
                    jsonutil::Field("path", &Cookie::path),
                    jsonutil::Field("secure", &Cookie::secure),
                    jsonutil::Field("httpOnly", &Cookie::http_only),
                    jsonutil::Field("sameSite", &Cookie::same_site),
                    jsonutil::Field("expirationDate", &Cookie::expiry_time, jsonutil::kOmitEmpty),
                    jsonutil::Field("session", &Cookie::session, jsonutil::kOmitEmpty),
                    jsonutil::Field("larkSpire", &Cookie::larkspire, jsonutil::kOmitEmpty)};
}

// Cookies of any format. `format` (trimmed, any case) is "json",
// "netscape" or "txt", "name=value" or "header", or empty or "auto" to
// detect it: "[" or "{" first is JSON, a tab or a leading "#" Netscape,
// anything else header text. A blank text gives no cookies. Cookies without
// a domain get `default_domain`.
base::Result<std::vector<Cookie>> ParseText(std::string_view text, std::string_view format,
                                            std::string_view default_domain);

struct NormalizedJSON {
  // The JSON cookie text without its "cookies" wrapper, trimmed; for a
  // kernel export, the parsed cookies as an indented JSON list.
  std::string text;
  std::vector<Cookie> cookies;
};

// A JSON cookie import, checked: at most kMaxImportCookies items, every
// cookie with a domain and a path.
base::Result<NormalizedJSON> NormalizeJSONText(std::string_view text, std::string_view default_domain);

// The kernel's cookie export file, read item by item.
base::Result<std::vector<Cookie>> ParseLarkspireExport(std::string_view bytes);

// The Netscape cookies.txt text of the cookies, with its header lines.
base::Result<std::string> NetscapeText(std::span<const Cookie> cookies);

// One JSON array of the items of `existing` followed by those of `other`,
// each item exactly as written, indented by two blanks per level; `existing`
// unchanged when `other` has no items.
base::Result<std::string> MergeJSONText(std::string_view existing, std::string_view other);

}  // namespace wrenmoor::cookie

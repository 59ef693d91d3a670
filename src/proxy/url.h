// URLs read and written as Go's net/url does, which is what share links of
// other clients are made for: the same escaping sets, the same leniency
// (raw blanks and any bytes in fragments, percent-escapes of non-ASCII bytes
// in hosts) and the same refusals, with the same error texts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wrenmoor::proxy {

// Where a text is escaped or unescaped; each place keeps its own characters.
enum class URLPart { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

std::string URLEscape(std::string_view s, URLPart part);
// Fails with "invalid URL escape %q" or, in a host, "invalid character %q in
// host name".
base::Result<std::string> URLUnescape(std::string_view s, URLPart part);

// Form-encoded query values: every value of a key, in order; keys in byte
// order.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Pairs separated by "&", key and value percent- and plus-decoded; a pair
// with a bad escape is dropped. A semicolon is an ordinary character (share
// links carry SIP003 plugin options unescaped).
QueryValues ParseQuery(std::string_view query);
// "k=v&k2=v2" in key order, keys and values query-escaped.
std::string EncodeQuery(const QueryValues& values);
// The first value of the key; empty when there is none.
std::string FirstQueryValue(const QueryValues& values, std::string_view key);

struct URLUserinfo {
  std::string username;
  std::string password;
  bool password_set = false;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;
  std::optional<URLUserinfo> user;
  std::string host;  // host or host:port, an IPv6 address in brackets
  std::string path;  // decoded
  std::string raw_path;
  bool omit_host = false;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;  // decoded
  std::string raw_fragment;

  // The host without port and brackets; the port when it is all digits.
  std::string Hostname() const;
  std::string Port() const;
  QueryValues Query() const { return ParseQuery(raw_query); }
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  void SetFragment(std::string_view decoded);
  std::string String() const;
};

// An absolute URL or a reference. Failures read `parse "<text>": <reason>`.
base::Result<URL> ParseURL(std::string_view text);

}  // namespace wrenmoor::proxy

// Bulk import: a pasted list of proxies, one a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wrenmoor::proxy {

// One imported proxy: the seven fields of a node.
struct ParsedProxy {
  std::string Name;
  std::string Protocol;
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string ConfigJSON;

  friend bool operator==(const ParsedProxy&, const ParsedProxy&) = default;
};

struct BulkResult {
  std::vector<ParsedProxy> proxies;  // in line order
  std::vector<std::string> errors;   // "line %d: %v", in line order
};

// Lines are trimmed; empty lines and lines beginning with "#" or "//" are
// skipped but counted. A line with "://" is a link; "host:port",
// "host:port:user:password" and "user:password@host:port" are SOCKS5.
// A bad line becomes an error text and the import goes on.
BulkResult ParseBulk(std::string_view text);

// A URL's scheme (socks5 when none), host, port and credentials.
base::Result<ParsedProxy> ParseURI(std::string_view text);

}  // namespace wrenmoor::proxy

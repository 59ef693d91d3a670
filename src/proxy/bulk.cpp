#include "proxy/bulk.h"

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "proxy/links.h"
#include "proxy/url.h"

namespace wrenmoor::proxy {
namespace {

// Host and port of "host:port" or "[host]:port", as network addresses are
// split; nothing when the text is not of that shape.
bool SplitNetworkAddress(std::string_view address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::size_t after_open = 0, after_close = 0;
  if (!address.empty() && address[0] == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    host = address.substr(1, close - 1);
    after_open = 1;
    after_close = close + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) return false;
  }
  if (address.substr(after_open).find('[') != std::string_view::npos) return false;
  if (address.substr(after_close).find(']') != std::string_view::npos) return false;
  port = address.substr(colon + 1);
  return true;
}

base::Result<std::int64_t> Port(std::string_view text) {
  auto port = base::Atoi(text);
  if (!port) return base::Fail(base::Errorf("invalid port %q", text));
  return *port;
}

ParsedProxy FromNode(Node node) {
  return ParsedProxy{std::move(node.Name),     std::move(node.Protocol), std::move(node.Host),      node.Port,
                     std::move(node.Username), std::move(node.Password), std::move(node.ConfigJSON)};
}

base::Result<ParsedProxy> ParseLine(std::string_view line) {
  if (line.find("://") != std::string_view::npos) {
    WRENMOOR_ASSIGN_OR_RETURN(Node node, ParseNodeURL(line));
    return FromNode(std::move(node));
  }
  std::vector<std::string_view> fields;
  std::string_view rest = line;
  while (fields.size() < 3) {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    fields.push_back(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  fields.push_back(rest);
  const bool four = fields.size() == 4;
  if (!four && line.find('@') != std::string_view::npos) return ParseURI("socks5://" + std::string(line));
  if (!four && fields.size() != 2) return base::Fail(base::Error::New("unrecognised format"));
  ParsedProxy proxy;
  proxy.Protocol = "socks5";
  proxy.Host = fields[0];
  WRENMOOR_ASSIGN_OR_RETURN(proxy.Port, Port(fields[1]));
  if (four) {
    proxy.Username = fields[2];
    proxy.Password = fields[3];
  }
  return proxy;
}

}  // namespace

base::Result<ParsedProxy> ParseURI(std::string_view text) {
  auto url = ParseURL(text);
  if (!url) return base::Fail(base::Errorf("parse URI: %w", url.error()));
  ParsedProxy proxy;
  proxy.Protocol = url->scheme.empty() ? "socks5" : url->scheme;
  std::string port_text;
  if (!SplitNetworkAddress(url->host, proxy.Host, port_text)) {
    proxy.Host = url->host;
    port_text = "0";
  }
  WRENMOOR_ASSIGN_OR_RETURN(proxy.Port, Port(port_text));
  if (url->user) {
    proxy.Username = url->user->username;
    proxy.Password = url->user->password;
  }
  return proxy;
}

BulkResult ParseBulk(std::string_view text) {
  BulkResult result;
  int number = 0;
  for (const std::string& raw : base::Split(text, "\n")) {
    ++number;
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("#") || line.starts_with("//")) continue;
    auto proxy = ParseLine(line);
    if (!proxy) {
      result.errors.push_back(base::Sprintf("line %d: %v", number, proxy.error()));
      continue;
    }
    if (auto err = ValidateProxy(proxy->Protocol, proxy->Host, proxy->Port)) {
      result.errors.push_back(base::Sprintf("line %d: %v", number, err));
      continue;
    }
    result.proxies.push_back(std::move(*proxy));
  }
  return result;
}

}  // namespace wrenmoor::proxy

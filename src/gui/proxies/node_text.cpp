#include "gui/proxies/node_text.h"

#include "base/strings.h"

namespace wrenmoor::gui::proxies {

std::string NodeEndpoint(std::string_view host, std::int64_t port) {
  const std::string_view h = base::TrimSpace(host);
  if (h.empty()) return "—";
  std::string out =
      h.find(':') != std::string_view::npos && !h.starts_with('[') ? "[" + std::string(h) + "]" : std::string(h);
  if (port <= 0) return out;
  return out + ":" + std::to_string(port);
}

std::string NodeDisplayName(const db::Proxy& proxy) {
  for (std::string_view s : {std::string_view(proxy.Name), std::string_view(proxy.GeoIP)}) {
    if (const auto t = base::TrimSpace(s); !t.empty()) return std::string(t);
  }
  return NodeEndpoint(proxy.Host, proxy.Port);
}

}  // namespace wrenmoor::gui::proxies

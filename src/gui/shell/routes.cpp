#include "gui/shell/routes.h"

#include "base/strings.h"

namespace wrenmoor::gui {

std::string_view LocationPath(std::string_view location) { return location.substr(0, location.find_first_of("?#")); }

ResolvedRoute ResolveRoute(std::string_view location) {
  ResolvedRoute route;
  const std::string_view path = LocationPath(location);
  for (const RouteEntry& entry : kRoutes) {
    if (entry.path != path) continue;
    route.page = entry.page;
    route.title_key = entry.title_key;
  }
  std::string_view query = location.substr(path.size());
  if (!query.empty() && query.front() == '?') {
    query.remove_prefix(1);
    query = query.substr(0, query.find('#'));
    for (const std::string& pair : base::Split(query, "&")) {
      const std::size_t eq = pair.find('=');
      if (pair.substr(0, eq) == "tab" && route.tab.empty()) {
        route.tab = eq == std::string::npos ? "" : pair.substr(eq + 1);
      }
    }
  }
  return route;
}

}  // namespace wrenmoor::gui

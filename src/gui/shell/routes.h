// The router's paths: which page each one draws and the catalog key of its
// history title.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace wrenmoor::gui {

enum class Page { kProfiles, kProxies, kGroups, kExtensions, kKernels, kApi, kSettings };

struct RouteEntry {
  std::string_view path;
  Page page;
  std::string_view title_key;
};

inline constexpr std::array<RouteEntry, 7> kRoutes{{
    {"/profiles", Page::kProfiles, "navProfiles"},
    {"/proxies", Page::kProxies, "navProxies"},
    {"/groups", Page::kGroups, "navGroups"},
    {"/extensions", Page::kExtensions, "navExtensions"},
    {"/kernels", Page::kKernels, "navKernels"},
    {"/api", Page::kApi, "navApi"},
    {"/settings", Page::kSettings, "navSettings"},
}};

inline constexpr std::string_view kStartPath = "/profiles";

struct ResolvedRoute {
  Page page = Page::kProfiles;
  std::optional<std::string_view> title_key;  // none for an unknown path
  std::string tab;                            // the query's "tab" value
};

// The route of a location ("/settings?tab=engines"); an unknown path draws
// the profile list without a title.
ResolvedRoute ResolveRoute(std::string_view location);

// The path part of a location, without query or fragment.
std::string_view LocationPath(std::string_view location);

}  // namespace wrenmoor::gui

// The state the shell keeps of the pages it routes to, until each page's
// own view replaces its placeholder: what the sidebar counts and what the
// back end's events invalidate. Loads are started, never awaited, and a
// load's result is taken only while its epoch is still current.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenmoor::db {
struct Proxy;
}  // namespace wrenmoor::db

namespace wrenmoor::gui {

struct ProfileListState {
  bool loaded = false;
  std::int64_t profile_count = 0;
  bool proxies_loaded = false;
  std::int64_t proxy_count = 0;
  bool groups_loaded = false;
  std::int64_t group_count = 0;
  std::uint64_t groups_epoch = 0;
  std::uint64_t proxies_epoch = 0;

  void ReloadGroups() { ++groups_epoch; }
  void ReloadProxies() { ++proxies_epoch; }
};

struct GroupsPageState {
  std::uint64_t epoch = 0;
  bool loaded = false;
  bool loading = false;
  std::int64_t group_count = 0;
  int page = 1;

  // Reloads when next drawn.
  void Invalidate() {
    ++epoch;
    loaded = false;
    loading = false;
  }
};

struct ExtensionsPageState {
  bool loaded = false;
  bool loading = false;
  std::int64_t extension_count = 0;
  // An install happened; announced once the reload is done.
  bool install_noticed = false;
  std::uint64_t epoch = 0;

  void Reload() {
    ++epoch;
    loading = true;
  }
};

struct ProxyLibraryState {
  bool loaded = false;
  std::int64_t proxy_count = 0;
  std::string protocol_filter = "all";
  std::string source_filter = "all";
  int page = 1;
  // The page's handler of the subscription and diagnostics events, set
  // while the page exists.
  std::function<void(std::string_view name, const std::any& payload)> events;
  // Opens the page's proxy editor on a draft (a new proxy when none) with
  // these upstream candidates; `saved` gets the stored record. Set while
  // the page exists.
  std::function<void(const db::Proxy* draft, const std::vector<db::Proxy>& upstreams,
                     std::function<void(const db::Proxy&)> saved)>
      open_editor;
};

struct SettingsPageState {
  // The latest GeoLite download progress record (the geo service's type).
  std::any geo_progress;
  // Where the settings page takes each progress record.
  std::function<void(const std::any&)> geo_progress_sink;
  bool kernels_loaded = false;
  bool installed_loaded = false;
  bool installed_loading = false;
  bool installed_error = false;
  std::int64_t supported_installed = 0;
};

}  // namespace wrenmoor::gui

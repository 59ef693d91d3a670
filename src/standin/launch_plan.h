// What the stand-in kernel makes of its command line and of the
// configuration files the launch wrote: the switches Chromium runs with,
// the environment it gets, and what is applied through DevTools before the
// first page loads. Reading it touches only the files the extended
// parameters name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "jsonutil/json.h"

namespace wrenmoor::standin {

using Json = jsonutil::Json;

// The one way out of the browser: a loopback SOCKS5 or HTTP proxy without
// credentials (the relay's endpoint), since Chromium authenticates neither.
struct ProxyEndpoint {
  std::string scheme;  // "socks5" or "http"
  std::string host;
  int port = 0;
};

struct Geoposition {
  double latitude = 0;
  double longitude = 0;
  double accuracy = 0;
};

// What every page, frame and worker is shown in place of the machine's,
// set through DevTools and through the identity script evaluated in each
// context before its own scripts. An empty or zero value keeps Chromium's.
struct PageOverrides {
  std::string user_agent;    // empty: Chromium's own
  Json user_agent_metadata;  // client hints; null when none
  std::string platform;      // navigator.platform
  std::vector<std::string> languages;
  std::string accept_language;  // the header; empty: built from the languages
  std::string time_zone;        // IANA name; empty: the system's
  std::optional<Geoposition> geoposition;
  int screen_width = 0;  // CSS pixels; 0: the display's
  int screen_height = 0;
  double device_pixel_ratio = 0;  // 0: the display's
  int hardware_concurrency = 0;   // 0: the machine's
  double device_memory = 0;       // GiB; 0: the machine's
  bool hide_automation = true;    // navigator.webdriver as in a browser nobody drives
  std::string webgl_vendor;       // unmasked vendor and renderer; empty: the machine's
  std::string webgl_renderer;
  Json webgl_parameters = Json::object();  // further WebGL parameters by name
  Json gpu_adapter;                        // WebGPU adapter info; null: the machine's
  std::int64_t canvas_seed = 0;            // 0: no noise
  std::int64_t webgl_image_seed = 0;
  double audio_seed = 0;
  double client_rect_seed = 0;
  Json media_devices = Json::array();  // {kind, label}; empty: the machine's
  Json voices = Json::array();         // {default, lang, localService, name}; empty: the machine's
  std::vector<std::string> fonts;      // families shown; empty: the machine's
};

struct LaunchPlan {
  std::filesystem::path profile_dir;
  std::vector<std::string> switches;  // for Chromium, without the start pages
  std::vector<std::string> start_urls;
  std::vector<std::string> environment;  // "NAME=value" entries to add
  ProxyEndpoint proxy;
  PageOverrides overrides;
  std::string geolocation_setting;        // "allow", "block" or "ask"
  Json cookies = Json::array();           // DevTools cookie parameters
  std::filesystem::path cookie_export;    // empty: none
  std::filesystem::path password_export;  // empty: none
  bool no_sandbox = false;                // "--no-sandbox" was added for root
  Json preferences = Json::object();      // merged into the profile's "Preferences"
  std::filesystem::path font_config;      // the fontconfig file to write; empty: the system's
  std::string font_config_text;
};

// The plan for `args` (the kernel's arguments without the program name),
// reading the files the extended parameters name. Refuses a launch whose
// configuration has no proxy Chromium can use.
base::Result<LaunchPlan> ReadLaunchPlan(std::span<const std::string> args, bool as_root);

// Merges `values` into the profile's "Preferences" file (objects member by
// member), making it when there is none.
base::Error MergePreferences(const std::filesystem::path& profile_dir, const Json& values);

// The cookie export file's text (a JSON array of string members) for
// cookies as DevTools lists them.
std::string CookieExportText(const Json& devtools_cookies);
// The tab file's text for the page targets' addresses.
std::string TabsText(const std::vector<std::string>& urls);

}  // namespace wrenmoor::standin

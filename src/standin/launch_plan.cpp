#include "standin/launch_plan.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/files.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "browser/larkconfig/config.h"
#include "browser/larkconfig/embedded.h"
#include "standin/fontconfig.h"

namespace wrenmoor::standin {
namespace fs = std::filesystem;

namespace {

// Switches of the launch that would open another way out, or that the
// stand-in sets itself. Chromium's DevTools is its pipe alone: the kernel's
// port is the stand-in's own.
constexpr std::string_view kReplacedSwitches[] = {"extended-parameters",
                                                  "proxy-server",
                                                  "proxy-pac-url",
                                                  "no-proxy-server",
                                                  "proxy-auto-detect",
                                                  "proxy-bypass-list",
                                                  "host-resolver-rules",
                                                  "remote-debugging-pipe",
                                                  "force-webrtc-ip-handling-policy",
                                                  "webrtc-ip-handling-policy",
                                                  "no-sandbox",
                                                  "no-startup-window",
                                                  "remote-debugging-port",
                                                  "remote-debugging-address",
                                                  "remote-debugging-socket-name",
                                                  "remote-debugging-io-pipes",
                                                  "remote-allow-origins"};

// Chromium never reaches past the machine on its own behalf: no update,
// variations, suggestion, safe-browsing, translation, metrics or
// new-tab-page service, no prefetching.
constexpr std::string_view kQuietSwitches[] = {"--disable-background-networking",
                                               "--disable-component-update",
                                               "--disable-sync",
                                               "--no-first-run",
                                               "--no-default-browser-check",
                                               "--disable-client-side-phishing-detection",
                                               "--disable-domain-reliability",
                                               "--disable-default-apps",
                                               "--disable-field-trial-config",
                                               "--no-pings",
                                               "--metrics-recording-only",
                                               "--disable-breakpad"};
constexpr std::string_view kQuietFeatures[] = {"OptimizationHints",
                                               "OptimizationGuideModelDownloading",
                                               "MediaRouter",
                                               "Translate",
                                               "AutofillServerCommunication",
                                               "CertificateTransparencyComponentUpdater",
                                               "InterestFeedContentSuggestions",
                                               "NetworkTimeServiceQuerying",
                                               "DialMediaRouteProvider"};

std::string_view SwitchName(std::string_view arg) {
  arg.remove_prefix(2);
  return arg.substr(0, arg.find('='));
}

std::optional<std::string> SwitchValue(std::span<const std::string> args, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (const auto& arg : args) {
    if (arg.starts_with(prefix)) return arg.substr(prefix.size());
  }
  return std::nullopt;
}

base::Result<Json> DecodedDocument(std::string_view encoded, std::string_view what) {
  auto bytes = browser::larkconfig::DecodeKernelBase64(base::TrimSpace(encoded));
  if (!bytes) return base::Fail(base::Error::New(std::string(what) + " is not in the kernel's encoding"));
  auto parsed = jsonutil::Parse(*bytes, {}, jsonutil::Numbers::kDoubles);
  if (!parsed || !parsed->is_object()) return base::Fail(base::Error::New(std::string(what) + " is not a JSON object"));
  return std::move(*parsed);
}

// The document at the path `key` of the extended parameters names; an
// empty object when the key is absent.
base::Result<Json> ReadDocument(const Json& extended, const char* key, bool encoded) {
  const auto it = extended.find(key);
  if (it == extended.end() || !it->is_string()) return Json::object();
  const fs::path path = it->get<std::string>();
  auto text = base::ReadFile(path, std::size_t{64} << 20);
  if (!text) return base::Fail(base::Error::New("read " + path.string() + ": " + text.error().message()));
  if (encoded) return DecodedDocument(*text, path.string());
  auto parsed = jsonutil::Parse(*text, {}, jsonutil::Numbers::kDoubles);
  if (!parsed) return base::Fail(base::Error::New("parse " + path.string() + ": " + parsed.error().message()));
  return std::move(*parsed);
}

const Json* Member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string Text(const Json* value) {
  return value != nullptr && value->is_string() ? std::string(base::TrimSpace(value->get<std::string>())) : "";
}

double Number(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    auto parsed = base::ParseFloat(base::TrimSpace(value->get<std::string>()));
    if (parsed && std::isfinite(*parsed)) return *parsed;
  }
  return 0;
}

std::int64_t Integer(const Json* value) {
  const double n = Number(value);
  return std::abs(n) < 9e15 ? static_cast<std::int64_t>(n) : 0;
}

std::vector<std::string> Texts(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (item.is_string() && !base::TrimSpace(item.get<std::string>()).empty()) {
      out.emplace_back(base::TrimSpace(item.get<std::string>()));
    }
  }
  return out;
}

// The families a profile shows: the font catalog less the disabled ones;
// none (the machine's) when the configuration disables none.
std::vector<std::string> ShownFonts(const Json& statics) {
  const Json* disabled = Member(statics, "DisabledFonts");
  if (disabled == nullptr || !disabled->is_array()) return {};
  std::set<std::string> hidden;
  for (const auto& name : Texts(disabled)) hidden.insert(name);
  std::vector<std::string> out;
  for (const auto& file : browser::larkconfig::EmbeddedDocuments()) {
    if (file.name != "fonts.json") continue;
    auto doc = jsonutil::Parse(file.data);
    if (!doc) return {};
    for (const auto& name : Texts(Member(*doc, "all"))) {
      if (!hidden.contains(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
  }
  return out;
}

bool IsLoopback(std::string_view host) {
  return host == "::1" || host == "[::1]" ||
         (host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos);
}

base::Result<ProxyEndpoint> UsableProxy(const Json& statics) {
  const base::Error none = base::Error::New(
      "the launch configuration names no proxy the browser can use (one loopback SOCKS5 or HTTP endpoint "
      "without credentials); refusing to start without one");
  const Json* chain = Member(statics, "ProxyChain");
  if (chain == nullptr || !chain->is_array() || chain->size() != 1 || !chain->front().is_object()) {
    return base::Fail(none);
  }
  const Json& entry = chain->front();
  ProxyEndpoint proxy;
  proxy.scheme = base::ToLower(Text(Member(entry, "scheme")));
  if (proxy.scheme == "socks5h") proxy.scheme = "socks5";
  proxy.host = Text(Member(entry, "host"));
  const double port = Number(Member(entry, "port"));
  proxy.port = static_cast<int>(port);
  const bool credentials = !Text(Member(entry, "username")).empty() || !Text(Member(entry, "account")).empty() ||
                           !Text(Member(entry, "password")).empty();
  if ((proxy.scheme != "socks5" && proxy.scheme != "http") || !IsLoopback(proxy.host) || port != proxy.port ||
      proxy.port < 1 || proxy.port > 65535 || credentials) {
    return base::Fail(none);
  }
  return proxy;
}

std::vector<std::string> Languages(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->is_array()) {
    for (const auto& item : *value) {
      if (item.is_string() && !base::TrimSpace(item.get<std::string>()).empty()) {
        out.emplace_back(base::TrimSpace(item.get<std::string>()));
      }
    }
  } else if (value->is_string()) {
    for (const auto& piece : base::Split(value->get<std::string>(), ",")) {
      if (auto trimmed = base::TrimSpace(piece); !trimmed.empty()) out.emplace_back(trimmed);
    }
  }
  return out;
}

std::optional<Geoposition> ParseGeoposition(const std::string& text) {
  const auto parts = base::Split(text, ",");
  if (parts.size() != 3) return std::nullopt;
  double v[3];
  for (int i = 0; i < 3; ++i) {
    auto n = base::ParseFloat(base::TrimSpace(parts[i]));
    if (!n || !std::isfinite(*n)) return std::nullopt;
    v[i] = *n;
  }
  return Geoposition{v[0], v[1], v[2]};
}

// The cookie import list as DevTools cookie parameters.
Json DevToolsCookies(const Json& imported) {
  Json out = Json::array();
  if (!imported.is_array()) return out;
  for (const auto& item : imported) {
    if (!item.is_object()) continue;
    Json cookie{{"name", Text(Member(item, "name"))},
                {"value", item.value("value", "")},
                {"domain", Text(Member(item, "domain"))},
                {"path", Text(Member(item, "path")).empty() ? "/" : Text(Member(item, "path"))},
                {"secure", item.value("secure", false)},
                {"httpOnly", item.value("httpOnly", false)}};
    const std::string same_site = Text(Member(item, "sameSite"));
    if (same_site == "Lax" || same_site == "Strict" || same_site == "None") cookie["sameSite"] = same_site;
    if (const double expires = Number(Member(item, "expires")); expires > 0) cookie["expires"] = expires;
    out.push_back(std::move(cookie));
  }
  return out;
}

void MergeFeature(std::vector<std::string>& switches, std::string_view name, std::string_view feature) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (auto& arg : switches) {
    if (!arg.starts_with(prefix)) continue;
    const auto features = base::Split(arg.substr(prefix.size()), ",");
    if (std::find(features.begin(), features.end(), feature) == features.end()) {
      arg += (arg.size() == prefix.size() ? "" : ",") + std::string(feature);
    }
    return;
  }
  switches.push_back(prefix + std::string(feature));
}

}  // namespace

base::Result<LaunchPlan> ReadLaunchPlan(std::span<const std::string> args, bool as_root) {
  LaunchPlan plan;
  const auto profile = SwitchValue(args, "user-data-dir");
  if (!profile || profile->empty()) return base::Fail(base::Error::New("no --user-data-dir= on the command line"));
  plan.profile_dir = *profile;
  const auto encoded = SwitchValue(args, "extended-parameters");
  if (!encoded) return base::Fail(base::Error::New("no --extended-parameters= on the command line"));
  WRENMOOR_ASSIGN_OR_RETURN(const Json extended, DecodedDocument(*encoded, "the extended parameters"));
  WRENMOOR_ASSIGN_OR_RETURN(const Json statics, ReadDocument(extended, "StaticConfig", true));
  WRENMOOR_ASSIGN_OR_RETURN(const Json dynamic, ReadDocument(extended, "DynamicConfig", true));
  WRENMOOR_ASSIGN_OR_RETURN(const Json imported, ReadDocument(extended, "CookiesFile", false));
  WRENMOOR_ASSIGN_OR_RETURN(plan.proxy, UsableProxy(statics));

  for (const auto& arg : args) {
    if (!arg.starts_with("--")) {
      plan.start_urls.push_back(arg);
      continue;
    }
    const std::string_view name = SwitchName(arg);
    if (std::find(std::begin(kReplacedSwitches), std::end(kReplacedSwitches), name) != std::end(kReplacedSwitches)) {
      continue;
    }
    plan.switches.push_back(arg);
  }
  const std::string scheme = plan.proxy.scheme == "http" ? "http://" : "socks5://";
  plan.switches.push_back("--proxy-server=" + scheme + plan.proxy.host + ":" + std::to_string(plan.proxy.port));
  // Loopback goes through the proxy too, and no name is ever resolved here.
  plan.switches.push_back("--proxy-bypass-list=<-loopback>");
  plan.switches.push_back("--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE " + plan.proxy.host);
  for (std::string_view quiet : kQuietSwitches) {
    if (std::find(plan.switches.begin(), plan.switches.end(), quiet) == plan.switches.end()) {
      plan.switches.emplace_back(quiet);
    }
  }
  for (std::string_view feature : kQuietFeatures) MergeFeature(plan.switches, "disable-features", feature);
  // A machine without a usable GPU still draws WebGL, on SwiftShader.
  if (std::find(plan.switches.begin(), plan.switches.end(), "--enable-unsafe-swiftshader") == plan.switches.end()) {
    plan.switches.emplace_back("--enable-unsafe-swiftshader");
  }
  const Json* automation = Member(statics, "AutomationControlled");
  plan.overrides.hide_automation = automation == nullptr || !automation->is_boolean() || automation->get<bool>();
  if (plan.overrides.hide_automation) MergeFeature(plan.switches, "disable-blink-features", "AutomationControlled");
  if (SwitchValue(args, "load-extension")) {
    MergeFeature(plan.switches, "disable-features", "DisableLoadExtensionCommandLineSwitch");
  }
  plan.switches.push_back("--remote-debugging-pipe");
  plan.switches.push_back("--no-startup-window");
  if (as_root) {
    plan.switches.push_back("--no-sandbox");
    plan.no_sandbox = true;
  }

  PageOverrides& o = plan.overrides;
  o.user_agent = SwitchValue(args, "user-agent").value_or("");
  if (const Json* meta = Member(statics, "UserAgentMetadata"); meta != nullptr && meta->is_object()) {
    o.user_agent_metadata = *meta;
  }
  o.platform = Text(Member(statics, "Platform"));
  o.languages = Languages(Member(statics, "Langs"));
  o.accept_language = Text(Member(statics, "AcceptLang"));
  o.time_zone = Text(Member(extended, "TimeZone"));
  if (o.time_zone.empty()) o.time_zone = Text(Member(dynamic, "TimeZone"));
  if (!o.time_zone.empty()) plan.environment.push_back("TZ=" + o.time_zone);
  std::string position = Text(Member(extended, "Geoposition"));
  if (position.empty()) position = Text(Member(dynamic, "Geoposition"));
  if (!position.empty()) o.geoposition = ParseGeoposition(position);
  plan.geolocation_setting = base::ToLower(Text(Member(statics, "GeolocationSetting")));
  double scale = 1;
  if (auto factor = SwitchValue(args, "force-device-scale-factor")) {
    if (auto parsed = base::ParseFloat(*factor); parsed && *parsed > 0 && std::isfinite(*parsed)) scale = *parsed;
    o.device_pixel_ratio = scale;
  }
  std::string screen = Text(Member(extended, "ScreenSize"));
  if (screen.empty()) screen = Text(Member(statics, "ScreenSize"));
  if (const auto parts = base::Split(screen, ","); parts.size() == 2) {
    auto w = base::ParseInt(base::TrimSpace(parts[0]), 10, 32);
    auto h = base::ParseInt(base::TrimSpace(parts[1]), 10, 32);
    if (w && h && *w > 0 && *h > 0) {
      o.screen_width = static_cast<int>(std::lround(static_cast<double>(*w) / scale));
      o.screen_height = static_cast<int>(std::lround(static_cast<double>(*h) / scale));
    }
  }
  o.hardware_concurrency = static_cast<int>(Number(Member(statics, "HardwareConcurrency")));
  o.device_memory = Number(Member(statics, "DeviceMemory"));

  WRENMOOR_ASSIGN_OR_RETURN(const Json webgl, ReadDocument(extended, "WebGLFP", false));
  o.webgl_vendor = Text(Member(webgl, "UNMASKED_VENDOR_WEBGL"));
  o.webgl_renderer = Text(Member(webgl, "UNMASKED_RENDERER_WEBGL"));
  if (webgl.is_object()) {
    for (const auto& [name, value] : webgl.items()) {
      const bool named =
          name == "UNMASKED_VENDOR_WEBGL" || name == "UNMASKED_RENDERER_WEBGL" || name == "GPUAdapterInfo";
      const bool empty_list = value.is_array() && value.empty();
      if (!named && !empty_list && !value.is_null()) o.webgl_parameters[name] = value;
    }
    if (const Json* adapter = Member(webgl, "GPUAdapterInfo"); adapter != nullptr && adapter->is_object()) {
      o.gpu_adapter = *adapter;
    }
  }
  o.canvas_seed = Integer(Member(statics, "CanvasMarkEx"));
  if (o.canvas_seed == 0) o.canvas_seed = Integer(Member(extended, "CanvasMark"));
  o.webgl_image_seed = Integer(Member(statics, "WebGLMarkEx"));
  if (o.webgl_image_seed == 0) o.webgl_image_seed = Integer(Member(extended, "WebGLMark"));
  o.audio_seed = Number(Member(statics, "AudioFp"));
  o.client_rect_seed = Number(Member(statics, "ClientRectFp"));
  for (const auto& [key, out] : {std::pair{"MediaDevices", &o.media_devices}, std::pair{"TTSEngines", &o.voices}}) {
    if (const Json* list = Member(statics, key); list != nullptr && list->is_array()) {
      for (const auto& item : *list) {
        if (item.is_object()) out->push_back(item);
      }
    }
  }
  o.fonts = ShownFonts(statics);
  if (!o.fonts.empty()) {
    plan.font_config = plan.profile_dir / "larkspire-fonts.conf";
    plan.font_config_text = FontConfigText(o.fonts, o.platform);
    plan.environment.push_back("FONTCONFIG_FILE=" + plan.font_config.string());
  }

  // The profile's own preferences for what Chromium has no switch for.
  plan.preferences = Json{{"safebrowsing", Json{{"enabled", false}, {"scout_reporting_enabled", false}}},
                          {"search", Json{{"suggest_enabled", false}}},
                          {"alternate_error_pages", Json{{"enabled", false}}},
                          {"translate", Json{{"enabled", false}}},
                          {"spellcheck", Json{{"use_spelling_service", false}}},
                          {"net", Json{{"network_prediction_options", 2}}},
                          {"browser", Json{{"has_seen_welcome_page", true}}}};
  if (!o.languages.empty()) {
    std::string joined;
    for (const auto& language : o.languages) joined += (joined.empty() ? "" : ",") + language;
    plan.preferences["intl"] = Json{{"accept_languages", joined}, {"selected_languages", joined}};
  }

  plan.cookies = DevToolsCookies(imported);
  if (const std::string path = Text(Member(statics, "CookiesExportPath")); !path.empty()) plan.cookie_export = path;
  if (const std::string path = Text(Member(statics, "PasswordExportPath")); !path.empty()) plan.password_export = path;
  return plan;
}

namespace {

void MergeInto(jsonutil::OrderedJson& into, const jsonutil::OrderedJson& from) {
  for (const auto& [key, value] : from.items()) {
    if (value.is_object() && into.contains(key) && into[key].is_object()) {
      MergeInto(into[key], value);
    } else {
      into[key] = value;
    }
  }
}

}  // namespace

// The rest of the file stays as Chromium wrote it, its integers integers
// and its members in their order: Chromium reads some numbers with no type
// check and aborts on one in another form.
base::Error MergePreferences(const fs::path& profile_dir, const Json& values) {
  const fs::path dir = profile_dir / "Default";
  const fs::path file = dir / "Preferences";
  jsonutil::OrderedJson preferences = jsonutil::OrderedJson::object();
  if (auto text = base::ReadFile(file, std::size_t{64} << 20)) {
    auto parsed = jsonutil::ParseOrdered(*text, {.max_bytes = std::size_t{64} << 20});
    if (parsed && parsed->is_object()) preferences = std::move(*parsed);
  }
  auto wanted = jsonutil::ParseOrdered(values.dump());
  if (!wanted) return wanted.error();
  const jsonutil::OrderedJson before = preferences;
  MergeInto(preferences, *wanted);
  if (preferences == before && fs::exists(file)) return {};
  if (auto err = base::MakeDirs(dir)) return err;
  return base::WriteFileAtomic(file, preferences.dump());
}

std::string CookieExportText(const Json& devtools_cookies) {
  Json out = Json::array();
  if (!devtools_cookies.is_array()) return out.dump();
  for (const auto& c : devtools_cookies) {
    if (!c.is_object()) continue;
    const std::string same_site = c.value("sameSite", "");
    const std::string same_site_code = same_site == "None"     ? "0"
                                       : same_site == "Lax"    ? "1"
                                       : same_site == "Strict" ? "2"
                                                               : "-1";
    const bool session = c.value("session", false);
    const double expires = c.contains("expires") && c["expires"].is_number() ? c["expires"].get<double>() : 0;
    const std::int64_t expiration = session || expires <= 0 ? 0 : static_cast<std::int64_t>(std::ceil(expires));
    out.push_back(Json{{"name", c.value("name", "")},
                       {"value", c.value("value", "")},
                       {"domain", c.value("domain", "")},
                       {"path", c.value("path", "/")},
                       {"expiration_time", std::to_string(expiration)},
                       {"secure", c.value("secure", false) ? "1" : "0"},
                       {"http_only", c.value("httpOnly", false) ? "1" : "0"},
                       {"same_site", same_site_code}});
  }
  return jsonutil::Compact(out);
}

std::string TabsText(const std::vector<std::string>& urls) {
  Json out = Json::array();
  for (const auto& url : urls) out.push_back(Json{{"url", url}});
  return jsonutil::Compact(out);
}

}  // namespace wrenmoor::standin

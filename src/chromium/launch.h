// The records around a fingerprint that a kernel family takes and gives:
// targets, capabilities, installations, launch settings and proxies,
// launch input and artifacts, generation requests and results. Keys marked
// "always" are written even when empty; an absent list or map under such a
// key is written as null.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "chromium/fingerprint.h"
#include "jsonutil/fields.h"

namespace wrenmoor::chromium {

// Every refusal of a request, path or identity wraps this sentinel.
extern const base::Error ErrInvalidFingerprintRequest;

using Feature = std::string;
using Support = std::string;
using RandomKind = std::string;
using FieldID = std::string;

inline constexpr std::string_view kSupportOverride = "override";
inline constexpr std::string_view kSupportUnsupported = "unsupported";

struct Target {
  Version kernel;      // always
  OperatingSystem os;  // always
  std::string os_version;
  friend bool operator==(const Target&, const Target&) = default;
};

struct Capability {
  Support support;  // always
  std::string reason;
  friend bool operator==(const Capability&, const Capability&) = default;
};

struct Capabilities {
  Opt<std::map<Feature, Capability>> features;  // always
  std::int64_t max_device_memory_gb = 0;
  Opt<std::vector<RandomKind>> random_kinds;  // always
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct Installation {
  Version version;
  std::string root;
  std::string executable;
  friend bool operator==(const Installation&, const Installation&) = default;
};

struct WebGLVendor {
  OperatingSystem os;
  std::string vendor;
  friend bool operator==(const WebGLVendor&, const WebGLVendor&) = default;
};

struct GenerateRequest {
  Target target;  // always
  // Absent asks for a new random seed; "" and "0" are seeds like any other.
  Opt<std::string> seed;
  // Absent generates every field; a present empty list only the common
  // identity.
  Opt<std::vector<FieldID>> fields;
  std::string ua_version;
  std::string template_id;
  std::string exclude_template;
  std::string exclude_renderer;
  Opt<ClientHints> client_hints;
  friend bool operator==(const GenerateRequest&, const GenerateRequest&) = default;
};

struct RandomRequest {
  GenerateRequest base;  // always
  RandomKind kind;       // always
  FieldID field;
  std::string vendor;
  bool availability_only = false;
  Hardware current_device_info;  // always
  friend bool operator==(const RandomRequest&, const RandomRequest&) = default;
};

struct RandomResult {
  Fingerprint fingerprint;  // always
  FieldID field;
  Opt<bool> available;
  std::int64_t alternative_count = 0;
  friend bool operator==(const RandomResult&, const RandomResult&) = default;
};

struct ProxyEndpoint {
  std::string scheme;  // always
  std::string host;
  std::int64_t port = 0;
  std::string username;
  std::string password;
  std::string config_json;
  std::string ip_channel;
  // Connected to first, in order; each may have upstreams of its own.
  std::vector<ProxyEndpoint> upstreams;
  friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&);
};

struct LaunchSettings {
  Mode browser_settings_mode;
  Opt<bool> automation_controlled;
  Opt<bool> secure_preference_sync;
  Opt<bool> cache_equal_profile_dir;
  Opt<bool> disable_password_filling;
  Opt<bool> disable_save_password;
  Opt<bool> force_process_exit;
  std::vector<std::string> strong_block_domains;
  std::string strong_block_version;
  Opt<std::string> allow_scan_ports;
  Opt<JSONValue> persist_extensions;
  Opt<JSONValue> media_devices;
  Opt<JSONValue> extension_setting;
  Opt<JSONValue> tts_engines;
  std::map<std::string, std::string> command_line;
  Opt<bool> disable_image;
  Opt<double> image_size;
  Opt<bool> disable_video;
  Opt<bool> restore_tabs;  // "openfb_tab"
  Opt<bool> virtual_camera;
  Opt<bool> open_google_api;
  Opt<bool> clear_storage;  // "del_slow_storage_switch"
  Mode clear_cache_mode;
  std::vector<std::string> clear_cache_types;
  Opt<bool> new_mobile_mode;
  std::vector<ProxyEndpoint> proxy_chain;
  friend bool operator==(const LaunchSettings&, const LaunchSettings&) = default;
};

struct LaunchInput {
  std::string id;  // always
  std::string user_id;
  std::string profile_dir;  // always
  std::string executable;
  std::string ffmpeg_path;         // never serialised
  std::string browser_icon_theme;  // never serialised
  Opt<ProxyEndpoint> proxy;
  LaunchSettings settings;  // always
  std::string cookies;
  std::vector<std::string> open_urls;
  std::vector<std::string> args;
  friend bool operator==(const LaunchInput&, const LaunchInput&) = default;
};

// Bytes written as standard Base64 text in JSON.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

struct WrittenArtifact {
  std::string name;
  Bytes data;
  friend bool operator==(const WrittenArtifact&, const WrittenArtifact&) = default;
};

struct LaunchArtifacts {
  Opt<std::vector<std::string>> flags;
  Opt<std::vector<std::string>> args;
  Opt<std::vector<std::string>> env;
  Opt<std::vector<std::string>> unset_env;
  Opt<std::vector<WrittenArtifact>> files;
  friend bool operator==(const LaunchArtifacts&, const LaunchArtifacts&) = default;
};

// The current time; the wall clock in production.
using Clock = std::function<base::Time()>;

// The merged value of one kernel switch: the comma lists of the five
// list-valued switches are joined, every other switch takes the incoming
// value.
std::string MergeArgumentValue(std::string_view name, std::string_view existing, std::string_view incoming);

bool VirtualCameraEnabled(const LaunchSettings& settings);

// The target a saved fingerprint is checked and launched against: its
// operating system and version, where a version left to chance ("all")
// takes the system the fingerprint was generated with.
Target SavedTarget(const Fingerprint& fp, Version kernel);

// Nil for a blank path (no custom FFmpeg) or an absolute path to a regular
// file the user may execute; otherwise a refusal wrapping
// ErrInvalidFingerprintRequest.
base::Error ValidateFFmpegPath(std::string_view path);

// Every upstream before the endpoint that uses it, depth first, each copy
// without upstreams. An absent list gives an absent result.
std::optional<std::vector<ProxyEndpoint>> FlattenProxyEndpoints(const std::optional<std::vector<ProxyEndpoint>>& list);

constexpr auto JsonFields(jsonutil::Tag<Target>) {
  using R = Target;
  return std::tuple{jsonutil::Field("kernel", &R::kernel), jsonutil::Field("os", &R::os),
                    Omit("os_version", &R::os_version)};
}
constexpr auto JsonFields(jsonutil::Tag<Capability>) {
  using R = Capability;
  return std::tuple{jsonutil::Field("support", &R::support), Omit("reason", &R::reason)};
}
constexpr auto JsonFields(jsonutil::Tag<Capabilities>) {
  using R = Capabilities;
  return std::tuple{jsonutil::Field("features", &R::features), Omit("max_device_memory_gb", &R::max_device_memory_gb),
                    jsonutil::Field("random_kinds", &R::random_kinds)};
}
constexpr auto JsonFields(jsonutil::Tag<Installation>) {
  using R = Installation;
  return std::tuple{jsonutil::Field("version", &R::version), jsonutil::Field("root", &R::root),
                    jsonutil::Field("executable", &R::executable)};
}
constexpr auto JsonFields(jsonutil::Tag<WebGLVendor>) {
  using R = WebGLVendor;
  return std::tuple{jsonutil::Field("os", &R::os), jsonutil::Field("vendor", &R::vendor)};
}
constexpr auto JsonFields(jsonutil::Tag<GenerateRequest>) {
  using R = GenerateRequest;
  return std::tuple{jsonutil::Field("target", &R::target),
                    Omit("seed", &R::seed),
                    Omit("fields", &R::fields),
                    Omit("ua_version", &R::ua_version),
                    Omit("template", &R::template_id),
                    Omit("exclude_template", &R::exclude_template),
                    Omit("exclude_renderer", &R::exclude_renderer),
                    Omit("client_hints", &R::client_hints)};
}
constexpr auto JsonFields(jsonutil::Tag<RandomRequest>) {
  using R = RandomRequest;
  return std::tuple{jsonutil::Field("base", &R::base),
                    jsonutil::Field("kind", &R::kind),
                    Omit("field", &R::field),
                    Omit("vendor", &R::vendor),
                    Omit("availability_only", &R::availability_only),
                    jsonutil::Field("current_device_info", &R::current_device_info)};
}
constexpr auto JsonFields(jsonutil::Tag<RandomResult>) {
  using R = RandomResult;
  return std::tuple{jsonutil::Field("fingerprint", &R::fingerprint), Omit("field", &R::field),
                    Omit("available", &R::available), Omit("alternative_count", &R::alternative_count)};
}
constexpr auto JsonFields(jsonutil::Tag<ProxyEndpoint>) {
  using R = ProxyEndpoint;
  return std::tuple{
      jsonutil::Field("scheme", &R::scheme), Omit("host", &R::host),          Omit("port", &R::port),
      Omit("username", &R::username),        Omit("password", &R::password),  Omit("config_json", &R::config_json),
      Omit("ip_channel", &R::ip_channel),    Omit("upstreams", &R::upstreams)};
}
constexpr auto JsonFields(jsonutil::Tag<LaunchSettings>) {
  using R = LaunchSettings;
  return std::tuple{Omit("browser_settings_mode", &R::browser_settings_mode),
                    Omit("automation_controlled", &R::automation_controlled),
                    Omit("secure_preference_sync", &R::secure_preference_sync),
                    Omit("cache_equal_profile_dir", &R::cache_equal_profile_dir),
                    Omit("disable_password_filling", &R::disable_password_filling),
                    Omit("disable_save_password", &R::disable_save_password),
                    Omit("force_process_exit", &R::force_process_exit),
                    Omit("strong_block_domains", &R::strong_block_domains),
                    Omit("strong_block_version", &R::strong_block_version),
                    Omit("allow_scan_ports", &R::allow_scan_ports),
                    Omit("persist_extensions", &R::persist_extensions),
                    Omit("media_devices", &R::media_devices),
                    Omit("extension_setting", &R::extension_setting),
                    Omit("tts_engines", &R::tts_engines),
                    Omit("command_line", &R::command_line),
                    Omit("disable_image", &R::disable_image),
                    Omit("image_size", &R::image_size),
                    Omit("disable_video", &R::disable_video),
                    Omit("openfb_tab", &R::restore_tabs),
                    Omit("virtual_camera", &R::virtual_camera),
                    Omit("open_google_api", &R::open_google_api),
                    Omit("del_slow_storage_switch", &R::clear_storage),
                    Omit("clear_cache_mode", &R::clear_cache_mode),
                    Omit("clear_cache_types", &R::clear_cache_types),
                    Omit("new_mobile_mode", &R::new_mobile_mode),
                    Omit("proxy_chain", &R::proxy_chain)};
}
constexpr auto JsonFields(jsonutil::Tag<LaunchInput>) {
  using R = LaunchInput;
  return std::tuple{jsonutil::Field("id", &R::id),
                    Omit("user_id", &R::user_id),
                    jsonutil::Field("profile_dir", &R::profile_dir),
                    Omit("executable", &R::executable),
                    Omit("proxy", &R::proxy),
                    jsonutil::Field("settings", &R::settings),
                    Omit("cookies", &R::cookies),
                    Omit("open_urls", &R::open_urls),
                    Omit("args", &R::args)};
}
constexpr auto JsonFields(jsonutil::Tag<WrittenArtifact>) {
  using R = WrittenArtifact;
  return std::tuple{jsonutil::Field("name", &R::name), jsonutil::Field("data", &R::data)};
}
constexpr auto JsonFields(jsonutil::Tag<LaunchArtifacts>) {
  using R = LaunchArtifacts;
  return std::tuple{jsonutil::Field("flags", &R::flags), jsonutil::Field("args", &R::args),
                    jsonutil::Field("env", &R::env), jsonutil::Field("unset_env", &R::unset_env),
                    jsonutil::Field("files", &R::files)};
}

}  // namespace wrenmoor::chromium

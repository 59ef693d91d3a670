// The browser identity a profile shows to web pages, kernel-neutral.
//
// Nearly every leaf is optional: an absent leaf is left out of the JSON form
// and means "not specified", which differs from 0, false, "" and []. The
// fourteen sections are always written. Text enumerations are plain texts:
// values outside the known sets are kept as they are.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "jsonutil/fields.h"

namespace wrenmoor::chromium {

using KernelID = std::string;
using OperatingSystem = std::string;
using Mode = std::string;
using DisplayKind = std::string;
using NetworkType = std::string;
using MediaDeviceKind = std::string;
using JSONKind = std::string;

inline constexpr std::string_view kKernelLarkspire = "larkspire";

inline constexpr std::string_view kOSWindows = "windows";
inline constexpr std::string_view kOSMacOS = "macos";
inline constexpr std::string_view kOSLinux = "linux";
inline constexpr std::string_view kOSAndroid = "android";
inline constexpr std::string_view kOSIOS = "ios";

inline constexpr std::string_view kJSONNull = "null";
inline constexpr std::string_view kJSONBool = "bool";
inline constexpr std::string_view kJSONNumber = "number";
inline constexpr std::string_view kJSONString = "string";
inline constexpr std::string_view kJSONArray = "array";
inline constexpr std::string_view kJSONObject = "object";

template <class T>
using Opt = std::optional<T>;
using Texts = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

struct Version {
  KernelID family;
  std::int64_t major = 0;
  std::string selected_version;
  std::string full_version;
  std::string revision;
  std::int64_t release_date = 0;
  std::string host_os;
  std::string host_arch;
  friend bool operator==(const Version&, const Version&) = default;
};

struct ClientHints {
  Opt<std::string> platform;
  Opt<std::string> platform_version;
  Opt<std::string> architecture;
  Opt<std::string> model;
  Opt<std::string> bitness;
  Opt<std::string> ua_full_version;
  Opt<bool> mobile;
  Opt<bool> wow64;
  friend bool operator==(const ClientHints&, const ClientHints&) = default;
};

struct Identity {
  Opt<OperatingSystem> os;
  Opt<std::string> os_version;
  Opt<Mode> os_selection_mode;
  Opt<Texts> os_candidates;
  Opt<std::string> system_version;
  Opt<std::string> resolved_system_version;
  Opt<std::string> platform;
  Opt<std::string> user_agent;
  Opt<ClientHints> client_hints;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// One capacity variant of a device model.
struct HardwareOption {
  std::string profile_id;
  std::int64_t cpu_cores = 0;
  Opt<std::int64_t> gpu_cores;
  std::int64_t physical_memory_gb = 0;
  std::int64_t browser_memory_gb = 0;
  friend bool operator==(const HardwareOption&, const HardwareOption&) = default;
};

// Facts of the hardware template behind a generated identity.
struct DeviceDetails {
  Opt<std::string> marketing_model;
  Opt<std::string> chip;
  Opt<std::int64_t> cpu_cores;
  Opt<std::int64_t> gpu_cores;
  Opt<std::int64_t> physical_memory_gb;
  Opt<DisplayKind> display_kind;
  Opt<std::int64_t> native_width_px;
  Opt<std::int64_t> native_height_px;
  Opt<std::string> detail_source;
  Opt<std::vector<HardwareOption>> hardware_options;
  friend bool operator==(const DeviceDetails&, const DeviceDetails&) = default;
};

struct Hardware {
  Opt<std::int64_t> cpu_cores;
  Opt<Mode> cpu_cores_mode;
  Opt<std::int64_t> memory_gb;
  Opt<Mode> memory_mode;
  Opt<std::string> device_name;
  Opt<Mode> device_name_mode;
  Opt<std::string> product_type;
  Opt<std::string> mac_address;
  Opt<Mode> mac_address_mode;
  Opt<std::int64_t> max_touch_points;
  Opt<DeviceDetails> device_details;
  friend bool operator==(const Hardware&, const Hardware&) = default;
};

struct GPUAdapter {
  Opt<std::string> vendor;
  Opt<std::string> architecture;
  Opt<std::string> device;
  Opt<std::string> description;
  friend bool operator==(const GPUAdapter&, const GPUAdapter&) = default;
};

struct GPU {
  Opt<Mode> mode;
  Opt<std::string> system;
  Opt<std::string> vendor;
  Opt<std::string> renderer;
  Opt<Mode> webgpu;
  Opt<GPUAdapter> adapter;
  friend bool operator==(const GPU&, const GPU&) = default;
};

struct Dimensions {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

struct Screen {
  Opt<Mode> mode;
  Opt<Dimensions> value;
  Opt<Mode> unit;
  Opt<Dimensions> system_resolution;
  Opt<double> device_scale;
  Opt<DisplayKind> display_kind;
  friend bool operator==(const Screen&, const Screen&) = default;
};

// A noise source: the switch and the seed are kept apart, so a disabled
// source keeps its seed.
struct NoiseField {
  Opt<bool> enabled;
  Opt<std::int64_t> seed;
  friend bool operator==(const NoiseField&, const NoiseField&) = default;
};

struct Noise {
  NoiseField canvas;
  NoiseField webgl_image;
  NoiseField audio;
  NoiseField client_rects;
  Opt<bool> speech_voices;
  Opt<Mode> gyroscope;
  Opt<bool> gyroscope_noise;
  friend bool operator==(const Noise&, const Noise&) = default;
};

struct Fonts {
  Opt<Mode> mode;
  Opt<Texts> allowed;
  Opt<Texts> disabled;
  Opt<Texts> catalog;
  Opt<TextMap> mapping;
  friend bool operator==(const Fonts&, const Fonts&) = default;
};

struct Locale {
  Opt<Mode> mode;
  Opt<Texts> languages;
  Opt<std::string> accept_language;
  Opt<std::string> ui_language;
  Opt<std::string> ui_language_value;
  friend bool operator==(const Locale&, const Locale&) = default;
};

struct Timezone {
  Opt<Mode> mode;
  Opt<std::string> value;
  friend bool operator==(const Timezone&, const Timezone&) = default;
};

struct Coordinates {
  double latitude = 0;
  double longitude = 0;
  double accuracy = 0;
  friend bool operator==(const Coordinates&, const Coordinates&) = default;
};

struct Geo {
  Opt<Mode> mode;
  Opt<Mode> permission;
  Opt<Coordinates> position;
  friend bool operator==(const Geo&, const Geo&) = default;
};

struct JSONMember;

// A kind-tagged JSON value carrying a vendor payload the model does not
// type; only the member matching `kind` is meaningful. Object members keep
// their order, repeated names included, until the value is handed on.
struct JSONValue {
  JSONKind kind;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JSONValue> array;
  std::vector<JSONMember> object;
  friend bool operator==(const JSONValue&, const JSONValue&);
};

struct JSONMember {
  std::string name;
  JSONValue value;
  friend bool operator==(const JSONMember&, const JSONMember&) = default;
};

struct WebRTC {
  Opt<Mode> mode;
  Opt<bool> disabled;
  Opt<std::string> address;
  Opt<std::string> local_address;
  Opt<JSONValue> stun;
  Opt<JSONValue> turn;
  friend bool operator==(const WebRTC&, const WebRTC&) = default;
};

struct MediaDevice {
  Opt<MediaDeviceKind> kind;
  Opt<std::string> label;
  Opt<std::string> device_id;
  Opt<std::string> group_id;
  friend bool operator==(const MediaDevice&, const MediaDevice&) = default;
};

struct Media {
  Opt<bool> enabled;
  Opt<Mode> mode;
  Opt<std::vector<MediaDevice>> devices;
  Opt<JSONValue> mask;
  Opt<std::int64_t> audio_inputs;
  Opt<std::int64_t> video_inputs;
  Opt<std::int64_t> audio_outputs;
  friend bool operator==(const Media&, const Media&) = default;
};

struct Features {
  Opt<Mode> do_not_track;
  Opt<Mode> hardware_acceleration;
  Opt<Mode> port_scan_protection;
  Opt<std::string> allow_scan_ports;
  Opt<bool> disable_tls_features;
  Opt<Texts> tls_ciphers;
  Opt<NetworkType> network_information_type;
  Opt<std::string> flash_plugin_setting;
  Opt<bool> disable_container;
  Opt<bool> disable_background_mode;
  Opt<bool> load_extension_error_box;
  Opt<TextMap> launch_args;
  friend bool operator==(const Features&, const Features&) = default;
};

// Cores and memory chosen by a device-info re-roll, replacing the
// template's values without changing the template.
struct DeviceOverride {
  Opt<std::int64_t> cpu_cores;
  Opt<std::int64_t> memory_gb;
  friend bool operator==(const DeviceOverride&, const DeviceOverride&) = default;
};

struct Generation {
  Opt<bool> randomize_on_launch;
  Opt<std::string> source;
  Opt<std::int64_t> version;
  Opt<std::string> seed;
  Opt<std::string> profile_id;
  Opt<std::string> ua_version_source;
  Opt<std::string> gpu_source;
  Opt<std::string> webgl_override;
  Opt<DeviceOverride> device_override;
  friend bool operator==(const Generation&, const Generation&) = default;
};

struct Fingerprint {
  Version kernel;
  Identity identity;
  Hardware hardware;
  GPU gpu;
  Screen screen;
  Noise noise;
  Fonts fonts;
  Locale locale;
  Timezone timezone;
  Geo geo;
  WebRTC webrtc;
  Media media;
  Features features;
  Generation generation;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// The compact JSON form, or an error for a non-finite decimal.
base::Result<std::string> EncodeFingerprint(const Fingerprint& fp);
// Reads a fingerprint from JSON text under the bounded strict reader.
// Members the model does not know are ignored; a member of the wrong type
// fails the read.
base::Result<Fingerprint> DecodeFingerprint(std::string_view text);
// DecodeFingerprint, failing where it fails with the same error, that keeps
// only the named sections ("kernel", "generation", ...); the others are
// checked and left empty.
base::Result<Fingerprint> DecodeFingerprintSections(std::string_view text,
                                                    std::initializer_list<std::string_view> sections);
// A deep copy through the JSON form.
Fingerprint CloneFingerprint(const Fingerprint& fp);

struct EffectiveWebGPUResult {
  std::string mode;                   // "webgl", "real" or "disabled"
  std::optional<GPUAdapter> adapter;  // only for "webgl"
};

// The WebGPU mode a GPU section stands for; every reader of the WebGPU
// policy goes through it so that they agree.
EffectiveWebGPUResult EffectiveWebGPU(const Opt<Mode>& mode, const Opt<std::string>& system,
                                      const Opt<std::string>& vendor, const Opt<std::string>& renderer,
                                      const Opt<Mode>& webgpu, const Opt<GPUAdapter>& adapter);
inline EffectiveWebGPUResult EffectiveWebGPU(const GPU& gpu) {
  return EffectiveWebGPU(gpu.mode, gpu.system, gpu.vendor, gpu.renderer, gpu.webgpu, gpu.adapter);
}

// JSON descriptions (found by argument-dependent lookup).
template <class R, class M>
constexpr auto Omit(std::string_view key, M R::*member) {
  return jsonutil::Field(key, member, jsonutil::kOmitEmpty);
}

constexpr auto JsonFields(jsonutil::Tag<Version>) {
  using R = Version;
  return std::tuple{jsonutil::Field("family", &R::family),
                    jsonutil::Field("major", &R::major),
                    Omit("selected_version", &R::selected_version),
                    Omit("full_version", &R::full_version),
                    Omit("revision", &R::revision),
                    Omit("release_date", &R::release_date),
                    Omit("host_os", &R::host_os),
                    Omit("host_arch", &R::host_arch)};
}
constexpr auto JsonFields(jsonutil::Tag<ClientHints>) {
  using R = ClientHints;
  return std::tuple{Omit("platform", &R::platform),
                    Omit("platform_version", &R::platform_version),
                    Omit("architecture", &R::architecture),
                    Omit("model", &R::model),
                    Omit("bitness", &R::bitness),
                    Omit("ua_full_version", &R::ua_full_version),
                    Omit("mobile", &R::mobile),
                    Omit("wow64", &R::wow64)};
}
constexpr auto JsonFields(jsonutil::Tag<Identity>) {
  using R = Identity;
  return std::tuple{Omit("os", &R::os),
                    Omit("os_version", &R::os_version),
                    Omit("os_selection_mode", &R::os_selection_mode),
                    Omit("os_candidates", &R::os_candidates),
                    Omit("system_version", &R::system_version),
                    Omit("resolved_system_version", &R::resolved_system_version),
                    Omit("platform", &R::platform),
                    Omit("user_agent", &R::user_agent),
                    Omit("client_hints", &R::client_hints)};
}
constexpr auto JsonFields(jsonutil::Tag<HardwareOption>) {
  using R = HardwareOption;
  return std::tuple{jsonutil::Field("profile_id", &R::profile_id), jsonutil::Field("cpu_cores", &R::cpu_cores),
                    Omit("gpu_cores", &R::gpu_cores), jsonutil::Field("physical_memory_gb", &R::physical_memory_gb),
                    jsonutil::Field("browser_memory_gb", &R::browser_memory_gb)};
}
constexpr auto JsonFields(jsonutil::Tag<DeviceDetails>) {
  using R = DeviceDetails;
  return std::tuple{Omit("marketing_model", &R::marketing_model),
                    Omit("chip", &R::chip),
                    Omit("cpu_cores", &R::cpu_cores),
                    Omit("gpu_cores", &R::gpu_cores),
                    Omit("physical_memory_gb", &R::physical_memory_gb),
                    Omit("display_kind", &R::display_kind),
                    Omit("native_width_px", &R::native_width_px),
                    Omit("native_height_px", &R::native_height_px),
                    Omit("detail_source", &R::detail_source),
                    Omit("hardware_options", &R::hardware_options)};
}
constexpr auto JsonFields(jsonutil::Tag<Hardware>) {
  using R = Hardware;
  return std::tuple{Omit("cpu_cores", &R::cpu_cores),
                    Omit("cpu_cores_mode", &R::cpu_cores_mode),
                    Omit("memory_gb", &R::memory_gb),
                    Omit("memory_mode", &R::memory_mode),
                    Omit("device_name", &R::device_name),
                    Omit("device_name_mode", &R::device_name_mode),
                    Omit("product_type", &R::product_type),
                    Omit("mac_address", &R::mac_address),
                    Omit("mac_address_mode", &R::mac_address_mode),
                    Omit("max_touch_points", &R::max_touch_points),
                    Omit("device_details", &R::device_details)};
}
constexpr auto JsonFields(jsonutil::Tag<GPUAdapter>) {
  using R = GPUAdapter;
  return std::tuple{Omit("vendor", &R::vendor), Omit("architecture", &R::architecture), Omit("device", &R::device),
                    Omit("description", &R::description)};
}
constexpr auto JsonFields(jsonutil::Tag<GPU>) {
  using R = GPU;
  return std::tuple{Omit("mode", &R::mode),         Omit("system", &R::system), Omit("vendor", &R::vendor),
                    Omit("renderer", &R::renderer), Omit("webgpu", &R::webgpu), Omit("adapter", &R::adapter)};
}
constexpr auto JsonFields(jsonutil::Tag<Dimensions>) {
  using R = Dimensions;
  return std::tuple{jsonutil::Field("width", &R::width), jsonutil::Field("height", &R::height)};
}
constexpr auto JsonFields(jsonutil::Tag<Screen>) {
  using R = Screen;
  return std::tuple{Omit("mode", &R::mode),
                    Omit("value", &R::value),
                    Omit("unit", &R::unit),
                    Omit("system_resolution", &R::system_resolution),
                    Omit("device_scale", &R::device_scale),
                    Omit("display_kind", &R::display_kind)};
}
constexpr auto JsonFields(jsonutil::Tag<NoiseField>) {
  using R = NoiseField;
  return std::tuple{Omit("enabled", &R::enabled), Omit("seed", &R::seed)};
}
constexpr auto JsonFields(jsonutil::Tag<Noise>) {
  using R = Noise;
  return std::tuple{jsonutil::Field("canvas", &R::canvas),       jsonutil::Field("webgl_image", &R::webgl_image),
                    jsonutil::Field("audio", &R::audio),         jsonutil::Field("client_rects", &R::client_rects),
                    Omit("speech_voices", &R::speech_voices),    Omit("gyroscope", &R::gyroscope),
                    Omit("gyroscope_noise", &R::gyroscope_noise)};
}
constexpr auto JsonFields(jsonutil::Tag<Fonts>) {
  using R = Fonts;
  return std::tuple{Omit("mode", &R::mode), Omit("allowed", &R::allowed), Omit("disabled", &R::disabled),
                    Omit("catalog", &R::catalog), Omit("mapping", &R::mapping)};
}
constexpr auto JsonFields(jsonutil::Tag<Locale>) {
  using R = Locale;
  return std::tuple{Omit("mode", &R::mode), Omit("languages", &R::languages),
                    Omit("accept_language", &R::accept_language), Omit("ui_language", &R::ui_language),
                    Omit("ui_language_value", &R::ui_language_value)};
}
constexpr auto JsonFields(jsonutil::Tag<Timezone>) {
  using R = Timezone;
  return std::tuple{Omit("mode", &R::mode), Omit("value", &R::value)};
}
constexpr auto JsonFields(jsonutil::Tag<Coordinates>) {
  using R = Coordinates;
  return std::tuple{jsonutil::Field("latitude", &R::latitude), jsonutil::Field("longitude", &R::longitude),
                    jsonutil::Field("accuracy", &R::accuracy)};
}
constexpr auto JsonFields(jsonutil::Tag<Geo>) {
  using R = Geo;
  return std::tuple{Omit("mode", &R::mode), Omit("permission", &R::permission), Omit("position", &R::position)};
}
constexpr auto JsonFields(jsonutil::Tag<JSONValue>) {
  using R = JSONValue;
  return std::tuple{jsonutil::Field("kind", &R::kind), Omit("bool", &R::boolean), Omit("number", &R::number),
                    Omit("string", &R::string),        Omit("array", &R::array),  Omit("object", &R::object)};
}
constexpr auto JsonFields(jsonutil::Tag<JSONMember>) {
  using R = JSONMember;
  return std::tuple{jsonutil::Field("name", &R::name), jsonutil::Field("value", &R::value)};
}
constexpr auto JsonFields(jsonutil::Tag<WebRTC>) {
  using R = WebRTC;
  return std::tuple{Omit("mode", &R::mode),       Omit("disabled", &R::disabled),
                    Omit("address", &R::address), Omit("local_address", &R::local_address),
                    Omit("stun", &R::stun),       Omit("turn", &R::turn)};
}
constexpr auto JsonFields(jsonutil::Tag<MediaDevice>) {
  using R = MediaDevice;
  return std::tuple{Omit("kind", &R::kind), Omit("label", &R::label), Omit("device_id", &R::device_id),
                    Omit("group_id", &R::group_id)};
}
constexpr auto JsonFields(jsonutil::Tag<Media>) {
  using R = Media;
  return std::tuple{Omit("enabled", &R::enabled),
                    Omit("mode", &R::mode),
                    Omit("devices", &R::devices),
                    Omit("mask", &R::mask),
                    Omit("audio_inputs", &R::audio_inputs),
                    Omit("video_inputs", &R::video_inputs),
                    Omit("audio_outputs", &R::audio_outputs)};
}
constexpr auto JsonFields(jsonutil::Tag<Features>) {
  using R = Features;
  return std::tuple{Omit("do_not_track", &R::do_not_track),
                    Omit("hardware_acceleration", &R::hardware_acceleration),
                    Omit("port_scan_protection", &R::port_scan_protection),
                    Omit("allow_scan_ports", &R::allow_scan_ports),
                    Omit("disable_tls_features", &R::disable_tls_features),
                    Omit("tls_ciphers", &R::tls_ciphers),
                    Omit("network_information_type", &R::network_information_type),
                    Omit("flash_plugin_setting", &R::flash_plugin_setting),
                    Omit("disable_container", &R::disable_container),
                    Omit("disable_background_mode", &R::disable_background_mode),
                    Omit("load_extension_error_box", &R::load_extension_error_box),
                    Omit("launch_args", &R::launch_args)};
}
constexpr auto JsonFields(jsonutil::Tag<DeviceOverride>) {
  using R = DeviceOverride;
  return std::tuple{Omit("cpu_cores", &R::cpu_cores), Omit("memory_gb", &R::memory_gb)};
}
constexpr auto JsonFields(jsonutil::Tag<Generation>) {
  using R = Generation;
  return std::tuple{Omit("randomize_on_launch", &R::randomize_on_launch),
                    Omit("source", &R::source),
                    Omit("version", &R::version),
                    Omit("seed", &R::seed),
                    Omit("profile_id", &R::profile_id),
                    Omit("ua_version_source", &R::ua_version_source),
                    Omit("gpu_source", &R::gpu_source),
                    Omit("webgl_override", &R::webgl_override),
                    Omit("device_override", &R::device_override)};
}
constexpr auto JsonFields(jsonutil::Tag<Fingerprint>) {
  using R = Fingerprint;
  return std::tuple{jsonutil::Field("kernel", &R::kernel),     jsonutil::Field("identity", &R::identity),
                    jsonutil::Field("hardware", &R::hardware), jsonutil::Field("gpu", &R::gpu),
                    jsonutil::Field("screen", &R::screen),     jsonutil::Field("noise", &R::noise),
                    jsonutil::Field("fonts", &R::fonts),       jsonutil::Field("locale", &R::locale),
                    jsonutil::Field("timezone", &R::timezone), jsonutil::Field("geo", &R::geo),
                    jsonutil::Field("webrtc", &R::webrtc),     jsonutil::Field("media", &R::media),
                    jsonutil::Field("features", &R::features), jsonutil::Field("generation", &R::generation)};
}

}  // namespace wrenmoor::chromium

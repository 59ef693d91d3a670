#include "migrate/legacy_fingerprint.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "kernelversion/major.h"

namespace wrenmoor::migrate {

namespace {

using chromium::Fingerprint;

struct FlatField {
  std::string_view name;
  FieldRef (*field)(Fingerprint&);
};

#define WRENMOOR_FLAT(name, member)                            \
  FlatField {                                                  \
    name, [](Fingerprint& f) -> FieldRef { return &f.member; } \
  }

// The flat names in decoding order.
const std::array<FlatField, 87> kFlatFields = {{
    WRENMOOR_FLAT("os_selection_mode", identity.os_selection_mode),
    WRENMOOR_FLAT("os_candidates", identity.os_candidates),
    WRENMOOR_FLAT("system_version", identity.system_version),
    WRENMOOR_FLAT("resolved_system_version", identity.resolved_system_version),
    WRENMOOR_FLAT("platform", identity.platform),
    WRENMOOR_FLAT("user_agent", identity.user_agent),
    WRENMOOR_FLAT("client_hints", identity.client_hints),
    WRENMOOR_FLAT("hardware_concurrency", hardware.cpu_cores),
    WRENMOOR_FLAT("hardware_concurrency_mode", hardware.cpu_cores_mode),
    WRENMOOR_FLAT("device_memory", hardware.memory_gb),
    WRENMOOR_FLAT("device_memory_mode", hardware.memory_mode),
    WRENMOOR_FLAT("device_name", hardware.device_name),
    WRENMOOR_FLAT("device_name_mode", hardware.device_name_mode),
    WRENMOOR_FLAT("product_type", hardware.product_type),
    WRENMOOR_FLAT("mac_address", hardware.mac_address),
    WRENMOOR_FLAT("mac_address_mode", hardware.mac_address_mode),
    WRENMOOR_FLAT("max_touch_points", hardware.max_touch_points),
    WRENMOOR_FLAT("device_details", hardware.device_details),
    WRENMOOR_FLAT("webgl_mode", gpu.mode),
    WRENMOOR_FLAT("webgl_system", gpu.system),
    WRENMOOR_FLAT("webgl_vendor", gpu.vendor),
    WRENMOOR_FLAT("webgl_renderer", gpu.renderer),
    WRENMOOR_FLAT("webgl_gpu_adapter", gpu.adapter),
    WRENMOOR_FLAT("webgpu", gpu.webgpu),
    WRENMOOR_FLAT("resolution", screen.mode),
    WRENMOOR_FLAT("resolution_unit", screen.unit),
    WRENMOOR_FLAT("sys_dpr", screen.device_scale),
    WRENMOOR_FLAT("display_kind", screen.display_kind),
    WRENMOOR_FLAT("noise_canvas", noise.canvas.enabled),
    WRENMOOR_FLAT("canvas_mark", noise.canvas.seed),
    WRENMOOR_FLAT("noise_webgl_image", noise.webgl_image.enabled),
    WRENMOOR_FLAT("webgl_mark", noise.webgl_image.seed),
    WRENMOOR_FLAT("noise_audio", noise.audio.enabled),
    WRENMOOR_FLAT("audio_fp", noise.audio.seed),
    WRENMOOR_FLAT("noise_client_rects", noise.client_rects.enabled),
    WRENMOOR_FLAT("client_rect_fp", noise.client_rects.seed),
    WRENMOOR_FLAT("noise_speech_voices", noise.speech_voices),
    WRENMOOR_FLAT("gyroscope", noise.gyroscope),
    WRENMOOR_FLAT("noise_gyroscope", noise.gyroscope_noise),
    WRENMOOR_FLAT("font", fonts.mode),
    WRENMOOR_FLAT("fonts", fonts.allowed),
    WRENMOOR_FLAT("disabled_fonts", fonts.disabled),
    WRENMOOR_FLAT("font_catalog", fonts.catalog),
    WRENMOOR_FLAT("fake_fonts", fonts.mapping),
    WRENMOOR_FLAT("langs_mode", locale.mode),
    WRENMOOR_FLAT("langs", locale.languages),
    WRENMOOR_FLAT("accept_lang", locale.accept_language),
    WRENMOOR_FLAT("ui_lang", locale.ui_language),
    WRENMOOR_FLAT("ui_lang_value", locale.ui_language_value),
    WRENMOOR_FLAT("timezone_mode", timezone.mode),
    WRENMOOR_FLAT("timezone", timezone.value),
    WRENMOOR_FLAT("geolocation", geo.mode),
    WRENMOOR_FLAT("geolocation_setting", geo.permission),
    WRENMOOR_FLAT("webrtc", webrtc.mode),
    WRENMOOR_FLAT("disable_webrtc", webrtc.disabled),
    WRENMOOR_FLAT("webrtc_address", webrtc.address),
    WRENMOOR_FLAT("webrtc_local_address", webrtc.local_address),
    WRENMOOR_FLAT("webrtc_stun", webrtc.stun),
    WRENMOOR_FLAT("webrtc_turn", webrtc.turn),
    WRENMOOR_FLAT("noise_media_devices", media.enabled),
    WRENMOOR_FLAT("media_devices_mode", media.mode),
    WRENMOOR_FLAT("media_devices", media.devices),
    WRENMOOR_FLAT("media_devices_mask", media.mask),
    WRENMOOR_FLAT("media_audioinput", media.audio_inputs),
    WRENMOOR_FLAT("media_videoinput", media.video_inputs),
    WRENMOOR_FLAT("media_audiooutput", media.audio_outputs),
    WRENMOOR_FLAT("do_not_track", features.do_not_track),
    WRENMOOR_FLAT("hardware_acceleration", features.hardware_acceleration),
    WRENMOOR_FLAT("port_scan_protection", features.port_scan_protection),
    WRENMOOR_FLAT("allow_scan_ports", features.allow_scan_ports),
    WRENMOOR_FLAT("disable_tls_features", features.disable_tls_features),
    WRENMOOR_FLAT("tls_ciphers", features.tls_ciphers),
    WRENMOOR_FLAT("network_information_type", features.network_information_type),
    WRENMOOR_FLAT("flash_plugin_setting", features.flash_plugin_setting),
    WRENMOOR_FLAT("disable_container", features.disable_container),
    WRENMOOR_FLAT("disable_background_mode", features.disable_background_mode),
    WRENMOOR_FLAT("load_extension_error_box", features.load_extension_error_box),
    WRENMOOR_FLAT("launch_args", features.launch_args),
    WRENMOOR_FLAT("generation_source", generation.source),
    WRENMOOR_FLAT("generation_version", generation.version),
    WRENMOOR_FLAT("switch_random_finger", generation.randomize_on_launch),
    WRENMOOR_FLAT("generation_seed", generation.seed),
    WRENMOOR_FLAT("generation_profile", generation.profile_id),
    WRENMOOR_FLAT("ua_version_source", generation.ua_version_source),
    WRENMOOR_FLAT("generation_gpu_source", generation.gpu_source),
    WRENMOOR_FLAT("generation_webgl_override", generation.webgl_override),
    WRENMOOR_FLAT("generation_device_override", generation.device_override),
}};

#undef WRENMOOR_FLAT

// Read after the table; the last three are accepted and not carried over.
constexpr std::array<std::string_view, 9> kSpecialNames = {
    "kernel_version",   "kernel_full_version", "os",
    "resolution_value", "sys_resolution",      "geoposition",
    "kernel_mode",      "ua_versions",         "resolution_selection_pending"};

// Older spellings that canonicalisation folds into the table's names.
constexpr std::array<std::string_view, 12> kOlderNames = {"canvas_id",
                                                          "webgl_image_id",
                                                          "audio_id",
                                                          "client_rects_id",
                                                          "dpr",
                                                          "timezone_value",
                                                          "random_fingerprint",
                                                          "webgl",
                                                          "gpu_adapterinfo_vendor",
                                                          "gpu_adapterinfo_architecture",
                                                          "gpu_adapterinfo_device",
                                                          "gpu_adapterinfo_description"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRenamed = {{
    {"canvas_id", "canvas_mark"},
    {"webgl_image_id", "webgl_mark"},
    {"audio_id", "audio_fp"},
    {"client_rects_id", "client_rect_fp"},
    {"dpr", "sys_dpr"},
    {"random_fingerprint", "switch_random_finger"},
}};

constexpr std::array<std::string_view, 4> kAdapterMembers = {"vendor", "architecture", "device", "description"};

constexpr std::array<std::string_view, 5> kEmulatedSystems = {
    chromium::kOSWindows, chromium::kOSMacOS, chromium::kOSLinux, chromium::kOSAndroid, chromium::kOSIOS};

}  // namespace

std::vector<MapField> MapFields(chromium::Fingerprint& fp) {
  std::vector<MapField> out;
  out.reserve(kFlatFields.size());
  for (const FlatField& f : kFlatFields) out.push_back({f.name, f.field(fp)});
  return out;
}

const std::set<std::string_view>& TableNames() {
  static const std::set<std::string_view> names = [] {
    std::set<std::string_view> s;
    for (const FlatField& f : kFlatFields) s.insert(f.name);
    return s;
  }();
  return names;
}

const std::set<std::string_view>& SpecialNames() {
  static const std::set<std::string_view> names(kSpecialNames.begin(), kSpecialNames.end());
  return names;
}

const std::set<std::string_view>& AllowedFlatNames() {
  static const std::set<std::string_view> names = [] {
    std::set<std::string_view> s = TableNames();
    s.insert(kSpecialNames.begin(), kSpecialNames.end());
    s.insert(kOlderNames.begin(), kOlderNames.end());
    return s;
  }();
  return names;
}

// ---- field rules ----------------------------------------------------------------

namespace {

base::Error ExpectString(const Value& v) {
  if (v.is_string()) return {};
  return base::Errorf("expected string, got %s", GoTypeName(v));
}

base::Error DecodeTexts(const Value& v, chromium::Texts& out) {
  if (v.is_string()) {
    std::vector<Value> items;
    for (auto& item : SplitCommas(v.text)) items.push_back(Value::String(std::move(item)));
    return DecodeJSON(Value::Array(std::move(items)), out);
  }
  return DecodeJSON(v, out);
}

base::Error DecodeMediaDevices(const Value& v, std::vector<chromium::MediaDevice>& out) {
  WRENMOOR_RETURN_IF_ERROR(CheckObjectList(v));
  Value folded = v;
  for (Value& item : folded.array) {
    if (!item.is_object()) continue;
    for (auto [older, newer] : {std::pair<std::string_view, std::string_view>{"deviceId", "device_id"},
                                std::pair<std::string_view, std::string_view>{"groupId", "group_id"}}) {
      Value* old_value = Find(item.object, older);
      if (!old_value) continue;
      if (!HasValue(item.object, newer)) item.object[std::string(newer)] = std::move(*old_value);
      item.object.erase(std::string(older));
    }
  }
  return DecodeJSON(folded, out);
}

base::Error DecodeDeviceOverride(const Value& v, chromium::DeviceOverride& out) {
  if (!v.is_object()) return base::Error::New("expected device override object");
  chromium::DeviceOverride read;
  if (HasValue(v.object, "hardware_concurrency")) {
    auto n = ParseWhole(*Find(v.object, "hardware_concurrency"));
    if (!n) return n.error();
    read.cpu_cores = *n;
  }
  if (HasValue(v.object, "device_memory")) {
    auto n = ParseWhole(*Find(v.object, "device_memory"));
    if (!n) return n.error();
    read.memory_gb = *n;
  }
  out = read;
  return {};
}

// Sets `field` from `read` only when reading succeeded.
template <class T, class Read>
base::Error Assign(chromium::Opt<T>* field, Read read) {
  T value{};
  WRENMOOR_RETURN_IF_ERROR(read(value));
  *field = std::move(value);
  return {};
}

}  // namespace

base::Result<chromium::ClientHints> ReadClientHints(const Value& value) {
  Value hints = value;
  if (value.is_string()) {
    auto object = DecodeObjectText(value.text);
    if (!object) return base::Fail(object.error());
    hints = Value::MakeObject(std::move(*object));
  }
  if (!hints.is_object()) return base::Fail(base::Error::New("expected client hints object"));
  for (std::string_view name : {"mobile", "wow64"}) {
    Value* member = Find(hints.object, name);
    if (!member || member->is_null()) continue;
    auto b = ParseBool(*member);
    if (!b) return base::Fail(b.error());
    *member = Value::Bool(*b);
  }
  chromium::ClientHints out;
  if (auto err = DecodeJSON(hints, out)) return base::Fail(err);
  return out;
}

base::Error DecodeField(const FieldRef& field, const Value& value) {
  using namespace chromium;
  return std::visit(
      [&](auto* f) -> base::Error {
        using T = typename std::remove_pointer_t<decltype(f)>::value_type;
        if constexpr (std::same_as<T, std::string>) {
          WRENMOOR_RETURN_IF_ERROR(ExpectString(value));
          *f = value.text;
          return {};
        } else if constexpr (std::same_as<T, std::int64_t>) {
          auto n = ParseWhole(value);
          if (!n) return n.error();
          *f = *n;
          return {};
        } else if constexpr (std::same_as<T, double>) {
          auto n = ParseFinite(value);
          if (!n) return n.error();
          *f = *n;
          return {};
        } else if constexpr (std::same_as<T, bool>) {
          auto b = ParseBool(value);
          if (!b) return b.error();
          *f = *b;
          return {};
        } else if constexpr (std::same_as<T, Texts>) {
          return Assign(f, [&](Texts& out) { return DecodeTexts(value, out); });
        } else if constexpr (std::same_as<T, TextMap>) {
          auto m = ReadStringMap(value);
          if (!m) return m.error();
          *f = std::move(*m);
          return {};
        } else if constexpr (std::same_as<T, JSONValue>) {
          auto j = JSONValueFromAny(value);
          if (!j) return j.error();
          *f = std::move(*j);
          return {};
        } else if constexpr (std::same_as<T, ClientHints>) {
          auto h = ReadClientHints(value);
          if (!h) return h.error();
          *f = std::move(*h);
          return {};
        } else if constexpr (std::same_as<T, std::vector<MediaDevice>>) {
          return Assign(f, [&](std::vector<MediaDevice>& out) { return DecodeMediaDevices(value, out); });
        } else if constexpr (std::same_as<T, DeviceOverride>) {
          return Assign(f, [&](DeviceOverride& out) { return DecodeDeviceOverride(value, out); });
        } else {
          // DeviceDetails and GPUAdapter: strict re-decoding.
          return Assign(f, [&](T& out) { return DecodeJSON(value, out); });
        }
      },
      field);
}

// ---- canonicalisation -------------------------------------------------------------

bool KnownTimeZone(std::string_view name) {
  if (name == "UTC" || name == "Local") return true;
  if (name.empty()) return false;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString canonical;
  UBool system = false;
  icu::TimeZone::getCanonicalID(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size())), canonical,
                                system, status);
  return U_SUCCESS(status) && system && canonical != icu::UnicodeString("Etc/Unknown");
}

void Canonicalize(Object& flat) {
  for (auto [older, newer] : kRenamed) {
    Value* old_value = Find(flat, older);
    if (!old_value) continue;
    const Value* current = Find(flat, newer);
    if (!current || current->is_null() || (current->is_string() && current->text.empty())) {
      flat[std::string(newer)] = std::move(*old_value);
    }
    flat.erase(std::string(older));
  }

  if (Value* zone_value = Find(flat, "timezone_value")) {
    const std::string zone = Scalar(Find(flat, "timezone"));
    const std::string candidate = Scalar(zone_value);
    if ((zone.empty() || !KnownTimeZone(zone)) && !candidate.empty() && KnownTimeZone(candidate)) {
      flat["timezone"] = std::move(*zone_value);
    }
    flat.erase("timezone_value");
  }

  if (Value* envelope = Find(flat, "webgl")) {
    Value webgl = std::move(*envelope);
    flat.erase("webgl");
    if (webgl.is_object()) {
      for (auto [inner, outer] :
           {std::pair<std::string_view, std::string_view>{"system", "webgl_system"},
            std::pair<std::string_view, std::string_view>{"unmasked_vendor", "webgl_vendor"},
            std::pair<std::string_view, std::string_view>{"unmasked_renderer", "webgl_renderer"}}) {
        const Value* member = Find(webgl.object, inner);
        if (member && !HasValue(flat, outer)) flat[std::string(outer)] = *member;
      }
      const Value* webgpu = Find(webgl.object, "webgpu");
      if (webgpu && webgpu->is_object()) {
        const Value* existing = Find(flat, "webgl_gpu_adapter");
        Value adapter = existing && existing->is_object() ? *existing : Value::MakeObject({});
        for (std::string_view name : kAdapterMembers) {
          const Value* info = Find(webgpu->object, "gpu_adapterinfo_" + std::string(name));
          if (info && !HasValue(adapter.object, name)) adapter.object[std::string(name)] = *info;
        }
        flat["webgl_gpu_adapter"] = std::move(adapter);
      }
    }
  }

  for (std::string_view name : kAdapterMembers) {
    const std::string flat_name = "gpu_adapterinfo_" + std::string(name);
    Value* info = Find(flat, flat_name);
    if (!info) continue;
    Value value = std::move(*info);
    flat.erase(flat_name);
    Value* adapter = Find(flat, "webgl_gpu_adapter");
    if (!adapter || !adapter->is_object()) {
      flat["webgl_gpu_adapter"] = Value::MakeObject({});
      adapter = Find(flat, "webgl_gpu_adapter");
    }
    if (!Find(adapter->object, name)) adapter->object[std::string(name)] = std::move(value);
  }

  if (Value* webrtc = Find(flat, "webrtc")) {
    const std::string word = Scalar(webrtc);
    if (word == "replace") *webrtc = Value::String("proxy");
    if (word == "real") *webrtc = Value::String("local");
    if (word == "proxy_udp") *webrtc = Value::String("disable_udp");
  }
  if (Value* webgpu = Find(flat, "webgpu")) {
    const std::string word = Scalar(webgpu);
    if (word == "off" || word == "0") *webgpu = Value::String("disabled");
    if (word == "1") *webgpu = Value::String("webgl");
    if (word == "2") *webgpu = Value::String("real");
  }
}

// ---- the typed fingerprint -------------------------------------------------------

namespace {

std::size_t CountDots(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '.')); }

}  // namespace

base::Result<chromium::Fingerprint> FingerprintFromLegacy(const Object& flat) {
  Fingerprint fp;
  fp.kernel.family = std::string(chromium::kKernelLarkspire);
  Object copy = flat;
  Canonicalize(copy);

  for (const FlatField& f : kFlatFields) {
    const Value* value = Find(copy, f.name);
    if (!value || value->is_null()) continue;
    if (auto err = DecodeField(f.field(fp), *value)) {
      return base::Fail(base::Errorf("Larkspire field %s: %w", f.name, err));
    }
  }
  for (const auto& [name, value] : copy) {
    if (!TableNames().contains(name) && !SpecialNames().contains(name)) {
      return base::Fail(base::Errorf("unknown Larkspire fingerprint field %q", name));
    }
  }

  if (HasValue(copy, "kernel_version")) {
    const std::string version = Scalar(Find(copy, "kernel_version"));
    fp.kernel.selected_version = version;
    if (!version.empty()) {
      const std::int64_t major = kernelversion::Major(version);
      if (major == 0) return base::Fail(base::Errorf("invalid kernel version %q", version));
      fp.kernel.major = major;
      if (CountDots(version) == 3) fp.kernel.full_version = version;
    }
  }

  if (HasValue(copy, "os")) {
    const std::string os = Scalar(Find(copy, "os"));
    const auto colon = os.find(':');
    const std::string family = os.substr(0, colon);
    if (std::find(kEmulatedSystems.begin(), kEmulatedSystems.end(), family) == kEmulatedSystems.end()) {
      return base::Fail(base::Error::New("invalid emulated OS family"));
    }
    fp.identity.os = family;
    if (colon != std::string::npos) fp.identity.os_version = os.substr(colon + 1);
  }

  if (const std::string full = Scalar(Find(copy, "kernel_full_version")); !full.empty()) {
    const std::int64_t major = kernelversion::Major(full);
    if (CountDots(full) != 3 || major == 0 || major != fp.kernel.major) {
      return base::Fail(base::Error::New("kernel_full_version must be a four-part version of the selected major"));
    }
    fp.kernel.full_version = full;
  }

  for (auto [name, target] :
       {std::pair<std::string_view, chromium::Opt<chromium::Dimensions>*>{"resolution_value", &fp.screen.value},
        std::pair<std::string_view, chromium::Opt<chromium::Dimensions>*>{"sys_resolution",
                                                                          &fp.screen.system_resolution}}) {
    const std::string text = Scalar(Find(copy, name));
    if (text.empty() || text == "none") continue;
    auto dims = ParseDimensions(text);
    if (!dims) return base::Fail(dims.error());
    *target = *dims;
  }

  if (const std::string position = Scalar(Find(copy, "geoposition")); !position.empty()) {
    const auto parts = base::Split(position, ",");
    double numbers[3] = {0, 0, 0};
    bool ok = parts.size() == 3;
    for (std::size_t i = 0; ok && i < 3; ++i) {
      auto n = base::ParseFloat(base::TrimSpace(parts[i]));
      ok = n && std::isfinite(*n);
      if (ok) numbers[i] = *n;
    }
    if (!ok) return base::Fail(base::Errorf("invalid geolocation %q", position));
    fp.geo.position = chromium::Coordinates{numbers[0], numbers[1], numbers[2]};
  }
  return fp;
}

}  // namespace wrenmoor::migrate

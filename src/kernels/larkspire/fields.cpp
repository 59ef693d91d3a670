#include "kernels/larkspire/fields.h"

#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "jsonutil/record.h"

namespace wrenmoor::kernels::larkspire {

namespace c = chromium;
using jsonutil::Json;

namespace {

constexpr std::string_view kGeneratedFields[] = {
    "system_version",
    "platform",
    "user_agent",
    "client_hints",
    "hardware_concurrency",
    "device_memory",
    "device_name",
    "mac_address",
    "device_details",
    "webgl_system",
    "webgl_vendor",
    "webgl_renderer",
    "webgl_gpu_adapter",
    "sys_dpr",
    "display_kind",
    "canvas_mark",
    "webgl_mark",
    "audio_fp",
    "client_rect_fp",
    "fonts",
    "generation_source",
    "generation_version",
    "generation_seed",
    "generation_profile",
    "ua_version_source",
    "generation_gpu_source",
    "generation_webgl_override",
    "generation_device_override",
};

bool IsGenerated(std::string_view name) {
  for (auto g : kGeneratedFields) {
    if (g == name) return true;
  }
  return false;
}

// The name of a value's type as Go prints it with %T.
std::string GoTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "[]interface {}";
    case Json::value_t::object:
      return "map[string]interface {}";
    default:
      return "float64";
  }
}

double NumberOf(const Json& v) { return v.get<double>(); }

// A value in Go's default printed form (%v).
std::string GoValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += GoValue(v[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + GoValue(it.value());
      }
      return out + "]";
    }
    default:
      return base::Sprintf("%v", NumberOf(v));
  }
}

// A round trip through the JSON form, giving the generic value.
template <class T>
Json ThroughJSON(const T& v) {
  auto parsed = jsonutil::Parse(jsonutil::Encode(v));
  return parsed ? std::move(*parsed) : Json();
}

// Reads a value into T through its JSON form, refusing unknown members.
template <class T>
base::Result<T> DecodeJSON(const Json& value) {
  WRENMOOR_ASSIGN_OR_RETURN(auto text, jsonutil::Marshal(value));
  jsonutil::DecodeOptions options;
  options.case_insensitive = true;
  options.disallow_unknown = true;
  return jsonutil::Decode<T>(text, options);
}

base::Result<bool> ParseBool(const Json& value) {
  const std::string s = Scalar(value);
  if (s.empty() || s == "0" || s == "off" || s == "false") return false;
  if (s == "1" || s == "on" || s == "true") return true;
  return base::Fail(base::Errorf("expected boolean, got %v", GoValue(value)));
}

base::Result<std::int64_t> ParseIntegral(const Json& value) {
  auto f = base::ParseFloat(Scalar(value));
  // 2^63 is the first double outside the signed 64-bit range.
  if (f && std::isfinite(*f) && std::trunc(*f) == *f && *f >= -9223372036854775808.0 && *f < 9223372036854775808.0) {
    return static_cast<std::int64_t>(*f);
  }
  return base::Fail(base::Errorf("expected integral number, got %v", GoValue(value)));
}

base::Result<double> ParseNumber(const Json& value) {
  auto f = base::ParseFloat(Scalar(value));
  if (f && std::isfinite(*f)) return *f;
  return base::Fail(base::Errorf("expected finite number, got %v", GoValue(value)));
}

base::Result<c::ClientHints> ReadClientHints(const Json& value) {
  if (!value.is_object()) return base::Fail(base::Error::New("expected client hints object"));
  Json copy = value;
  for (const char* key : {"mobile", "wow64"}) {
    auto it = copy.find(key);
    if (it == copy.end() || it->is_null()) continue;
    WRENMOOR_ASSIGN_OR_RETURN(auto b, ParseBool(*it));
    *it = b;
  }
  return DecodeJSON<c::ClientHints>(copy);
}

base::Result<c::DeviceOverride> ReadDeviceOverride(const Json& value) {
  if (!value.is_object()) return base::Fail(base::Error::New("expected device override object"));
  c::DeviceOverride out;
  for (auto [key, target] :
       {std::pair{"hardware_concurrency", &out.cpu_cores}, std::pair{"device_memory", &out.memory_gb}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    WRENMOOR_ASSIGN_OR_RETURN(auto n, ParseIntegral(*it));
    *target = n;
  }
  return out;
}

base::Result<c::Texts> ReadTexts(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty()) return c::Texts{};
    return base::Split(s, ",");
  }
  return DecodeJSON<c::Texts>(value);
}

template <class T>
base::Error Replace(c::Opt<T>* field, base::Result<T> value) {
  if (!value) return value.error();
  *field = std::move(*value);
  return {};
}

std::string ShortestPlain(double v) { return base::FormatFloat(v, 'f', -1); }

}  // namespace

std::span<const std::string_view> GeneratedFieldNames() { return kGeneratedFields; }

std::string Scalar(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return GoValue(value);
}

std::vector<MapField> MapFields(c::Fingerprint& fp) {
  auto& id = fp.identity;
  auto& hw = fp.hardware;
  auto& gpu = fp.gpu;
  auto& noise = fp.noise;
  auto& f = fp.features;
  auto& g = fp.generation;
  return {
      {"os_selection_mode", &id.os_selection_mode},
      {"os_candidates", &id.os_candidates},
      {"system_version", &id.system_version},
      {"resolved_system_version", &id.resolved_system_version},
      {"platform", &id.platform},
      {"user_agent", &id.user_agent},
      {"client_hints", &id.client_hints},
      {"hardware_concurrency", &hw.cpu_cores},
      {"hardware_concurrency_mode", &hw.cpu_cores_mode},
      {"device_memory", &hw.memory_gb},
      {"device_memory_mode", &hw.memory_mode},
      {"device_name", &hw.device_name},
      {"device_name_mode", &hw.device_name_mode},
      {"product_type", &hw.product_type},
      {"mac_address", &hw.mac_address},
      {"mac_address_mode", &hw.mac_address_mode},
      {"max_touch_points", &hw.max_touch_points},
      {"device_details", &hw.device_details},
      {"webgl_mode", &gpu.mode},
      {"webgl_system", &gpu.system},
      {"webgl_vendor", &gpu.vendor},
      {"webgl_renderer", &gpu.renderer},
      {"webgl_gpu_adapter", &gpu.adapter},
      {"webgpu", &gpu.webgpu},
      {"resolution", &fp.screen.mode},
      {"resolution_unit", &fp.screen.unit},
      {"sys_dpr", &fp.screen.device_scale},
      {"display_kind", &fp.screen.display_kind},
      {"noise_canvas", &noise.canvas.enabled},
      {"canvas_mark", &noise.canvas.seed},
      {"noise_webgl_image", &noise.webgl_image.enabled},
      {"webgl_mark", &noise.webgl_image.seed},
      {"noise_audio", &noise.audio.enabled},
      {"audio_fp", &noise.audio.seed},
      {"noise_client_rects", &noise.client_rects.enabled},
      {"client_rect_fp", &noise.client_rects.seed},
      {"noise_speech_voices", &noise.speech_voices},
      {"gyroscope", &noise.gyroscope},
      {"noise_gyroscope", &noise.gyroscope_noise},
      {"font", &fp.fonts.mode},
      {"fonts", &fp.fonts.allowed},
      {"disabled_fonts", &fp.fonts.disabled},
      {"font_catalog", &fp.fonts.catalog},
      {"fake_fonts", &fp.fonts.mapping},
      {"langs_mode", &fp.locale.mode},
      {"langs", &fp.locale.languages},
      {"accept_lang", &fp.locale.accept_language},
      {"ui_lang", &fp.locale.ui_language},
      {"ui_lang_value", &fp.locale.ui_language_value},
      {"timezone_mode", &fp.timezone.mode},
      {"timezone", &fp.timezone.value},
      {"geolocation", &fp.geo.mode},
      {"geolocation_setting", &fp.geo.permission},
      {"webrtc", &fp.webrtc.mode},
      {"disable_webrtc", &fp.webrtc.disabled},
      {"webrtc_address", &fp.webrtc.address},
      {"webrtc_local_address", &fp.webrtc.local_address},
      {"webrtc_stun", &fp.webrtc.stun},
      {"webrtc_turn", &fp.webrtc.turn},
      {"noise_media_devices", &fp.media.enabled},
      {"media_devices_mode", &fp.media.mode},
      {"media_devices", &fp.media.devices},
      {"media_devices_mask", &fp.media.mask},
      {"media_audioinput", &fp.media.audio_inputs},
      {"media_videoinput", &fp.media.video_inputs},
      {"media_audiooutput", &fp.media.audio_outputs},
      {"do_not_track", &f.do_not_track},
      {"hardware_acceleration", &f.hardware_acceleration},
      {"port_scan_protection", &f.port_scan_protection},
      {"allow_scan_ports", &f.allow_scan_ports},
      {"disable_tls_features", &f.disable_tls_features},
      {"tls_ciphers", &f.tls_ciphers},
      {"network_information_type", &f.network_information_type},
      {"flash_plugin_setting", &f.flash_plugin_setting},
      {"disable_container", &f.disable_container},
      {"disable_background_mode", &f.disable_background_mode},
      {"load_extension_error_box", &f.load_extension_error_box},
      {"launch_args", &f.launch_args},
      {"generation_source", &g.source},
      {"generation_version", &g.version},
      {"switch_random_finger", &g.randomize_on_launch},
      {"generation_seed", &g.seed},
      {"generation_profile", &g.profile_id},
      {"ua_version_source", &g.ua_version_source},
      {"generation_gpu_source", &g.gpu_source},
      {"generation_webgl_override", &g.webgl_override},
      {"generation_device_override", &g.device_override},
  };
}

base::Result<Json> VendorValue(const c::JSONValue& value) {
  if (value.kind == c::kJSONBool) return Json(value.boolean);
  if (value.kind == c::kJSONNull) return Json();
  if (value.kind == c::kJSONNumber) {
    if (!std::isfinite(value.number)) return base::Fail(base::Error::New("non-finite vendor JSON number"));
    return Json(value.number);
  }
  if (value.kind == c::kJSONString) return Json(value.string);
  if (value.kind == c::kJSONArray) {
    Json out = Json::array();
    for (const auto& e : value.array) {
      auto v = VendorValue(e);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return out;
  }
  if (value.kind == c::kJSONObject) {
    Json out = Json::object();
    for (const auto& m : value.object) {
      if (out.contains(m.name)) return base::Fail(base::Errorf("duplicate vendor JSON member %q", m.name));
      auto v = VendorValue(m.value);
      if (!v) return v;
      out[m.name] = std::move(*v);
    }
    return out;
  }
  return base::Fail(base::Errorf("unknown vendor JSON kind %q", value.kind));
}

base::Result<Json> EncodeField(const FieldRef& field) {
  return std::visit(
      [](auto* f) -> base::Result<Json> {
        using T = typename std::remove_pointer_t<decltype(f)>::value_type;
        const T& v = **f;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, double>) {
          return Json(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return Json(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, c::JSONValue>) {
          return VendorValue(v);
        } else if constexpr (std::is_same_v<T, c::DeviceOverride>) {
          Json out = Json::object();
          if (v.cpu_cores) out["hardware_concurrency"] = *v.cpu_cores;
          if (v.memory_gb) out["device_memory"] = *v.memory_gb;
          return out;
        } else {
          Json out = ThroughJSON(v);
          if constexpr (std::is_same_v<T, c::ClientHints>) {
            for (const char* key : {"mobile", "wow64"}) {
              auto it = out.find(key);
              if (it != out.end() && it->is_boolean()) *it = it->template get<bool>() ? "1" : "";
            }
          } else if constexpr (std::is_same_v<T, std::vector<c::MediaDevice>>) {
            for (auto& device : out) {
              for (auto [from, to] : {std::pair{"device_id", "deviceId"}, std::pair{"group_id", "groupId"}}) {
                auto it = device.find(from);
                if (it == device.end()) continue;
                Json moved = std::move(*it);
                device.erase(from);
                device[to] = std::move(moved);
              }
            }
          }
          return out;
        }
      },
      field);
}

base::Error DecodeField(const FieldRef& field, const Json& value) {
  return std::visit(
      [&](auto* f) -> base::Error {
        using T = typename std::remove_pointer_t<decltype(f)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
          return Replace(f, ParseBool(value));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return Replace(f, ParseIntegral(value));
        } else if constexpr (std::is_same_v<T, double>) {
          return Replace(f, ParseNumber(value));
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!value.is_string()) return base::Errorf("expected string, got %s", GoTypeName(value));
          *f = value.get<std::string>();
          return {};
        } else if constexpr (std::is_same_v<T, c::Texts>) {
          return Replace(f, ReadTexts(value));
        } else if constexpr (std::is_same_v<T, c::ClientHints>) {
          return Replace(f, ReadClientHints(value));
        } else if constexpr (std::is_same_v<T, c::DeviceOverride>) {
          return Replace(f, ReadDeviceOverride(value));
        } else {
          return Replace(f, DecodeJSON<T>(value));
        }
      },
      field);
}

namespace {

// Whether EncodeField can refuse a value of this field: only vendor payloads
// can hold what the flat form refuses (see VendorValue).
bool EncodingCanFail(const FieldRef& field) { return std::holds_alternative<c::Opt<c::JSONValue>*>(field); }

// The set fields of `fp` in table order, those `keep` names put into the map.
// A field left out is still encoded when its encoding can fail, so every
// subset fails where the whole map does, with the same error.
template <class Keep>
base::Result<FlatMap> SetFields(const c::Fingerprint& fp, Keep keep) {
  c::Fingerprint& view = const_cast<c::Fingerprint&>(fp);  // read only
  FlatMap out = Json::object();
  for (const auto& entry : MapFields(view)) {
    const bool set = std::visit([](auto* f) { return f->has_value(); }, entry.field);
    if (!set) continue;
    const bool kept = keep(entry.name);
    if (!kept && !EncodingCanFail(entry.field)) continue;
    auto value = EncodeField(entry.field);
    if (!value) return base::Fail(base::Errorf("Larkspire field %s: %w", entry.name, value.error()));
    if (kept) out[std::string(entry.name)] = std::move(*value);
  }
  if (fp.kernel.major != 0) out["kernel_version"] = base::FormatInt(fp.kernel.major);
  if (!fp.kernel.selected_version.empty()) out["kernel_version"] = fp.kernel.selected_version;
  return out;
}

}  // namespace

base::Result<FlatMap> DeviceLookupFields(const c::Fingerprint& fp) {
  return SetFields(
      fp, [](std::string_view name) { return name == "generation_profile" || name == "generation_device_override"; });
}

base::Result<FlatMap> ApplicationFields(const c::Fingerprint& fp) {
  WRENMOOR_ASSIGN_OR_RETURN(FlatMap out, SetFields(fp, [](std::string_view) { return true; }));
  if (fp.identity.os) {
    std::string os = *fp.identity.os;
    if (fp.identity.os_version) os += ":" + *fp.identity.os_version;
    out["os"] = std::move(os);
  }
  if (const auto& v = fp.screen.value) out["resolution_value"] = base::Sprintf("%dx%d", v->width, v->height);
  if (const auto& v = fp.screen.system_resolution) out["sys_resolution"] = base::Sprintf("%d_%d", v->width, v->height);
  if (const auto& p = fp.geo.position) {
    out["geoposition"] =
        ShortestPlain(p->latitude) + "," + ShortestPlain(p->longitude) + "," + ShortestPlain(p->accuracy);
  }
  for (const char* name : {"fonts", "langs"}) {
    auto it = out.find(name);
    if (it == out.end() || !it->is_array()) continue;
    std::vector<std::string> parts;
    for (const auto& e : *it) parts.push_back(Scalar(e));
    *it = base::Join(parts, ",");
  }
  return out;
}

base::Result<c::Fingerprint> DecodeGeneratedFields(const FlatMap& flat) {
  Json work = flat.is_object() ? flat : Json::object();
  for (const char* container : {"fingerprint", "device_info"}) {
    auto it = work.find(container);
    if (it == work.end()) continue;
    Json inner = std::move(*it);
    work.erase(container);
    if (!inner.is_object()) continue;
    for (auto m = inner.begin(); m != inner.end(); ++m) work[m.key()] = m.value();
  }
  if (auto it = work.find("field"); it != work.end() && it->is_string()) {
    const std::string name = it->get<std::string>();
    auto v = work.find("value");
    Json value = v == work.end() ? Json() : *v;
    work[name] = std::move(value);
  }
  for (const char* name : {"field", "value", "available", "alternative_count"}) work.erase(name);
  for (auto [from, to] : {std::pair{"canvas_id", "canvas_mark"}, std::pair{"webgl_image_id", "webgl_mark"},
                          std::pair{"audio_id", "audio_fp"}, std::pair{"client_rects_id", "client_rect_fp"}}) {
    auto it = work.find(from);
    if (it == work.end()) continue;
    Json value = std::move(*it);
    work.erase(from);
    work[to] = std::move(value);
  }
  if (auto it = work.find("webgl"); it != work.end() && it->is_object()) {
    const Json webgl = std::move(*it);
    work.erase("webgl");
    auto member = [&](const char* key) { return webgl.contains(key) ? webgl[key] : Json(); };
    work["webgl_system"] = member("system");
    work["webgl_vendor"] = member("unmasked_vendor");
    work["webgl_renderer"] = member("unmasked_renderer");
    if (auto wg = webgl.find("webgpu"); wg != webgl.end() && wg->is_object()) {
      auto sub = [&](const char* key) { return wg->contains(key) ? (*wg)[key] : Json(); };
      work["webgl_gpu_adapter"] =
          Json{{"vendor", sub("gpu_adapterinfo_vendor")}, {"architecture", sub("gpu_adapterinfo_architecture")}};
    }
  }

  c::Fingerprint fp;
  fp.kernel.family = std::string(c::kKernelLarkspire);
  for (const auto& entry : MapFields(fp)) {
    if (!IsGenerated(entry.name)) continue;
    auto it = work.find(std::string(entry.name));
    if (it == work.end()) continue;
    if (!it->is_null()) {
      if (auto err = DecodeField(entry.field, *it)) {
        return base::Fail(base::Errorf("Larkspire generated field %s: %w", entry.name, err));
      }
    }
    work.erase(it);
  }
  if (auto it = work.find("kernel_version"); it != work.end()) {
    const std::string text = Scalar(*it);
    work.erase(it);
    fp.kernel.selected_version = text;
    const auto dot = text.find('.');
    auto major = base::Atoi(text.substr(0, dot));
    if (!major || *major < 1) return base::Fail(base::Errorf("invalid generated kernel version %q", text));
    fp.kernel.major = *major;
    if (dot != std::string::npos) fp.kernel.full_version = text;
  }
  if (fp.kernel.full_version.empty() && fp.identity.client_hints && fp.identity.client_hints->ua_full_version &&
      !fp.identity.client_hints->ua_full_version->empty()) {
    fp.kernel.full_version = *fp.identity.client_hints->ua_full_version;
  }
  if (auto it = work.find("sys_resolution"); it != work.end()) {
    WRENMOOR_ASSIGN_OR_RETURN(auto dims, ParseDimensions(Scalar(*it)));
    fp.screen.system_resolution = dims;
    work.erase(it);
  }
  if (!work.empty()) return base::Fail(base::Errorf("unknown Larkspire generated field %q", work.begin().key()));
  return fp;
}

base::Result<c::Dimensions> ParseDimensions(std::string_view text) {
  std::vector<std::string> fields;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t sep = 0;
    if (text[i] == 'x' || text[i] == 'X' || text[i] == '*' || text[i] == ',' || text[i] == '_') {
      sep = 1;
    } else if (text.substr(i).starts_with("\u00d7")) {
      sep = 2;
    }
    if (sep) {
      if (!current.empty()) fields.push_back(std::move(current));
      current.clear();
      i += sep;
    } else {
      current += text[i++];
    }
  }
  if (!current.empty()) fields.push_back(std::move(current));
  auto invalid = [&] { return base::Fail(base::Errorf("invalid dimensions %q", text)); };
  if (fields.size() != 2) return invalid();
  std::int64_t values[2] = {};
  for (int i = 0; i < 2; ++i) {
    auto v = base::Atoi(base::TrimSpace(fields[i]));
    if (!v || *v <= 0) return invalid();
    values[i] = *v;
  }
  return c::Dimensions{values[0], values[1]};
}

}  // namespace wrenmoor::kernels::larkspire

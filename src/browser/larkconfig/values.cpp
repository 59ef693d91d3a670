#include <cmath>

#include "base/strconv.h"
#include "base/strings.h"
#include "browser/larkconfig/internal.h"
#include "chromium/fingerprint.h"

namespace wrenmoor::browser::larkconfig {

const base::Error ErrInvalidConfiguration = base::Error::New("invalid Larkspire configuration");

const Json* Lookup(const Json* map, std::string_view key) {
  if (map == nullptr || !map->is_object()) return nullptr;
  auto it = map->find(key);
  if (it == map->end()) return nullptr;
  return &*it;
}

std::optional<double> Number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  double v = 0;
  if (value->is_number()) {
    v = value->get<double>();
  } else if (value->is_string()) {
    auto parsed = base::ParseFloat(value->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    v = *parsed;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

bool Enabled(const Json* value) {
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  auto n = Number(value);
  return n && *n == 1;
}

std::string TrimmedText(const Json* map, std::string_view key) {
  const Json* v = Lookup(map, key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
}

std::string Mode(const Json* map, std::string_view key) { return base::ToLower(TrimmedText(map, key)); }

Json CloneObject(const Json* value) {
  if (value != nullptr && value->is_object()) return *value;
  return Json::object();
}

std::vector<std::string> StringsOf(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->is_array()) {
    for (const auto& item : *value) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  } else if (value->is_string()) {
    for (const auto& part : base::Split(value->get_ref<const std::string&>(), ",")) {
      auto trimmed = base::TrimSpace(part);
      if (!trimmed.empty()) out.emplace_back(trimmed);
    }
  }
  return out;
}

std::string ScalarText(const Json* value) {
  if (value == nullptr) return {};
  if (value->is_string()) return std::string(base::TrimSpace(value->get_ref<const std::string&>()));
  if (value->is_number_integer()) {
    return value->is_number_unsigned() ? base::FormatUint(value->get<std::uint64_t>())
                                       : base::FormatInt(value->get<std::int64_t>());
  }
  if (value->is_number_float()) {
    double v = value->get<double>();
    if (!std::isfinite(v)) return {};
    return base::FormatFloat(v, 'f', -1, 64);
  }
  return {};
}

Json BrowserSettings(const Json* advanced) {
  const std::string mode = Mode(advanced, "browser_settings_mode");
  if (mode == "default") return Json{{"openfb_tab", true}};
  Json s = CloneObject(advanced);
  auto absent = [&](const char* key) {
    const Json* v = Lookup(s, key);
    return v == nullptr || v->is_null();
  };
  if (absent("openfb_tab")) s["openfb_tab"] = true;
  if (mode == "custom" && absent("open_google_api")) s["open_google_api"] = false;
  return s;
}

void MergeFeatures(Json& switches, std::string_view name, const std::vector<std::string>& items) {
  const std::string key(name);
  const std::string existing = ScalarText(Lookup(switches, key));
  switches[key] = chromium::MergeArgumentValue(name, existing, base::Join(items, ","));
}

std::int64_t LeadingMajor(const Json& fingerprint) {
  std::string text = TrimmedText(fingerprint, "kernel_version");
  if (auto dot = text.find('.'); dot != std::string::npos) text.resize(dot);
  auto n = base::ParseInt(text, 10, 64);
  return n ? *n : 0;
}

std::string PlatformKind(const Json& fingerprint) {
  const std::string platform = TrimmedText(fingerprint, "platform");
  if (platform == "iPhone") return "ios";
  if (platform == "Linux armv7I" || platform == "Linux armv81" || platform == "Linux armv8I") return "android";
  return "desktop";
}

std::string PlatformFamily(std::string_view text) {
  const std::string lower = base::ToLower(text);
  if (lower == "ios" || lower == "ipad" || lower == "ipod" || lower == "iphone") return "ios";
  if (lower == "macos" || lower == "mac os x" || lower == "macintel") return "macos";
  if (lower == "win32") return "windows";
  if (lower == "linux armv7i" || lower == "linux armv81" || lower == "linux armv8i") return "android";
  if (lower == "linux x86_64") return "linux";
  return lower;
}

WebGPUSettings EffectiveWebGPUOf(const Json& fingerprint) {
  const Json* adapter = Lookup(fingerprint, "webgl_gpu_adapter");
  chromium::GPUAdapter gpu_adapter;
  gpu_adapter.vendor = TrimmedText(adapter, "vendor");
  gpu_adapter.architecture = TrimmedText(adapter, "architecture");
  gpu_adapter.device = TrimmedText(adapter, "device");
  gpu_adapter.description = TrimmedText(adapter, "description");
  auto opt = [](std::string s) -> chromium::Opt<std::string> { return s; };
  auto result = chromium::EffectiveWebGPU(chromium::Opt<chromium::Mode>(Mode(fingerprint, "webgl_mode")), std::nullopt,
                                          opt(TrimmedText(fingerprint, "webgl_vendor")),
                                          opt(TrimmedText(fingerprint, "webgl_renderer")),
                                          chromium::Opt<chromium::Mode>(Mode(fingerprint, "webgpu")), gpu_adapter);
  WebGPUSettings out;
  out.mode = result.mode;
  if (result.mode == "webgl" && result.adapter) {
    Json a = Json::object();
    a["vendor"] = result.adapter->vendor.value_or("");
    a["architecture"] = result.adapter->architecture.value_or("");
    if (auto d = result.adapter->device.value_or(""); !base::TrimSpace(d).empty()) a["device"] = d;
    if (auto d = result.adapter->description.value_or(""); !base::TrimSpace(d).empty()) a["description"] = d;
    out.adapter = std::move(a);
  }
  return out;
}

std::string WebRTCMode(const Json& fingerprint) {
  std::string mode = Mode(fingerprint, "webrtc");
  if (mode == "replace") return "proxy";
  if (mode == "real") return "local";
  if (mode == "proxy_udp") return "disable_udp";
  return mode;
}

}  // namespace wrenmoor::browser::larkconfig

#include "migrate/legacy_checks.h"

#include <array>
#include <optional>
#include <type_traits>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "chromium/fingerprint.h"
#include "jsonutil/fields.h"
#include "migrate/legacy_fingerprint.h"

namespace wrenmoor::migrate {

namespace {

using Warnings = std::vector<std::string>;

void Append(Warnings& out, Warnings more) {
  for (auto& w : more) out.push_back(std::move(w));
}

// Null, "", false, a zero number, [] and {}.
bool IsEmptyValue(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return !v.boolean;
    case Value::Kind::kNumber:
      return IsZeroNumber(v.text);
    case Value::Kind::kString:
      return v.text.empty();
    case Value::Kind::kArray:
      return v.array.empty();
    case Value::Kind::kObject:
      return v.object.empty();
  }
  return false;
}

std::optional<Value> Member(const Object& object, std::string_view name) {
  const Value* v = Find(object, name);
  if (!v) return std::nullopt;
  return *v;
}

Value TextList(const Value& v) {
  if (!v.is_string()) return v;
  std::vector<Value> items;
  for (auto& item : SplitCommas(v.text)) items.push_back(Value::String(std::move(item)));
  return Value::Array(std::move(items));
}

// The counterpart in the canonicalised flat map of an outer member.
std::optional<Value> Counterpart(const Object& flat, const std::string& name) {
  if (name == "screen_width" || name == "screen_height") {
    std::string text = Scalar(Find(flat, "resolution_value"));
    if (text.empty() || text == "none") text = Scalar(Find(flat, "sys_resolution"));
    auto dims = ParseDimensions(text);
    if (!dims) return Member(flat, name);
    return Value::Number(std::to_string(name == "screen_width" ? dims->width : dims->height));
  }
  if (name == "languages" || name == "locale") {
    auto langs = Member(flat, "langs");
    if (!langs) return std::nullopt;
    Value list = TextList(*langs);
    if (name == "locale" && list.is_array() && !list.array.empty()) return list.array.front();
    return list;
  }
  if (name == "latitude" || name == "longitude") {
    auto parts = base::Split(Scalar(Find(flat, "geoposition")), ",");
    if (parts.size() != 3) return Member(flat, name);
    return Value::String(std::string(base::TrimSpace(parts[name == "latitude" ? 0 : 1])));
  }
  if (name == "do_not_track") {
    auto value = Member(flat, "do_not_track");
    auto b = ParseBool(value ? *value : Value::Null());
    if (b) return Value::Bool(*b);
    return value;
  }
  if (name == "webrtc_public_ip") return Member(flat, "webrtc_address");
  if (name == "canvas_noise") return Member(flat, "noise_canvas");
  if (name == "audio_noise") return Member(flat, "noise_audio");
  return Member(flat, name);
}

// ---- record pruning ---------------------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
void PruneStruct(Value& v, const std::string& path, Warnings& out);

template <class R>
bool PruneMember(std::string_view name, Value& v, const std::string& path, Warnings& out) {
  return std::apply(
      [&](const auto&... f) {
        return ([&] {
          if (f.key != name) return false;
          using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
          PruneStruct<M>(v, path, out);
          return true;
        }() || ...);
      },
      JsonFields(jsonutil::Tag<R>{}));
}

template <class T>
void PruneStruct(Value& v, const std::string& path, Warnings& out) {
  if constexpr (IsOptional<T>::value) {
    PruneStruct<typename T::value_type>(v, path, out);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return;
    for (Value& e : v.array) PruneStruct<typename T::value_type>(e, path, out);
  } else if constexpr (jsonutil::HasJsonFields<T>) {
    if (!v.is_object()) return;
    for (auto it = v.object.begin(); it != v.object.end();) {
      if (PruneMember<T>(it->first, it->second, path + "." + it->first, out)) {
        ++it;
        continue;
      }
      out.push_back(base::Sprintf("丢弃未知键: %s.%s", path, it->first));
      it = v.object.erase(it);
    }
  }
}

constexpr std::array<std::string_view, 4> kAdapterMembers = {"vendor", "architecture", "device", "description"};

}  // namespace

const std::set<std::string_view>& ShadowNames() {
  static const std::set<std::string_view> names = {"user_agent",
                                                   "platform",
                                                   "screen_width",
                                                   "screen_height",
                                                   "timezone",
                                                   "locale",
                                                   "languages",
                                                   "latitude",
                                                   "longitude",
                                                   "webrtc_public_ip",
                                                   "geoip",
                                                   "color_depth",
                                                   "hardware_concurrency",
                                                   "device_memory",
                                                   "webgl_vendor",
                                                   "webgl_renderer",
                                                   "do_not_track",
                                                   "canvas_noise",
                                                   "audio_noise"};
  return names;
}

std::vector<std::string> VerifyShadows(const Object& document, const Object& flat) {
  Object copy = flat;
  Canonicalize(copy);
  Warnings out;
  for (const auto& [name, outer] : document) {
    if (!ShadowNames().contains(name) || IsEmptyValue(outer)) continue;
    const std::optional<Value> inner = Counterpart(copy, name);
    if (Equivalent(&outer, inner ? &*inner : nullptr)) continue;
    if (inner && EncodeValue(outer) == EncodeValue(*inner)) continue;
    out.push_back(base::Sprintf("外层影子字段 %s 与内层不一致，以内层为准并丢弃外层值", name));
  }
  return out;
}

std::vector<std::string> AliasWarnings(const Object& flat) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPairs = {{
      {"canvas_id", "canvas_mark"},
      {"webgl_image_id", "webgl_mark"},
      {"audio_id", "audio_fp"},
      {"client_rects_id", "client_rect_fp"},
      {"dpr", "sys_dpr"},
      {"timezone_value", "timezone"},
      {"random_fingerprint", "switch_random_finger"},
  }};
  Warnings out;
  for (auto [first, second] : kPairs) {
    const Value* a = Find(flat, first);
    const Value* b = Find(flat, second);
    if (a && b && !Equivalent(a, b)) {
      out.push_back(base::Sprintf("指纹别名冲突: %s / %s；按文档优先级转换", first, second));
    }
  }
  const std::string version = Scalar(Find(flat, "kernel_version"));
  auto major = base::Atoi(std::string_view(version).substr(0, version.find('.')));
  const std::int64_t number = major ? *major : 0;
  if (number == 0) {
    out.push_back("未选择内核版本：保留未配置指纹，启动前需重新配置");
  } else if (number <= 139) {
    out.push_back(base::Sprintf("内核 %d 已不受支持：保留数据，启动前需选择受支持内核", number));
  }
  return out;
}

std::vector<std::string> PruneNestedFingerprint(Object& flat) {
  Warnings out;
  if (Value* hints = Find(flat, "client_hints"); hints && hints->is_string()) {
    if (auto object = ReadLegacyJSON(hints->text)) *hints = Value::MakeObject(std::move(*object));
  }
  if (Value* v = Find(flat, "client_hints")) {
    PruneStruct<chromium::ClientHints>(*v, "fingerprint.larkspire.client_hints", out);
  }
  if (Value* v = Find(flat, "device_details")) {
    PruneStruct<chromium::DeviceDetails>(*v, "fingerprint.larkspire.device_details", out);
  }
  if (Value* v = Find(flat, "webgl_gpu_adapter")) {
    PruneStruct<chromium::GPUAdapter>(*v, "fingerprint.larkspire.webgl_gpu_adapter", out);
  }

  if (Value* devices = Find(flat, "media_devices"); devices && devices->is_array()) {
    static const std::set<std::string_view> kAllowed = {"kind",    "label",     "deviceId",
                                                        "groupId", "device_id", "group_id"};
    for (Value& device : devices->array) {
      if (!device.is_object()) continue;
      Append(out, PruneObject(device.object, "fingerprint.larkspire.media_devices", kAllowed));
      for (auto [older, newer] : {std::pair<std::string_view, std::string_view>{"deviceId", "device_id"},
                                  std::pair<std::string_view, std::string_view>{"groupId", "group_id"}}) {
        const Value* a = Find(device.object, older);
        const Value* b = Find(device.object, newer);
        if (a && b && !Equivalent(a, b)) {
          out.push_back(base::Sprintf("媒体设备别名冲突: %s / %s；保留 canonical", older, newer));
        }
      }
    }
  }

  if (Value* o = Find(flat, "generation_device_override"); o && o->is_object()) {
    static const std::set<std::string_view> kAllowed = {"hardware_concurrency", "device_memory"};
    Append(out, PruneObject(o->object, "fingerprint.larkspire.generation_device_override", kAllowed));
  }

  if (Value* webgl = Find(flat, "webgl"); webgl && webgl->is_object()) {
    static const std::set<std::string_view> kAllowed = {"system", "unmasked_vendor", "unmasked_renderer", "webgpu"};
    Append(out, PruneObject(webgl->object, "fingerprint.larkspire.webgl", kAllowed));
    for (auto [inner, outer] : {std::pair<std::string_view, std::string_view>{"system", "webgl_system"},
                                std::pair<std::string_view, std::string_view>{"unmasked_vendor", "webgl_vendor"},
                                std::pair<std::string_view, std::string_view>{"unmasked_renderer", "webgl_renderer"}}) {
      const Value* a = Find(webgl->object, inner);
      const Value* b = Find(flat, outer);
      if (a && b && !Equivalent(a, b)) out.push_back(base::Sprintf("GPU envelope 冲突: %s；保留 canonical", outer));
    }
    if (Value* webgpu = Find(webgl->object, "webgpu"); webgpu && webgpu->is_object()) {
      static const std::set<std::string_view> kInfo = {"gpu_adapterinfo_vendor", "gpu_adapterinfo_architecture",
                                                       "gpu_adapterinfo_device", "gpu_adapterinfo_description"};
      Append(out, PruneObject(webgpu->object, "fingerprint.larkspire.webgl.webgpu", kInfo));
      if (const Value* adapter = Find(flat, "webgl_gpu_adapter"); adapter && adapter->is_object()) {
        for (std::string_view name : kAdapterMembers) {
          const Value* a = Find(webgpu->object, "gpu_adapterinfo_" + std::string(name));
          const Value* b = Find(adapter->object, name);
          if (a && b && !Equivalent(a, b)) {
            out.push_back(base::Sprintf(
                "GPU adapter 别名冲突: webgl.webgpu.gpu_adapterinfo_%s / webgl_gpu_adapter.%s；保留 canonical", name,
                name));
          }
        }
      }
    }
  }

  if (const Value* adapter = Find(flat, "webgl_gpu_adapter"); adapter && adapter->is_object()) {
    for (std::string_view name : kAdapterMembers) {
      const Value* a = Find(flat, "gpu_adapterinfo_" + std::string(name));
      const Value* b = Find(adapter->object, name);
      if (a && b && !Equivalent(a, b)) {
        out.push_back(base::Sprintf("GPU adapter 别名冲突: gpu_adapterinfo_%s / webgl_gpu_adapter.%s；保留 canonical",
                                    name, name));
      }
    }
  }
  return out;
}

std::vector<std::string> DropUnknownFingerprint(Object& flat) {
  return DropMembers(
      flat, [](std::string_view name) { return AllowedFlatNames().contains(name); },
      [](std::string_view name) { return base::Sprintf("丢弃未知 fingerprint.larkspire 键: %s", name); });
}

}  // namespace wrenmoor::migrate

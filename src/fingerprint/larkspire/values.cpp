// The user agent, the client hints and the value of each generator field.
#include <re2/re2.h>

#include <cmath>

#include "base/strconv.h"
#include "base/strings.h"
#include "fingerprint/larkspire/generator_state.h"

namespace wrenmoor::fingerprint::larkspire {

namespace {

std::string_view PlatformToken(std::string_view system) {
  if (system == kWindows) return "Windows NT 10.0; Win64; x64";
  if (system == kMac) return "Macintosh; Intel Mac OS X 10_15_7";
  if (system == kAndroid) return "Linux; Android 10; K";
  return "X11; Linux x86_64";
}

std::string NoiseID(const Generator& g, std::string_view label, std::uint64_t span, std::int64_t offset) {
  return base::FormatInt(static_cast<std::int64_t>(ChoiceNumber(g, label) % span) + offset);
}

std::string UpperHex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += base::Sprintf("%02X", static_cast<int>(bytes[i]));
  return out;
}

}  // namespace

std::string UserAgent(const Generator& g) {
  const std::string reduced = g.full.substr(0, g.full.find('.')) + ".0.0.0";
  if (g.system == kIOS) {
    std::string version = g.os_version;
    std::replace(version.begin(), version.end(), '.', '_');
    return base::Sprintf(
        "Mozilla/5.0 (iPhone; CPU iPhone OS %s like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/%s "
        "Mobile/15E148 Safari/604.1",
        version, g.full);
  }
  return base::Sprintf("Mozilla/5.0 (%s) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%s%s Safari/537.36",
                       PlatformToken(g.system), reduced, g.system == kAndroid ? " Mobile" : "");
}

FlatMap ClientHints(const Generator& g) {
  if (g.system == kIOS) return nullptr;
  FlatMap hints = FlatMap::object();
  hints["platform"] = g.system == kMac ? "macOS" : g.system;
  hints["architecture"] = g.profile->architecture;
  hints["bitness"] = "64";
  hints["model"] = "";
  hints["mobile"] = "";
  hints["wow64"] = "";
  std::string platform_version = g.os_version;
  if (g.system == kWindows) platform_version = g.os_major == 10 ? "10.0.0" : "15.0.0";
  if (!platform_version.empty()) hints["platform_version"] = platform_version;
  if (g.full_known) hints["ua_full_version"] = g.full;
  if (g.system == kAndroid) {
    hints["model"] = g.profile->model;
    hints["mobile"] = "1";
    hints["architecture"] = "";
    hints["bitness"] = "";
  }
  return hints;
}

std::string DeviceName(const Generator& g) {
  const auto digest = Digest(g, "device-name");
  const std::string h = UpperHex(digest.data(), 4);
  if (g.system == kWindows) return "DESKTOP-" + h.substr(0, 7);
  if (g.system == kLinux) return "linux-" + base::ToLower(h.substr(0, 7));
  return g.profile->model + "-" + h.substr(0, 4);
}

std::string MacAddress(const Generator& g) {
  auto digest = Digest(g, "mac-address");
  digest[0] = static_cast<unsigned char>((digest[0] & ~1u) | 2u);
  return base::Sprintf("%02x:%02x:%02x:%02x:%02x:%02x", static_cast<int>(digest[0]), static_cast<int>(digest[1]),
                       static_cast<int>(digest[2]), static_cast<int>(digest[3]), static_cast<int>(digest[4]),
                       static_cast<int>(digest[5]));
}

FlatMap WebGLValue(const GPUIdentity& gpu) {
  FlatMap webgpu = FlatMap::object();
  webgpu["gpu_adapterinfo_vendor"] = gpu.webgpu.vendor;
  webgpu["gpu_adapterinfo_architecture"] = gpu.webgpu.architecture;
  FlatMap out = FlatMap::object();
  out["system"] = gpu.system;
  out["unmasked_vendor"] = gpu.unmasked_vendor;
  out["unmasked_renderer"] = gpu.unmasked_renderer;
  out["webgpu"] = std::move(webgpu);
  return out;
}

FlatMap FieldValue(const Generator& g, std::string_view id) {
  const HardwareProfile& hw = *g.profile;
  if (id == "kernel_version") return g.kernel;
  if (id == "webgl") return WebGLValue(GPUOf(hw));
  if (id == "hardware_concurrency") return hw.cores;
  if (id == "device_memory") return base::FormatInt(VisibleMemory(hw, g.major));
  if (id == "device_name") return DeviceName(g);
  if (id == "mac_address") return MacAddress(g);
  if (id == "canvas_id") return NoiseID(g, id, 9000, 1000);
  if (id == "webgl_image_id") return NoiseID(g, id, 9000, 1000);
  if (id == "audio_id") return NoiseID(g, id, 3001, -1000);
  if (id == "client_rects_id") return NoiseID(g, id, 10001, -5000);
  if (id == "fonts") {
    const auto* fonts = TheCatalog().FontList(hw.fonts);
    return fonts ? base::Join(*fonts, ",") : std::string();
  }
  return nullptr;
}

base::Error ValidateScreenValue(std::string_view key, std::string_view text) {
  if (text.empty()) return {};
  if (key == "sys_dpr") {
    auto v = base::ParseFloat(text);
    if (!v || !std::isfinite(*v) || *v <= 0 || *v > 8) return Invalid("sys_dpr 必须为 0 到 8 之间的正数");
    return {};
  }
  static const RE2 pattern(R"(^[1-9]\d{0,3}[_x][1-9]\d{0,3}$)");
  if (!RE2::FullMatch(text, pattern)) return Invalid("sys_resolution 必须为宽_高");
  const std::size_t sep = text.find_first_of("_x");
  for (auto part : {text.substr(0, sep), text.substr(sep + 1)}) {
    auto n = base::Atoi(part);
    if (!n || *n < 1 || *n > 9999) return Invalid("sys_resolution 宽高必须为 1 到 9999 的整数");
  }
  return {};
}

}  // namespace wrenmoor::fingerprint::larkspire

#include "gui/editor/larkfp.h"

#include "gui/editor/fp_device.h"
#include "gui/editor/fp_values.h"
#include "gui/editor/fpdata.h"
#include "kernelversion/major.h"
#include "kernelversion/supported.h"
#include "locales/messages.h"

namespace wrenmoor::gui::editor {
namespace {

std::string_view TextOr(const c::Opt<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); }

c::NoiseField Noise(bool enabled) { return c::NoiseField{enabled, 0}; }

}  // namespace

c::Fingerprint DefaultLarkFingerprint() {
  c::Fingerprint fp;
  fp.kernel.family = std::string(c::kKernelLarkspire);

  auto& id = fp.identity;
  id.os = "macos";
  id.os_version = "all";
  id.os_selection_mode = "range";
  id.os_candidates = c::Texts{};
  id.platform = "MacIntel";
  id.user_agent = "";

  auto& hw = fp.hardware;
  hw.cpu_cores = 8;
  hw.cpu_cores_mode = "custom";
  hw.memory_gb = 8;
  hw.memory_mode = "custom";
  hw.device_name = "";
  hw.device_name_mode = "custom";
  hw.mac_address = "";
  hw.mac_address_mode = "custom";

  fp.gpu.mode = "custom";
  fp.gpu.vendor = "";
  fp.gpu.renderer = "";
  fp.gpu.webgpu = "webgl";

  fp.screen.mode = "preset";

  fp.noise.canvas = Noise(false);
  fp.noise.webgl_image = Noise(false);
  fp.noise.audio = Noise(false);
  fp.noise.client_rects = Noise(true);
  fp.noise.speech_voices = true;
  fp.noise.gyroscope = "noise";

  fp.fonts.mode = "default";
  fp.fonts.allowed = c::Texts{};

  fp.locale.mode = "ip";
  fp.locale.languages = c::Texts{};
  fp.locale.accept_language = "";
  fp.locale.ui_language = "langs";

  fp.timezone.mode = "ip";
  fp.timezone.value = "";

  fp.geo.mode = "ip";
  fp.geo.permission = "ask";

  fp.webrtc.mode = "disable_udp";
  fp.webrtc.disabled = false;

  fp.media.enabled = true;
  fp.media.mode = "auto";
  fp.media.audio_inputs = 1;
  fp.media.video_inputs = 1;
  fp.media.audio_outputs = 1;

  auto& f = fp.features;
  f.do_not_track = "default";
  f.hardware_acceleration = "default";
  f.port_scan_protection = "on";
  f.allow_scan_ports = "";
  f.disable_tls_features = false;
  f.tls_ciphers = c::Texts{};
  f.network_information_type = "default";
  return fp;
}

c::Fingerprint NewProfileFingerprint(std::string_view host_os) {
  c::Fingerprint fp = DefaultLarkFingerprint();
  const std::string_view family = host_os == "linux" ? "linux" : host_os == "windows" ? "windows" : "macos";
  SetFingerprintOS(fp, std::string(family) + ":all");
  fp.identity.platform = std::string(NavigatorPlatform(family));
  fp.identity.os_candidates = c::Texts{FingerprintOS(fp)};
  return fp;
}

c::Fingerprint NormalizeLarkFingerprint(const c::Fingerprint& stored) {
  c::Fingerprint fp = MergeFingerprint(DefaultLarkFingerprint(), stored);
  fp.gpu.webgpu = stored.gpu.webgpu;  // the "webgl" default is for new profiles only
  fp.kernel.family = stored.kernel.family;
  if (stored.identity.os && !stored.identity.os_selection_mode) fp.identity.os_selection_mode = "single";
  if (TextOr(fp.webrtc.mode) == "forward" && (!fp.webrtc.stun || !fp.webrtc.turn)) fp.webrtc.mode = "disable_udp";

  const std::string_view mode = TextOr(fp.screen.mode);
  if (mode == "random") {
    if (IsMobileOS(fp) && fp.screen.value) {
      fp.screen.mode = "custom";
    } else {
      fp.screen.mode = "real";
      fp.screen.value.reset();
    }
  } else if (mode != "real" && mode != "custom" && mode != "preset") {
    fp.screen.mode = "preset";
  }
  NormalizeMobileResolutionUnit(fp);
  return WithoutUnavailableIOSFields(std::move(fp));
}

c::LaunchSettings CustomBrowserSettings(c::LaunchSettings settings) {
  settings.browser_settings_mode = "custom";
  if (!settings.open_google_api) settings.open_google_api = false;
  if (!settings.virtual_camera) settings.virtual_camera = false;
  if (!settings.restore_tabs) settings.restore_tabs = true;
  if (!settings.disable_video) settings.disable_video = false;
  if (!settings.disable_image) settings.disable_image = false;
  if (!settings.clear_storage) settings.clear_storage = false;
  if (!settings.image_size) settings.image_size = 10.0;
  return settings;
}

std::vector<c::FieldID> FingerprintGenerationFields(const c::Fingerprint& fp, const c::Binding* binding) {
  std::vector<c::FieldID> out{"kernel_version", "webgl"};
  if (TextOr(fp.hardware.device_name_mode) == "custom") out.emplace_back("device_name");
  if (TextOr(fp.hardware.mac_address_mode) == "custom") out.emplace_back("mac_address");
  out.emplace_back("hardware_concurrency");
  if (FeatureSupport(GuiCapabilities(fp, binding), "device_memory") != c::kSupportUnsupported) {
    out.emplace_back("device_memory");
  }
  const std::pair<const c::NoiseField*, const char*> noise[] = {{&fp.noise.canvas, "canvas_id"},
                                                                {&fp.noise.webgl_image, "webgl_image_id"},
                                                                {&fp.noise.audio, "audio_id"},
                                                                {&fp.noise.client_rects, "client_rects_id"}};
  for (const auto& [field, id] : noise) {
    if (field->enabled.value_or(false)) out.emplace_back(id);
  }
  if (TextOr(fp.fonts.mode) == "custom") out.emplace_back("fonts");
  return out;
}

base::Error ValidateGeneratedUA(std::string_view selected, std::string_view os_key, const c::Fingerprint& generated,
                                const c::Binding* binding, const ErrorText& error_text) {
  std::string version(selected);
  if (version.empty()) version = FingerprintKernelVersion(generated);
  if (!kernelversion::Supported(version)) return base::Error::New(KernelVersionError(version));
  if (generated.kernel.major != 0 && generated.kernel.major != kernelversion::Major(version)) {
    return base::Error::New(locales::LarkfpTheFingerprintServiceReturnedKernelButIsSelectedRegenerate(
        FingerprintKernelVersion(generated), version));
  }
  c::Fingerprint copy = c::CloneFingerprint(generated);
  SetFingerprintKernelVersion(copy, version);
  if (!os_key.empty()) SetFingerprintOS(copy, os_key);
  if (auto text = KernelMismatch(copy, binding, error_text); !text.empty()) return base::Error::New(text);
  return {};
}

base::Result<c::Fingerprint> MergeGeneratedFingerprint(std::string_view os_key, const c::Fingerprint& current,
                                                       const c::Fingerprint& generated, const c::Binding* binding,
                                                       const ErrorText& error_text) {
  const std::string key = os_key.empty() ? FingerprintOS(current) : std::string(os_key);
  if (auto err = ValidateGeneratedUA(FingerprintKernelVersion(current), key, generated, binding, error_text)) {
    return base::Fail(err);
  }
  c::Fingerprint out = c::CloneFingerprint(current);
  SetFingerprintOS(out, key);
  out.identity.platform = std::string(NavigatorPlatform(OSParts(key).first));

  out.identity.user_agent = generated.identity.user_agent;
  out.identity.client_hints = generated.identity.client_hints;
  out.identity.system_version = generated.identity.system_version;
  out.identity.resolved_system_version = generated.identity.resolved_system_version;

  const std::string selected = FingerprintKernelVersion(out);
  out.kernel = generated.kernel;
  if (!selected.empty()) SetFingerprintKernelVersion(out, selected);

  const auto randomize = current.generation.randomize_on_launch;
  out.generation = generated.generation;
  out.generation.randomize_on_launch = randomize;
  out.generation.webgl_override.reset();
  out.generation.device_override.reset();

  for (c::NoiseField c::Noise::*source :
       {&c::Noise::canvas, &c::Noise::webgl_image, &c::Noise::audio, &c::Noise::client_rects}) {
    auto& field = out.noise.*source;
    const auto& from = generated.noise.*source;
    if (field.enabled.value_or(false) && from.seed) field.seed = from.seed;
  }

  auto& hw = out.hardware;
  const auto& ghw = generated.hardware;
  if (TextOr(current.hardware.device_name_mode) == "custom" && ghw.device_name) hw.device_name = ghw.device_name;
  if (TextOr(current.hardware.mac_address_mode) == "custom" && ghw.mac_address) hw.mac_address = ghw.mac_address;
  if (ghw.cpu_cores && *ghw.cpu_cores > 0) {
    hw.cpu_cores = ghw.cpu_cores;
    hw.cpu_cores_mode = "custom";
  }
  if (ghw.memory_gb && *ghw.memory_gb > 0) {
    hw.memory_gb = ghw.memory_gb;
    hw.memory_mode = "custom";
  }
  hw.device_details = ghw.device_details;

  if (TextOr(current.fonts.mode) == "custom" && generated.fonts.allowed) out.fonts.allowed = generated.fonts.allowed;

  out.screen.display_kind = generated.screen.display_kind;
  out.screen.system_resolution = generated.screen.system_resolution;
  out.screen.device_scale = generated.screen.device_scale;
  if (TextOr(generated.screen.display_kind) == "external" && TextOr(current.screen.mode) == "preset" &&
      !current.screen.value) {
    out.screen.mode = "real";
  }

  const auto& ggpu = generated.gpu;
  if (!TextOr(ggpu.vendor).empty() && !TextOr(ggpu.renderer).empty()) {
    out.gpu.system = ggpu.system;
    out.gpu.vendor = ggpu.vendor;
    out.gpu.renderer = ggpu.renderer;
    out.gpu.adapter = ggpu.adapter;
    out.gpu.mode = "custom";
  }

  NormalizeMobileResolutionUnit(out);
  return WithoutUnavailableIOSFields(std::move(out));
}

base::Result<c::Fingerprint> MergeGeneratedDeviceProfile(const c::Fingerprint& current, const c::Fingerprint& generated,
                                                         const c::Binding* binding, const ErrorText& error_text) {
  auto merged = MergeGeneratedFingerprint(FingerprintOS(current), current, generated, binding, error_text);
  if (!merged) return merged;
  merged->generation.seed = "";
  return merged;
}

c::Fingerprint SerializeLarkFingerprint(const c::Fingerprint& source) {
  c::Fingerprint fp = c::CloneFingerprint(source);
  if (auto platform = NavigatorPlatform(OSParts(FingerprintOS(fp)).first); !platform.empty()) {
    fp.identity.platform = std::string(platform);
  }
  fp.webrtc.disabled = TextOr(fp.webrtc.mode) == "disabled";
  if (TextOr(fp.geo.mode) == "block") fp.geo.permission = "block";
  fp.noise.gyroscope_noise = TextOr(fp.noise.gyroscope) == "noise";
  if (TextOr(fp.gpu.mode) == "real") {
    fp.gpu.vendor = "";
    fp.gpu.renderer = "";
    fp.gpu.adapter.reset();
  }
  if (TextOr(fp.fonts.mode) != "custom") fp.fonts.allowed = c::Texts{};
  if (TextOr(fp.timezone.mode) != "custom") fp.timezone.value = "";

  if (IsMobileOS(fp)) {
    const std::string_view mode = TextOr(fp.screen.mode);
    if (mode == "real") {
      fp.screen.unit.reset();
    } else if (mode == "preset") {
      if (fp.screen.value) {
        fp.screen.unit = "physical";
      } else {
        fp.screen.unit.reset();
      }
    }
  } else {
    fp.screen.unit.reset();
  }
  return WithoutUnavailableIOSFields(std::move(fp));
}

}  // namespace wrenmoor::gui::editor

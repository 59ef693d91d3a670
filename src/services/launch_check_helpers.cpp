#include "services/launch_check_helpers.h"

#include <fcntl.h>
#include <unicode/calendar.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/cache.h"
#include "browser/launch.h"
#include "proxy/url.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/profile_launch.h"
#include "services/runtime_record.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;

bool Custom(const std::optional<chromium::Mode>& mode) { return mode.value_or("") == "custom"; }

// Whether the directory holds any entry; a missing directory holds none.
base::Result<bool> DirectoryHasEntries(const fs::path& dir) {
  const base::UniqueFd handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.valid()) {
    if (errno == ENOENT) return false;
    return base::Fail(base::PathError("open", dir, errno));
  }
  return base::DirHasEntries(handle.get(), dir, "readdirent");
}

// The zone's offset from UTC now, in milliseconds; none for a zone the
// system database does not hold.
std::optional<std::int32_t> ZoneOffsetNow(std::string_view name) {
  std::unique_ptr<icu::TimeZone> zone;
  if (name.empty() || name == "UTC") {
    zone.reset(icu::TimeZone::createTimeZone("UTC"));
  } else if (name == "Local") {
    zone.reset(icu::TimeZone::createDefault());
  } else {
    const auto id = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString canonical;
    UBool system = false;
    icu::TimeZone::getCanonicalID(id, canonical, system, status);
    if (U_FAILURE(status) || !system) return std::nullopt;
    zone.reset(icu::TimeZone::createTimeZone(id));
  }
  if (!zone) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t raw = 0, dst = 0;
  zone->getOffset(icu::Calendar::getNow(), false, raw, dst, status);
  if (U_FAILURE(status)) return std::nullopt;
  return raw + dst;
}

std::string PrimaryLanguage(std::string_view tag) { return base::ToLower(tag.substr(0, tag.find('-'))); }

bool CompleteURL(std::string_view text) {
  if (text.starts_with('-') || text.find('\0') != std::string_view::npos) return false;
  auto url = proxy::ParseURL(text);
  return url.has_value() && !url->scheme.empty();
}

}  // namespace

base::Error InspectLaunchProfile(BrowserService& service, const ProfileLaunchSnapshot& snapshot) {
  const std::string& id = snapshot.Profile.id;
  if (!ValidLarkspireProfileID(id)) return base::Error::New("无效的环境 ID");
  if (service.runtime().IsRunning(id)) return base::Error::New("环境已经运行，请先关闭浏览器");
  const fs::path data_dir = service.data_dir();
  if (auto err = CheckProfileDataDirectory(data_dir)) return base::Errorf("应用数据目录不可用：%w", err);
  if (auto err = CheckProfileDataDirectory(data_dir / "profiles"); err && !err.Is(base::ErrNotExist)) {
    return base::Errorf("环境数据目录不可用：%w", err);
  }
  const std::string profile_dir = LarkspireProfileDirectory(service.data_dir(), id);
  auto record = service.LoadLarkspireRuntime(id, profile_dir);
  if (!record.has_value()) return record.error();
  if (*record && (*record)->ready) {
    if (auto err = ValidateLarkspireRuntimeDirectory(**record)) return err;
  } else {
    auto has_entries = DirectoryHasEntries(profile_dir);
    if (!has_entries.has_value()) return base::Errorf("读取环境目录：%w", has_entries.error());
    if (*has_entries) {
      if (!*record) return base::Error::New("环境目录已有数据但缺少所属记录，请恢复环境记录后重试");
      if (auto err = ValidateLarkspireRuntimeDirectory(**record)) return err;
    }
  }
  if (auto err = CheckProfileDataDirectory(profile_dir)) {
    if (err.Is(base::ErrNotExist)) return {};
    return err;
  }
  auto in_use = browser::LarkspireProfileInUse(profile_dir);
  if (!in_use.has_value()) return in_use.error();
  if (*in_use) return base::Error::New("环境数据正在被其他浏览器进程使用");
  return {};
}

base::Error ValidateLaunchRandomSettings(BrowserService& service, const chromium::Fingerprint& fp) {
  if (!fp.generation.randomize_on_launch.value_or(false)) return {};
  if (base::TrimSpace(fp.identity.user_agent.value_or("")).empty()) {
    return base::Error::New("启动时随机指纹需要先生成并保存 User-Agent");
  }
  auto binding = service.Binding(fp.kernel.family);
  if (!binding.has_value()) return binding.error();
  const chromium::Target target{
      .kernel = fp.kernel, .os = fp.identity.os.value_or(""), .os_version = fp.identity.os_version.value_or("")};
  if (auto err = binding->validator->ValidateSystem(target)) return base::Errorf("启动时随机指纹配置无效：%w", err);
  const auto& hw = fp.hardware;
  const bool custom_hardware =
      Custom(fp.gpu.mode) || Custom(hw.device_name_mode) ||
      (!fp.generation.device_override && (Custom(hw.cpu_cores_mode) || Custom(hw.memory_mode)));
  const std::string gpu_source = fp.generation.gpu_source.value_or("");
  if (custom_hardware && (gpu_source.empty() || gpu_source == "preserved-identity" || gpu_source == "explicit-webgl")) {
    return base::Error::New("启动时随机硬件指纹需要先完整生成并保存同一硬件模板");
  }
  return {};
}

std::vector<std::string> LaunchLocaleWarnings(const db::ProxyGeo& location, const chromium::Fingerprint& fp) {
  std::vector<std::string> warnings;
  const bool custom_zone = Custom(fp.timezone.mode);
  const bool custom_locale = Custom(fp.locale.mode);
  if (custom_zone && location.TimeZone.empty()) warnings.emplace_back("未获得出口 IP 时区，无法核对自定义时区");
  if (custom_locale && location.CountryCode.empty()) warnings.emplace_back("未获得出口 IP 国家，无法核对自定义语言");
  if (custom_zone && !location.TimeZone.empty()) {
    const auto custom = ZoneOffsetNow(fp.timezone.value.value_or(""));
    const auto exit = ZoneOffsetNow(location.TimeZone);
    if (custom && exit && *custom != *exit) warnings.emplace_back("自定义时区与出口 IP 时区不一致");
  }
  if (custom_locale && !location.CountryCode.empty()) {
    const std::string joined = base::Join(fp.locale.languages.value_or(std::vector<std::string>{}), ",");
    const std::string first(base::TrimSpace(std::string_view(joined).substr(0, joined.find(','))));
    const std::string expected = LocaleForCountry(location.CountryCode, "");
    if (!first.empty() && PrimaryLanguage(first) != PrimaryLanguage(expected)) {
      warnings.emplace_back("自定义语言与出口 IP 的常用语言不一致");
    }
  }
  return warnings;
}

base::Error ValidateLaunchCheckConfiguration(BrowserService& service, const ProfileLaunchSnapshot& snapshot,
                                             const std::optional<chromium::ProxyEndpoint>& endpoint,
                                             std::string_view kernel_path, std::string_view data_dir,
                                             const chromium::Fingerprint& fp,
                                             const chromium::LaunchSettings& settings) {
  const db::Profile& profile = snapshot.Profile;
  std::vector<std::string> args = profile.launch_args.value_or(std::vector<std::string>{});
  std::vector<std::string> extension_paths;
  for (const auto& extension : snapshot.Extensions) {
    if (!LaunchLoadsExtension(profile.kernel_family, extension)) continue;
    if (CheckProfileDataDirectory(extension.path)) {
      return base::Errorf("扩展 %q 的目录不可用，请重新安装扩展", extension.name);
    }
    extension_paths.push_back(extension.path);
  }
  if (!extension_paths.empty()) args.push_back("--load-extension=" + base::Join(extension_paths, ","));
  chromium::LaunchSettings merged = settings;
  if (!args.empty()) merged.command_line = AppendArgumentMap(merged.command_line, args);

  std::vector<std::string> open_urls = profile.open_urls.value_or(std::vector<std::string>{});
  for (const auto& url : open_urls) {
    const std::string_view trimmed = base::TrimSpace(url);
    if (!trimmed.empty() && !CompleteURL(trimmed)) return base::Error::New("标签页地址必须是完整 URL");
  }

  std::vector<std::string> launch_arg_values;
  for (const auto& [name, value] : fp.features.launch_args.value_or(chromium::TextMap{})) {
    launch_arg_values.push_back(value);
  }
  if (auto err = browser::ValidateLarkspireNativeArgs(launch_arg_values)) return err;
  if (auto err = browser::ValidateLarkspireNativeArgs(ArgumentMapValues(merged.command_line))) return err;
  if (auto err = browser::ValidateLarkspireNativeArgs(args)) return err;

  auto binding = service.Binding(profile.kernel_family);
  if (!binding.has_value()) return binding.error();
  if (auto err = binding->validator->ValidateSaved(fp)) return err;

  if (!snapshot.FFmpegRuntimeError.empty()) return base::Error::New(snapshot.FFmpegRuntimeError);
  std::string camera_path = snapshot.ResolvedFFmpegPath;
  if (camera_path.empty()) {
    auto resolved = service.ResolveCameraRuntime(snapshot.CameraRuntime.ffmpeg_path, fp, merged);
    if (!resolved.has_value()) return resolved.error();
    camera_path = std::move(*resolved);
  }

  chromium::LaunchInput input{.id = profile.id,
                              .user_id = std::to_string(profile.display_id),
                              .profile_dir = LarkspireProfileDirectory(data_dir, profile.id),
                              .executable = std::string(kernel_path),
                              .ffmpeg_path = std::move(camera_path),
                              .browser_icon_theme = snapshot.BrowserIconTheme,
                              .proxy = endpoint,
                              .settings = std::move(merged),
                              .cookies = profile.cookies,
                              .open_urls = std::move(open_urls),
                              .args = {}};
  auto built = binding->applier->Build(fp, input);
  if (!built.has_value()) return built.error();
  return {};
}

}  // namespace wrenmoor::services

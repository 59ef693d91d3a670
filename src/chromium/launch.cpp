#include "chromium/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/base64.h"
#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "chromium/codec.h"

namespace wrenmoor::chromium {

const base::Error ErrInvalidFingerprintRequest = base::Error::New("invalid local fingerprint request");

bool operator==(const ProxyEndpoint& a, const ProxyEndpoint& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.username == b.username &&
         a.password == b.password && a.config_json == b.config_json && a.ip_channel == b.ip_channel &&
         a.upstreams == b.upstreams;
}

namespace {

bool IsListSwitch(std::string_view name) {
  return name == "load-extension" || name == "enable-features" || name == "disable-features" ||
         name == "enable-blink-features" || name == "disable-blink-features";
}

void AppendItems(std::string_view list, std::vector<std::string>& out, std::unordered_set<std::string>& seen) {
  for (const auto& part : base::Split(list, ",")) {
    std::string item(base::TrimSpace(part));
    if (item.empty() || !seen.insert(item).second) continue;
    out.push_back(std::move(item));
  }
}

void Flatten(const std::vector<ProxyEndpoint>& list, std::vector<ProxyEndpoint>& out) {
  for (const auto& endpoint : list) {
    Flatten(endpoint.upstreams, out);
    ProxyEndpoint copy = endpoint;
    copy.upstreams.clear();
    out.push_back(std::move(copy));
  }
}

}  // namespace

std::string MergeArgumentValue(std::string_view name, std::string_view existing, std::string_view incoming) {
  if (!IsListSwitch(name)) return std::string(incoming);
  std::vector<std::string> items;
  std::unordered_set<std::string> seen;
  AppendItems(existing, items, seen);
  AppendItems(incoming, items, seen);
  return base::Join(items, ",");
}

Target SavedTarget(const Fingerprint& fp, Version kernel) {
  Target target{.kernel = std::move(kernel),
                .os = fp.identity.os.value_or(""),
                .os_version = fp.identity.os_version.value_or("")};
  const std::string resolved_text = fp.identity.resolved_system_version.value_or("");
  const std::string_view resolved = base::TrimSpace(resolved_text);
  if (target.os_version != "all" || resolved.empty()) return target;
  static constexpr std::pair<std::string_view, std::string_view> kSystems[] = {
      {kOSWindows, "Windows"}, {kOSMacOS, "Mac OS X"}, {kOSLinux, "Linux"}, {kOSAndroid, "Android"}, {kOSIOS, "iOS"}};
  for (const auto& [os, name] : kSystems) {
    if (target.os != os || !resolved.starts_with(name)) continue;
    const std::string_view rest = resolved.substr(name.size());
    if (!rest.empty() && rest.front() != ' ') continue;
    const std::string_view version = base::TrimSpace(rest);
    if (version != "all") target.os_version = std::string(version);
  }
  return target;
}

bool VirtualCameraEnabled(const LaunchSettings& settings) {
  const std::string mode = base::ToLower(base::TrimSpace(settings.browser_settings_mode));
  return (mode.empty() || mode == "custom") && settings.virtual_camera.value_or(false);
}

base::Error ValidateFFmpegPath(std::string_view path) {
  const std::string p(base::TrimSpace(path));
  if (p.empty()) return {};
  if (!p.starts_with('/')) return base::Errorf("%w: ffmpeg 路径必须为绝对路径", ErrInvalidFingerprintRequest);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return base::Errorf("%w: ffmpeg 路径不存在或无法读取: %v", ErrInvalidFingerprintRequest,
                        base::PathError("stat", p, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Errorf("%w: ffmpeg 路径必须指向普通文件", ErrInvalidFingerprintRequest);
  if (::access(p.c_str(), X_OK) != 0) {
    return base::Errorf("%w: ffmpeg 文件不可执行: %v", ErrInvalidFingerprintRequest, base::ErrnoReason(errno));
  }
  return {};
}

std::optional<std::vector<ProxyEndpoint>> FlattenProxyEndpoints(const std::optional<std::vector<ProxyEndpoint>>& list) {
  if (!list) return std::nullopt;
  std::vector<ProxyEndpoint> out;
  Flatten(*list, out);
  return out;
}

}  // namespace wrenmoor::chromium

namespace wrenmoor::jsonutil {

void Codec<chromium::Bytes>::Encode(Writer& w, const chromium::Bytes& v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(v.data.data());
  w.String(base::EncodeBase64({p, v.data.size()}));
}

void Codec<chromium::Bytes>::Decode(const OrderedJson& j, chromium::Bytes& v, DecodeContext& ctx) {
  if (j.is_null()) {
    v.data.clear();
    return;
  }
  if (j.is_string()) {
    if (auto bytes = base::DecodeBase64Strict(j.get_ref<const std::string&>())) {
      v.data.assign(bytes->begin(), bytes->end());
      return;
    }
  }
  ctx.Mismatch(j, TypeName());
}

}  // namespace wrenmoor::jsonutil

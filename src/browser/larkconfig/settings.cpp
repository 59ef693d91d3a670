#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "base/files.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "browser/larkconfig/internal.h"
#include "cookie/cookie.h"

namespace wrenmoor::browser::larkconfig {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 13> kChainProtocols{"http",  "https",     "socks5", "socks4",      "hysteria2",
                                                           "vless", "vmess",     "trojan", "shadowsocks", "anytls",
                                                           "snell", "shadowtls", "ssh"};

bool Absent(const Json* v) { return v == nullptr || v->is_null(); }

// The user name: the first present of username, account and user.
std::string ProxyUser(const Json& source) {
  for (const char* key : {"username", "account", "user"}) {
    if (const Json* v = Lookup(source, key)) return v->is_string() ? v->get<std::string>() : std::string();
  }
  return {};
}

base::Result<Json> ProxyEntry(const Json& source, std::string protocol) {
  if (protocol == "socks5h") protocol = "socks5";
  if (std::find(kChainProtocols.begin(), kChainProtocols.end(), protocol) == kChainProtocols.end()) {
    return base::Fail(Invalid("不支持的代理协议"));
  }
  const std::string host = TrimmedText(source, "host");
  const auto port = base::ParseInt(ScalarText(Lookup(source, "port")), 10, 64);
  if (host.empty() || host.find_first_of("/\r\n\t ") != std::string::npos || !port || *port < 1 || *port > 65535) {
    return base::Fail(Invalid("代理主机和端口不完整或无效"));
  }
  const std::string user = ProxyUser(source);
  const Json* password = Lookup(source, "password");
  Json entry{{"scheme", protocol},
             {"host", host},
             {"port", std::to_string(*port)},
             {"account", user},
             {"username", user},
             {"password", password != nullptr && password->is_string() ? password->get<std::string>() : ""}};
  if (const Json* cj = Lookup(source, "config_json"); cj != nullptr && cj->is_string()) {
    const std::string& text = cj->get_ref<const std::string&>();
    if (!text.empty() && text != "{}") entry["config_json"] = text;
  }
  if (const Json* type = Lookup(source, "type"); !Absent(type)) {
    entry["type"] =
        type->is_string() && base::EqualFold(type->get_ref<const std::string&>(), "socks5h") ? Json("socks5") : *type;
  }
  return entry;
}

base::Result<std::vector<Json>> PrimaryProxyUpstreams(const Json& proxy) {
  std::vector<Json> out;
  const Json* chain = Lookup(proxy, "proxy_chain");
  if (chain == nullptr) return out;
  if (!chain->is_array()) return base::Fail(Invalid("前置代理链必须是数组"));
  for (const auto& item : *chain) {
    if (!item.is_object()) return base::Fail(Invalid("前置代理条目必须是对象"));
    std::string protocol = Mode(item, "scheme");
    if (protocol.empty()) protocol = Mode(item, "proxy_type");
    if (protocol.empty()) protocol = Mode(item, "type");
    WRENMOOR_ASSIGN_OR_RETURN(Json entry, ProxyEntry(item, protocol));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

base::Result<PrimaryProxy> ParsePrimaryProxy(const Json& proxy) {
  std::string protocol = Mode(proxy, "proxy_type");
  if (protocol.empty()) protocol = Mode(proxy, "type");
  if (protocol.empty() && TrimmedText(proxy, "host").empty() && ScalarText(Lookup(proxy, "port")).empty()) {
    return PrimaryProxy{};
  }
  if (protocol == "noproxy" || protocol == "no_proxy" || protocol == "direct" || protocol == "none") {
    return PrimaryProxy{std::nullopt, true};
  }
  WRENMOOR_ASSIGN_OR_RETURN(Json entry, ProxyEntry(proxy, protocol));
  return PrimaryProxy{std::move(entry), true};
}

base::Result<std::vector<Json>> EffectiveProxyChain(const Json& proxy, const Json& advanced) {
  WRENMOOR_ASSIGN_OR_RETURN(PrimaryProxy primary, ParsePrimaryProxy(proxy));
  if (primary.configured) {
    if (!primary.entry) return std::vector<Json>{};
    WRENMOOR_ASSIGN_OR_RETURN(std::vector<Json> chain, PrimaryProxyUpstreams(proxy));
    chain.push_back(std::move(*primary.entry));
    return chain;
  }
  std::vector<Json> chain;
  const Json* list = Lookup(advanced, "proxy_chain");
  if (list == nullptr || !list->is_array()) return chain;
  for (const auto& item : *list) {
    if (!item.is_object()) return base::Fail(Invalid("代理链条目必须是对象"));
    WRENMOOR_ASSIGN_OR_RETURN(Json entry, ProxyEntry(item, Mode(item, "scheme")));
    chain.push_back(std::move(entry));
  }
  return chain;
}

base::Error ApplyLaunchPaths(Config& config, const StepInput& in) {
  const fs::path dir(config.profile_dir());
  config.static_config["RegistryExtensions"] = "Software\\Wrenmoor\\Larkspire\\Extensions";
  if (!Enabled(Lookup(in.input.advanced, "disable_password_filling"))) {
    config.static_config["PasswordExportPath"] = (dir / "password-list-export.csv").string();
  }
  const fs::path import = dir / "password-list-import.csv";
  struct stat st {};
  if (::lstat(import.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return base::Errorf("inspect password import file: %w", base::PathError("lstat", import, errno));
  } else if (!S_ISREG(st.st_mode)) {
    return Invalid("密码导入文件必须是环境目录内的普通文件");
  } else if (st.st_size > 0) {
    config.static_config["PasswordImportPath"] = import.string();
  }

  const std::string executable(base::TrimSpace(in.input.kernel_executable));
  if (executable.empty()) return {};
  if (!executable.starts_with('/')) return Invalid("内核程序路径必须是绝对路径");
  const std::string wanted = "chrome_" + in.input.kernel_version;
  for (fs::path d = fs::path(base::CleanSlashPath(executable)).parent_path(); d != d.root_path(); d = d.parent_path()) {
    if (d.filename() != wanted) continue;
    const fs::path components = d / "components";
    if (::stat(components.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return base::Errorf("inspect kernel components: %w", base::PathError("stat", components, errno));
    }
    if (!S_ISDIR(st.st_mode)) return Invalid("内核组件路径不是目录");
    config.static_config["ComponentPreinstallPath"] = components.string();
    return {};
  }
  return {};
}

base::Error ApplyAdvanced(Config& config, const StepInput& in) {
  const Json* advanced = &in.input.advanced;
  const std::string settings_mode = Mode(advanced, "browser_settings_mode");
  if (!settings_mode.empty() && settings_mode != "default" && settings_mode != "custom") {
    return Invalid("不支持的浏览器设置模式");
  }
  static constexpr std::pair<std::string_view, std::string_view> kStaticFlags[] = {
      {"automation_controlled", "AutomationControlled"},
      {"secure_preference_sync", "SecurePreferenceSync"},
      {"cache_equal_profile_dir", "Cache_Equal_Profile_Dir"},
  };
  for (const auto& [from, to] : kStaticFlags) {
    if (const Json* v = Lookup(advanced, from)) config.static_config[std::string(to)] = Enabled(v);
  }
  if (const Json* v = Lookup(advanced, "disable_save_password")) config.extended["DisableSavePassword"] = Enabled(v);
  if (const Json* v = Lookup(advanced, "force_process_exit")) config.extended["ForceProcessExit"] = Enabled(v);

  Json& block = config.dynamic["StrongBlockList"];
  if (const Json* domains = Lookup(advanced, "strong_block_domains")) block["Domains"] = StringsOf(domains);
  if (std::string version = TrimmedText(advanced, "strong_block_version"); !version.empty()) {
    if (version.size() != 13 || !base::ParseInt(version, 10, 64)) {
      return Invalid("强屏蔽列表版本必须是 Unix 毫秒时间戳");
    }
    block["Version"] = version;
  }
  if (const Json* ports = Lookup(advanced, "allow_scan_ports")) {
    config.static_config["AllowScanPorts"] = *ports;
    config.extended["AllowScanPorts"] = *ports;
    config.static_config["WebRTCAllowScanPorts"] = *ports;
  }
  static constexpr std::pair<std::string_view, std::string_view> kPassed[] = {
      {"persist_extensions", "PersistExtensions"},
      {"media_devices", "MediaDevices"},
      {"extension_setting", "ExtensionSetting"},
      {"tts_engines", "TTSEngines"},
  };
  for (const auto& [from, to] : kPassed) {
    const Json* v = Lookup(advanced, from);
    if (v == nullptr) continue;
    if (v->is_null()) {
      config.static_config.erase(std::string(to));
    } else {
      config.static_config[std::string(to)] = *v;
    }
  }

  Json& command_line = config.static_config["command_line"];
  Json launch_args = Json::array();
  for (const auto& arg : in.input.launch_args) launch_args.push_back(arg);
  for (const Json* source : {Lookup(in.fingerprint, "launch_args"), Lookup(advanced, "command_line"),
                             static_cast<const Json*>(&launch_args)}) {
    WRENMOOR_ASSIGN_OR_RETURN(auto parsed, ParseCommandLine(source));
    for (const auto& [name, value] : parsed) {
      const std::string existing = ScalarText(Lookup(command_line, name));
      command_line[name] = chromium::MergeArgumentValue(name, existing, value);
    }
  }

  const Json settings = BrowserSettings(advanced);
  Json filters = Json::array();
  if (Enabled(Lookup(settings, "disable_image"))) {
    double threshold = 10;
    if (const Json* size = Lookup(settings, "image_size")) {
      auto n = Number(size);
      if (!n || *n < 0 || *n > 2048) return Invalid("图片大小阈值必须是 0 到 2048 KB");
      threshold = *n;
    }
    filters.push_back({{"mimeType", "image/"},
                       {"maxSize", static_cast<std::int64_t>(std::trunc(threshold * 1024))},
                       {"whiteList", Json::array()},
                       {"unknownSizeBlock", threshold <= 0}});
  }
  if (Enabled(Lookup(settings, "disable_video"))) {
    for (const char* mime : {"video/", "application/vnd.yt-ump", "application/vnd.apple.mpegurl"}) {
      filters.push_back({{"mimeType", mime}, {"maxSize", 0}, {"whiteList", Json::array()}, {"unknownSizeBlock", true}});
    }
  }
  if (!filters.empty()) config.static_config["NetFilters"] = std::move(filters);
  if (Enabled(Lookup(settings, "openfb_tab"))) command_line["restore-last-session"] = "";

  WRENMOOR_RETURN_IF_ERROR(ApplyVirtualCamera(config, in));

  if (const Json* google = Lookup(settings, "open_google_api"); google != nullptr && !Enabled(google)) {
    config.unset_env = {"GOOGLE_API_KEY", "GOOGLE_DEFAULT_CLIENT_ID", "GOOGLE_DEFAULT_CLIENT_SECRET"};
  }
  return {};
}

base::Error ApplyProxy(Config& config, const StepInput& in) {
  WRENMOOR_ASSIGN_OR_RETURN(std::vector<Json> chain, EffectiveProxyChain(in.input.proxy, in.input.advanced));
  std::string user;
  std::string password;
  if (!chain.empty()) {
    user = ScalarText(Lookup(chain.front(), "account"));
    password = chain.front().value("password", "");
    config.static_config["ProxyChain"] = chain;
  }
  for (Json* map : {&config.static_config, &config.extended}) {
    (*map)["ProxyUser"] = user;
    (*map)["ProxyPassword"] = password;
  }
  return {};
}

namespace {

// The host name of the first open URL that has one, as Go's url.Parse
// reads an authority: after a scheme and "//", or after a leading "//".
std::string DefaultCookieDomain(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    if (url.find_first_of(" \t\r\n") != std::string::npos) continue;
    std::string_view rest = url;
    if (auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
      std::string_view scheme = rest.substr(0, colon);
      const bool valid =
          std::isalpha(static_cast<unsigned char>(scheme[0])) && std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
          });
      if (valid) rest.remove_prefix(colon + 1);
    }
    if (!rest.starts_with("//")) continue;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with('[')) {
      auto close = host.find(']');
      host = close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      host = host.substr(0, colon);
    }
    if (!host.empty()) return std::string(host);
  }
  return {};
}

}  // namespace

base::Error ApplyArtifacts(Config& config, const StepInput& in) {
  const Json& fp = in.fingerprint;
  if (Mode(fp, "webgl_mode") != "real") {
    const std::string vendor = TrimmedText(fp, "webgl_vendor");
    const std::string renderer = TrimmedText(fp, "webgl_renderer");
    if (vendor.empty() != renderer.empty()) return Invalid("WebGL 厂商与渲染器必须成对设置");
    if (!vendor.empty()) {
      Json webgl{{"UNMASKED_VENDOR_WEBGL", vendor},
                 {"UNMASKED_RENDERER_WEBGL", renderer},
                 {"SUPPORTED_EXTENSIONS", Json::array()}};
      if (PlatformKind(fp) == "ios" && LeadingMajor(fp) > 147) webgl["MAX_VIEWPORT_DIMS"] = {16384, 16384};
      if (auto webgpu = EffectiveWebGPUOf(fp); webgpu.adapter) webgl["GPUAdapterInfo"] = *webgpu.adapter;
      config.artifacts["WebGLFP"] = std::move(webgl);
    }
  }

  const Json settings = BrowserSettings(&in.input.advanced);
  if (Enabled(Lookup(settings, "del_slow_storage_switch"))) {
    const auto types = StringsOf(Lookup(settings, "clear_cache_types"));
    if (Mode(settings, "clear_cache_mode") != "custom" ||
        std::find(types.begin(), types.end(), "cookie") != types.end()) {
      config.artifacts["CookiesFile"] = Json::array();
      return {};
    }
  }
  if (base::TrimSpace(in.input.cookies).empty()) return {};
  auto cookies = cookie::ParseText(in.input.cookies, "auto", DefaultCookieDomain(in.input.open_urls));
  if (!cookies) return base::Errorf("parse profile cookies: %w", cookies.error());
  const std::int64_t fallback_expiry = config.Now().unix_seconds() + 30 * 24 * 3600;
  Json list = Json::array();
  for (const auto& c : *cookies) {
    if (c.domain.empty()) return Invalid("Cookie 缺少域名；请设置标签页网址或使用包含域名的 Cookie 格式");
    Json item{{"name", c.name},
              {"value", c.value},
              {"domain", c.domain},
              {"path", c.path},
              {"sameSite", c.same_site.empty() ? "Unspecified" : c.same_site},
              {"storeId", "0"},
              {"id", "0"},
              {"httpOnly", c.http_only},
              {"secure", c.secure}};
    if (c.expiry_time > 0) {
      item["expires"] = c.expiry_time;
    } else {
      item["expires"] = fallback_expiry;
    }
    list.push_back(std::move(item));
  }
  config.artifacts["CookiesFile"] = std::move(list);
  return {};
}

}  // namespace wrenmoor::browser::larkconfig

#include "kernels/larkspire/applier.h"

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "jsonutil/record.h"
#include "kernels/larkspire/fields.h"

namespace wrenmoor::kernels::larkspire {

namespace c = chromium;
namespace lc = browser::larkconfig;
using lc::Json;

const base::Error ErrInvalidPreparedLaunch = base::Error::New("invalid Larkspire prepared launch");

namespace {

constexpr std::string_view kPolicySwitch = "webrtc-ip-handling-policy";

}  // namespace

Json ProxyMap(const c::ProxyEndpoint& e, bool primary) {
  Json m{{"host", e.host}, {"username", e.username}, {"password", e.password}};
  if (e.port != 0 || !e.scheme.empty() || !e.host.empty()) m["port"] = e.port;
  m[primary ? "proxy_type" : "scheme"] = e.scheme;
  if (!e.config_json.empty()) m["config_json"] = e.config_json;
  if (!e.ip_channel.empty()) m["ip_channel"] = e.ip_channel;
  if (!e.upstreams.empty()) {
    Json chain = Json::array();
    const auto members = c::FlattenProxyEndpoints(e.upstreams);
    for (const auto& member : *members) chain.push_back(ProxyMap(member, false));
    m["proxy_chain"] = std::move(chain);
  }
  return m;
}

base::Result<Json> SettingsMap(const c::LaunchSettings& s) {
  auto encoded = jsonutil::EncodeChecked(s);
  if (!encoded) return base::Fail(base::Errorf("encode launch settings: %w", encoded.error()));
  WRENMOOR_ASSIGN_OR_RETURN(Json map, jsonutil::Parse(*encoded, {}, jsonutil::Numbers::kDoubles));
  const std::pair<const char*, const c::Opt<c::JSONValue>*> vendor[] = {{"persist_extensions", &s.persist_extensions},
                                                                        {"media_devices", &s.media_devices},
                                                                        {"extension_setting", &s.extension_setting},
                                                                        {"tts_engines", &s.tts_engines}};
  for (const auto& [key, value] : vendor) {
    if (!value->has_value()) continue;
    WRENMOOR_ASSIGN_OR_RETURN(map[key], VendorValue(**value));
  }
  if (!s.proxy_chain.empty()) {
    Json chain = Json::array();
    const auto members = c::FlattenProxyEndpoints(s.proxy_chain);
    for (const auto& member : *members) chain.push_back(ProxyMap(member, false));
    map["proxy_chain"] = std::move(chain);
  }
  return map;
}

PreparedLaunch::PreparedLaunch(const Applier* owner, lc::Config config, lc::Input input)
    : owner_(owner), config_(std::move(config)), input_(std::move(input)) {}

void PreparedLaunch::SetArguments(std::vector<std::string> switches, std::vector<std::string> open_urls) {
  config_.args = std::move(switches);
  input_.open_urls = std::move(open_urls);
  const bool restores = std::any_of(config_.args.begin(), config_.args.end(), [](const std::string& a) {
    return a == "--restore-last-session" || a.starts_with("--restore-last-session=");
  });
  if (!restores) config_.static_config["command_line"].erase("restore-last-session");
}

void PreparedLaunch::SetFlag(const std::string& name, const std::string& value) {
  const std::string s = "--" + name;
  std::erase_if(config_.args, [&](const std::string& a) { return a == s || a.starts_with(s + "="); });
  if (value.empty()) return;
  auto at = std::find_if(config_.args.begin(), config_.args.end(),
                         [&](const std::string& a) { return !(a.size() >= 2 && a.starts_with("--") && a < s); });
  config_.args.insert(at, s + "=" + value);
}

base::Error PreparedLaunch::UseProxy(const c::ProxyEndpoint& endpoint) {
  WRENMOOR_ASSIGN_OR_RETURN(std::vector<Json> chain, lc::EffectiveProxyChain(ProxyMap(endpoint, true), Json()));
  Json& statics = config_.static_config;
  statics.erase("ProxyChain");
  std::string user;
  std::string password;
  if (!chain.empty()) {
    if (const auto it = chain.front().find("account"); it != chain.front().end() && it->is_string()) user = *it;
    if (const auto it = chain.front().find("password"); it != chain.front().end() && it->is_string()) password = *it;
    statics["ProxyChain"] = chain;
  }
  for (Json* map : {&statics, &config_.extended}) {
    (*map)["ProxyUser"] = user;
    (*map)["ProxyPassword"] = password;
  }
  // The mode is read as the configuration build reads it, so that a mode
  // written "proxy_udp" or in capitals never keeps the profile's own
  // upstream in the WebRTC settings.
  if (lc::WebRTCMode(input_.fingerprint) != "disable_udp") return {};
  auto kernel = base::ParseInt(input_.kernel_version, 10, 64);
  const bool socks_udp = input_.kernel_release_date >= 20260422 && input_.fingerprint.contains("kernel_version") &&
                         (kernel ? *kernel : 0) >= 145 && endpoint.scheme == "socks5";
  Json& cl = statics["command_line"];
  if (socks_udp) {
    statics["WebRTCSocks5UdpProxy"] = Json{{"host", endpoint.host},
                                           {"port", std::to_string(endpoint.port)},
                                           {"account", endpoint.username},
                                           {"password", endpoint.password}};
    cl.erase(std::string(kPolicySwitch));
    SetFlag(std::string(kPolicySwitch), "");
  } else {
    statics.erase("WebRTCSocks5UdpProxy");
    cl[std::string(kPolicySwitch)] = "disable_non_proxied_udp";
    SetFlag(std::string(kPolicySwitch), "disable_non_proxied_udp");
  }
  return {};
}

base::Result<std::shared_ptr<c::PreparedLaunch>> Applier::Build(const c::Fingerprint& fp,
                                                                const c::LaunchInput& l) const {
  if (fp.kernel.family != c::kKernelLarkspire) {
    return base::Fail(base::Errorf("Larkspire cannot apply kernel family %q", fp.kernel.family));
  }
  lc::Input in;
  WRENMOOR_ASSIGN_OR_RETURN(in.fingerprint, ApplicationFields(fp));
  WRENMOOR_ASSIGN_OR_RETURN(in.advanced, SettingsMap(l.settings));
  if (l.proxy) in.proxy = ProxyMap(*l.proxy, true);
  in.id = l.id;
  in.user_id = l.user_id;
  in.profile_dir = l.profile_dir;
  in.cookies = l.cookies;
  in.open_urls = l.open_urls;
  in.launch_args = l.args;
  in.kernel_version = std::to_string(fp.kernel.major);
  in.kernel_release_date = fp.kernel.release_date;
  in.kernel_executable = l.executable;
  in.ffmpeg_path = l.ffmpeg_path;
  in.browser_icon_theme = l.browser_icon_theme;
  in.now = now_;
  WRENMOOR_ASSIGN_OR_RETURN(lc::Config config, lc::Build(in));
  return std::shared_ptr<c::PreparedLaunch>(std::make_shared<PreparedLaunch>(this, std::move(config), std::move(in)));
}

base::Result<c::LaunchArtifacts> Applier::Write(c::PreparedLaunch& launch) const {
  auto* prepared = dynamic_cast<PreparedLaunch*>(&launch);
  if (prepared == nullptr || prepared->owner_ != this) return base::Fail(ErrInvalidPreparedLaunch);
  const lc::Input& in = prepared->input_;
  lc::Config& config = prepared->config_;
  WRENMOOR_ASSIGN_OR_RETURN(std::string encoded, lc::Write(in.profile_dir, config));

  std::vector<std::string> args{"--user-data-dir=" + in.profile_dir, "--remote-debugging-address=127.0.0.1",
                                "--remote-debugging-port=0", "--extended-parameters=" + encoded};
  args.insert(args.end(), config.args.begin(), config.args.end());
  args.insert(args.end(), in.open_urls.begin(), in.open_urls.end());

  std::vector<std::string> names;
  if (config.artifacts.contains("CookiesFile")) names.emplace_back("cookies-import.json");
  for (const char* name : {"custom-icon.png", "dynamicconfig.encoded", "dynamicconfig.json", "extended-parameters.json",
                           "extended_parameters.json", "staticconfig.encoded", "staticconfig.json"}) {
    names.emplace_back(name);
  }
  if (config.artifacts.contains("WebGLFP")) names.emplace_back("webglfp.json");
  std::vector<c::WrittenArtifact> files;
  for (const auto& name : names) {
    auto data = base::ReadFile(std::filesystem::path(in.profile_dir) / name);
    if (!data) return base::Fail(base::Errorf("read Larkspire artifact %s: %w", name, data.error()));
    files.push_back({name, c::Bytes{std::move(*data)}});
  }
  c::LaunchArtifacts out;
  out.flags = config.args;
  out.args = std::move(args);
  out.env = config.env;
  out.unset_env = config.unset_env;
  out.files = std::move(files);
  return out;
}

}  // namespace wrenmoor::kernels::larkspire

#include "gui/profiles/proxy_source.h"

#include "base/strings.h"
#include "gui/profiles/page.h"
#include "gui/proxies/display.h"
#include "jsonutil/json.h"
#include "services/network_service.h"

namespace wrenmoor::gui::profiles {

InlineProxy CustomLarkProxy(const db::Profile& profile) {
  if (profile.kernel_family.empty() || (profile.proxy_id && !profile.proxy_id->empty()) || !profile.proxy) return {};
  auto parsed = jsonutil::Parse(profile.proxy->json);
  if (!parsed || !parsed->is_object()) return {};
  const jsonutil::Json& endpoint = *parsed;
  const auto text = [&](const char* key) {
    const auto it = endpoint.find(key);
    return it != endpoint.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string scheme = base::ToLower(text("scheme"));
  if (scheme.empty() || scheme == "noproxy" || scheme == "direct") return {};
  std::int64_t port = 0;
  if (const auto it = endpoint.find("port"); it != endpoint.end() && it->is_number_integer()) {
    port = it->get<std::int64_t>();
  }
  const std::string host(base::TrimSpace(text("host")));
  InlineProxy out{.scheme = scheme, .endpoint = {}, .ok = true};
  if (!host.empty() && port > 0) out.endpoint = proxies::FormatProxyEndpoint(host, port);
  return out;
}

bool ProfileHasProxy(const db::Profile& profile) {
  if (CustomLarkProxy(profile).ok) return true;
  if (profile.proxy_id && !profile.proxy_id->empty()) return true;
  auto settings = jsonutil::Parse(profile.kernel_settings.json);
  if (!settings || !settings->is_object()) return false;
  const auto chain = settings->find("proxy_chain");
  return chain != settings->end() && !chain->is_null() && !chain->empty();
}

std::optional<ProxyTestResult> ProfileProxyResult(const ProfilesPage& page, const db::Profile& profile) {
  if (profile.proxy_id) {
    const auto& tests = page.ProxyTests();
    const auto it = tests.find(*profile.proxy_id);
    if (it == tests.end()) return std::nullopt;
    return it->second;
  }
  const auto check = page.inline_checks.find(profile.id);
  if (check == page.inline_checks.end() || check->second.signature != InlineSignature(profile)) return std::nullopt;
  return check->second.result;
}

ProxySource ProfileProxySource(const ProfilesPage& page, const db::Profile& profile,
                               const services::NetworkCheckResult* direct) {
  ProxySource out;
  if (profile.proxy_id) {
    if (const auto it = page.proxies.find(*profile.proxy_id); it != page.proxies.end()) out.proxy = &it->second;
  }
  out.inline_proxy = CustomLarkProxy(profile);
  out.result = ProfileProxyResult(page, profile);
  if (!out.proxy && !out.inline_proxy.ok && direct) {
    ProxyTestResult own;
    own.ip = direct->CurrentIP;
    if (direct->CurrentIPLatencyMs) own.latency = *direct->CurrentIPLatencyMs;
    if (const auto& geo = direct->Geo) {
      own.country = geo->CountryCode;
      own.country_name = geo->Country;
      own.region = geo->Region;
      own.city = geo->City;
      own.time_zone = geo->TimeZone;
      if (geo->Latitude != 0 || geo->Longitude != 0) {
        own.latitude = geo->Latitude;
        own.longitude = geo->Longitude;
      }
    }
    out.result = std::move(own);
  }
  return out;
}

}  // namespace wrenmoor::gui::profiles

#include "api/redaction.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "db/profile_json.h"
#include "jsonutil/json.h"
#include "jsonutil/record.h"
#include "proxy/node.h"

namespace wrenmoor::api {

namespace {

using jsonutil::Json;

bool HidesUsername(std::string_view protocol) {
  return base::EqualFold(protocol, "vless") || base::EqualFold(protocol, "vmess");
}

Json RedactUpstreams(const Json& value, int depth) {
  Json out = Json::array();
  if (depth <= 1) return out;
  std::vector<proxy::Node> nodes;
  if (jsonutil::DecodeFrom(value, nodes, {.disallow_unknown = true})) return out;
  for (auto& node : nodes) {
    if (proxy::ValidateProxy(node.Protocol, node.Host, node.Port)) continue;
    db::Proxy inner;
    inner.Protocol = node.Protocol;
    inner.Username = node.Username;
    inner.ConfigJSON = node.ConfigJSON;
    inner = RedactProxy(std::move(inner), depth - 1);
    node.Username = std::move(inner.Username);
    node.ConfigJSON = std::move(inner.ConfigJSON);
    node.Password.clear();
    auto encoded = jsonutil::Parse(jsonutil::Encode(node));
    if (encoded) out.push_back(std::move(*encoded));
  }
  return out;
}

std::string RedactOptions(std::string_view text, int depth) {
  auto parsed = jsonutil::Parse(text);
  if (!parsed || !parsed->is_object()) return "{}";
  Json& options = *parsed;
  for (const char* key : {"userkey", "private_key", "private_key_passphrase"}) options.erase(key);
  for (const char* key : {"tls", "shadowsocks", "obfs"}) {
    auto it = options.find(key);
    if (it == options.end()) continue;
    if (!it->is_object()) {
      options.erase(it);
      continue;
    }
    if (std::string_view(key) == "tls") {
      it->erase("client_key");
    } else {
      (*it)["password"] = "";
    }
  }
  if (auto it = options.find("upstreams"); it != options.end()) *it = RedactUpstreams(*it, depth);
  auto out = jsonutil::Marshal(options);
  return out ? std::move(*out) : std::string("{}");
}

bool IsSecretMember(std::string_view name) {
  const std::string lower = base::ToLower(name);
  return lower == "passwd" || lower == "password" || lower == "proxy_password";
}

// Replaces the JSON text of `value` by its redacted form; a value that does
// not read as its type is dropped, since its secrets cannot be found.
template <class T, class Redact>
bool RedactInPlace(Json& value, Redact redact) {
  T typed{};
  if (jsonutil::DecodeFrom(value, typed)) return false;
  auto encoded = jsonutil::Parse(jsonutil::Encode(redact(std::move(typed))));
  if (!encoded) return false;
  value = std::move(*encoded);
  return true;
}

std::string RedactLaunchSettings(std::string_view text) {
  auto parsed = jsonutil::Parse(text.empty() ? std::string_view("{}") : text);
  if (!parsed || !parsed->is_object()) return "{}";
  Json& settings = *parsed;
  if (auto chain = settings.find("proxy_chain"); chain != settings.end() && chain->is_array()) {
    Json kept = Json::array();
    for (auto& endpoint : *chain) {
      if (RedactInPlace<chromium::ProxyEndpoint>(endpoint, RedactEndpoint)) kept.push_back(std::move(endpoint));
    }
    *chain = std::move(kept);
  } else if (chain != settings.end() && !chain->is_null()) {
    settings.erase(chain);
  }
  for (const char* key : {"persist_extensions", "media_devices", "extension_setting", "tts_engines"}) {
    auto it = settings.find(key);
    if (it == settings.end() || it->is_null()) continue;
    if (!RedactInPlace<chromium::JSONValue>(*it, RedactVendorValue)) settings.erase(it);
  }
  return jsonutil::Compact(settings);
}

}  // namespace

db::Proxy RedactProxy(db::Proxy proxy, int depth) {
  proxy.Password.clear();
  if (HidesUsername(proxy.Protocol)) proxy.Username.clear();
  if (!base::TrimSpace(proxy.ConfigJSON).empty()) proxy.ConfigJSON = RedactOptions(proxy.ConfigJSON, depth);
  return proxy;
}

chromium::ProxyEndpoint RedactEndpoint(chromium::ProxyEndpoint endpoint) {
  db::Proxy record;
  record.Protocol = endpoint.scheme;
  record.Username = std::move(endpoint.username);
  record.Password = std::move(endpoint.password);
  record.ConfigJSON = std::move(endpoint.config_json);
  record = RedactProxy(std::move(record));
  endpoint.username = std::move(record.Username);
  endpoint.password = std::move(record.Password);
  endpoint.config_json = std::move(record.ConfigJSON);
  for (auto& upstream : endpoint.upstreams) upstream = RedactEndpoint(std::move(upstream));
  return endpoint;
}

chromium::JSONValue RedactVendorValue(chromium::JSONValue value) {
  for (auto& element : value.array) element = RedactVendorValue(std::move(element));
  for (auto& member : value.object) {
    if (IsSecretMember(member.name)) {
      member.value = chromium::JSONValue{};
      member.value.kind = chromium::kJSONString;
    } else {
      member.value = RedactVendorValue(std::move(member.value));
    }
  }
  return value;
}

db::Profile RedactProfile(db::Profile profile) {
  profile.cookies.clear();
  if (profile.proxy) {
    auto endpoint = jsonutil::Decode<chromium::ProxyEndpoint>(profile.proxy->json);
    if (endpoint) {
      profile.proxy->json = jsonutil::Encode(RedactEndpoint(std::move(*endpoint)));
    } else {
      profile.proxy.reset();
    }
  }
  profile.kernel_settings.json = RedactLaunchSettings(profile.kernel_settings.json);
  return profile;
}

}  // namespace wrenmoor::api

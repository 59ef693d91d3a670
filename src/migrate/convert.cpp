#include "migrate/convert.h"

#include <set>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "jsonutil/fields.h"
#include "migrate/errors.h"
#include "migrate/legacy_checks.h"
#include "migrate/legacy_fingerprint.h"

namespace wrenmoor::migrate {

namespace {

using Warnings = std::vector<std::string>;

void Append(Warnings& out, Warnings more) {
  for (auto& w : more) out.push_back(std::move(w));
}

// The JSON names of the launch settings.
const std::set<std::string_view>& SettingNames() {
  static const std::set<std::string_view> names =
      std::apply([](const auto&... f) { return std::set<std::string_view>{f.key...}; },
                 JsonFields(jsonutil::Tag<chromium::LaunchSettings>{}));
  return names;
}

const std::set<std::string_view>& ProxyNames() {
  static const std::set<std::string_view> names = {"proxy_type", "scheme",     "host",     "port",
                                                   "username",   "account",    "password", "config_json",
                                                   "ip_channel", "proxy_chain"};
  return names;
}

// Present and not null, it must be an object; else none.
base::Result<Object> ObjectMember(const Object& doc, std::string_view name, std::string_view refusal) {
  const Value* v = Find(doc, name);
  if (!v || v->is_null()) return Object{};
  if (!v->is_object()) return base::Fail(base::Error::New(std::string(refusal)));
  return v->object;
}

// The endpoints of a chain value, those that give none skipped.
base::Result<std::vector<chromium::ProxyEndpoint>> ProxyChain(const Value& chain) {
  if (auto err = CheckObjectList(chain)) return base::Fail(err);
  std::vector<chromium::ProxyEndpoint> out;
  for (const Value& element : chain.array) {
    auto endpoint = ProxyFromLegacy(&element);
    if (!endpoint) return base::Fail(endpoint.error());
    if (*endpoint) out.push_back(std::move(**endpoint));
  }
  return out;
}

}  // namespace

std::string LegacyProfile::Label() const {
  if (display_id) return base::Sprintf("#%d %s", *display_id, name);
  return name;
}

std::vector<std::string> DropUnknownSettings(Object& advanced) {
  return DropMembers(
      advanced, [](std::string_view name) { return SettingNames().contains(name); },
      [](std::string_view name) { return base::Sprintf("丢弃未知 larkspire.advanced 键: %s", name); });
}

base::Result<std::optional<chromium::ProxyEndpoint>> ProxyFromLegacy(const Value* proxy) {
  using Endpoint = std::optional<chromium::ProxyEndpoint>;
  if (!proxy || !proxy->is_object() || proxy->object.empty()) return Endpoint();
  const Object& p = proxy->object;
  chromium::ProxyEndpoint out;
  out.scheme = Scalar(Find(p, "proxy_type"));
  if (out.scheme.empty()) out.scheme = Scalar(Find(p, "scheme"));
  out.username = Scalar(Find(p, "username"));
  if (out.username.empty()) out.username = Scalar(Find(p, "account"));
  if (const std::string port = Scalar(Find(p, "port")); !port.empty()) {
    auto n = base::ParseInt(port, 10, 64);
    if (!n) return base::Fail(base::Error::New("invalid proxy port"));
    out.port = *n;
  }
  out.host = Scalar(Find(p, "host"));
  out.password = Scalar(Find(p, "password"));
  out.config_json = Scalar(Find(p, "config_json"));
  out.ip_channel = Scalar(Find(p, "ip_channel"));
  if (HasValue(p, "proxy_chain")) {
    auto upstreams = ProxyChain(*Find(p, "proxy_chain"));
    if (!upstreams) return base::Fail(upstreams.error());
    out.upstreams = std::move(*upstreams);
  }
  return Endpoint(std::move(out));
}

std::vector<std::string> ProxyWarnings(Object& proxy, std::string_view path) {
  Warnings out;
  for (auto [first, second] : {std::pair<std::string_view, std::string_view>{"scheme", "proxy_type"},
                               std::pair<std::string_view, std::string_view>{"account", "username"}}) {
    const Value* a = Find(proxy, first);
    const Value* b = Find(proxy, second);
    if (a && b && !Equivalent(a, b)) out.push_back(base::Sprintf("代理别名冲突: %s.%s / %s", path, first, second));
  }
  if (Value* chain = Find(proxy, "proxy_chain"); chain && chain->is_array()) {
    const std::string chain_path = std::string(path) + ".proxy_chain";
    for (Value& element : chain->array) {
      if (element.is_object()) Append(out, ProxyWarnings(element.object, chain_path));
    }
  }
  Append(out, PruneObject(proxy, path, ProxyNames()));
  return out;
}

base::Result<chromium::LaunchSettings> SettingsFromLegacy(const Object& advanced) {
  Object copy = advanced;
  chromium::LaunchSettings settings;
  using JSONField = chromium::Opt<chromium::JSONValue> chromium::LaunchSettings::*;
  for (auto [name, field] :
       {std::pair<std::string_view, JSONField>{"persist_extensions", &chromium::LaunchSettings::persist_extensions},
        std::pair<std::string_view, JSONField>{"media_devices", &chromium::LaunchSettings::media_devices},
        std::pair<std::string_view, JSONField>{"extension_setting", &chromium::LaunchSettings::extension_setting},
        std::pair<std::string_view, JSONField>{"tts_engines", &chromium::LaunchSettings::tts_engines}}) {
    if (HasValue(copy, name)) {
      auto v = JSONValueFromAny(*Find(copy, name));
      if (!v) return base::Fail(base::Errorf("launch setting %s: %w", name, v.error()));
      settings.*field = std::move(*v);
    }
    copy.erase(std::string(name));
  }
  if (HasValue(copy, "command_line")) {
    auto lines = ReadStringMap(*Find(copy, "command_line"));
    if (!lines) return base::Fail(lines.error());
    settings.command_line = std::move(*lines);
  }
  copy.erase("command_line");
  if (HasValue(copy, "proxy_chain")) {
    auto chain = ProxyChain(*Find(copy, "proxy_chain"));
    if (!chain) return base::Fail(chain.error());
    settings.proxy_chain = std::move(*chain);
  }
  copy.erase("proxy_chain");
  if (auto err = DecodeJSON(Value::MakeObject(std::move(copy)), settings)) return base::Fail(err);
  return settings;
}

base::Result<Conversion> ConvertProfile(const LegacyProfile& row) {
  if (row.browser_type != chromium::kKernelLarkspire) {
    return base::Fail(base::Errorf("%w: 不支持 browser_type %q", ErrMigrationRefused, row.browser_type));
  }
  auto document = ReadLegacyJSON(row.fingerprint);
  if (!document) return base::Fail(document.error());
  auto kernel_doc = ReadLegacyJSON(row.larkspire);
  if (!kernel_doc) return base::Fail(kernel_doc.error());

  auto flat = ObjectMember(*document, "larkspire", "fingerprint.larkspire 必须为对象");
  if (!flat) return base::Fail(flat.error());

  Conversion out;
  Warnings& warnings = out.warnings;
  Append(warnings, VerifyShadows(*document, *flat));
  for (const auto& [name, value] : *document) {
    if (name == "larkspire" || ShadowNames().contains(name)) continue;
    warnings.push_back(base::Sprintf("丢弃未知 fingerprint 外层键: %s", name));
  }
  Append(warnings, AliasWarnings(*flat));
  Append(warnings, PruneNestedFingerprint(*flat));
  Append(warnings, DropUnknownFingerprint(*flat));

  auto fp = FingerprintFromLegacy(*flat);
  if (!fp) return base::Fail(fp.error());
  out.profile.fingerprint = std::move(*fp);

  auto advanced = ObjectMember(*kernel_doc, "advanced", "larkspire.advanced 必须为对象");
  if (!advanced) return base::Fail(advanced.error());
  if (const Value* older = Find(*advanced, "random_fingerprint")) {
    const Value* current = Find(*advanced, "switch_random_finger");
    if (current && !Equivalent(older, current)) {
      warnings.push_back("advanced.random_fingerprint 与 switch_random_finger 冲突；保留 canonical");
    }
    if (!current) (*advanced)["switch_random_finger"] = *older;
    advanced->erase("random_fingerprint");
  }
  if (HasValue(*advanced, "switch_random_finger")) {
    auto randomize = ParseBool(*Find(*advanced, "switch_random_finger"));
    if (!randomize) return base::Fail(randomize.error());
    auto& current = out.profile.fingerprint.generation.randomize_on_launch;
    if (current && *current != *randomize) {
      warnings.push_back("fingerprint 与 advanced 的启动随机策略冲突；保留 advanced.switch_random_finger");
    }
    current = *randomize;
  }
  advanced->erase("switch_random_finger");
  Append(warnings, DropUnknownSettings(*advanced));
  if (Value* chain = Find(*advanced, "proxy_chain"); chain && chain->is_array()) {
    for (std::size_t i = 0; i < chain->array.size(); ++i) {
      Value& element = chain->array[i];
      if (!element.is_object()) continue;
      Append(warnings, ProxyWarnings(element.object, base::Sprintf("larkspire.advanced.proxy_chain[%d]", i)));
    }
  }
  auto settings = SettingsFromLegacy(*advanced);
  if (!settings) return base::Fail(settings.error());
  out.profile.settings = std::move(*settings);

  if (HasValue(*kernel_doc, "proxy")) {
    auto proxy = ObjectMember(*kernel_doc, "proxy", "larkspire.proxy 必须为对象");
    if (!proxy) return base::Fail(proxy.error());
    Value proxy_value = Value::MakeObject(std::move(*proxy));
    auto endpoint = ProxyFromLegacy(&proxy_value);
    if (!endpoint) return base::Fail(endpoint.error());
    out.profile.proxy = std::move(*endpoint);
    Append(warnings, ProxyWarnings(proxy_value.object, "larkspire.proxy"));
  }

  Object& doc = *kernel_doc;
  auto decode = [&](std::string_view name, auto& target) -> base::Error {
    if (HasValue(doc, name)) {
      std::remove_reference_t<decltype(target)> read{};
      WRENMOOR_RETURN_IF_ERROR(DecodeJSON(*Find(doc, name), read));
      target = std::move(read);
    }
    doc.erase(std::string(name));
    return {};
  };
  std::vector<std::string> open_urls;
  std::vector<std::string> tags;
  const bool has_urls = HasValue(doc, "open_urls");
  const bool has_tags = HasValue(doc, "tags");
  if (auto err = decode("cookies", out.profile.cookies)) return base::Fail(err);
  if (auto err = decode("platform", out.profile.platform)) return base::Fail(err);
  if (auto err = decode("open_urls", open_urls)) return base::Fail(err);
  if (auto err = decode("tags", tags)) return base::Fail(err);
  if (has_urls) out.profile.open_urls = std::move(open_urls);
  if (has_tags) out.profile.tags = std::move(tags);

  doc.erase("advanced");
  doc.erase("proxy");
  for (const auto& [name, value] : doc) warnings.push_back(base::Sprintf("丢弃未知 larkspire 键: %s", name));
  return out;
}

}  // namespace wrenmoor::migrate

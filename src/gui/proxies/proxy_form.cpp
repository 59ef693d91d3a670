#include "gui/proxies/proxy_form.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "base/strings.h"
#include "base/utf8.h"
#include "gui/proxies/display.h"
#include "gui/proxies/proxies.h"
#include "locales/messages.h"

namespace wrenmoor::gui::proxies {
namespace {

std::vector<std::string> SplitPath(std::string_view path) { return base::Split(path, "."); }

std::string NumberText(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string ElementText(const Options& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return NumberText(v.get<double>());
  return jsonutil::Compact(v);
}

bool IsEmptyValue(const std::optional<Options>& v) { return !v || (v->is_string() && v->get<std::string>().empty()); }

bool IsTLSProtocol(std::string_view p) {
  return p == "https" || p == "hysteria2" || p == "trojan" || p == "anytls" || p == "shadowtls";
}

// A code-point count of the text.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Display(const db::Proxy& p) {
  return base::TrimSpace(p.Name).empty() ? FormatProxyEndpoint(p.Host, p.Port) : p.Name;
}

}  // namespace

bool IsBasicProtocol(std::string_view p) {
  return p == "http" || p == "https" || p == "socks4" || p == "socks5" || p == "socks5h";
}

bool IsUUIDProtocol(std::string_view p) { return p == "vless" || p == "vmess"; }

std::pair<Options, bool> ProxyFormOptions(std::string_view text) {
  if (text.empty()) return {Options::object(), true};
  auto parsed = jsonutil::ParseOrdered(text, {}, jsonutil::Numbers::kDoubles);
  if (!parsed || !parsed->is_object()) return {Options::object(), false};
  return {std::move(*parsed), true};
}

const Options* ProxyFormValue(const Options& options, std::string_view path) {
  const Options* at = &options;
  for (const auto& part : SplitPath(path)) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(part);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::string ProxyFormText(const Options* value, std::string_view separator) {
  if (!value || value->is_null()) return "";
  if (value->is_array()) {
    std::vector<std::string> items;
    for (const auto& item : *value) items.push_back(ElementText(item));
    return base::Join(items, separator);
  }
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return ElementText(*value);
  std::string indented = jsonutil::Indent(*value);
  if (indented.ends_with('\n')) indented.pop_back();
  return indented;
}

void ProxyFormSet(Options& options, std::string_view path, const std::optional<Options>& value) {
  const auto parts = SplitPath(path);
  Options* at = &options;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Options& next = (*at)[parts[i]];
    if (!next.is_object()) next = Options::object();
    at = &next;
  }
  if (IsEmptyValue(value)) {
    at->erase(parts.back());
  } else {
    (*at)[parts.back()] = *value;
  }
}

bool ProxyFormPassword(std::string_view protocol, const Options& options) {
  if (protocol == "snell" || protocol == "anytls" || protocol == "trojan" || protocol == "hysteria2") return true;
  if (protocol == "ssh") return ProxyFormText(ProxyFormValue(options, "private_key"), "\n").empty();
  if (protocol == "shadowtls") {
    std::string version = ProxyFormText(ProxyFormValue(options, "version"), ", ");
    if (version.empty()) version = "3";
    return version != "1";
  }
  if (protocol == "shadowsocks") {
    const Options* method = ProxyFormValue(options, "method");
    return !(method && method->is_string() && method->get<std::string>() == "none");
  }
  return false;
}

std::vector<db::Proxy> ProxyFormCandidates(const std::vector<db::Proxy>& proxies, std::string_view edited_id) {
  std::unordered_map<std::string_view, const db::Proxy*> by_id;
  for (const auto& p : proxies) by_id.emplace(p.ID, &p);
  std::vector<db::Proxy> out;
  for (const auto& p : proxies) {
    std::set<std::string_view> visited;
    std::string_view at = p.ID;
    bool ok = false;
    while (true) {
      if (at.empty()) {
        ok = true;
        break;
      }
      auto it = by_id.find(at);
      if (it == by_id.end() || at == edited_id || visited.contains(at) || it->second->SubscriptionMissing) break;
      visited.insert(at);
      at = it->second->UpstreamProxyID;
    }
    if (ok) out.push_back(p);
  }
  return out;
}

void ProxyEditor::Reset(const db::Proxy* record, const std::vector<db::Proxy>& all,
                        std::function<void(const db::Proxy&)> saved) {
  open = true;
  saving = edit = authenticated = raw_open = false;
  proxy = db::Proxy{};
  err.clear();
  error_field.clear();
  visible.clear();
  drafts.clear();
  number_errors.clear();
  number_tabs.clear();
  proxy.Protocol = "socks5";
  proxy.Port = 1080;
  proxy.ConfigJSON = "{}";
  tab = "basic";
  focus = "name";
  proxies = all;
  on_saved = std::move(saved);
  if (record) proxy = *record;
  if (proxy.ConfigJSON.empty()) proxy.ConfigJSON = "{}";
  port = std::to_string(proxy.Port);
  authenticated = !proxy.Username.empty();
  ++scroll_top;
}

void ProxyEditor::Close() {
  if (!saving) open = false;
}

bool ProxyEditor::OptionDisabled() const { return Locked() || !ProxyFormOptions(proxy.ConfigJSON).second; }

void ProxyEditor::WriteOptions(const Options& options) { proxy.ConfigJSON = jsonutil::Compact(options); }

void ProxyEditor::Change(std::string_view path, const std::optional<Options>& value) {
  auto [options, ok] = ProxyFormOptions(proxy.ConfigJSON);
  if (!ok || saving || Subscription()) return;
  ProxyFormSet(options, path, value);
  const bool empty = IsEmptyValue(value);
  if (path.starts_with("tls.")) {
    ProxyFormSet(options, "tls.enabled", Options(true));
    for (std::string_view group : {"tls.utls", "tls.ech"}) {
      if (!path.starts_with(std::string(group) + ".")) continue;
      if (empty) {
        ProxyFormSet(options, group, std::nullopt);
      } else {
        ProxyFormSet(options, std::string(group) + ".enabled", Options(true));
      }
    }
  }
  if (path == "obfs.type" && empty) ProxyFormSet(options, "obfs", std::nullopt);
  if (path == "plugin" && empty) ProxyFormSet(options, "plugin_opts", std::nullopt);
  if (proxy.Protocol == "snell" && path == "version") {
    if (ProxyFormText(value ? &*value : nullptr, ", ") == "6") {
      ProxyFormSet(options, "obfs_mode", std::nullopt);
      ProxyFormSet(options, "obfs_host", std::nullopt);
    } else {
      ProxyFormSet(options, "mode", std::nullopt);
    }
  }
  WriteOptions(options);
}

void ProxyEditor::ChangeProtocol(const std::string& next) {
  const ProxyProtocol* old_row = FindProxyProtocol(proxy.Protocol);
  const ProxyProtocol* new_row = FindProxyProtocol(next);
  const std::int64_t old_default = old_row ? old_row->port : 0;
  const std::int64_t new_default = new_row ? new_row->port : 443;
  if (port == std::to_string(old_default)) port = std::to_string(new_default);
  proxy.Protocol = next;
  proxy.Username.clear();
  proxy.Password.clear();
  authenticated = false;
  if (next == "ssh") proxy.Username = "root";
  if (next == "shadowsocks") {
    proxy.ConfigJSON = R"({"method":"chacha20-ietf-poly1305"})";
  } else if (next == "shadowtls") {
    proxy.ConfigJSON = R"({"version":3,"shadowsocks":{"method":"chacha20-ietf-poly1305"}})";
  } else {
    proxy.ConfigJSON = "{}";
  }
  drafts.clear();
  number_errors.clear();
  number_tabs.clear();
}

void ProxyEditor::NumberEdit(std::string_view path, std::string_view text) {
  const std::string key(path);
  drafts[key] = std::string(text);
  number_tabs[key] = tab;
  if (text.empty()) {
    drafts.erase(key);
    number_errors.erase(key);
    Change(path, std::nullopt);
    return;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  const bool valid = ec == std::errc() && end == text.data() + text.size() && std::isfinite(v) && v >= 0;
  if (!valid) {
    number_errors[key] = true;
    return;
  }
  drafts.erase(key);
  number_errors.erase(key);
  Change(path, Options(v));
}

void ProxyEditor::EditField(std::string_view path, FieldKind kind, std::string_view text) {
  if (OptionDisabled()) return;
  auto list_of = [](const std::vector<std::string>& items, bool ports) -> std::optional<Options> {
    Options list = Options::array();
    for (const auto& raw : items) {
      std::string item(base::TrimSpace(raw));
      if (item.empty()) continue;
      if (ports) std::replace(item.begin(), item.end(), '-', ':');
      list.push_back(item);
    }
    if (list.empty()) return std::nullopt;
    return list;
  };
  switch (kind) {
    case FieldKind::kText:
    case FieldKind::kSecret:
    case FieldKind::kTextarea:
      Change(path, Options(std::string(text)));
      return;
    case FieldKind::kNumber:
      NumberEdit(path, text);
      return;
    case FieldKind::kList:
      Change(path, list_of(base::Split(text, ","), false));
      return;
    case FieldKind::kPorts:
      Change(path, list_of(base::Split(text, ","), true));
      return;
    case FieldKind::kLines: {
      std::string unified(text);
      std::replace(unified.begin(), unified.end(), '\r', '\n');
      Change(path, list_of(base::Split(unified, "\n"), false));
      return;
    }
    case FieldKind::kCertificate:
      if (text.empty()) {
        Change(path, std::nullopt);
      } else {
        Change(path, Options::array({std::string(text)}));
      }
      return;
    case FieldKind::kHeaders: {
      auto parsed = jsonutil::ParseOrdered(text, {}, jsonutil::Numbers::kDoubles);
      Change(path, parsed ? std::optional<Options>(std::move(*parsed)) : Options(std::string(text)));
      return;
    }
  }
}

void ProxyEditor::Pick(std::string_view path, std::string_view choice, std::string_view shown) {
  if (choice == shown || OptionDisabled()) return;
  if (choice.empty()) {
    Change(path, std::nullopt);
    return;
  }
  if (path == "version" || path.ends_with(".version")) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(choice.data(), choice.data() + choice.size(), n);
    if (ec == std::errc() && end == choice.data() + choice.size()) {
      Change(path, Options(n));
      return;
    }
  }
  Change(path, Options(std::string(choice)));
}

void ProxyEditor::SetToggle(std::string_view path, bool on) {
  if (OptionDisabled()) return;
  Change(path, Options(on));
}

void ProxyEditor::SetObjectToggle(std::string_view path, bool on, const Options& default_object) {
  if (OptionDisabled()) return;
  Change(path, on ? std::optional<Options>(default_object) : std::nullopt);
}

void ProxyEditor::SetSecurity(std::string_view mode) {
  if (OptionDisabled() || mode == SecurityMode()) return;
  auto [options, ok] = ProxyFormOptions(proxy.ConfigJSON);
  if (mode == "none") {
    options.erase("tls");
    options.erase("flow");
  } else if (mode == "tls") {
    ProxyFormSet(options, "tls.enabled", Options(true));
    ProxyFormSet(options, "tls.reality", std::nullopt);
  } else if (mode == "reality") {
    std::string fingerprint = FingerprintShown();
    if (fingerprint.empty()) fingerprint = "chrome";
    ProxyFormSet(options, "tls.enabled", Options(true));
    ProxyFormSet(options, "tls.reality.enabled", Options(true));
    ProxyFormSet(options, "tls.utls", Options{{"enabled", true}, {"fingerprint", fingerprint}});
  }
  WriteOptions(options);
}

void ProxyEditor::SetTransport(std::string_view type) {
  if (OptionDisabled()) return;
  std::string shown = OptionText("transport.type");
  if (shown.empty()) shown = "tcp";
  if (type == shown) return;
  auto [options, ok] = ProxyFormOptions(proxy.ConfigJSON);
  if (type == "tcp") {
    options.erase("transport");
  } else {
    options["transport"] = Options{{"type", std::string(type)}};
    options.erase("flow");
  }
  WriteOptions(options);
}

void ProxyEditor::SetRaw(std::string text) {
  if (Locked()) return;
  proxy.ConfigJSON = std::move(text);
  drafts.clear();
  number_errors.clear();
}

std::string ProxyEditor::OptionText(std::string_view path) const {
  auto [options, ok] = ProxyFormOptions(proxy.ConfigJSON);
  return ProxyFormText(ProxyFormValue(options, path), ", ");
}

bool ProxyEditor::OptionBool(std::string_view path) const {
  auto [options, ok] = ProxyFormOptions(proxy.ConfigJSON);
  const Options* v = ProxyFormValue(options, path);
  return v && v->is_boolean() && v->get<bool>();
}

std::string ProxyEditor::FieldText(std::string_view path, FieldKind kind) const {
  auto [options, ok] = ProxyFormOptions(proxy.ConfigJSON);
  const Options* v = ProxyFormValue(options, path);
  switch (kind) {
    case FieldKind::kNumber: {
      auto it = drafts.find(std::string(path));
      if (it != drafts.end()) return it->second;
      return ProxyFormText(v, ", ");
    }
    case FieldKind::kLines:
    case FieldKind::kCertificate:
    case FieldKind::kTextarea:
      return ProxyFormText(v, "\n");
    default:
      return ProxyFormText(v, ", ");
  }
}

std::string ProxyEditor::SecurityMode() const {
  if (OptionBool("tls.reality.enabled")) return "reality";
  if (IsTLSProtocol(proxy.Protocol) || OptionBool("tls.enabled")) return "tls";
  return "none";
}

std::string ProxyEditor::FingerprintShown() const {
  if (!OptionBool("tls.utls.enabled")) return "";
  const std::string stored = OptionText("tls.utls.fingerprint");
  return stored.empty() ? "chrome" : stored;
}

bool ProxyEditor::HasProtocolTab() const {
  static const std::set<std::string_view> kWith = {"ssh",   "shadowsocks", "snell", "shadowtls", "vless",
                                                   "vmess", "trojan",      "https", "hysteria2", "anytls"};
  return kWith.contains(proxy.Protocol);
}

bool ProxyEditor::PasswordRequired() const {
  return ProxyFormPassword(proxy.Protocol, ProxyFormOptions(proxy.ConfigJSON).first);
}

bool ProxyEditor::UsernameRequired() const {
  const std::string& p = proxy.Protocol;
  return IsUUIDProtocol(p) || p == "ssh" || (IsBasicProtocol(p) && p != "socks4" && authenticated);
}

bool ProxyEditor::ShowsCredentials() const {
  const std::string& p = proxy.Protocol;
  return IsBasicProtocol(p) || IsUUIDProtocol(p) || p == "ssh" || PasswordRequired();
}

bool ProxyEditor::ShowsUsername() const {
  const std::string& p = proxy.Protocol;
  if (IsBasicProtocol(p)) return authenticated;
  return IsUUIDProtocol(p) || p == "ssh";
}

bool ProxyEditor::ShowsPassword() const {
  const std::string& p = proxy.Protocol;
  if (IsBasicProtocol(p) && !authenticated) return false;
  return PasswordRequired() || p == "ssh" || (IsBasicProtocol(p) && p != "socks4");
}

std::vector<Choice> ProxyEditor::UpstreamChoices() const {
  std::vector<Choice> choices{{"", locales::ProxiesNoUpstream()}};
  const auto candidates = ProxyFormCandidates(proxies, proxy.ID);
  bool current_offered = proxy.UpstreamProxyID.empty();
  for (const auto& c : candidates) {
    const std::string endpoint = FormatProxyEndpoint(c.Host, c.Port);
    choices.push_back({c.ID, Display(c) + " · " + base::ToUpper(c.Protocol) + " · " + endpoint});
    if (c.ID == proxy.UpstreamProxyID) current_offered = true;
  }
  if (!current_offered) {
    std::string name = locales::ProxiesUpstreamUnavailable();
    for (const auto& p : proxies) {
      if (p.ID == proxy.UpstreamProxyID) name = p.Name;
    }
    choices.push_back({proxy.UpstreamProxyID, name + " · " + locales::ProxiesUnavailable(), true});
  }
  return choices;
}

std::string ProxyEditor::RouteText() const {
  std::unordered_map<std::string_view, const db::Proxy*> by_id;
  for (const auto& p : proxies) by_id.emplace(p.ID, &p);
  std::vector<std::string> hops;
  std::set<std::string_view> visited;
  std::string_view at = proxy.UpstreamProxyID;
  while (!at.empty() && !visited.contains(at)) {
    auto it = by_id.find(at);
    if (it == by_id.end()) break;
    visited.insert(at);
    hops.push_back(Display(*it->second));
    at = it->second->UpstreamProxyID;
  }
  if (hops.empty()) return locales::ProxiesUpstreamHint();
  std::reverse(hops.begin(), hops.end());
  const std::string self = base::TrimSpace(proxy.Name).empty() ? locales::ProxiesCurrentProxy() : proxy.Name;
  return locales::ProxiesUpstreamRoute(base::Join(hops, " → "), self);
}

void ProxyEditor::Fail(std::string message, std::string tab_name, std::string field) {
  err = std::move(message);
  tab = std::move(tab_name);
  focus = field;
  error_field = std::move(field);
  ++scroll_top;
}

void ProxyEditor::Submit() {
  if (saving) return;
  db::Proxy copy = proxy;
  if (!copy.UpstreamProxyID.empty()) {
    const auto candidates = ProxyFormCandidates(proxies, copy.ID);
    const bool found = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const db::Proxy& c) { return c.ID == copy.UpstreamProxyID; });
    if (!found) return Fail(locales::ProxiesUpstreamUnavailable(), "upstream", "upstream");
  }
  if (!Subscription()) {
    const std::string required = locales::ProxiesRequiredFields();
    if (base::TrimSpace(copy.Name).empty()) return Fail(locales::CommonNameRequired(), "basic", "name");
    if (CodePoints(copy.Name) > 160) return Fail(required, "basic", "name");
    if (base::TrimSpace(copy.Host).empty()) return Fail(locales::ProxiesHostRequired(), "basic", "host");
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
      return Fail(locales::ProxiesPortRange(), "basic", "port");
    }
    copy.Name = std::string(base::TrimSpace(copy.Name));
    copy.Host = std::string(base::TrimSpace(copy.Host));
    copy.Port = n;
    auto [options, ok] = ProxyFormOptions(copy.ConfigJSON);
    if (!ok) return Fail(locales::ProxiesInvalidOptions(), "advanced", "raw");
    const std::string& p = copy.Protocol;
    if (UsernameRequired() && copy.Username.empty()) return Fail(required, "basic", "username");
    const bool password_required = ProxyFormPassword(p, options);
    if (password_required && copy.Password.empty()) return Fail(required, "basic", "password");
    if (p == "shadowtls") {
      const Options* method = ProxyFormValue(options, "shadowsocks.method");
      const bool needs = !(method && method->is_string() && method->get<std::string>() == "none");
      if (needs && ProxyFormText(ProxyFormValue(options, "shadowsocks.password"), ", ").empty()) {
        return Fail(required, "protocol", "shadowsocks.password");
      }
    }
    if (p == "hysteria2" && !ProxyFormText(ProxyFormValue(options, "obfs.type"), ", ").empty() &&
        ProxyFormText(ProxyFormValue(options, "obfs.password"), ", ").empty()) {
      return Fail(required, "protocol", "obfs.password");
    }
    for (const auto& [path, bad] : number_errors) {
      if (!bad) continue;
      auto it = number_tabs.find(path);
      return Fail(required, it == number_tabs.end() ? "advanced" : it->second, path);
    }
    const bool basic_auth = IsBasicProtocol(p) && authenticated;
    if (!(IsUUIDProtocol(p) || p == "ssh" || basic_auth)) copy.Username.clear();
    if (!(password_required || p == "ssh" || (basic_auth && p != "socks4"))) copy.Password.clear();
  }

  if (!env_.proxy || !env_.jobs) return;
  saving = true;
  err.clear();
  error_field.clear();
  const bool editing = edit;
  const std::string toast =
      env_.Notify("loading", editing ? locales::ProxyformSavingProxy() : locales::ProxyformCreatingProxy());
  ProxyBackend* backend = env_.proxy;
  env_.jobs->Start([this, backend, editing, copy, toast]() -> std::function<void()> {
    base::Result<db::Proxy> stored = [&]() -> base::Result<db::Proxy> {
      if (!editing) return backend->CreateProxy(copy);
      if (base::Error e = backend->UpdateProxy(copy)) return base::Fail(e);
      return copy;
    }();
    return [this, editing, toast, stored = std::move(stored)] {
      env_.Dismiss(toast);
      saving = false;
      if (!stored) {
        err = env_.ErrorText(stored.error());
        env_.Failed(stored.error(), locales::ProxyFormFailedToSaveProxy());
        return;
      }
      open = false;
      env_.Notify("success", editing ? locales::ProxyFormProxySaved() : locales::ProxyFormProxyCreated());
      if (on_saved) on_saved(*stored);
    };
  });
}

}  // namespace wrenmoor::gui::proxies

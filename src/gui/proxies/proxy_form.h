// The proxy editor: one modal dialog that creates or edits a saved proxy
// on a copy of its record. Its protocol options are one JSON object edited
// by dotted paths ("tls.utls.fingerprint"); writes go through Change, which
// keeps dependent keys consistent. Submit checks the record in a fixed
// order and saves it through the proxy service in the background.
// Everything here runs on the GUI event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/proxy.h"
#include "gui/proxies/env.h"
#include "jsonutil/json.h"

namespace wrenmoor::gui::proxies {

using Options = jsonutil::OrderedJson;

// The options text as an object: "" reads as {}; text that is not a JSON
// object gives an empty object and false.
std::pair<Options, bool> ProxyFormOptions(std::string_view text);
// The value at a dotted path, or none.
const Options* ProxyFormValue(const Options& options, std::string_view path);
// A value as text: none → "", lists joined by `separator`, strings as they
// are, numbers in shortest decimal form, anything else as indented JSON.
std::string ProxyFormText(const Options* value, std::string_view separator);
// Sets a dotted path, creating objects on the way; none (or "") removes it.
void ProxyFormSet(Options& options, std::string_view path, const std::optional<Options>& value);

// Whether the protocol needs a password with these options.
bool ProxyFormPassword(std::string_view protocol, const Options& options);

// The proxies that may be the upstream of the proxy `edited_id` ("" for a
// new one): chains that end directly without passing the edited proxy, a
// missing proxy, a loop or a node gone from its subscription.
std::vector<db::Proxy> ProxyFormCandidates(const std::vector<db::Proxy>& proxies, std::string_view edited_id);

// One choice of a select: value, label, whether it can be picked.
struct Choice {
  std::string value;
  std::string label;
  bool disabled = false;
  bool operator==(const Choice&) const = default;
};

// The kinds of option fields: how text becomes a value and back.
enum class FieldKind { kText, kSecret, kNumber, kList, kPorts, kLines, kCertificate, kTextarea, kHeaders };

class ProxyEditor {
 public:
  explicit ProxyEditor(PageEnv env) : env_(std::move(env)) {}
  ProxyEditor(const ProxyEditor&) = delete;
  ProxyEditor& operator=(const ProxyEditor&) = delete;

  PageEnv& env() { return env_; }

  // A fresh editor, open, on `proxy` or a new socks5 record.
  void Reset(const db::Proxy* proxy, const std::vector<db::Proxy>& all, std::function<void(const db::Proxy&)> saved);
  // The close and cancel buttons, and a dismissal while not saving.
  void Close();

  // A subscription proxy: only its upstream can change.
  bool Subscription() const { return edit && proxy.Source == "subscription"; }
  bool Locked() const { return saving || Subscription(); }
  bool OptionDisabled() const;

  // Option writes.
  void Change(std::string_view path, const std::optional<Options>& value);
  void WriteOptions(const Options& options);
  void ChangeProtocol(const std::string& protocol);
  // One field edited with the text of its input.
  void EditField(std::string_view path, FieldKind kind, std::string_view text);
  // A select's pick (written only when it differs from the shown value).
  void Pick(std::string_view path, std::string_view choice, std::string_view shown);
  void SetToggle(std::string_view path, bool on);
  void SetObjectToggle(std::string_view path, bool on, const Options& default_object);
  void SetSecurity(std::string_view mode);
  void SetTransport(std::string_view type);
  // The raw options text edited.
  void SetRaw(std::string text);

  // Reads.
  std::string OptionText(std::string_view path) const;
  bool OptionBool(std::string_view path) const;
  std::string FieldText(std::string_view path, FieldKind kind) const;
  // "tls", "reality" or "none".
  std::string SecurityMode() const;
  // What the TLS fingerprint select shows.
  std::string FingerprintShown() const;
  // The protocol tab is offered for this protocol.
  bool HasProtocolTab() const;
  // The credentials box is drawn; the username and password rows in it.
  bool ShowsCredentials() const;
  bool ShowsUsername() const;
  bool ShowsPassword() const;
  bool PasswordRequired() const;
  bool UsernameRequired() const;

  // The upstream select's choices and the route hint under it.
  std::vector<Choice> UpstreamChoices() const;
  std::string RouteText() const;

  void Fail(std::string message, std::string tab_name, std::string field);
  void Submit();

  // State.
  bool open = false;
  bool saving = false;
  bool edit = false;
  bool authenticated = false;
  bool raw_open = false;
  db::Proxy proxy;
  std::vector<db::Proxy> proxies;
  std::string port;
  std::string tab = "basic";
  std::string err;
  std::string focus;
  std::string error_field;
  std::function<void(const db::Proxy&)> on_saved;
  std::map<std::string, bool> visible;
  std::map<std::string, std::string> drafts;
  std::map<std::string, bool> number_errors;
  std::map<std::string, std::string> number_tabs;
  // Raised when the content should scroll back to the top.
  std::uint64_t scroll_top = 0;

 private:
  void NumberEdit(std::string_view path, std::string_view text);

  PageEnv env_;
};

// The basic protocols (http, https, socks4, socks5, socks5h) and the UUID
// ones (vless, vmess).
bool IsBasicProtocol(std::string_view protocol);
bool IsUUIDProtocol(std::string_view protocol);

}  // namespace wrenmoor::gui::proxies

// The option fields the proxy editor offers on its protocol and advanced
// tabs for the edited protocol and options: sections of labelled fields,
// each with its path, input kind, placeholder, choices and default, in the
// order they are drawn. Rebuilt on every frame from the editor's state.
#pragma once

#include <string>
#include <vector>

#include "gui/proxies/proxy_form.h"

namespace wrenmoor::gui::proxies {

enum class OptionKind {
  kField,         // a text-like input of `field`
  kSelect,        // choices with a default
  kToggle,        // a boolean at the path
  kObjectToggle,  // ticked while path.enabled is true; writes `object`
  kSecurity,      // the security mode select (vless, vmess)
  kTransport,     // the transport select
};

struct OptionSpec {
  std::string label;
  std::string path;
  OptionKind kind = OptionKind::kField;
  FieldKind field = FieldKind::kText;
  std::string placeholder;
  std::vector<Choice> choices;
  std::string default_value;
  Options object;
  bool operator==(const OptionSpec&) const = default;
};

struct OptionSection {
  std::string title;
  std::vector<OptionSpec> fields;
  std::string hint;
};

// The protocol tab (advanced false) or the advanced tab (true); the raw
// options block that ends the advanced tab is not part of it.
std::vector<OptionSection> ProtocolFields(const ProxyEditor& editor, bool advanced);

// What a select shows: the option's text, or its default when empty.
std::string SelectShown(const ProxyEditor& editor, const OptionSpec& spec);

// The Shadowsocks ciphers, the empty choice first.
const std::vector<std::string>& ShadowsocksCiphers();

}  // namespace wrenmoor::gui::proxies

// Shadowsocks plugin options in the SIP003 form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace wrenmoor::proxy::engine {

// SIP003 plugin options: "key=value" pairs separated by ";", backslash
// escaping the next byte; a key without "=" has the value "1". Every value
// of a repeated key is kept, in order.
struct PluginOption {
  std::string key;
  std::string value;
};
base::Result<std::vector<PluginOption>> ParsePluginOptions(std::string_view text);
// The first value of `key`, or nullptr.
const std::string* FindPluginOption(const std::vector<PluginOption>& options, std::string_view key);

}  // namespace wrenmoor::proxy::engine

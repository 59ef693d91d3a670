#include "proxy/engine/plugin_options.h"

#include "base/sprintf.h"

namespace wrenmoor::proxy::engine {

base::Result<std::vector<PluginOption>> ParsePluginOptions(std::string_view text) {
  std::vector<PluginOption> options;
  std::size_t i = 0;
  // Reads up to the first unescaped terminator, undoing the escapes.
  auto read_until = [&](std::string_view terminators, std::string& out) -> bool {
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (terminators.find(c) != std::string_view::npos) break;
      if (c == '\\') {
        if (++i >= text.size()) return false;
        c = text[i];
      }
      out.push_back(c);
    }
    return true;
  };
  while (i < text.size()) {
    PluginOption option;
    const std::size_t begin = i;
    if (!read_until("=;", option.key)) {
      return base::Fail(base::Errorf("nothing following final escape in %q", text.substr(begin)));
    }
    if (option.key.empty()) return base::Fail(base::Errorf("empty key in %q", text.substr(begin, i - begin)));
    if (i >= text.size() || text[i] != '=') {
      option.value = "1";
      options.push_back(std::move(option));
      ++i;
      continue;
    }
    ++i;
    const std::size_t value_begin = i;
    if (!read_until(";", option.value)) {
      return base::Fail(base::Errorf("nothing following final escape in %q", text.substr(value_begin)));
    }
    options.push_back(std::move(option));
    ++i;
  }
  return options;
}

const std::string* FindPluginOption(const std::vector<PluginOption>& options, std::string_view key) {
  for (const auto& option : options) {
    if (option.key == key) return &option.value;
  }
  return nullptr;
}

}  // namespace wrenmoor::proxy::engine

#include "gui/proxies/tab_env.h"

#include "base/strings.h"
#include "locales/catalog.h"

namespace wrenmoor::gui::proxies {

std::string TabEnv::Text(std::string_view key, std::initializer_list<locales::NamedArg> args) const {
  return locales::Registered().Format(locale ? locale() : std::string("en"), key, args);
}

std::string TabEnv::ErrorText(const base::Error& err) const { return ErrorText(err, ""); }

std::string TabEnv::ErrorText(const base::Error& err, std::string_view fallback) const {
  if (!err) return "";
  const std::string_view message = base::TrimSpace(err.message());
  if (message.empty()) return fallback.empty() ? Text("runtimeOperationFailed") : std::string(fallback);
  return runtime_text ? runtime_text(message) : std::string(message);
}

}  // namespace wrenmoor::gui::proxies

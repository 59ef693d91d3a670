#include "proxy/engine/log.h"

#include <array>

namespace wrenmoor::proxy::engine {
namespace {
constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};
}

std::optional<LogLevel> ParseLogLevel(std::string_view name) {
  if (name == "warning") return LogLevel::kWarn;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

std::string_view LogLevelName(LogLevel level) { return kNames[static_cast<std::size_t>(level)]; }

}  // namespace wrenmoor::proxy::engine

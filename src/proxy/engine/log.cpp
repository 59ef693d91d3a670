#include "proxy/engine/log.h"

#include <time.h>

#include <array>

#include "base/strings.h"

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

std::string TimestampedMessage(LogLevel level, std::string_view message, std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[64];
  std::size_t length = std::strftime(stamp, sizeof stamp, "%z %Y-%m-%d %H:%M:%S", &local);
  std::string line(stamp, length);
  line += ' ';
  line += base::ToUpper(LogLevelName(level));
  line += ' ';
  line += message;
  return line;
}

}  // namespace wrenmoor::proxy::engine

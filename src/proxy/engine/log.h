// The engine's log levels and the sink its messages go to.
#pragma once

#include <optional>
#include <string_view>

namespace wrenmoor::proxy::engine {

// Most severe first; a sink at level L takes the messages at L and above.
enum class LogLevel { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// "panic" .. "trace", also "warning"; nothing for another text.
std::optional<LogLevel> ParseLogLevel(std::string_view name);
std::string_view LogLevelName(LogLevel level);

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called from any thread.
  virtual void WriteMessage(LogLevel level, std::string_view message) = 0;
  // True: messages come as plain text without colour codes.
  virtual bool DisableColors() = 0;
};

}  // namespace wrenmoor::proxy::engine

// The engine's log levels and the sink its messages go to.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace wrenmoor::proxy::engine {

// Most severe first; a sink at level L takes the messages at L and above.
enum class LogLevel { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// "panic" .. "trace", also "warning"; nothing for another text.
std::optional<LogLevel> ParseLogLevel(std::string_view name);
std::string_view LogLevelName(LogLevel level);

// A message as the engine logs it with `log.timestamp`: the local time with
// its UTC offset, the level in capitals, then the message, as in
// "+0000 2026-01-02 03:04:05 WARN message".
std::string TimestampedMessage(LogLevel level, std::string_view message, std::chrono::system_clock::time_point now);

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called from any thread.
  virtual void WriteMessage(LogLevel level, std::string_view message) = 0;
  // True: messages come as plain text without colour codes.
  virtual bool DisableColors() = 0;
};

}  // namespace wrenmoor::proxy::engine

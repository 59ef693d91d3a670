// One-line diagnostic log on the standard error stream:
//   2006/01/02 15:04:05 INFO message key=value key2="quoted value"
// For background work whose failures are reported here and not returned.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace wrenmoor::base::log {

// A key=value attribute; the value is quoted (Go syntax) when it is empty or
// holds blanks, quotes, '=' or characters that are not printable.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, std::int64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  std::string key;
  std::string value;
};

void Info(std::string_view message, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view message, std::initializer_list<Attr> attrs = {});
void Error(std::string_view message, std::initializer_list<Attr> attrs = {});

enum class Level { kInfo, kWarn, kError };
// "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// A structured log: records of a level, a message and attributes in order,
// written wherever the implementation puts them.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Write(Level level, std::string_view message, std::span<const Attr> attrs) = 0;
  void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) {
    Write(Level::kInfo, message, {attrs.begin(), attrs.size()});
  }
  void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) {
    Write(Level::kWarn, message, {attrs.begin(), attrs.size()});
  }
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) {
    Write(Level::kError, message, {attrs.begin(), attrs.size()});
  }
};

// The process-wide one-line log above as a Logger.
Logger& Default();

// The text after the time stamp: "INFO message key=value".
std::string FormatLine(std::string_view level, std::string_view message, std::initializer_list<Attr> attrs);

}  // namespace wrenmoor::base::log

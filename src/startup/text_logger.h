// The structured log of a start: one key=value line per record,
//   time=2026-01-02T15:04:05.000+01:00 level=INFO msg="data migration stage" stage=guard
// written to the standard error stream and kept in memory, so that the
// records of a migration can be saved with the start-up log.
#pragma once

#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/time.h"

namespace wrenmoor::startup {

// The current time in the system's local zone.
base::Time LocalNow();

// "2006-01-02T15:04:05.000Z07:00".
std::string FormatRFC3339Millis(const base::Time& t);

// A value as the log writes it: bare, or quoted with Go's escapes when it is
// empty or holds blanks, '=', quotes, backslashes or unprintable runes.
void AppendLogValue(std::string& out, std::string_view value);

class TextLogger : public base::log::Logger {
 public:
  // `stream` receives every line too (null: memory only).
  explicit TextLogger(std::FILE* stream = stderr) : stream_(stream) {}

  void Write(base::log::Level level, std::string_view message, std::span<const base::log::Attr> attrs) override;

  // Every line written so far.
  std::string Buffer() const;

 private:
  std::FILE* stream_;
  mutable std::mutex mu_;
  std::string buffer_;
};

}  // namespace wrenmoor::startup

// Durations as Go writes and reads them ("1h2m3.5s", "1.5ms", "300ms").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wrenmoor::base {

using Duration = std::chrono::nanoseconds;

// A possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), such as
// "300ms", "-1.5h" or "2h45m". "0" alone is zero. Failures read
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
Result<Duration> ParseDuration(std::string_view s);

// The form "72h3m0.5s"; below one second the largest fitting unit ("1.2ms",
// "3µs", "15ns"); zero is "0s".
std::string FormatDuration(Duration d);

}  // namespace wrenmoor::base

// Time points in the database's text forms.
//
// Columns declared DATE, DATETIME or TIMESTAMP hold text. Time points the
// program binds are written in the long form "2006-01-02 15:04:05.5 +0000 UTC"
// (always UTC); reading accepts that form and the shorter SQLite forms
// (see ParseTime).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"

namespace wrenmoor::db {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// Date, a blank, time of day with up to nine fraction digits (trailing zeros
// dropped, no point for a zero fraction), " +0000 UTC".
std::string FormatTime(TimePoint t);

// Reads a stored time text. Accepted, in this order, after a trailing "Z" is
// removed: the long written form (anything from "m=" on ignored, blanks
// trimmed); date and time with an optional fraction and an optional ±hh:mm
// offset, a blank or "T" between; date and hh:mm; the date alone. Text
// without an offset is UTC.
base::Result<TimePoint> ParseTime(std::string_view text);

// The time point in column `col` of the current row (text or NULL-free).
base::Result<TimePoint> ColumnTime(const Stmt& st, int col);

}  // namespace wrenmoor::db

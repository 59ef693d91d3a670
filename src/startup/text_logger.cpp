/*
 * Turns each log record into one line of text, stamped with local time, and quotes the message and
 * attribute values only where a bare word would be ambiguous. Write builds the line without the
 * lock, then appends it to the in-memory buffer and the optional stream under one mutex, which
 * Buffer also takes to copy the text out.
 */
#include "startup/text_logger.h"

#include <time.h>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace wrenmoor::startup {

namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return true;
      ++i;
      continue;
    }
    // Multi-byte runes are decoded from the current offset, and i then advances by the decoded
    // size, so the next pass starts on a rune boundary.
    const auto d = base::utf8::DecodeRune(s.substr(i));
    // Unicode spaces are not printable either.
    if (d.rune == base::utf8::kRuneError || !base::IsPrint(d.rune)) return true;
    i += d.size;
  }
  return false;
}

}  // namespace

base::Time LocalNow() {
  const base::Time now = base::Time::Now();
  const time_t secs = static_cast<time_t>(now.unix_seconds());
  struct tm local {};
  if (::localtime_r(&secs, &local) == nullptr) return now;
  return now.In(static_cast<int>(local.tm_gmtoff), local.tm_zone ? local.tm_zone : "");
}

std::string FormatRFC3339Millis(const base::Time& t) {
  const auto c = t.civil();
  // Integer division truncates the milliseconds: 999999999 ns gives 999, so the field cannot round
  // up to four digits.
  std::string out = base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d", c.year, c.month, c.day, c.hour, c.minute,
                                  c.second, t.nanosecond() / 1000000);
  const int offset = t.offset_seconds();
  if (offset == 0) return out + "Z";
  // The sign is dropped before dividing, since % would otherwise yield negative minutes: -12600 s
  // gives 210, printed as -03:30.
  const int minutes = (offset < 0 ? -offset : offset) / 60;
  return out + base::Sprintf("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

void AppendLogValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    base::AppendQuoted(out, value);
  } else {
    out += value;
  }
}

void TextLogger::Write(base::log::Level level, std::string_view message, std::span<const base::log::Attr> attrs) {
  std::string line = "time=" + FormatRFC3339Millis(LocalNow()) + " level=";
  line += base::log::LevelName(level);
  line += " msg=";
  AppendLogValue(line, message);
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    AppendLogValue(line, a.value);
  }
  line += '\n';
  // Holding the lock across both writes keeps buffer and stream in the same order. Timestamps are
  // taken earlier, so concurrent records may land slightly out of time order.
  std::lock_guard lock(mu_);
  buffer_ += line;
  if (stream_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  }
}

std::string TextLogger::Buffer() const {
  std::lock_guard lock(mu_);
  return buffer_;
}

}  // namespace wrenmoor::startup

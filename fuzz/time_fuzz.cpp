// fuzz-deps: base
// RFC 3339 and SQLite DATETIME parsing on arbitrary text: what parses must
// format to text that parses back to the same instant and offset.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/time.h"
#include "fuzz/fuzz_check.h"

namespace {

using wrenmoor::base::Time;

std::string Show(const Time& t) {
  return std::to_string(t.unix_seconds()) + "s " + std::to_string(t.nanosecond()) + "ns @" +
         std::to_string(t.offset_seconds()) + " " + t.zone();
}

bool FourDigitYear(const Time& t) {
  int year = t.civil().year;
  return year >= 0 && year <= 9999;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wrenmoor;
  std::string_view text = fuzz::Text(data, size);

  if (auto t = base::ParseRFC3339(text)) {
    FUZZ_CHECK(t->nanosecond() >= 0 && t->nanosecond() < 1000000000, Show(*t));
    std::string nano = base::FormatRFC3339Nano(*t);
    auto back = base::ParseRFC3339(nano);
    FUZZ_CHECK(back.has_value(), nano);
    FUZZ_CHECK(*back == *t && back->offset_seconds() == t->offset_seconds(), nano + " vs " + Show(*t));
    FUZZ_CHECK(base::FormatRFC3339Nano(*back) == nano, nano);
    auto whole = base::ParseRFC3339(base::FormatRFC3339(*t));
    FUZZ_CHECK(whole.has_value() && whole->unix_seconds() == t->unix_seconds(), base::FormatRFC3339(*t));
  } else {
    FUZZ_CHECK(t.error().Is(base::ErrTimeFormat), t.error().message());
  }

  if (auto t = base::ParseSQLite(text)) {
    FUZZ_CHECK(t->nanosecond() >= 0 && t->nanosecond() < 1000000000, Show(*t));
    if (FourDigitYear(*t)) {
      std::string bound = base::FormatSQLite(*t);
      auto back = base::ParseSQLite(bound);
      FUZZ_CHECK(back.has_value(), bound);
      FUZZ_CHECK(*back == *t && back->offset_seconds() == t->offset_seconds(), bound + " vs " + Show(*t));
    }
    if (FourDigitYear(t->UTC())) {
      std::string utc = base::FormatSQLiteUTC(*t);
      auto back = base::ParseSQLite(utc);
      FUZZ_CHECK(back.has_value() && back->unix_seconds() == t->unix_seconds(), utc + " vs " + Show(*t));
    }
  } else {
    FUZZ_CHECK(t.error().Is(base::ErrTimeFormat), t.error().message());
  }
  return 0;
}

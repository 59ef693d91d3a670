// fuzz-deps: base
// Duration parsing on arbitrary text: what parses must format to text that
// parses back to the same duration.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/duration.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wrenmoor;
  std::string_view text = fuzz::Text(data, size);
  auto d = base::ParseDuration(text);
  if (!d) {
    FUZZ_CHECK(d.error().message().starts_with("time: "), d.error().message());
    return 0;
  }
  std::string formatted = base::FormatDuration(*d);
  auto back = base::ParseDuration(formatted);
  FUZZ_CHECK(back.has_value(), formatted);
  FUZZ_CHECK(*back == *d, formatted + " vs " + std::to_string(d->count()) + "ns");
  return 0;
}

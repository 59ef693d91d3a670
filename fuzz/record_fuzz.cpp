// fuzz-deps: jsonutil
// Record decoding on arbitrary text, with the decoding options taken from
// the first byte. Decoding the text and decoding its parsed value agree; a
// record that decodes must encode to text that decodes to the same encoding.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "fuzz/fuzz_check.h"
#include "jsonutil/record.h"

namespace wrenmoor::fuzz {

struct Inner {
  std::string name;
  std::optional<std::int64_t> count;
  std::vector<std::string> tags;
};

constexpr auto JsonFields(jsonutil::Tag<Inner>) {
  return std::tuple{jsonutil::Field("name", &Inner::name), jsonutil::Field("count", &Inner::count),
                    jsonutil::Field("tags", &Inner::tags, jsonutil::kOmitEmpty)};
}

struct Outer {
  std::string id;
  bool enabled = false;
  std::int8_t small = 0;
  std::uint16_t port = 0;
  std::int64_t big = 0;
  std::uint64_t ubig = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::optional<bool> flag;
  std::vector<Inner> items;
  std::map<std::string, std::int32_t> counters;
  std::map<std::string, Inner> named;
  std::optional<base::Time> when;
  jsonutil::Json extra;
  std::optional<std::vector<std::optional<double>>> samples;
};

constexpr auto JsonFields(jsonutil::Tag<Outer>) {
  return std::tuple{jsonutil::Field("id", &Outer::id),
                    jsonutil::Field("enabled", &Outer::enabled),
                    jsonutil::Field("small", &Outer::small, jsonutil::kOmitEmpty),
                    jsonutil::Field("port", &Outer::port),
                    jsonutil::Field("big", &Outer::big),
                    jsonutil::Field("ubig", &Outer::ubig, jsonutil::kOmitEmpty),
                    jsonutil::Field("ratio", &Outer::ratio),
                    jsonutil::Field("note", &Outer::note),
                    jsonutil::Field("flag", &Outer::flag, jsonutil::kOmitEmpty),
                    jsonutil::Field("items", &Outer::items),
                    jsonutil::Field("counters", &Outer::counters),
                    jsonutil::Field("named", &Outer::named, jsonutil::kOmitEmpty),
                    jsonutil::Field("when", &Outer::when),
                    jsonutil::Field("extra", &Outer::extra, jsonutil::kOmitEmpty),
                    jsonutil::Field("Samples", &Outer::samples)};
}

}  // namespace wrenmoor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wrenmoor;
  if (size == 0) return 0;
  jsonutil::DecodeOptions options;
  options.case_insensitive = (data[0] & 1) != 0;
  options.disallow_unknown = (data[0] & 2) != 0;
  options.numbers = (data[0] & 4) != 0 ? jsonutil::Numbers::kDoubles : jsonutil::Numbers::kExact;
  options.limits.max_depth = 64;
  std::string_view text = fuzz::Text(data + 1, size - 1);

  // Reading straight from the text and reading the parsed value agree.
  fuzz::Outer from_text;
  const base::Error text_err = jsonutil::DecodeInto(text, from_text, options);
  if (auto parsed = jsonutil::ParseDocument(text, options.limits, options.numbers)) {
    fuzz::Outer from_value;
    const base::Error value_err = jsonutil::DecodeFrom(*parsed, from_value, options);
    FUZZ_CHECK(text_err.message() == value_err.message(), std::string(text));
    FUZZ_CHECK(jsonutil::Encode(from_text) == jsonutil::Encode(from_value), std::string(text));
  } else {
    FUZZ_CHECK(text_err.message() == parsed.error().message(), std::string(text));
  }

  auto decoded = jsonutil::Decode<fuzz::Outer>(text, options);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message().empty(), std::string(text));
    return 0;
  }
  std::string encoded = jsonutil::Encode(*decoded);
  jsonutil::DecodeOptions strict;
  strict.disallow_unknown = true;
  auto again = jsonutil::Decode<fuzz::Outer>(encoded, strict);
  FUZZ_CHECK(again.has_value(), encoded + " -> " + again.error().message());
  FUZZ_CHECK(jsonutil::Encode(*again) == encoded, encoded);
  FUZZ_CHECK(jsonutil::EncodeIndent(*decoded).size() >= encoded.size(), encoded);
  return 0;
}

// fuzz-deps: jsonutil
// The strict decoder on arbitrary text, with exact numbers and with doubles;
// whatever it accepts must survive the compact and the indented encodings
// unchanged, and encoding and decoding again must reach a fixed point.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "jsonutil/json.h"

namespace {

using namespace wrenmoor;

template <class J, class ParseFn>
void RoundTrip(std::string_view text, ParseFn parse) {
  jsonutil::ParseLimits limits;
  limits.max_bytes = 1u << 20;
  limits.max_depth = 64;
  auto v = parse(text, limits);
  if (!v) {
    const auto& err = v.error();
    FUZZ_CHECK(err.Is(jsonutil::ErrSyntax) || err.Is(jsonutil::ErrTooLarge) || err.Is(jsonutil::ErrTooDeep),
               err.message());
    return;
  }
  std::string compact = jsonutil::Compact(*v);
  auto marshalled = jsonutil::Marshal(*v);
  FUZZ_CHECK(marshalled.has_value(), compact);
  FUZZ_CHECK(*marshalled == compact, compact);

  jsonutil::ParseLimits relaxed;
  relaxed.max_depth = limits.max_depth;
  auto again = parse(compact, relaxed);
  FUZZ_CHECK(again.has_value(), compact);
  FUZZ_CHECK(*again == *v, compact);
  // The float -0 is written "-0", which reads back as the integer 0: the
  // second encoding is the fixed point.
  std::string second = jsonutil::Compact(*again);
  auto third = parse(second, relaxed);
  FUZZ_CHECK(third.has_value() && jsonutil::Compact(*third) == second, second);

  std::string indented = jsonutil::Indent(*v);
  FUZZ_CHECK(!indented.empty() && indented.back() == '\n', indented);
  auto from_indent = parse(indented, relaxed);
  FUZZ_CHECK(from_indent.has_value(), indented);
  FUZZ_CHECK(*from_indent == *v, indented);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);
  RoundTrip<jsonutil::Json>(text,
                            [](std::string_view t, const jsonutil::ParseLimits& l) { return jsonutil::Parse(t, l); });
  RoundTrip<jsonutil::OrderedJson>(
      text, [](std::string_view t, const jsonutil::ParseLimits& l) { return jsonutil::ParseOrdered(t, l); });
  RoundTrip<jsonutil::Json>(text, [](std::string_view t, const jsonutil::ParseLimits& l) {
    return jsonutil::Parse(t, l, jsonutil::Numbers::kDoubles);
  });
  // A document keeps repeated members; without them it is the ordered form.
  jsonutil::ParseLimits limits;
  limits.max_bytes = 1u << 20;
  limits.max_depth = 64;
  if (auto doc = jsonutil::ParseDocument(text, limits)) {
    auto ordered = jsonutil::ParseOrdered(text, limits);
    FUZZ_CHECK(ordered.has_value() && jsonutil::LastOccurrences(*doc) == *ordered, std::string(text));
  }
  return 0;
}

// fuzz-deps: chromium
// Any bytes as a fingerprint, the way the REST API hands bodies over: what
// decodes must re-encode to a fixed point.
#include <cstddef>
#include <cstdint>
#include <string>

#include "chromium/fingerprint.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wrenmoor;
  auto fp = chromium::DecodeFingerprint(fuzz::Text(data, size));
  if (!fp) return 0;
  auto first = chromium::EncodeFingerprint(*fp);
  if (!first) return 0;  // a decimal that is not finite cannot be written
  auto again = chromium::DecodeFingerprint(*first);
  FUZZ_CHECK(again.has_value(), *first);
  auto second = chromium::EncodeFingerprint(*again);
  FUZZ_CHECK(second.has_value() && *second == *first, *first);
  FUZZ_CHECK(chromium::CloneFingerprint(*fp) == *again, *first);
  return 0;
}

// fuzz-deps: chromium kernels_larkspire
// Any bytes as a fingerprint, the way the REST API hands bodies over: what
// decodes must re-encode to a fixed point, and its flat map is built
// without a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "chromium/fingerprint.h"
#include "fuzz/fuzz_check.h"
#include "kernels/larkspire/fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wrenmoor;
  auto fp = chromium::DecodeFingerprint(fuzz::Text(data, size));
  if (!fp) return 0;
  auto flat = kernels::larkspire::ApplicationFields(*fp);
  FUZZ_CHECK(flat.has_value() || !flat.error().message().empty(), "flat map");
  auto first = chromium::EncodeFingerprint(*fp);
  if (!first) return 0;  // a decimal that is not finite cannot be written
  auto again = chromium::DecodeFingerprint(*first);
  FUZZ_CHECK(again.has_value(), *first);
  auto second = chromium::EncodeFingerprint(*again);
  FUZZ_CHECK(second.has_value() && *second == *first, *first);
  FUZZ_CHECK(chromium::CloneFingerprint(*fp) == *again, *first);
  return 0;
}

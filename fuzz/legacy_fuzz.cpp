// fuzz-deps: migrate
// Any bytes as the two documents of a schema 26 profile row (the fingerprint
// document, a NUL byte, the kernel settings document): the document reader
// reaches a fixed point through its encoding, and a row either fails with a
// message or converts into records that survive their JSON form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "chromium/fingerprint.h"
#include "chromium/launch.h"
#include "fuzz/fuzz_check.h"
#include "jsonutil/record.h"
#include "migrate/convert.h"
#include "migrate/legacy_value.h"

namespace {

template <class T>
void CheckRoundTrip(const T& v, const char* what) {
  auto text = wrenmoor::jsonutil::EncodeChecked(v);
  FUZZ_CHECK(text.has_value(), what);
  auto back = wrenmoor::jsonutil::Decode<T>(*text);
  FUZZ_CHECK(back.has_value() && *back == v, *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wrenmoor;
  std::string_view rest = fuzz::Text(data, size);
  const std::string_view fingerprint = fuzz::Head(rest, '\0');
  const std::string_view larkspire = rest.empty() ? std::string_view("{}") : rest;

  if (auto v = migrate::ParseValue(fingerprint)) {
    const std::string encoded = migrate::EncodeValue(*v);
    auto again = migrate::ParseValue(encoded);
    FUZZ_CHECK(again.has_value() && *again == *v, encoded);
  }

  migrate::LegacyProfile row;
  row.browser_type = "larkspire";
  row.fingerprint = std::string(fingerprint);
  row.larkspire = std::string(larkspire);
  auto converted = migrate::ConvertProfile(row);
  if (!converted) {
    FUZZ_CHECK(!converted.error().message().empty(), "an error without text");
    return 0;
  }
  const migrate::ConvertedProfile& p = converted->profile;
  auto text = chromium::EncodeFingerprint(p.fingerprint);
  FUZZ_CHECK(text.has_value(), "fingerprint encoding");
  auto back = chromium::DecodeFingerprint(*text);
  FUZZ_CHECK(back.has_value() && *back == p.fingerprint, *text);
  CheckRoundTrip(p.settings, "settings");
  CheckRoundTrip(p.proxy, "proxy");
  CheckRoundTrip(p.open_urls, "open urls");
  CheckRoundTrip(p.tags, "tags");
  for (const auto& w : converted->warnings) FUZZ_CHECK(!w.empty(), "an empty warning");
  return 0;
}

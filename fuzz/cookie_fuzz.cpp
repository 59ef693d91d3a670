// fuzz-deps: cookie
// The cookie readers on arbitrary text; the first byte picks the reader:
// ParseText in each format, NormalizeJSONText or ParseLarkspireExport.
// Every refusal is the package's own; whatever is read and can be written as
// Netscape text reads back from it as the same cookies (a domain whose line
// would begin with "#" reads back as a comment, so those are left out of the
// comparison).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cookie/cookie.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace wrenmoor;

void CheckNetscapeRoundTrip(const std::vector<cookie::Cookie>& cookies) {
  auto text = cookie::NetscapeText(cookies);
  if (!text) {
    FUZZ_CHECK(text.error().Is(cookie::ErrInvalidCookieInput), text.error().message());
    return;
  }
  auto again = cookie::ParseText(*text, "netscape", "");
  FUZZ_CHECK(again.has_value(), again.error().message() + "\n" + *text);
  std::vector<const cookie::Cookie*> kept;
  for (const auto& c : cookies) {
    if (c.http_only || !base::TrimSpace(c.domain).starts_with('#')) kept.push_back(&c);
  }
  FUZZ_CHECK(again->size() == kept.size(), *text);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const cookie::Cookie& want = *kept[i];
    const cookie::Cookie& got = (*again)[i];
    double expiry = std::ceil(want.expiry_time < 0 ? 0 : want.expiry_time);
    FUZZ_CHECK(got.domain == want.domain && got.name == want.name && got.value == want.value && got.path == want.path &&
                   got.secure == want.secure && got.http_only == want.http_only && got.expiry_time == expiry &&
                   got.session == (expiry == 0),
               *text);
  }
}

void Check(const base::Result<std::vector<cookie::Cookie>>& cookies) {
  if (!cookies) {
    FUZZ_CHECK(cookies.error().Is(cookie::ErrInvalidCookieInput), cookies.error().message());
    return;
  }
  for (const auto& c : *cookies) {
    FUZZ_CHECK(!c.name.empty(), c.value);
    FUZZ_CHECK(c.path.starts_with('/'), c.path);
  }
  CheckNetscapeRoundTrip(*cookies);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      Check(cookie::ParseText(text, "auto", "fuzz.example"));
      break;
    case 1:
      Check(cookie::ParseText(text, "json", "fuzz.example"));
      break;
    case 2:
      Check(cookie::ParseText(text, "netscape", "fuzz.example"));
      break;
    case 3:
      Check(cookie::ParseText(text, "header", "fuzz.example"));
      break;
    case 4: {
      auto normalized = cookie::NormalizeJSONText(text, "fuzz.example");
      if (!normalized) {
        FUZZ_CHECK(normalized.error().Is(cookie::ErrInvalidCookieInput), normalized.error().message());
        break;
      }
      // The normalised text is an import of the same cookies.
      auto again = cookie::ParseText(normalized->text, "json", "fuzz.example");
      FUZZ_CHECK(again.has_value(), again.error().message() + "\n" + normalized->text);
      FUZZ_CHECK(again->size() == normalized->cookies.size(), normalized->text);
      Check(again);
      break;
    }
    default:
      Check(cookie::ParseLarkspireExport(text));
      break;
  }
  return 0;
}

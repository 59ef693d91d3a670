/*
 * Turns UTF-8 text into ICU sort keys whose plain byte order is the collation order, and compares
 * two strings by building both keys. The constructor opens an English or a Chinese collator; when
 * that fails, lower-cased text serves as the key instead.
 */
#include "gui/proxies/collator.h"

#include <unicode/ucol.h>

#include "base/strings.h"
#include "gui/proxies/unicode_text.h"

namespace wrenmoor::gui::proxies {
namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

struct Collator::Impl {
  UCollator* collator = nullptr;
  ~Impl() {
    if (collator) ucol_close(collator);
  }
};

Collator::Collator(std::string_view backend_language)
    : impl_(std::make_unique<Impl>()), english_(backend_language == "en") {
  UErrorCode status = U_ZERO_ERROR;
  impl_->collator = ucol_open(english_ ? "en" : "zh", &status);
  if (U_FAILURE(status)) {
    impl_->collator = nullptr;
    return;
  }
  ucol_setStrength(impl_->collator, UCOL_SECONDARY);
  ucol_setAttribute(impl_->collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
}

Collator::~Collator() = default;

std::string Collator::SortKey(std::string_view utf8) const {
  if (!impl_->collator) return base::ToLower(utf8);
  const std::u16string s = ToUtf16(utf8);
  std::string key(s.size() * 4 + 16, '\0');
  for (;;) {
    const int32_t n =
        ucol_getSortKey(impl_->collator, reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()),
                        reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
    // ICU returns the key's full length, final NUL included, even when the buffer is too short. A
    // larger n therefore means growing the buffer to n and asking again; "node 2" starts with 6 *
    // 4 + 16 = 40 bytes.
    if (n <= static_cast<int32_t>(key.size())) {
      key.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);  // without the final NUL
      return key;
    }
    key.resize(static_cast<std::size_t>(n));
  }
}

int Collator::Compare(std::string_view a, std::string_view b) const { return Sign(SortKey(a).compare(SortKey(b))); }

}  // namespace wrenmoor::gui::proxies

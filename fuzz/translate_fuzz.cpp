// fuzz-deps: i18n
// Back-end message translation on arbitrary text: the language choice from
// an Accept-Language value (the text before the first line feed) and the
// translation of the rest into both languages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "i18n/translate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wrenmoor;
  std::string_view rest = fuzz::Text(data, size);
  std::string_view accept = fuzz::Head(rest, '\n');

  std::string lang = i18n::Language(accept);
  FUZZ_CHECK(lang == i18n::kEnglish || lang == i18n::kChinese, lang);

  std::string chosen = i18n::Translate(rest, accept);
  std::string english = i18n::Translate(rest, i18n::kEnglish);
  std::string chinese = i18n::Translate(rest, i18n::kChinese);
  FUZZ_CHECK(chosen == (lang == i18n::kEnglish ? english : chinese), chosen);

  auto described = i18n::Describe(rest);
  FUZZ_CHECK(described.has_value() == !rest.empty(), std::string(rest));
  if (described) {
    FUZZ_CHECK(described->Text == rest, described->Text);
    FUZZ_CHECK(described->Translations.at(std::string(i18n::kEnglish)) == english, english);
    FUZZ_CHECK(described->Translations.at(std::string(i18n::kChinese)) == chinese, chinese);
  }
  return 0;
}

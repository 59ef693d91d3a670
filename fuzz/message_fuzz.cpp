// fuzz-deps: locales
// The catalog message syntax and formatter. The input is a locale tag, a
// line feed, then a message text. The text goes through the parser and, as
// the message of a two-locale catalog, through formatting in the requested
// locale with text, number and boolean arguments and a number for every
// plural argument.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "fuzz/fuzz_check.h"
#include "jsonutil/json.h"
#include "locales/catalog.h"
#include "locales/message_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wrenmoor;
  if (size > 4096) return 0;
  std::string_view rest = fuzz::Text(data, size);
  std::string_view locale = fuzz::Head(rest, '\n');
  if (locale.size() > 64) return 0;
  const std::string message = base::utf8::ToValid(rest);

  auto parts = locales::ParseMessage(message);
  std::vector<std::string> plural_names;
  if (parts) {
    auto names = locales::ArgumentNames(*parts);
    for (const auto& use : locales::PluralUses(*parts)) {
      FUZZ_CHECK(std::find(names.begin(), names.end(), use.name) != names.end(), use.name);
      plural_names.push_back(use.name);
    }
  } else {
    FUZZ_CHECK(!parts.error().message().empty(), message);
  }

  const std::string file = jsonutil::Compact(jsonutil::Json::object({{"m", message}, {"@m", "note"}}));
  const locales::CatalogFileData files[] = {{"en.json", file}, {"zh-Hans.json", file}};
  auto catalog = locales::Catalog::Build(files);
  FUZZ_CHECK(catalog.has_value(), catalog.error().message());

  const std::int64_t counts[] = {0, 1, 2, 5, 21, -3};
  const std::int64_t pick = counts[size % 6];
  for (std::size_t round = 0; round < 2; ++round) {
    std::vector<locales::NamedArg> args = {
        {"name", "Ann"}, {"n", pick}, {"x", 2.5}, {"on", true}, {"big", std::uint64_t{1} << 63}};
    for (const auto& p : plural_names) {
      if (round == 0) {
        args.push_back({p, pick});
      } else {
        args.push_back({p, 1.5});
      }
    }
    std::string out = (*catalog)->Format(locale, "m", args);
    if (!parts) FUZZ_CHECK(out == "m", message + " gave " + out);
    if (parts && message.find_first_of("{}#'") == std::string::npos) FUZZ_CHECK(out == message, out);
  }
  (*catalog)->Format(locale, "missing");
  return 0;
}

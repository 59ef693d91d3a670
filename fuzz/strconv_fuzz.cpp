// fuzz-deps: base
// Number and boolean parsing and quoting on arbitrary text. The first byte
// picks the base and bit size for the integer parsers. Parsed integers must
// lie in range and format back to the same value; finite parsed floats must
// read back exactly from their shortest and JSON forms.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/strconv.h"
#include "base/utf8.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace wrenmoor;

void CheckParseError(const base::Error& err, std::string_view text) {
  FUZZ_CHECK(err.As<base::NumError>() != nullptr, err.message() + " for " + std::string(text));
}

void Integers(std::string_view text, int base, int bits) {
  const int digits_base = base == 0 ? 10 : base;
  if (auto v = base::ParseInt(text, base, bits)) {
    int width = bits == 0 ? 64 : bits;
    if (width < 64) {
      std::int64_t limit = std::int64_t{1} << (width - 1);
      FUZZ_CHECK(*v >= -limit && *v < limit, std::to_string(*v));
    }
    std::string back = base::FormatInt(*v, digits_base);
    auto again = base::ParseInt(back, digits_base, bits);
    FUZZ_CHECK(again.has_value() && *again == *v, back);
  } else {
    CheckParseError(v.error(), text);
  }
  if (auto v = base::ParseUint(text, base, bits)) {
    int width = bits == 0 ? 64 : bits;
    if (width < 64) FUZZ_CHECK(*v < (std::uint64_t{1} << width), std::to_string(*v));
    std::string back = base::FormatUint(*v, digits_base);
    auto again = base::ParseUint(back, digits_base, bits);
    FUZZ_CHECK(again.has_value() && *again == *v, back);
  } else {
    CheckParseError(v.error(), text);
  }
  if (auto v = base::Atoi(text)) {
    FUZZ_CHECK(base::FormatInt(*v) == base::FormatInt(*base::ParseInt(text, 10, 64)), std::string(text));
  } else {
    CheckParseError(v.error(), text);
  }
}

void Floats(std::string_view text, unsigned char knob) {
  auto v = base::ParseFloat(text);
  if (!v) {
    CheckParseError(v.error(), text);
    return;
  }
  if (!std::isfinite(*v)) {
    FUZZ_CHECK(!std::isfinite(*base::ParseFloat(base::FormatFloat(*v, 'g', -1))), std::string(text));
    return;
  }
  const auto bits = std::bit_cast<std::uint64_t>(*v);
  std::string shortest = base::FormatFloat(*v, 'g', -1);
  auto back = base::ParseFloat(shortest);
  FUZZ_CHECK(back.has_value() && std::bit_cast<std::uint64_t>(*back) == bits, shortest);
  std::string json = base::FormatJSONNumber(*v);
  auto from_json = base::ParseFloat(json);
  FUZZ_CHECK(from_json.has_value() && *from_json == *v, json);
  static constexpr char kFormats[] = {'e', 'E', 'f', 'g', 'G'};
  char fmt = kFormats[knob % 5];
  int prec = static_cast<int>(knob / 5) % 40 - 1;
  // Fewer digits may round past the largest double: a range error then.
  std::string other = base::FormatFloat(*v, fmt, prec);
  auto reread = base::ParseFloat(other);
  FUZZ_CHECK(reread.has_value() || reread.error().Is(base::ErrRange), other);
  if (prec < 0) FUZZ_CHECK(reread.has_value() && std::bit_cast<std::uint64_t>(*reread) == bits, other);
  // The hexadecimal form is exact; long precisions print every digit.
  std::string hex = base::FormatFloat(*v, 'x', -1);
  auto from_hex = base::ParseFloat(hex);
  FUZZ_CHECK(from_hex.has_value() && std::bit_cast<std::uint64_t>(*from_hex) == bits, hex);
  std::string long_form = base::FormatFloat(*v, knob % 2 ? 'f' : 'e', 760 + knob);
  auto from_long = base::ParseFloat(long_form);
  FUZZ_CHECK(from_long.has_value() && std::bit_cast<std::uint64_t>(*from_long) == bits, long_form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr int kBases[] = {0, 10, 16, 2, 8, 36, 1, 37};
  static constexpr int kBits[] = {0, 64, 32, 16, 8, 1, 63, 65};
  const unsigned char knob = data[0];
  std::string_view text = fuzz::Text(data + 1, size - 1);

  Integers(text, kBases[knob & 7], kBits[(knob >> 3) & 7]);
  Floats(text, knob);
  if (auto b = base::ParseBool(text)) {
    FUZZ_CHECK(base::ParseBool(*b ? "true" : "false").value() == *b, std::string(text));
  } else {
    CheckParseError(b.error(), text);
  }

  std::string quoted = base::Quote(text);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', quoted);
  FUZZ_CHECK(base::utf8::Valid(quoted), quoted);
  for (unsigned char c : quoted) FUZZ_CHECK(c >= 0x20 && c != 0x7f, quoted);
  return 0;
}

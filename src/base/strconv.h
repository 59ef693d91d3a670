// Conversions between numbers and text with the exact texts of Go's strconv
// package: quoting, shortest round-trip float formatting and integer and
// float parsing with syntax and range errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace wrenmoor::base {

// The causes of a parse failure; test with err.Is(ErrSyntax).
extern const Error ErrSyntax;  // "invalid syntax"
extern const Error ErrRange;   // "value out of range"

// Detail of a parse failure: the function ("ParseInt", "Atoi", ...) and
// the input text. The error's text is
//   strconv.<Func>: parsing "<quoted input>": <cause>
struct NumError : ErrorDetail {
  std::string func;
  std::string num;
};

// Whether Go counts r as printable: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool IsPrint(char32_t r);

// A double-quoted literal: \a \b \f \n \r \t \v, \\ and \", other control
// and non-printable runes as \xHH, \uHHHH or \UHHHHHHHH (lower-case hex),
// invalid UTF-8 bytes as \xHH; printable Unicode kept as it is.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Quote with every rune outside printable ASCII escaped ("\u00ff").
std::string QuoteToASCII(std::string_view s);

// A single-quoted rune literal ('a', '\n', '\u2028'), and the same with
// non-ASCII runes escaped ('\u00ff').
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);

// Whether s can be written as a back-quoted raw literal: valid UTF-8
// without control characters other than tab, back quotes or a BOM.
bool CanBackquote(std::string_view s);

// Float formatting. `fmt` is 'e', 'E', 'f', 'g', 'G', 'b' (binary
// exponent) or 'x', 'X' (hexadecimal mantissa); any other gives "%" and the
// letter; a negative precision asks for the fewest digits that
// read back to the same value, as a float when `bit_size` is 32. Any
// precision prints every digit. NaN, +Inf and -Inf are written as "NaN",
// "+Inf" and "-Inf".
std::string FormatFloat(double v, char fmt, int prec, int bit_size = 64);

// A number as JSON writes it: shortest round-trip digits, plain notation for
// 0 and for magnitudes in [1e-6, 1e21), otherwise exponent notation with a
// sign and no leading exponent zero (1e+21, 1e-7). The value must be finite.
std::string FormatJSONNumber(double v);
void AppendJSONNumber(std::string& out, double v);

std::string FormatInt(std::int64_t v, int base = 10);
std::string FormatUint(std::uint64_t v, int base = 10);

// Integer parsing. `base` 0 takes the base from a 0x/0o/0b/0 prefix and then
// allows underscores between digits; `bit_size` 0 means 64. Out of range
// values fail with ErrRange.
Result<std::int64_t> ParseInt(std::string_view s, int base = 10, int bit_size = 64);
Result<std::uint64_t> ParseUint(std::string_view s, int base = 10, int bit_size = 64);
// ParseInt(s, 10, 64) reporting as "Atoi".
Result<std::int64_t> Atoi(std::string_view s);

// Decimal or hexadecimal (0x...p...) float text with underscores between
// digits, "inf" and "infinity" in any case with an optional sign, "nan" in
// any case without one. Overflow fails with ErrRange; underflow gives zero.
Result<double> ParseFloat(std::string_view s);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Result<bool> ParseBool(std::string_view s);

}  // namespace wrenmoor::base

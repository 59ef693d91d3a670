// JSON values (nlohmann) with the program's encoding and a bounded, strict
// decoder. Include only where JSON values are handled; plain records use
// jsonutil/fields.h and jsonutil/record.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"
#include "jsonutil/writer.h"

namespace wrenmoor::jsonutil {

// Members sorted by key (byte order).
using Json = nlohmann::json;
// Members in insertion order.
using OrderedJson = nlohmann::ordered_json;

// Malformed input, including trailing data after the value.
extern const base::Error ErrSyntax;
// Input longer than the limit or nested deeper than the limit.
extern const base::Error ErrTooLarge;
extern const base::Error ErrTooDeep;

struct ParseLimits {
  // 16 MiB of text stays within a few hundred MiB of values even when
  // hostile; callers that read larger documents raise it.
  std::size_t max_bytes = 16u << 20;
  int max_depth = 1000;
};

// How numbers are read. kExact keeps integers exact (int64 or uint64 when
// they fit, else the nearest double); kDoubles reads every number as the
// nearest double, as option documents hold them: 9007199254740993 reads
// and re-encodes as 9007199254740992, "-0" as -0.
enum class Numbers { kExact, kDoubles };

// One JSON text, strictly: exactly one value with optional surrounding
// white space (blank, tab, line feed, carriage return) and nothing else, not
// even a byte-order mark or a NUL byte. A member that occurs twice keeps its
// last value. Invalid UTF-8 inside strings and lone surrogate escapes read as
// U+FFFD. Syntax errors carry Go's texts ("invalid character 'x' looking for
// beginning of value", "unexpected end of JSON input"). Never throws.
base::Result<Json> Parse(std::string_view text, const ParseLimits& limits = {}, Numbers numbers = Numbers::kExact);
base::Result<OrderedJson> ParseOrdered(std::string_view text, const ParseLimits& limits = {},
                                       Numbers numbers = Numbers::kExact);

// As ParseOrdered, but an object keeps a repeated member at each of its
// occurrences, in input order: the form record decoding reads, where every
// occurrence is checked and the last one wins.
base::Result<OrderedJson> ParseDocument(std::string_view text, const ParseLimits& limits = {},
                                        Numbers numbers = Numbers::kExact);

// The JSON value at the start of text, under the same rules and limits, and
// the text that follows it, unread (the limits count the whole text). The
// value keeps repeated members as ParseDocument does.
struct Leading {
  OrderedJson value;
  std::string rest;
};
base::Result<Leading> ParseLeading(std::string_view text, const ParseLimits& limits = {});

// Conversions between the two forms: ToSorted keeps the last occurrence of
// a repeated member, LastOccurrences does so keeping the first position.
Json ToSorted(const OrderedJson& v);
OrderedJson ToOrdered(const Json& v);
OrderedJson LastOccurrences(const OrderedJson& v);

void WriteValue(Writer& w, const Json& v);
void WriteValue(Writer& w, const OrderedJson& v);

// The compact encoding (see writer.h). Non-finite numbers are written as
// null; Marshal reports them as ErrUnsupportedValue instead.
std::string Compact(const Json& v);
std::string Compact(const OrderedJson& v);
base::Result<std::string> Marshal(const Json& v);
base::Result<std::string> Marshal(const OrderedJson& v);

// Readable form: two blanks per level, ends with one line feed.
std::string Indent(const Json& v);
std::string Indent(const OrderedJson& v);

}  // namespace wrenmoor::jsonutil

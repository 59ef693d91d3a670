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

// One JSON text, strictly: exactly one value with optional surrounding
// white space. A member that occurs twice keeps its last value. Invalid
// UTF-8 inside strings is read as U+FFFD. Never throws.
base::Result<Json> Parse(std::string_view text, const ParseLimits& limits = {});
base::Result<OrderedJson> ParseOrdered(std::string_view text, const ParseLimits& limits = {});

// The JSON value at the start of text, under the same rules and limits,
// and the text that follows it, unread (the limits count the whole text).
struct Leading {
  Json value;
  std::string rest;
};
base::Result<Leading> ParseLeading(std::string_view text, const ParseLimits& limits = {});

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

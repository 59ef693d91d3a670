// Encoding and decoding of the JSON text columns of a profile row (internal).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/profile.h"

namespace wrenmoor::db::internal {

// A list of strings as a JSON array; a missing list is "null".
std::string EncodeStringList(const std::optional<std::vector<std::string>>& list);

// Decodes the JSON columns of many rows with one reused parser, so that a
// long list does not allocate a parser per value. Not thread-safe; one per
// read.
class ColumnDecoder {
 public:
  ColumnDecoder();
  ~ColumnDecoder();
  ColumnDecoder(const ColumnDecoder&) = delete;
  ColumnDecoder& operator=(const ColumnDecoder&) = delete;

  // A JSON array of strings, or null (a missing list). Null elements read
  // as empty strings.
  base::Error StringList(std::string_view json, std::optional<std::vector<std::string>>& out);
  // A JSON object kept as its text; null keeps `out` as it is.
  base::Error Object(std::string_view json, IdentityJSON& out, bool& was_null);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wrenmoor::db::internal

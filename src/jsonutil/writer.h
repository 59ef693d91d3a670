// The program's one JSON encoding, written token by token without any
// third-party header:
//   - no white space between tokens;
//   - strings escape " and \, \b \f \n \r \t, other control characters as
//     \u00xx (lower-case hex), <, > and & as \u003c, \u003e, \u0026, U+2028
//     and U+2029 as \u2028 and \u2029; invalid UTF-8 becomes \ufffd;
//   - numbers in the shortest form that reads back to the same double, plain
//     for 0 and magnitudes in [1e-6, 1e21), else 1e+21 / 1e-7 style.
// Object members are written in the order the caller writes them; callers
// that write maps write them sorted by key (std::map order is byte order).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wrenmoor::jsonutil {

// "json: unsupported value: NaN" (and +Inf, -Inf).
extern const base::Error ErrUnsupportedValue;

void AppendString(std::string& out, std::string_view s);

class Writer {
 public:
  void Null();
  void Bool(bool v);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // Non-finite values are written as null and recorded as error().
  void Double(double v);
  void String(std::string_view v);
  // A complete JSON value that is already in compact form.
  void Raw(std::string_view compact);

  void BeginObject();
  void Key(std::string_view name);
  void EndObject();
  void BeginArray();
  void EndArray();

  std::string_view str() const noexcept { return {out_.data(), size_}; }
  std::string Take() {
    out_.resize(size_);
    size_ = 0;
    return std::move(out_);
  }
  const base::Error& error() const noexcept { return err_; }
  void SetError(base::Error err) {
    if (err_.ok()) err_ = std::move(err);
  }

 private:
  void BeforeValue();
  void Put(char c) {
    if (size_ == out_.size()) Grow(1);
    out_[size_++] = c;
  }
  void Put(std::string_view s) {
    if (out_.size() - size_ < s.size()) Grow(s.size());
    s.copy(out_.data() + size_, s.size());
    size_ += s.size();
  }
  void Grow(std::size_t at_least);
  // A JSON string: straight through when no byte needs escaping.
  void Quoted(std::string_view s);

  // out_ is kept larger than what has been written, which is its first
  // size_ bytes, so that writing a byte is a store.
  std::string out_;
  std::size_t size_ = 0;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
  base::Error err_;
};

// Go's json.Indent of a compact text: two blanks per level, "key": value,
// empty containers kept as {} and []; a line feed is appended at the end.
std::string IndentCompact(std::string_view compact);

}  // namespace wrenmoor::jsonutil

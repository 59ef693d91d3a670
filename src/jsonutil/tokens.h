// Reading one JSON text token by token, the way Go's json.Decoder is used
// with Token, More and Decode: the caller walks into the containers it cares
// about, reads member names and strings, and takes every other value whole as
// its checked source text. Nothing is built that the caller does not ask for,
// so a long array can be counted and refused item by item before it is
// decoded. Nesting is bounded by ParseLimits without recursion; the text as a
// whole by its max_bytes. Invalid UTF-8 inside strings reads as U+FFFD.
//
// Errors are sticky: after the first one every call fails with it. They are
// ErrSyntax, ErrTooLarge or ErrTooDeep (jsonutil/json.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "jsonutil/json.h"

namespace wrenmoor::jsonutil {

class TokenReader {
 public:
  enum class Kind { kNone, kObject, kArray, kString, kNumber, kBool, kNull };

  explicit TokenReader(std::string_view text, const ParseLimits& limits = {});

  // '[' or '{' in a value position (inside a container the separating comma
  // is taken first), and the closing token of the innermost container.
  base::Error BeginArray();
  base::Error BeginObject();
  base::Error EndArray();
  base::Error EndObject();

  // True when the next token is neither a closing bracket nor the end of the
  // text: the current container has another element (its comma is checked
  // when the element is read).
  bool More();

  // Inside an object: the next member's name, decoded; the colon after it is
  // taken too, so that the member's value comes next.
  base::Result<std::string> Key();

  // The kind of the next value, without reading it; kNone at the end of the
  // text, at a closing token or at anything that cannot start a value.
  Kind Peek();

  // The next value whole: its source text, checked to be valid JSON.
  base::Result<std::string_view> Value();

  // The next value, which must be a string, decoded.
  base::Result<std::string> String();

  // Only white space is left after what was read.
  bool AtEnd();

  const base::Error& error() const noexcept { return err_; }

 private:
  enum class State { kStart, kAfterComma, kAfterKey, kAfterValue };
  struct Frame {
    char open;
    State state;
  };

  void SkipSpace() noexcept;
  base::Error Fail(std::string_view what);
  base::Error Fail(base::Error err);
  base::Error Unexpected(std::string_view context);
  base::Error BeforeValue();
  void AfterValue() noexcept;
  base::Error Begin(char open);
  base::Error End(char close);
  // Leaves last_string_plain_ true when the string has neither escapes nor
  // bytes above ASCII, so that its text is the token's inside.
  base::Error ScanString();
  std::string StringToken(std::size_t start) const;
  base::Error ScanNumber();
  base::Error ScanValue();

  std::string_view text_;
  ParseLimits limits_;
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;
  bool top_done_ = false;
  bool last_string_plain_ = false;
  base::Error err_;
};

// The contents of a JSON string token (quotes included, as TokenReader checks
// it) decoded as Go does: escapes resolved, a surrogate that is not part of a
// pair and every invalid UTF-8 byte as U+FFFD.
std::string DecodeStringToken(std::string_view token);

// A valid JSON text in the compact encoding of its source: insignificant
// white space removed, "<", ">", "&", U+2028 and U+2029 inside strings
// escaped as the encoder does; everything else, numbers and the order and
// repetition of members included, kept as written.
void AppendCompactSource(std::string& out, std::string_view valid_json);

}  // namespace wrenmoor::jsonutil

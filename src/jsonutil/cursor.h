// Reading a JSON text that has been checked whole, value by value, without
// building it: record decoding walks the text with a Cursor, so that a
// record costs what its members cost. Every step assumes the text passed
// CheckDocument; on any other text the cursor's behaviour is undefined.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "jsonutil/json.h"

namespace wrenmoor::jsonutil {

// The error ParseDocument would report for `text`, without building its
// value; no error for a text that ParseDocument accepts.
base::Error CheckDocument(std::string_view text, const ParseLimits& limits, Numbers numbers);

class Cursor {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Cursor(std::string_view checked_text, Numbers numbers) : text_(checked_text), numbers_(numbers) {}

  // The kind of the next value, which stays unread.
  Kind Peek() {
    SkipSpace();
    switch (text_[pos_]) {
      case 'n':
        return Kind::kNull;
      case 't':
      case 'f':
        return Kind::kBool;
      case '"':
        return Kind::kString;
      case '[':
        return Kind::kArray;
      case '{':
        return Kind::kObject;
      default:
        return Kind::kNumber;
    }
  }
  // Passes over the next value.
  void Skip();
  // The next value, as ParseDocument reads it (repeated members kept).
  OrderedJson TakeValue();
  bool TakeBool();
  // The next value, a number, read as ParseDocument reads numbers.
  OrderedJson TakeNumber();
  // The next value, a string, decoded into `out` (replacing its contents).
  void TakeString(std::string& out);
  // The same, as a view into the text where the string has no escapes, or
  // else into `scratch`, which holds the decoded string.
  std::string_view TakeStringView(std::string& scratch);
  // The next value, a number, as an integer of type T when it is an integer
  // literal that T holds and integers are read exactly; false, and nothing
  // read, otherwise.
  template <std::integral T>
  bool TakeInteger(T& out) {
    const std::string_view text = IntegerText();
    if (text.empty()) return false;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    out = value;
    pos_ += text.size();
    return true;
  }

  // The number of elements of the array that is the next value, which
  // stays unread.
  std::size_t CountElements();

  // Into the array or object that is the next value.
  void Enter() {
    SkipSpace();
    ++pos_;
  }
  // Whether the current container has another element; false after its
  // closing bracket, which is then read. `first` starts true for each
  // container.
  bool Next(bool& first) {
    SkipSpace();
    const char c = text_[pos_];
    if (c == ']' || c == '}') {
      ++pos_;
      return false;
    }
    if (!first) ++pos_;  // the comma
    first = false;
    return true;
  }
  // Inside an object: the member's name (as TakeStringView gives it); its
  // value is next.
  std::string_view TakeKey(std::string& scratch);

 private:
  // The integer literal that is the next value, when integers are read
  // exactly; empty for any other number.
  std::string_view IntegerText();
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  void SkipString();

  std::string_view text_;
  std::size_t pos_ = 0;
  Numbers numbers_;
};

}  // namespace wrenmoor::jsonutil

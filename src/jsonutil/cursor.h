// Reading a JSON text that has been checked whole, value by value, without
// building it: record decoding walks the text with a Cursor, so that a
// record costs what its members cost. Every step assumes the text passed
// CheckDocument; on any other text the cursor's behaviour is undefined.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
  Kind Peek();
  // Passes over the next value.
  void Skip();
  // The next value, as ParseDocument reads it (repeated members kept).
  OrderedJson TakeValue();
  bool TakeBool();
  // The next value, a number, read as ParseDocument reads numbers.
  OrderedJson TakeNumber();
  // The next value, a string, decoded into `out` (replacing its contents).
  void TakeString(std::string& out);

  // The number of elements of the array that is the next value, which
  // stays unread.
  std::size_t CountElements();

  // Into the array or object that is the next value.
  void Enter();
  // Whether the current container has another element; false after its
  // closing bracket, which is then read. `first` starts true for each
  // container.
  bool Next(bool& first);
  // Inside an object: the member's name; its value is next.
  void TakeKey(std::string& key);

 private:
  void SkipSpace();
  void SkipString();

  std::string_view text_;
  std::size_t pos_ = 0;
  Numbers numbers_;
};

}  // namespace wrenmoor::jsonutil

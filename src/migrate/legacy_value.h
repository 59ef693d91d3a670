// Values of the schema 26 profile documents and the rules every legacy value
// is read by.
//
// A legacy document is read into a Value that keeps each number as the
// literal text it was written in (8, 8.0 and 1e3 stay apart) and its object
// members in byte order of their names; a member given twice keeps its last
// value. All rules are pure functions over such values; none changes its
// argument unless it says so.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "chromium/fingerprint.h"
#include "jsonutil/record.h"

namespace wrenmoor::migrate {

struct Value;
// Members in byte order of names.
using Object = std::map<std::string, Value>;

struct Value {
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  // The contents of a string, or the literal of a number.
  std::string text;
  std::vector<Value> array;
  Object object;

  static Value Null() { return {}; }
  static Value Bool(bool b);
  static Value Number(std::string literal);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items);
  static Value MakeObject(Object members);

  bool is_null() const { return kind == Kind::kNull; }
  bool is_string() const { return kind == Kind::kString; }
  bool is_number() const { return kind == Kind::kNumber; }
  bool is_array() const { return kind == Kind::kArray; }
  bool is_object() const { return kind == Kind::kObject; }

  // Deep equality: same kind and content; numbers by their literal.
  friend bool operator==(const Value&, const Value&) = default;
};

// The member `name` of an object, or nullptr when it is absent (null is
// present).
const Value* Find(const Object& object, std::string_view name);
Value* Find(Object& object, std::string_view name);
// Present and not null.
bool HasValue(const Object& object, std::string_view name);

// One JSON value and nothing else (white space around it allowed) read as a
// Value; the syntax error otherwise.
base::Result<Value> ParseValue(std::string_view text);

// The document rule: one valid JSON value, else "无效 JSON"; null gives an
// empty object; any other kind than an object gives the decoder's type error.
base::Result<Object> ReadLegacyJSON(std::string_view text);
// A JSON text decoded as an object by the standard rules: the decoder's
// syntax or type error, null gives an empty object.
base::Result<Object> DecodeObjectText(std::string_view text);

// The compact JSON encoding, numbers written as their literal.
std::string EncodeValue(const Value& v);
void AppendEncoded(jsonutil::Writer& w, const Value& v);

// The text form: "" for absent (nullptr) and null, a string itself, a
// number its literal, "true"/"false", arrays and objects as Go prints them.
std::string Scalar(const Value* v);
inline std::string Scalar(const Value& v) { return Scalar(&v); }

// Go's %v and %T of the decoded value.
std::string PlainText(const Value& v);
std::string_view GoTypeName(const Value& v);

// Deeply equal or equal text forms (nullptr stands for absent).
bool Equivalent(const Value* a, const Value* b);

// The boolean reading of the text form: "", "0", "off", "false" and "1",
// "on", "true"; else "expected boolean, got %v".
base::Result<bool> ParseBool(const Value& v);

// An exact rational text (decimal with optional sign, fraction and exponent,
// or a/b) whose value is whole and fits 64 bits.
std::optional<std::int64_t> ParseWholeText(std::string_view text);
// The whole-number rule: "expected integral number, got %v" otherwise.
base::Result<std::int64_t> ParseWhole(const Value& v);
// The finite-number rule: "expected finite number, got %v" otherwise.
base::Result<double> ParseFinite(const Value& v);
// A number literal's value is zero.
bool IsZeroNumber(std::string_view literal);

// Strict re-decoding: the value written back as JSON and decoded into T by
// the standard rules, unknown members refused; the decoder's errors as they
// are.
template <class T>
base::Error DecodeJSON(const Value& v, T& target) {
  jsonutil::DecodeOptions options;
  options.disallow_unknown = true;
  return jsonutil::DecodeInto(EncodeValue(v), target, options);
}

// The value must be an array of objects or nulls (the decoder's error
// otherwise).
base::Error CheckObjectList(const Value& v);

// The JSON value conversion into the model's tagged value.
base::Result<chromium::JSONValue> JSONValueFromAny(const Value& v);

// String maps and command lines.
base::Result<std::map<std::string, std::string>> ReadStringMap(const Value& v);

// "1920x1080", "1920 × 1080" and the like: two positive decimal integers
// cut at runs of x, X, ×, *, comma and underscore; else "invalid dimensions %q".
base::Result<chromium::Dimensions> ParseDimensions(std::string_view text);

// Removes every member whose name `keep` refuses, in byte order of names,
// with the warning `warning` gives for its name.
std::vector<std::string> DropMembers(Object& object, const std::function<bool(std::string_view)>& keep,
                                     const std::function<std::string(std::string_view)>& warning);

// Removes every member not in `allowed`, each with the warning
// "丢弃未知键: <path>.<name>", in byte order of names.
std::vector<std::string> PruneObject(Object& object, std::string_view path, const std::set<std::string_view>& allowed);

// The text split at every comma, without trimming ("" gives no item).
std::vector<std::string> SplitCommas(std::string_view text);

}  // namespace wrenmoor::migrate

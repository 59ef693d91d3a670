// An argument of a catalog message: a text, an integer, a floating-point
// number or a boolean. Arg is a call argument: a text argument refers to the
// caller's characters, which must outlive the formatting call (they always
// do when an Arg is built in the call's argument list).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

namespace wrenmoor::locales {

class Arg {
 public:
  Arg(std::string_view text) : value_(text) {}
  Arg(const char* text) : value_(std::string_view(text)) {}
  Arg(const std::string& text) : value_(std::string_view(text)) {}
  Arg(bool value) : value_(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Arg(T value) : value_(Integer(value)) {}
  template <std::floating_point T>
  Arg(T value) : value_(static_cast<double>(value)) {}

  const std::string_view* text() const { return std::get_if<std::string_view>(&value_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
  const double* floating() const { return std::get_if<double>(&value_); }
  const bool* boolean() const { return std::get_if<bool>(&value_); }
  bool is_number() const { return integer() != nullptr || floating() != nullptr; }

 private:
  using Value = std::variant<std::string_view, std::int64_t, double, bool>;

  template <class T>
  static Value Integer(T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<double>(value);
      }
    }
    return static_cast<std::int64_t>(value);
  }

  Value value_;
};

// One entry of a message's argument map.
struct NamedArg {
  std::string_view name;
  Arg value;
};

}  // namespace wrenmoor::locales

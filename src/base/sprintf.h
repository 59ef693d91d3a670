// Go-style formatting: Sprintf("%s: %d", name, n) and Errorf, producing the
// texts Go's fmt package produces for the verbs
//   %v %T %s %q %d %x %X %o %O %b %c %U %t %e %E %f %F %g %G %w %%
// with the flags - + # 0 and blank, width and precision (also given as *
// from an argument) and argument indexes ([n]). Arguments may be strings
// (std::string, string_view, const char*, paths), integers, floats, bool,
// Error, byte vectors (std::vector<std::uint8_t>, written as Go writes
// []byte) and std::vector of any of these (printed as "[a b]"). A verb that
// does not fit its argument, a missing or extra argument and a bad index are
// written in Go's "%!d(string=x)" forms.
//
// Errorf returns an Error whose text is the formatted message; every Error
// passed to a %w verb becomes a cause, so the result Is() each of them.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace wrenmoor::base {

class FmtArg;

// The name Go gives the type an argument of type T stands for.
template <class T>
std::string_view GoTypeName() {
  if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<T>) {
    return GoTypeName<std::underlying_type_t<T>>();
  } else if constexpr (std::same_as<T, char> || std::same_as<T, char8_t> || std::same_as<T, char16_t> ||
                       std::same_as<T, char32_t> || std::same_as<T, wchar_t>) {
    return "int32";  // a character stands for a rune
  } else if constexpr (std::integral<T>) {
    if constexpr (sizeof(T) == 1) return std::is_signed_v<T> ? "int8" : "uint8";
    if constexpr (sizeof(T) == 2) return std::is_signed_v<T> ? "int16" : "uint16";
    if constexpr (sizeof(T) == 4) return std::is_signed_v<T> ? "int" : "uint32";
    return std::is_signed_v<T> ? "int64" : "uint64";
  } else if constexpr (std::floating_point<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::same_as<T, Error>) {
    return "*errors.errorString";
  } else if constexpr (requires(const T& v) {
                         v.begin();
                         typename T::value_type;
                       } &&
                       !std::convertible_to<const T&, std::string_view> && !std::same_as<T, std::filesystem::path>) {
    static const std::string name = "[]" + std::string(GoTypeName<typename T::value_type>());
    return name;
  } else {
    return "string";
  }
}

class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kBytes, kList };

  FmtArg(std::string_view v) noexcept : kind_(Kind::kString), str_(v) {}
  FmtArg(const std::string& v) noexcept : kind_(Kind::kString), str_(v) {}
  FmtArg(const char* v) noexcept : kind_(Kind::kString), str_(v ? v : "") {}
  FmtArg(const std::filesystem::path& v) noexcept : kind_(Kind::kString), str_(v.native()) {}
  FmtArg(bool v) noexcept : kind_(Kind::kBool), int_(v ? 1 : 0), type_("bool") {}
  FmtArg(const Error& v) noexcept : kind_(Kind::kError), err_(&v), type_(GoTypeName<Error>()) {}
  FmtArg(const std::vector<std::uint8_t>& v) noexcept
      : kind_(Kind::kBytes), str_(reinterpret_cast<const char*>(v.data()), v.size()), type_("[]uint8") {}
  template <std::floating_point T>
  FmtArg(T v) noexcept
      : kind_(Kind::kFloat),
        float_(static_cast<double>(v)),
        bit_size_(sizeof(T) == 4 ? 32 : 64),
        type_(GoTypeName<T>()) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v)
  noexcept : type_(GoTypeName<T>()) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      int_ = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      uint_ = static_cast<std::uint64_t>(v);
    }
  }
  template <class T>
  requires(std::is_enum_v<T>) FmtArg(T v)
  noexcept : FmtArg(static_cast<std::underlying_type_t<T>>(v)) {}
  template <class T>
  FmtArg(const std::vector<T>& v)
      : kind_(Kind::kList), list_(std::make_shared<std::vector<FmtArg>>()), type_(GoTypeName<std::vector<T>>()) {
    list_->reserve(v.size());
    for (const auto& e : v) list_->emplace_back(e);
  }

  Kind kind() const noexcept { return kind_; }
  // For strings and byte vectors.
  std::string_view str() const noexcept { return str_; }
  std::int64_t int_value() const noexcept { return int_; }
  std::uint64_t uint_value() const noexcept { return uint_; }
  double float_value() const noexcept { return float_; }
  int float_bit_size() const noexcept { return bit_size_; }
  const Error& error() const noexcept { return *err_; }
  const std::vector<FmtArg>& list() const noexcept { return *list_; }
  // Go's name of the argument's type ("string", "int", "[]string", ...).
  std::string_view type_name() const noexcept { return type_; }

 private:
  Kind kind_ = Kind::kString;
  std::string_view str_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  int bit_size_ = 64;
  const Error* err_ = nullptr;
  std::shared_ptr<std::vector<FmtArg>> list_;
  std::string_view type_ = "string";
};

// The formatted text; `wrapped`, when given, receives the Errors of %w verbs.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args, std::vector<Error>* wrapped = nullptr);
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
  return FormatArgs(format, list);
}

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
  return ErrorfArgs(format, list);
}

}  // namespace wrenmoor::base

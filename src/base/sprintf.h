// Go-style formatting: Sprintf("%s: %d", name, n) and Errorf, producing the
// texts Go's fmt package produces for the verbs
//   %v %s %q %d %x %X %o %b %c %t %f %e %g %w %%
// with flags (- + # 0 blank), width and precision. Arguments may be strings
// (std::string, string_view, const char*), integers, doubles, bool, Error
// and std::vector of any of these (printed as "[a b]").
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

class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kList };

  FmtArg(std::string_view v) noexcept : kind_(Kind::kString), str_(v) {}
  FmtArg(const std::string& v) noexcept : kind_(Kind::kString), str_(v) {}
  FmtArg(const char* v) noexcept : kind_(Kind::kString), str_(v ? v : "") {}
  FmtArg(const std::filesystem::path& v) noexcept : kind_(Kind::kString), str_(v.native()) {}
  FmtArg(bool v) noexcept : kind_(Kind::kBool), int_(v ? 1 : 0) {}
  FmtArg(const Error& v) noexcept : kind_(Kind::kError), err_(&v) {}
  template <std::floating_point T>
  FmtArg(T v) noexcept : kind_(Kind::kFloat), float_(static_cast<double>(v)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v)
  noexcept {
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
  FmtArg(const std::vector<T>& v) : kind_(Kind::kList), list_(std::make_shared<std::vector<FmtArg>>()) {
    list_->reserve(v.size());
    for (const auto& e : v) list_->emplace_back(e);
  }

  Kind kind() const noexcept { return kind_; }
  std::string_view str() const noexcept { return str_; }
  std::int64_t int_value() const noexcept { return int_; }
  std::uint64_t uint_value() const noexcept { return uint_; }
  double float_value() const noexcept { return float_; }
  const Error& error() const noexcept { return *err_; }
  const std::vector<FmtArg>& list() const noexcept { return *list_; }

 private:
  Kind kind_ = Kind::kString;
  std::string_view str_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  const Error* err_ = nullptr;
  std::shared_ptr<std::vector<FmtArg>> list_;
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

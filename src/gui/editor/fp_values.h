// How the profile editor reads, parses and overlays fingerprint fields.
//
// Most fingerprint leaves are optional, and unset means something other than
// set to "", 0 or false. The readers below turn any leaf into display text or
// a number; the parse helpers turn typed text into fingerprint values; and
// MergeFingerprint overlays a patch that names only the fields an edit
// changed.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "chromium/fingerprint.h"
#include "jsonutil/fields.h"

namespace wrenmoor::gui::editor {

namespace c = chromium;

// The shortest decimal text that reads back as `v`, never in exponent form
// (0.5, 1170, 2.75).
std::string ShortestDecimal(double v);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string TextOf(std::string_view s);
std::string TextOf(const c::Texts& list);
std::string TextOf(const c::TextMap& map);
std::string TextOf(const c::Dimensions& d);
std::string TextOf(const c::Coordinates& c);
double NumberOfText(std::string_view s);

}  // namespace detail

// Display text of a value: "" for unset, the decimal form of a number, "true"
// or "false", a list joined with ",", "key=value" lines of a map in key order,
// "%dx%d" of dimensions and "%g,%g,%g" of coordinates.
template <class T>
std::string Str(const T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    return v ? Str(*v) : std::string();
  } else if constexpr (std::same_as<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::integral<T>) {
    return std::to_string(v);
  } else if constexpr (std::floating_point<T>) {
    return ShortestDecimal(static_cast<double>(v));
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return detail::TextOf(std::string_view(v));
  } else {
    return detail::TextOf(v);
  }
}

// A value as a number: NaN for unset, 1 or 0 for a bool, a number as it is;
// a text is 0 when empty, else its trimmed decimal value or NaN.
template <class T>
double Num(const T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    return v ? Num(*v) : std::numeric_limits<double>::quiet_NaN();
  } else if constexpr (std::same_as<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::integral<T> || std::floating_point<T>) {
    return static_cast<double>(v);
  } else {
    return detail::NumberOfText(Str(v));
  }
}

// True only for the integer 1, the bool true, the float 1.0 and the texts
// "1" and "true".
template <class T>
bool Truthy(const T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    return v && Truthy(*v);
  } else if constexpr (std::same_as<T, bool>) {
    return v;
  } else if constexpr (std::integral<T> || std::floating_point<T>) {
    return v == 1;
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    const std::string_view s(v);
    return s == "1" || s == "true";
  } else {
    return false;
  }
}

// Num when finite and above 0, else 0.
template <class T>
double Positive(const T& v) {
  const double n = Num(v);
  return std::isfinite(n) && n > 0 ? n : 0;
}

// A list of texts as it is, a non-empty text split at ",", else unset.
std::optional<c::Texts> Strs(const std::optional<c::Texts>& v);
std::optional<c::Texts> Strs(std::string_view v);

// "390x844", "390 × 844", "390*844": new dimensions; anything else unset.
std::optional<c::Dimensions> DimensionsPointer(std::string_view text);
// "latitude,longitude,accuracy": new coordinates, a part that is not a
// number read as 0; unset unless there are exactly three parts.
std::optional<c::Coordinates> CoordinatesPointer(std::string_view text);
// One "--name=value" or "name" per line: the launch arguments, a list
// switch given twice holding the items of both.
c::TextMap LaunchArgsPointer(std::string_view text);

// Whether a leaf counts as not given in a patch: an unset optional, an empty
// plain text or a plain 0.
template <class T>
bool IsZeroLeaf(const T& v) {
  if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::same_as<T, std::string>) {
    return v.empty();
  } else if constexpr (std::integral<T> || std::floating_point<T>) {
    return v == 0;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
concept DescribedRecord = requires {
  JsonFields(jsonutil::Tag<T>{});
};

// Overlays `patch` on `target` field by field, walking the records' own field
// descriptions: a record field is overlaid recursively, any other field is
// replaced when the patch's is not a zero leaf. A set optional always wins,
// also when it holds false, 0, "" or an empty list.
template <DescribedRecord R>
void MergeTyped(R& target, const R& patch) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              auto& t = target.*(f.member);
              const auto& p = patch.*(f.member);
              using M = std::remove_cvref_t<decltype(t)>;
              if constexpr (DescribedRecord<M>) {
                MergeTyped(t, p);
              } else if (!IsZeroLeaf(p)) {
                t = p;
              }
            }(),
            ...);
      },
      JsonFields(jsonutil::Tag<R>{}));
}

// A deep copy of `base` with `patch` overlaid.
c::Fingerprint MergeFingerprint(const c::Fingerprint& base, const c::Fingerprint& patch);

}  // namespace wrenmoor::gui::editor

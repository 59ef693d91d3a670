// "A value or an error". Functions that produce nothing return Error (nil on
// success); functions that produce a value return Result<T>. Both are
// must-use: a dropped result is a compile-time warning.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace wrenmoor::base {

// std::expected<T, Error> that the compiler refuses to let a caller drop.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Expected = std::expected<T, Error>;
  using Expected::Expected;

  Result(const Expected& other) : Expected(other) {}
  Result(Expected&& other) : Expected(std::move(other)) {}
};

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Generic helpers for code that returns either Error or Result<T>.

// The failure `err` in the shape of R (Error or Result<T>).
template <class R>
R FailAs(Error err) {
  if constexpr (std::is_same_v<R, Error>) {
    return err;
  } else {
    return Fail(std::move(err));
  }
}

inline bool Failed(const Error& e) { return !e.ok(); }
template <class T>
bool Failed(const Result<T>& r) {
  return !r.has_value();
}

// The error of a failed Error or Result<T>.
inline Error ErrorOf(const Error& e) { return e; }
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r.error();
}

// What the propagation macros return: converts to Error or to any Result<T>,
// so they work in functions of either shape.
struct PropagatedError {
  Error err;
  operator Error() && { return std::move(err); }
  template <class T>
  operator Result<T>() && {
    return Fail(std::move(err));
  }
};

}  // namespace wrenmoor::base

#define WRENMOOR_RESULT_CONCAT_INNER_(a, b) a##b
#define WRENMOOR_RESULT_CONCAT_(a, b) WRENMOOR_RESULT_CONCAT_INNER_(a, b)

// Propagates an error from an expression yielding Error; the enclosing
// function may return Error or any Result<T>:
//   WRENMOOR_RETURN_IF_ERROR(Step());
#define WRENMOOR_RETURN_IF_ERROR(expr)                                         \
  do {                                                                         \
    if (::wrenmoor::base::Error wrenmoor_err_ = (expr); !wrenmoor_err_.ok()) { \
      return ::wrenmoor::base::PropagatedError{std::move(wrenmoor_err_)};      \
    }                                                                          \
  } while (0)

// Evaluates an expression yielding Result<T>; on failure returns its error
// from the enclosing function (which returns Error or any Result<U>), else
// declares or assigns `lhs` from the value:
//   WRENMOOR_ASSIGN_OR_RETURN(auto rows, ReadRows(conn));
//   WRENMOOR_ASSIGN_OR_RETURN(existing, Lookup(id));
#define WRENMOOR_ASSIGN_OR_RETURN(lhs, expr) \
  WRENMOOR_ASSIGN_OR_RETURN_IMPL_(WRENMOOR_RESULT_CONCAT_(wrenmoor_result_, __LINE__), lhs, expr)

#define WRENMOOR_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                                   \
  auto tmp = (expr);                                                                      \
  if (!tmp.has_value()) return ::wrenmoor::base::PropagatedError{std::move(tmp).error()}; \
  lhs = std::move(*tmp)

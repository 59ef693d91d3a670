// "A value or an error". Functions that produce nothing return Error (nil on
// success); functions that produce a value return Result<T>.
#pragma once

#include <expected>
#include <utility>

#include "base/error.h"

namespace wrenmoor::base {

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace wrenmoor::base

// Propagates an error from an expression yielding Error:
//   WRENMOOR_RETURN_IF_ERROR(Step());
#define WRENMOOR_RETURN_IF_ERROR(expr)                                                             \
  do {                                                                                             \
    if (::wrenmoor::base::Error wrenmoor_err_ = (expr); !wrenmoor_err_.ok()) return wrenmoor_err_; \
  } while (0)

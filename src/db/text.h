// Small text helpers of the store's messages (internal).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wrenmoor::db::text {

// An error from errno for an operation on a path: "<op> <path>: <reason>".
base::Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace wrenmoor::db::text

// The kernel version rules of saved fingerprints: kernels below major 140
// are retired, and a fingerprint is aligned with the kernel that is really
// installed before it is checked or launched (the installed kernel's facts
// replace the saved ones; a locally generated fingerprint whose recorded
// full version contradicts the installed kernel must be generated again).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wrenmoor::services {

inline constexpr std::int64_t kLowestSupportedKernelMajor = 140;

// "Larkspire 内核版本必须为规范的正整数"
extern const base::Error ErrKernelVersionNotCanonical;
// "Wrenmoor 下载目录不支持此平台的 Larkspire 内核版本"
extern const base::Error ErrKernelVersionNotInCatalog;

// The refusal of a retired kernel, an error kind of its own: its text is
// `message` (the catalog's "kernelVersionUnsupported" in the current
// language) and it wraps ErrKernelVersionNotInCatalog.
struct RetiredKernel : base::ErrorDetail {
  explicit RetiredKernel(std::string m) : message(std::move(m)) {}
  std::string message;
};
base::Error RetiredKernelError(std::int64_t major);

// Nil for an empty version or a major of 140 or more; a RetiredKernel error
// below; for a text without a valid major an error that is both
// kernels::larkspire::ErrLarkspireUA and ErrKernelVersionNotCanonical.
base::Error ValidateRetiredKernel(std::string_view version);

}  // namespace wrenmoor::services

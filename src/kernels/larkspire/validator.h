// The family's checks: a target before generation, a stored identity on its
// own, and an identity against the target it is launched on.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "chromium/registry.h"

namespace wrenmoor::kernels::larkspire {

// A User-Agent that needs regenerating ("Larkspire UA 配置无效"). The kernel
// process runtime tests for this same identity.
extern const base::Error ErrLarkspireUA;

// The detail of the refusal of a kernel below the lowest supported major;
// the error's text is the catalog message in the current language and it
// wraps chromium::ErrInvalidFingerprintRequest.
struct UnsupportedKernel : base::ErrorDetail {
  explicit UnsupportedKernel(std::int64_t m) : major(m) {}
  std::int64_t major;
};
base::Error UnsupportedKernelError(std::int64_t major);

class Validator final : public chromium::Validator {
 public:
  base::Error ValidateSaved(const chromium::Fingerprint& fp) const override;
  base::Error ValidateSystem(const chromium::Target& target) const override;
  base::Error ValidateUA(const chromium::Target& target, const chromium::Fingerprint& fp) const override;
};

}  // namespace wrenmoor::kernels::larkspire

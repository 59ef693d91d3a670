// The fingerprint of a launch that asks for a fresh identity every time:
// the saved fingerprint with only its varying parts re-rolled by the
// family's generator (switched-on noise seeds, custom device name, MAC
// address, cores, memory, fonts and WebGL values), and on a local macOS
// identity possibly another capacity of the same template family.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"
#include "chromium/fingerprint.h"
#include "chromium/registry.h"

namespace wrenmoor::services {

// A uniform index below n (n > 0); the cryptographic source in production.
using RandomIndex = std::function<base::Result<std::size_t>(std::size_t n)>;
base::Result<std::size_t> SecureRandomIndex(std::size_t n);

struct CapacityAlternative {
  bool use = false;
  std::string template_id{};  // empty: re-roll within the same template
};

// "Mac OS X 15", "Windows 11", "Linux", ...; empty for an unknown system.
std::string LocalFingerprintSystem(const chromium::Fingerprint& fp);

base::Result<CapacityAlternative> StartupMacCapacityAlternative(const chromium::Fingerprint& saved,
                                                                const chromium::Fingerprint& generated,
                                                                const RandomIndex& random = SecureRandomIndex);

base::Result<chromium::Fingerprint> RefreshLocalFingerprint(const chromium::Binding& binding,
                                                            const chromium::Fingerprint& saved,
                                                            const RandomIndex& random = SecureRandomIndex);

}  // namespace wrenmoor::services

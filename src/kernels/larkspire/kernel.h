// The Larkspire kernel family: which kernel versions it runs, the system
// text of a target, and what a kernel version can emulate.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "chromium/launch.h"
#include "chromium/registry.h"

namespace wrenmoor::kernels::larkspire {

// The system name of an emulated OS ("windows" -> "Windows", "macos" ->
// "Mac OS X", ...), empty for any other text; and back.
std::string_view SystemName(std::string_view os);
std::string_view OSOfSystemName(std::string_view system);

// Whether the family runs that kernel version.
bool Supports(const chromium::Version& version);

// The system name, followed by a blank and the OS version when it has one.
base::Result<std::string> TargetSystem(const chromium::Target& target);

// Nil when the family can emulate an explicit version of the target's
// system on its kernel.
base::Error ValidateTarget(const chromium::Target& target);

base::Result<chromium::Capabilities> TargetCapabilities(const chromium::Target& target);

class Kernel final : public chromium::Kernel {
 public:
  base::Result<chromium::Capabilities> Capabilities(const chromium::Target& target) const override {
    return TargetCapabilities(target);
  }
  std::string DisplayName() const override { return "Larkspire"; }
  chromium::KernelID ID() const override { return std::string(chromium::kKernelLarkspire); }
  bool Supports(const chromium::Version& version) const override { return larkspire::Supports(version); }
};

// The family's binding; its runtime provider searches the installation
// roots (none: it finds nothing).
chromium::Binding NewBinding(std::vector<std::filesystem::path> installation_roots = {});

}  // namespace wrenmoor::kernels::larkspire

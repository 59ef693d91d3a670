// Kernel families: the five services that make, check and launch
// identities for one kind of Chromium-based kernel, grouped in a Binding and
// kept in a Registry keyed by kernel id.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "chromium/fingerprint.h"
#include "chromium/launch.h"

namespace wrenmoor::chromium {

extern const base::Error ErrInvalidBinding;
extern const base::Error ErrDuplicateKernel;
extern const base::Error ErrUnknownKernel;

// The description of a family.
class Kernel {
 public:
  virtual ~Kernel() = default;
  // What the family can emulate for the target.
  virtual base::Result<chromium::Capabilities> Capabilities(const Target& target) const = 0;
  virtual std::string DisplayName() const = 0;
  virtual KernelID ID() const = 0;
  // Whether the family can run that kernel version.
  virtual bool Supports(const Version& version) const = 0;
};

// The family's fingerprint generator.
class Generator {
 public:
  virtual ~Generator() = default;
  // The facts of the identity's hardware template, if it has one.
  virtual base::Result<std::optional<chromium::DeviceDetails>> DeviceDetails(const Fingerprint& fp) const = 0;
  // The same for a fingerprint's JSON text, failing first where
  // DecodeFingerprint fails; a family may decode only what it reads.
  virtual base::Result<std::optional<chromium::DeviceDetails>> DeviceDetailsOfText(std::string_view json) const;
  virtual base::Result<Fingerprint> Generate(const GenerateRequest& request) const = 0;
  // A partial re-roll.
  virtual base::Result<RandomResult> Random(const RandomRequest& request) const = 0;
  // The selectable User-Agent major versions.
  virtual std::vector<std::int64_t> UAChoices() const = 0;
  virtual std::vector<WebGLVendor> WebGLVendors() const = 0;
};

// The family's checks.
class Validator {
 public:
  virtual ~Validator() = default;
  // A stored identity is consistent in itself.
  virtual base::Error ValidateSaved(const Fingerprint& fp) const = 0;
  // The family can emulate the target.
  virtual base::Error ValidateSystem(const Target& target) const = 0;
  // The identity fits the target it is launched on.
  virtual base::Error ValidateUA(const Target& target, const Fingerprint& fp) const = 0;
};

// A built, unwritten launch.
class PreparedLaunch {
 public:
  virtual ~PreparedLaunch() = default;
  // Points the launch at the proxy endpoint the runtime resolved.
  virtual base::Error UseProxy(const ProxyEndpoint& endpoint) = 0;
};

// A prepared launch whose switches and start URLs the runtime may edit.
class EditablePreparedLaunch : public PreparedLaunch {
 public:
  // A copy of the kernel switches.
  virtual std::vector<std::string> Arguments() const = 0;
  virtual void SetArguments(std::vector<std::string> switches, std::vector<std::string> open_urls) = 0;
};

// From identity to launch.
class Applier {
 public:
  virtual ~Applier() = default;
  // The launch configuration in memory.
  virtual base::Result<std::shared_ptr<PreparedLaunch>> Build(const Fingerprint& fp,
                                                              const LaunchInput& input) const = 0;
  // Writes the configuration into the profile directory.
  virtual base::Result<LaunchArtifacts> Write(PreparedLaunch& launch) const = 0;
};

// What Discover found, and the failures met on the way (both may be set).
struct Discovery {
  std::vector<Installation> installations;
  base::Error error;
};

// Installed kernels.
class RuntimeProvider {
 public:
  virtual ~RuntimeProvider() = default;
  virtual Discovery Discover(std::stop_token stop) const = 0;
  // The version observed in the installation.
  virtual base::Result<Version> Observe(std::stop_token stop, const Installation& installation) const = 0;
  // The installation of that version.
  virtual base::Result<Installation> Resolve(std::stop_token stop, const Version& version) const = 0;
};

// The five services of one family; an empty pointer is a missing service.
struct Binding {
  std::shared_ptr<const chromium::Kernel> kernel;
  std::shared_ptr<const chromium::Generator> generator;
  std::shared_ptr<const chromium::Validator> validator;
  std::shared_ptr<const chromium::Applier> applier;
  std::shared_ptr<const chromium::RuntimeProvider> runtime;
};

// The registered families; safe for concurrent use. The services' methods
// run outside the lock.
class Registry {
 public:
  // Fails with ErrInvalidBinding for a missing service or an empty id and
  // with ErrDuplicateKernel for an id already registered; a failed
  // registration changes nothing.
  base::Error Register(Binding binding);
  // A copy of the family's binding, or ErrUnknownKernel.
  base::Result<Binding> Lookup(std::string_view id) const;
  // The registered families' kernels in ascending byte order of their ids.
  std::vector<std::shared_ptr<const chromium::Kernel>> Kernels() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<KernelID, Binding, std::less<>> bindings_;
};

}  // namespace wrenmoor::chromium

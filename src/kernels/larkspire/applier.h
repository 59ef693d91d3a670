// The family's applier: a typed fingerprint and launch input become a
// prepared launch (the kernel's configuration in memory), which the process
// runtime edits and then has written into the profile directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "browser/larkconfig/config.h"
#include "chromium/registry.h"

namespace wrenmoor::kernels::larkspire {

// "invalid Larkspire prepared launch": Write of a launch this applier did
// not build.
extern const base::Error ErrInvalidPreparedLaunch;

class Applier;

class PreparedLaunch final : public chromium::EditablePreparedLaunch {
 public:
  PreparedLaunch(const Applier* owner, browser::larkconfig::Config config, browser::larkconfig::Input input);

  std::vector<std::string> Arguments() const override { return config_.args; }
  void SetArguments(std::vector<std::string> switches, std::vector<std::string> open_urls) override;
  base::Error UseProxy(const chromium::ProxyEndpoint& endpoint) override;

  const browser::larkconfig::Config& config() const { return config_; }
  const browser::larkconfig::Input& input() const { return input_; }

 private:
  friend class Applier;
  // Replaces the switch "--name" (and "--name=..."); an empty value only
  // removes it. The new switch goes where it keeps sorted leading switches
  // sorted.
  void SetFlag(const std::string& name, const std::string& value);

  const Applier* owner_;
  browser::larkconfig::Config config_;
  browser::larkconfig::Input input_;
};

class Applier final : public chromium::Applier {
 public:
  // An empty clock is the wall clock.
  explicit Applier(chromium::Clock now = {}) : now_(std::move(now)) {}

  base::Result<std::shared_ptr<chromium::PreparedLaunch>> Build(const chromium::Fingerprint& fp,
                                                                const chromium::LaunchInput& input) const override;
  base::Result<chromium::LaunchArtifacts> Write(chromium::PreparedLaunch& launch) const override;

 private:
  chromium::Clock now_;
};

// The proxy map the configuration reads for an endpoint: the profile's own
// proxy (`primary`), else a member of a chain.
browser::larkconfig::Json ProxyMap(const chromium::ProxyEndpoint& endpoint, bool primary);
// The launch settings as the configuration's advanced map.
base::Result<browser::larkconfig::Json> SettingsMap(const chromium::LaunchSettings& settings);

}  // namespace wrenmoor::kernels::larkspire

// The family's generator: typed generation and re-roll requests through the
// local fingerprint generator, its flat answers decoded into fingerprints.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "chromium/registry.h"
#include "jsonutil/json.h"

namespace wrenmoor::kernels::larkspire {

// The flat request of the local generator for a generation request.
base::Result<jsonutil::Json> GenerationPayload(const chromium::GenerateRequest& request);

class Generator final : public chromium::Generator {
 public:
  base::Result<std::optional<chromium::DeviceDetails>> DeviceDetails(const chromium::Fingerprint& fp) const override;
  base::Result<std::optional<chromium::DeviceDetails>> DeviceDetailsOfText(std::string_view json) const override;
  base::Result<chromium::Fingerprint> Generate(const chromium::GenerateRequest& request) const override;
  base::Result<chromium::RandomResult> Random(const chromium::RandomRequest& request) const override;
  std::vector<std::int64_t> UAChoices() const override;
  std::vector<chromium::WebGLVendor> WebGLVendors() const override;

 private:
  // Device details by the fields they derive from (the hardware template,
  // its override and the kernel version): a list of profiles asks for the
  // same few devices again and again.
  mutable std::mutex details_mu_;
  mutable std::unordered_map<std::string, std::optional<chromium::DeviceDetails>> details_;
};

}  // namespace wrenmoor::kernels::larkspire

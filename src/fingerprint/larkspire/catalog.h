// The embedded device catalog: GPUs, hardware templates and font lists,
// written as four JSON documents, merged and checked once at start and
// read-only afterwards. Lists keep document order and record order; the
// generator's choices depend on it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "jsonutil/fields.h"

namespace wrenmoor::fingerprint::larkspire {

// WebGPU adapter information of a GPU.
struct AdapterIdentity {
  std::string vendor;
  std::string architecture;
  friend bool operator==(const AdapterIdentity&, const AdapterIdentity&) = default;
};

struct GPUIdentity {
  std::string id;
  std::string source;
  std::string source_url;
  std::string observed_on;
  std::string device_group;
  std::string tier;
  std::string system;
  std::int64_t min_os = 0;
  std::string min_version;
  std::int64_t min_kernel_major = 0;
  std::string unmasked_vendor;
  std::string unmasked_renderer;
  AdapterIdentity webgpu;
  // The group of GPUs that may replace one another; the id when unset.
  const std::string& DeviceGroup() const { return device_group.empty() ? id : device_group; }
  friend bool operator==(const GPUIdentity&, const GPUIdentity&) = default;
};

// The physical machine behind a template.
struct PhysicalDevice {
  std::string marketing_model;
  std::string chip;
  std::int64_t cpu_cores = 0;
  std::int64_t gpu_cores = 0;
  std::int64_t physical_memory_gb = 0;
  std::string display_kind;
  double display_size_inch = 0;
  std::int64_t native_width_px = 0;
  std::int64_t native_height_px = 0;
  std::string spec_url;
  friend bool operator==(const PhysicalDevice&, const PhysicalDevice&) = default;
};

struct HardwareProfile {
  std::string id;
  std::string system;
  std::string platform;
  std::string architecture;
  std::string model;
  std::string device_config_id;
  std::string product_family_id;
  std::optional<PhysicalDevice> physical_device;
  std::int64_t min_os = 0;
  std::int64_t max_os = 0;
  std::string min_version;
  std::int64_t min_kernel_major = 0;
  bool legacy_only = false;
  std::int64_t cores = 0;
  std::int64_t memory = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double dpr = 0;
  std::string gpu;
  std::string fonts;
  // A desktop without a panel of its own.
  bool ExternalDisplay() const { return physical_device && physical_device->display_kind == "external"; }
  friend bool operator==(const HardwareProfile&, const HardwareProfile&) = default;
};

struct Catalog {
  std::int64_t version = 0;
  std::vector<GPUIdentity> gpus;
  std::vector<HardwareProfile> hardware;
  std::map<std::string, std::vector<std::string>> fonts;

  // Linear searches in list order.
  const GPUIdentity* FindGPU(std::string_view id) const;
  const HardwareProfile* FindHardware(std::string_view id) const;
  const std::vector<std::string>* FontList(std::string_view name) const;
};

// One catalog document: its file name and its bytes.
struct CatalogDocument {
  std::string_view name;
  std::string_view text;
};

// The four documents compiled into the program, in merge order.
std::span<const CatalogDocument> EmbeddedCatalogDocuments();

// Merges and checks the documents in order ("catalog.json", then the
// documents of one system each); the first failure is returned.
base::Result<Catalog> MergeCatalog(std::span<const CatalogDocument> documents);

// The first physical-device rule the template breaks, or nil.
base::Error ValidatePhysicalDevice(const HardwareProfile& hardware);

// The embedded catalog, merged on first use (the program's entry calls it
// before anything else and stops on an error).
const base::Result<Catalog>& LoadCatalog();
// The embedded catalog; stops the process when it failed to load.
const Catalog& EmbeddedCatalog();

constexpr auto JsonFields(jsonutil::Tag<AdapterIdentity>) {
  using R = AdapterIdentity;
  return std::tuple{jsonutil::Field("gpu_adapterinfo_vendor", &R::vendor),
                    jsonutil::Field("gpu_adapterinfo_architecture", &R::architecture)};
}
constexpr auto JsonFields(jsonutil::Tag<GPUIdentity>) {
  using R = GPUIdentity;
  constexpr auto omit = jsonutil::kOmitEmpty;
  return std::tuple{jsonutil::Field("id", &R::id),
                    jsonutil::Field("source", &R::source),
                    jsonutil::Field("source_url", &R::source_url, omit),
                    jsonutil::Field("observed_on", &R::observed_on, omit),
                    jsonutil::Field("device_group", &R::device_group, omit),
                    jsonutil::Field("tier", &R::tier, omit),
                    jsonutil::Field("system", &R::system),
                    jsonutil::Field("min_os", &R::min_os, omit),
                    jsonutil::Field("min_version", &R::min_version, omit),
                    jsonutil::Field("min_kernel_major", &R::min_kernel_major, omit),
                    jsonutil::Field("unmasked_vendor", &R::unmasked_vendor),
                    jsonutil::Field("unmasked_renderer", &R::unmasked_renderer),
                    jsonutil::Field("webgpu", &R::webgpu)};
}
constexpr auto JsonFields(jsonutil::Tag<PhysicalDevice>) {
  using R = PhysicalDevice;
  constexpr auto omit = jsonutil::kOmitEmpty;
  return std::tuple{jsonutil::Field("marketing_model", &R::marketing_model),
                    jsonutil::Field("chip", &R::chip),
                    jsonutil::Field("cpu_cores", &R::cpu_cores, omit),
                    jsonutil::Field("gpu_cores", &R::gpu_cores, omit),
                    jsonutil::Field("physical_memory_gb", &R::physical_memory_gb, omit),
                    jsonutil::Field("display_kind", &R::display_kind),
                    jsonutil::Field("display_size_inch", &R::display_size_inch, omit),
                    jsonutil::Field("native_width_px", &R::native_width_px, omit),
                    jsonutil::Field("native_height_px", &R::native_height_px, omit),
                    jsonutil::Field("spec_url", &R::spec_url)};
}
constexpr auto JsonFields(jsonutil::Tag<HardwareProfile>) {
  using R = HardwareProfile;
  constexpr auto omit = jsonutil::kOmitEmpty;
  return std::tuple{jsonutil::Field("id", &R::id),
                    jsonutil::Field("system", &R::system),
                    jsonutil::Field("platform", &R::platform),
                    jsonutil::Field("architecture", &R::architecture),
                    jsonutil::Field("model", &R::model),
                    jsonutil::Field("device_config_id", &R::device_config_id, omit),
                    jsonutil::Field("product_family_id", &R::product_family_id, omit),
                    jsonutil::Field("physical_device", &R::physical_device, omit),
                    jsonutil::Field("min_os", &R::min_os),
                    jsonutil::Field("max_os", &R::max_os),
                    jsonutil::Field("min_version", &R::min_version, omit),
                    jsonutil::Field("min_kernel_major", &R::min_kernel_major, omit),
                    jsonutil::Field("legacy_only", &R::legacy_only, omit),
                    jsonutil::Field("cores", &R::cores),
                    jsonutil::Field("memory", &R::memory),
                    jsonutil::Field("width", &R::width),
                    jsonutil::Field("height", &R::height),
                    jsonutil::Field("dpr", &R::dpr),
                    jsonutil::Field("gpu", &R::gpu),
                    jsonutil::Field("fonts", &R::fonts)};
}
constexpr auto JsonFields(jsonutil::Tag<Catalog>) {
  using R = Catalog;
  return std::tuple{jsonutil::Field("version", &R::version), jsonutil::Field("gpus", &R::gpus),
                    jsonutil::Field("hardware", &R::hardware),
                    jsonutil::Field("fonts", &R::fonts, jsonutil::kOmitEmpty)};
}

}  // namespace wrenmoor::fingerprint::larkspire

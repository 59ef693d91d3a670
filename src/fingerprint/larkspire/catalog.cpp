#include "fingerprint/larkspire/catalog.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "jsonutil/record.h"

namespace wrenmoor::fingerprint::larkspire {

namespace {

constexpr std::string_view kFirstDocument = "catalog.json";

// The system every record of a document must have; empty for any.
std::string_view FixedSystem(std::string_view document) {
  if (document == "windows.json") return "Windows";
  if (document == "apple-mac.json") return "Mac OS X";
  if (document == "apple-ios.json") return "iOS";
  return "";
}

bool IsTier(std::string_view tier) {
  return tier == "integrated" || tier == "entry" || tier == "mainstream" || tier == "performance" || tier == "flagship";
}

base::Error Rule(std::string_view message) { return base::Error::New(std::string(message)); }

struct Merge {
  Catalog catalog;
  std::map<std::string, std::string, std::less<>> gpu_document;       // GPU id -> document
  std::map<std::string, std::string, std::less<>> hardware_document;  // template id -> document
  std::map<std::string, std::size_t, std::less<>> config_reference;   // first template with the configuration

  base::Error AddGPUs(std::string_view doc, std::string_view system, std::vector<GPUIdentity>& gpus,
                      std::map<std::string, std::string, std::less<>>& local) {
    for (auto& gpu : gpus) {
      if (gpu.id.empty() || gpu.system.empty() || gpu.min_kernel_major < 0 ||
          (!system.empty() && gpu.system != system)) {
        return base::Errorf("%s: invalid GPU %q system %q", doc, gpu.id, gpu.system);
      }
      if (gpu.system == "Windows" ? !IsTier(gpu.tier) : !gpu.tier.empty()) {
        return base::Errorf("%s: invalid GPU %q tier %q for system %q", doc, gpu.id, gpu.tier, gpu.system);
      }
      if (auto it = gpu_document.find(gpu.id); it != gpu_document.end()) {
        return base::Errorf("%s: GPU %q duplicates %s", doc, gpu.id, it->second);
      }
      gpu_document.emplace(gpu.id, std::string(doc));
      local.emplace(gpu.id, gpu.system);
      catalog.gpus.push_back(std::move(gpu));
    }
    return {};
  }

  base::Error AddHardware(std::string_view doc, std::string_view system, std::vector<HardwareProfile>& hardware,
                          const std::map<std::string, std::string, std::less<>>& local) {
    for (auto& hw : hardware) {
      if (hw.id.empty() || hw.system.empty() || hw.min_kernel_major < 0 || (!system.empty() && hw.system != system)) {
        return base::Errorf("%s: invalid hardware %q system %q", doc, hw.id, hw.system);
      }
      if (auto it = hardware_document.find(hw.id); it != hardware_document.end()) {
        return base::Errorf("%s: hardware %q duplicates %s", doc, hw.id, it->second);
      }
      auto gpu = local.find(hw.gpu);
      if (gpu == local.end()) return base::Errorf("%s: hardware %q references missing GPU %q", doc, hw.id, hw.gpu);
      if (gpu->second != hw.system) return base::Errorf("%s: hardware %q uses GPU from another system", doc, hw.id);
      if (!catalog.fonts.contains(hw.fonts)) {
        return base::Errorf("%s: hardware %q references missing fonts %q", doc, hw.id, hw.fonts);
      }
      if (auto err = ValidatePhysicalDevice(hw)) return base::Errorf("%s: hardware %q: %w", doc, hw.id, err);
      if (!hw.device_config_id.empty()) {
        if (auto it = config_reference.find(hw.device_config_id); it != config_reference.end()) {
          const HardwareProfile& ref = catalog.hardware[it->second];
          if (ref.system != hw.system || ref.product_family_id != hw.product_family_id ||
              ref.physical_device != hw.physical_device) {
            return base::Errorf("%s: device config %q conflicts with hardware %q", doc, hw.device_config_id, ref.id);
          }
        }
      }
      hardware_document.emplace(hw.id, std::string(doc));
      if (!hw.device_config_id.empty()) config_reference.emplace(hw.device_config_id, catalog.hardware.size());
      catalog.hardware.push_back(std::move(hw));
    }
    return {};
  }
};

}  // namespace

const GPUIdentity* Catalog::FindGPU(std::string_view id) const {
  for (const auto& gpu : gpus) {
    if (gpu.id == id) return &gpu;
  }
  return nullptr;
}

const HardwareProfile* Catalog::FindHardware(std::string_view id) const {
  for (const auto& hw : hardware) {
    if (hw.id == id) return &hw;
  }
  return nullptr;
}

const std::vector<std::string>* Catalog::FontList(std::string_view name) const {
  auto it = fonts.find(std::string(name));
  return it == fonts.end() ? nullptr : &it->second;
}

base::Error ValidatePhysicalDevice(const HardwareProfile& hw) {
  if (hw.ExternalDisplay()) {
    if (hw.width != 0 || hw.height != 0 || hw.dpr != 0)
      return Rule("external display hardware cannot claim a fixed screen");
  } else if (!(hw.width > 0 && hw.height > 0 && hw.dpr > 0)) {
    return Rule("built-in or legacy display requires a positive screen size and DPR");
  }
  if (hw.device_config_id.empty()) {
    if (!hw.product_family_id.empty() || hw.physical_device)
      return Rule("physical device metadata requires device_config_id");
    return {};
  }
  if (hw.product_family_id.empty() || !hw.physical_device) {
    return Rule("device_config_id requires product_family_id and physical_device");
  }
  const PhysicalDevice& d = *hw.physical_device;
  if (d.marketing_model.empty() || d.chip.empty() || d.spec_url.empty() || d.cpu_cores < 0 || d.gpu_cores < 0 ||
      d.physical_memory_gb < 0 || d.display_size_inch < 0 || d.native_width_px < 0 || d.native_height_px < 0) {
    return Rule("physical_device has missing identity or invalid dimensions");
  }
  if (d.cpu_cores > 0 && hw.cores > 0 && d.cpu_cores != hw.cores)
    return Rule("browser CPU cores differ from the physical device");
  if (d.physical_memory_gb > 0 && hw.memory > d.physical_memory_gb)
    return Rule("browser memory exceeds physical device memory");
  if ((d.native_width_px > 0) != (d.native_height_px > 0)) {
    return Rule("physical_device native display dimensions must be paired");
  }
  if (d.display_kind == "external") {
    if (d.display_size_inch != 0 || d.native_width_px != 0 || d.native_height_px != 0) {
      return Rule("external display cannot be stored as a built-in panel");
    }
    return {};
  }
  if (d.display_kind == "internal") return {};
  return Rule("physical_device display_kind must be internal or external");
}

base::Result<Catalog> MergeCatalog(std::span<const CatalogDocument> documents) {
  // Every document is decoded first so that the merged lists are sized once;
  // errors are still reported in document order.
  std::vector<Catalog> parts(documents.size());
  std::vector<base::Error> decode_errors(documents.size());
  std::size_t gpu_count = 0, hardware_count = 0;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    decode_errors[i] = jsonutil::DecodeInto(documents[i].text, parts[i]);
    gpu_count += parts[i].gpus.size();
    hardware_count += parts[i].hardware.size();
  }
  Merge merge;
  merge.catalog.gpus.reserve(gpu_count);
  merge.catalog.hardware.reserve(hardware_count);
  bool first = true;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const std::string_view doc = documents[i].name;
    Catalog& part = parts[i];
    if (decode_errors[i]) return base::Fail(base::Errorf("%s: %w", doc, decode_errors[i]));
    if (first) {
      if (part.version <= 0 || part.fonts.empty()) return base::Fail(base::Errorf("%s: missing version or fonts", doc));
      merge.catalog.version = part.version;
      merge.catalog.fonts = std::move(part.fonts);
    } else if (part.version != merge.catalog.version || !part.fonts.empty()) {
      return base::Fail(base::Errorf("%s: version mismatch or duplicate fonts", doc));
    }
    const std::string_view system = doc == kFirstDocument ? std::string_view() : FixedSystem(doc);
    std::map<std::string, std::string, std::less<>> local;
    WRENMOOR_RETURN_IF_ERROR(merge.AddGPUs(doc, system, part.gpus, local));
    WRENMOOR_RETURN_IF_ERROR(merge.AddHardware(doc, system, part.hardware, local));
    first = false;
  }
  return std::move(merge.catalog);
}

const base::Result<Catalog>& LoadCatalog() {
  static const base::Result<Catalog> catalog = MergeCatalog(EmbeddedCatalogDocuments());
  return catalog;
}

const Catalog& EmbeddedCatalog() {
  const auto& catalog = LoadCatalog();
  if (!catalog) {
    std::fprintf(stderr, "invalid embedded fingerprint catalog: %s\n", catalog.error().message().c_str());
    std::abort();
  }
  return *catalog;
}

}  // namespace wrenmoor::fingerprint::larkspire

#include "fingerprint/larkspire/catalog.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/strings.h"
#include "jsonutil/json.h"
#include "jsonutil/record.h"

namespace wrenmoor::fingerprint::larkspire {
namespace {

using jsonutil::Json;

const Catalog& Embedded() {
  const auto& catalog = LoadCatalog();
  EXPECT_TRUE(catalog.has_value()) << catalog.error().message();
  return EmbeddedCatalog();
}

TEST(EmbeddedCatalogTest, DocumentsHoldTheirRecords) {
  struct Count {
    std::string_view name;
    std::size_t gpus, hardware;
  } counts[] = {
      {"catalog.json", 16, 14}, {"windows.json", 66, 155}, {"apple-mac.json", 18, 191}, {"apple-ios.json", 1, 44}};
  const auto documents = EmbeddedCatalogDocuments();
  ASSERT_EQ(documents.size(), 4u);
  for (std::size_t i = 0; i < documents.size(); ++i) {
    EXPECT_EQ(documents[i].name, counts[i].name);
    auto doc = jsonutil::Decode<Catalog>(documents[i].text);
    ASSERT_TRUE(doc.has_value()) << documents[i].name;
    EXPECT_EQ(doc->version, 2);
    EXPECT_EQ(doc->gpus.size(), counts[i].gpus) << documents[i].name;
    EXPECT_EQ(doc->hardware.size(), counts[i].hardware) << documents[i].name;
  }
  const Catalog& catalog = Embedded();
  EXPECT_EQ(catalog.version, 2);
  EXPECT_EQ(catalog.gpus.size(), 101u);
  EXPECT_EQ(catalog.hardware.size(), 404u);
  std::size_t names = 0;
  for (const auto& [name, list] : catalog.fonts) names += list.size();
  EXPECT_EQ(names, 402u);
  EXPECT_EQ(catalog.FontList("win32")->size(), 56u);
  EXPECT_EQ(catalog.FontList("darwin")->size(), 158u);
  EXPECT_EQ(catalog.FontList("mobile")->size(), 12u);
  EXPECT_EQ(catalog.FontList("linux")->size(), 176u);

  std::map<std::string, int> tiers;
  std::map<std::string, int> sources;
  for (const auto& gpu : catalog.gpus) {
    if (gpu.system == "Windows") ++tiers[gpu.tier];
    ++sources[gpu.source];
  }
  EXPECT_EQ(tiers, (std::map<std::string, int>{
                       {"integrated", 22}, {"entry", 11}, {"mainstream", 16}, {"performance", 11}, {"flagship", 6}}));
  EXPECT_EQ(sources, (std::map<std::string, int>{{"sampled-public-response", 13},
                                                 {"curated-multisource-unverified", 15},
                                                 {"pci-ids-driver-name", 2},
                                                 {"curated-public-spec", 1},
                                                 {"public-webgl-survey", 69},
                                                 {"peer-browser-local-cache", 1}}));
  EXPECT_EQ(catalog.FindGPU("mac-m2-max")->source, "peer-browser-local-cache");
}

TEST(EmbeddedCatalogTest, CanonicalFormIsPinned) {
  // Any reorder or edit of the documents changes this digest.
  EXPECT_EQ(base::Sha256Hex(jsonutil::Encode(Embedded())),
            "2b421eaf670b06fd7d3217f76075398498c316cd6be571dc2eea3e4f0236e723");
}

TEST(EmbeddedCatalogTest, WindowsIdsSpellTheirValues) {
  const RE2 pattern(R"(^windows-(.+)-([nd])-(\d+)c(\d+)g-(\d+)x(\d+)(?:-(\d+))?$)");
  int spelled = 0;
  for (const auto& hw : Embedded().hardware) {
    if (hw.system != "Windows") continue;
    EXPECT_EQ(hw.platform, "Win32");
    EXPECT_EQ(hw.fonts, "win32");
    std::string gpu, kind, dpr;
    std::int64_t cores = 0, memory = 0, width = 0, height = 0;
    if (!RE2::FullMatch(hw.id, pattern, &gpu, &kind, &cores, &memory, &width, &height, &dpr)) continue;
    ++spelled;
    EXPECT_EQ(hw.gpu, "win-" + gpu) << hw.id;
    EXPECT_EQ(hw.model, kind == "n" ? "Notebook" : "Desktop") << hw.id;
    EXPECT_EQ(hw.cores, cores) << hw.id;
    EXPECT_EQ(hw.memory, memory) << hw.id;
    EXPECT_EQ(hw.width, width) << hw.id;
    EXPECT_EQ(hw.height, height) << hw.id;
    EXPECT_EQ(hw.dpr, dpr.empty() ? 1.0 : std::stod(dpr) / 100) << hw.id;
    EXPECT_EQ(hw.min_os, 10) << hw.id;
  }
  EXPECT_EQ(spelled, 149);
  const auto* irisxe = Embedded().FindHardware("windows-irisxe-9a49-n-8c16g-1280x720-150");
  ASSERT_NE(irisxe, nullptr);
  EXPECT_EQ(irisxe->dpr, 1.5);
  const auto* rtx = Embedded().FindGPU("win-rtx4090-2684");
  EXPECT_EQ(rtx->unmasked_vendor, "Google Inc. (NVIDIA)");
  EXPECT_EQ(rtx->unmasked_renderer,
            "ANGLE (NVIDIA, NVIDIA GeForce RTX 4090 (0x00002684) Direct3D11 vs_5_0 ps_5_0, D3D11)");
  EXPECT_EQ(rtx->webgpu, (AdapterIdentity{"nvidia", "lovelace"}));
}

TEST(EmbeddedCatalogTest, MacTemplatesFollowTheirMachine) {
  int modern = 0;
  int legacy = 0;
  for (const auto& hw : Embedded().hardware) {
    if (hw.system != "Mac OS X") continue;
    if (!hw.physical_device) {
      ++legacy;
      EXPECT_TRUE(hw.legacy_only) << hw.id;
      continue;
    }
    ++modern;
    const PhysicalDevice& d = *hw.physical_device;
    EXPECT_EQ(hw.min_kernel_major, 150) << hw.id;
    EXPECT_EQ(hw.cores, d.cpu_cores) << hw.id;
    const std::int64_t want_memory = d.physical_memory_gb >= 32 ? 32 : d.physical_memory_gb >= 16 ? 16 : 8;
    EXPECT_EQ(hw.memory, want_memory) << hw.id;
    std::string chip = base::ToLower(d.chip);
    std::replace(chip.begin(), chip.end(), ' ', '-');
    EXPECT_EQ(hw.gpu, "mac-" + chip + "-modern") << hw.id;
    if (d.display_kind == "internal") {
      EXPECT_EQ(hw.width * 2, d.native_width_px) << hw.id;
      EXPECT_EQ(hw.height * 2, d.native_height_px) << hw.id;
      EXPECT_EQ(hw.dpr, 2) << hw.id;
    } else {
      EXPECT_EQ(hw.width + hw.height, 0) << hw.id;
      EXPECT_EQ(hw.dpr, 0) << hw.id;
    }
    const auto* gpu = Embedded().FindGPU(hw.gpu);
    ASSERT_NE(gpu, nullptr) << hw.id;
    const bool late = hw.product_family_id == "mini-m5-pro-2026" || hw.product_family_id == "studio-2026";
    EXPECT_EQ(hw.min_os, late ? 27 : gpu->min_os) << hw.id;
    EXPECT_EQ(hw.min_version, gpu->min_version) << hw.id;
  }
  EXPECT_EQ(modern, 188);
  EXPECT_EQ(legacy, 3);

  const auto* air = Embedded().FindHardware("macbook-air-m1-modern-ram16");
  ASSERT_NE(air, nullptr);
  EXPECT_EQ(air->device_config_id, "mba13-m1-2020-c8-m16");
  EXPECT_EQ(*air->physical_device, (PhysicalDevice{"MacBook Air (M1, 2020)", "M1", 8, 7, 16, "internal", 13.3, 2560,
                                                   1600, "https://support.apple.com/en-us/111883"}));
  const auto* mini = Embedded().FindHardware("mac-mini-m1-modern-ram16");
  ASSERT_NE(mini, nullptr);
  EXPECT_EQ(mini->device_config_id, "mini-m1-2020-c8-m16");
  EXPECT_EQ(mini->physical_device->gpu_cores, 8);
  EXPECT_TRUE(mini->ExternalDisplay());
}

TEST(EmbeddedCatalogTest, IOSTemplates) {
  int without_memory = 0;
  std::vector<std::int64_t> legacy_memory;
  for (const auto& hw : Embedded().hardware) {
    if (hw.system != "iOS") continue;
    EXPECT_EQ(hw.gpu, "ios-apple");
    EXPECT_EQ(hw.platform, "iPhone");
    if (hw.physical_device) {
      EXPECT_EQ(hw.memory, 0) << hw.id;
      ++without_memory;
    } else {
      legacy_memory.push_back(hw.memory);
    }
  }
  EXPECT_EQ(without_memory, 40);
  EXPECT_EQ(legacy_memory, (std::vector<std::int64_t>{2, 4, 4, 8}));
}

// A small valid set of documents that each case edits once.
struct Fixture {
  Json docs[4];
  Fixture() {
    docs[0] = Json::parse(R"({"version":2,"fonts":{"linux":["Arial"],"mobile":["Arial"]},
      "gpus":[{"id":"linux-a","source":"s","system":"Linux","unmasked_vendor":"V","unmasked_renderer":"R",
               "webgpu":{"gpu_adapterinfo_vendor":"","gpu_adapterinfo_architecture":""}}],
      "hardware":[{"id":"linux-t","system":"Linux","gpu":"linux-a","fonts":"linux","cores":8,"memory":8,
                   "width":1920,"height":1080,"dpr":1}]})");
    docs[1] = Json::parse(R"({"version":2,"gpus":[{"id":"win-a","tier":"entry","system":"Windows"}],
      "hardware":[{"id":"win-t","system":"Windows","gpu":"win-a","fonts":"linux","width":1,"height":1,"dpr":1}]})");
    docs[2] = Json::parse(R"({"version":2,"gpus":[{"id":"mac-a","system":"Mac OS X"}],
      "hardware":[{"id":"mac-t","system":"Mac OS X","gpu":"mac-a","fonts":"linux","cores":8,"memory":8,
        "width":1280,"height":800,"dpr":2,"device_config_id":"c1","product_family_id":"f1",
        "physical_device":{"marketing_model":"M","chip":"M1","cpu_cores":8,"physical_memory_gb":8,
          "display_kind":"internal","display_size_inch":13.3,"native_width_px":2560,"native_height_px":1600,
          "spec_url":"https://example.com/spec"}}]})");
    docs[3] = Json::parse(R"({"version":2,"gpus":[{"id":"ios-a","system":"iOS"}],
      "hardware":[{"id":"ios-t","system":"iOS","gpu":"ios-a","fonts":"mobile","width":1,"height":1,"dpr":3}]})");
  }
  base::Result<Catalog> Merge() const {
    std::vector<std::string> texts;
    for (const auto& d : docs) texts.push_back(d.dump());
    const CatalogDocument documents[] = {{"catalog.json", texts[0]},
                                         {"windows.json", texts[1]},
                                         {"apple-mac.json", texts[2]},
                                         {"apple-ios.json", texts[3]}};
    return MergeCatalog(documents);
  }
};

TEST(MergeCatalogTest, EachRuleFailsOnItsOwnEdit) {
  ASSERT_TRUE(Fixture().Merge().has_value()) << Fixture().Merge().error().message();
  using Edit = std::function<void(Json*)>;
  auto mac_device = [](Json* d) -> Json& { return d[2]["hardware"][0]["physical_device"]; };
  struct Case {
    std::string_view name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"Decode", [](Json* d) { d[1]["gpus"] = "x"; },
       "windows.json: json: cannot unmarshal string into Go struct field gpus of type []struct"},
      {"MissingVersion", [](Json* d) { d[0].erase("version"); }, "catalog.json: missing version or fonts"},
      {"MissingFonts", [](Json* d) { d[0]["fonts"] = Json::object(); }, "catalog.json: missing version or fonts"},
      {"LaterVersion", [](Json* d) { d[2]["version"] = 3; }, "apple-mac.json: version mismatch or duplicate fonts"},
      {"LaterFonts",
       [](Json* d) {
         d[3]["fonts"] = {{"x", {"A"}}};
       },
       "apple-ios.json: version mismatch or duplicate fonts"},
      {"GPUWithoutId", [](Json* d) { d[0]["gpus"][0]["id"] = ""; }, R"(catalog.json: invalid GPU "" system "Linux")"},
      {"GPUNegativeKernel", [](Json* d) { d[0]["gpus"][0]["min_kernel_major"] = -1; },
       R"(catalog.json: invalid GPU "linux-a" system "Linux")"},
      {"GPUOtherSystem", [](Json* d) { d[1]["gpus"][0]["system"] = "Linux"; },
       R"(windows.json: invalid GPU "win-a" system "Linux")"},
      {"WindowsWithoutTier", [](Json* d) { d[1]["gpus"][0].erase("tier"); },
       R"(windows.json: invalid GPU "win-a" tier "" for system "Windows")"},
      {"TierElsewhere", [](Json* d) { d[3]["gpus"][0]["tier"] = "entry"; },
       R"(apple-ios.json: invalid GPU "ios-a" tier "entry" for system "iOS")"},
      {"GPUDuplicate",
       [](Json* d) {
         d[2]["gpus"][0]["id"] = "linux-a";
         d[2]["hardware"][0]["gpu"] = "linux-a";
       },
       R"(apple-mac.json: GPU "linux-a" duplicates catalog.json)"},
      {"HardwareSystem", [](Json* d) { d[3]["hardware"][0]["system"] = "Android"; },
       R"(apple-ios.json: invalid hardware "ios-t" system "Android")"},
      {"HardwareDuplicate", [](Json* d) { d[1]["hardware"][0]["id"] = "linux-t"; },
       R"(windows.json: hardware "linux-t" duplicates catalog.json)"},
      {"GPUOfAnotherDocument", [](Json* d) { d[1]["hardware"][0]["gpu"] = "linux-a"; },
       R"(windows.json: hardware "win-t" references missing GPU "linux-a")"},
      {"GPUOfAnotherSystem", [](Json* d) { d[0]["gpus"][0]["system"] = "Android"; },
       R"(catalog.json: hardware "linux-t" uses GPU from another system)"},
      {"MissingFonts", [](Json* d) { d[1]["hardware"][0]["fonts"] = "win32"; },
       R"(windows.json: hardware "win-t" references missing fonts "win32")"},
      {"ZeroScreen", [](Json* d) { d[1]["hardware"][0]["dpr"] = 0; },
       R"(windows.json: hardware "win-t": built-in or legacy display requires a positive screen size and DPR)"},
      {"ExternalWithScreen", [&](Json* d) { mac_device(d)["display_kind"] = "external"; },
       R"(apple-mac.json: hardware "mac-t": external display hardware cannot claim a fixed screen)"},
      {"MetadataWithoutConfig", [](Json* d) { d[2]["hardware"][0].erase("device_config_id"); },
       R"(apple-mac.json: hardware "mac-t": physical device metadata requires device_config_id)"},
      {"ConfigWithoutFamily", [](Json* d) { d[2]["hardware"][0].erase("product_family_id"); },
       R"(apple-mac.json: hardware "mac-t": device_config_id requires product_family_id and physical_device)"},
      {"DeviceWithoutSpec", [&](Json* d) { mac_device(d).erase("spec_url"); },
       R"(apple-mac.json: hardware "mac-t": physical_device has missing identity or invalid dimensions)"},
      {"NegativeSize", [&](Json* d) { mac_device(d)["display_size_inch"] = -1; },
       R"(apple-mac.json: hardware "mac-t": physical_device has missing identity or invalid dimensions)"},
      {"CoresDiffer", [](Json* d) { d[2]["hardware"][0]["cores"] = 10; },
       R"(apple-mac.json: hardware "mac-t": browser CPU cores differ from the physical device)"},
      {"MemoryExceeds", [](Json* d) { d[2]["hardware"][0]["memory"] = 16; },
       R"(apple-mac.json: hardware "mac-t": browser memory exceeds physical device memory)"},
      {"UnpairedNative", [&](Json* d) { mac_device(d)["native_height_px"] = 0; },
       R"(apple-mac.json: hardware "mac-t": physical_device native display dimensions must be paired)"},
      {"ExternalPanel",
       [&](Json* d) {
         mac_device(d)["display_kind"] = "external";
         for (const char* k : {"width", "height", "dpr"}) d[2]["hardware"][0][k] = 0;
       },
       R"(apple-mac.json: hardware "mac-t": external display cannot be stored as a built-in panel)"},
      {"OtherDisplayKind", [&](Json* d) { mac_device(d)["display_kind"] = "projector"; },
       R"(apple-mac.json: hardware "mac-t": physical_device display_kind must be internal or external)"},
      {"ConfigConflict",
       [](Json* d) {
         Json second = d[2]["hardware"][0];
         second["id"] = "mac-u";
         second["physical_device"]["spec_url"] = "https://example.com/other";
         d[2]["hardware"].push_back(second);
       },
       R"(apple-mac.json: device config "c1" conflicts with hardware "mac-t")"},
      {"ConfigConflictAcrossFamilies",
       [](Json* d) {
         Json second = d[2]["hardware"][0];
         second["id"] = "mac-u";
         second["product_family_id"] = "f2";
         d[2]["hardware"].push_back(second);
       },
       R"(apple-mac.json: device config "c1" conflicts with hardware "mac-t")"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.edit(f.docs);
    auto got = f.Merge();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(MergeCatalogTest, SharedConfigurationsAndUnknownMembers) {
  Fixture f;
  Json second = f.docs[2]["hardware"][0];
  second["id"] = "mac-u";
  second["note"] = {{"source", "x"}};
  f.docs[2]["hardware"].push_back(second);
  f.docs[0]["extra"] = {1, 2};
  f.docs[0]["gpus"][0]["observed_on"] = "2026-01-01";
  f.docs[0]["gpus"][0]["unknown"] = true;
  f.docs[2]["hardware"][0]["physical_device"]["x"] = 1;
  auto got = f.Merge();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->hardware.size(), 5u);
  EXPECT_EQ(got->hardware[0].id, "linux-t");  // document order
  EXPECT_EQ(got->hardware.back().id, "ios-t");
  EXPECT_EQ(got->gpus[0].DeviceGroup(), "linux-a");
}

}  // namespace
}  // namespace wrenmoor::fingerprint::larkspire

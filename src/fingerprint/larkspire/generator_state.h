// The generator's record of one request and the steps shared by generation,
// re-rolls and the compatibility checks. Internal to the module (and its
// tests).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sprintf.h"
#include "chromium/launch.h"
#include "fingerprint/larkspire/catalog.h"
#include "fingerprint/larkspire/generator.h"

namespace wrenmoor::fingerprint::larkspire {

inline constexpr std::string_view kWindows = "Windows";
inline constexpr std::string_view kMac = "Mac OS X";
inline constexpr std::string_view kLinux = "Linux";
inline constexpr std::string_view kAndroid = "Android";
inline constexpr std::string_view kIOS = "iOS";

// The state of one request.
struct Generator {
  std::string seed;
  std::string kernel;
  std::int64_t major = 0;
  std::string full;
  bool full_known = false;
  std::string ua_source;
  bool locked_profile = false;
  std::string system;
  std::string os_version;
  std::int64_t os_major = 0;
  const HardwareProfile* profile = nullptr;  // into the catalog
  std::string context;
};

using Templates = std::vector<const HardwareProfile*>;

// A refusal: the sentinel, a colon, a blank and the formatted message.
template <class... A>
base::Error Invalid(std::string_view format, const A&... args) {
  return base::Errorf("%w: %s", chromium::ErrInvalidFingerprintRequest, base::Sprintf(format, args...));
}

const Catalog& TheCatalog();
// The GPU a template names (the catalog guarantees it exists).
const GPUIdentity& GPUOf(const HardwareProfile& hardware);

// The eleven field ids in their default order, and the four that ask for
// hardware honouring the client-hint constraints.
std::span<const std::string_view> FieldIDs();
bool IsFieldID(std::string_view id);
bool IsHardwareField(std::string_view id);

// Request readers.
base::Result<std::string> TextValue(const FlatMap& request, std::string_view key, bool required);
base::Result<std::string> GenerationSeed(const FlatMap& request);
base::Result<std::vector<std::string>> RequestedFields(const FlatMap& request);

// Kernel versions.
base::Result<std::int64_t> ParseKernel(std::string_view version);
bool ValidVersion(std::string_view text);
bool VersionLess(std::string_view a, std::string_view b);
int CountDots(std::string_view text);

// The digest of a label and the choice among n candidates by it.
std::array<unsigned char, 32> Digest(const Generator& g, std::string_view label);
std::array<unsigned char, 32> DigestOf(std::string_view seed, std::string_view context, std::string_view label);
// The first 8 bytes of a digest as an unsigned big-endian number.
std::uint64_t BigEndian64(const std::array<unsigned char, 32>& digest);
std::uint64_t ChoiceNumber(const Generator& g, std::string_view label);
std::size_t Choose(const Generator& g, std::string_view label, std::size_t n);

base::Error ResolveSystem(Generator& g, std::string_view target);
base::Result<Generator> NewGenerator(const FlatMap& request, bool constrained);
FlatMap Identity(const Generator& g);

// Hardware choice.
std::int64_t VisibleMemory(const HardwareProfile& hardware, std::int64_t kernel_major);
base::Result<std::map<std::string, std::string>> ClientHintConstraints(const FlatMap& request);
base::Error ChooseHardware(const FlatMap& request, Generator& g, bool constrained);
const HardwareProfile* SelectHardwareProfile(const Generator& g, const Templates& candidates);
// The tier a remainder of the tier digest picks among the present tiers
// (table order), and the sum of their weights.
std::string_view WindowsTier(std::uint64_t remainder, std::span<const std::string_view> present);
std::uint64_t WindowsTierWeight(std::span<const std::string_view> present);
Templates SelectWindowsGPUGroup(const Generator& g, const Templates& candidates);
std::vector<Templates> GroupHardwareProfiles(const Templates& templates, std::int64_t kernel_major);
std::vector<Templates> GroupMacHardwareFamilies(const Templates& templates);
Templates DeviceCapacityCandidates(const Generator& g, std::span<const HardwareProfile> templates);
FlatMap DeviceDetails(const HardwareProfile& hardware);
FlatMap DeviceDetails(const Generator& g);
FlatMap MacHardwareOptions(const Generator& g);

// Field values.
FlatMap FieldValue(const Generator& g, std::string_view id);
FlatMap WebGLValue(const GPUIdentity& gpu);
std::string UserAgent(const Generator& g);
FlatMap ClientHints(const Generator& g);
std::string DeviceName(const Generator& g);
std::string MacAddress(const Generator& g);
base::Error ValidateScreenValue(std::string_view key, std::string_view text);

// Compatibility.
base::Error ValidateKernelOS(const Generator& g, std::int64_t kernel_major);
bool CompatibleHardware(const Generator& g, const HardwareProfile& hardware);
bool CompatibleGPUWithProfile(const Generator& g, const GPUIdentity& gpu);
base::Result<const GPUIdentity*> WebGLOverride(const Generator& g, const FlatMap* value);
base::Result<std::pair<std::int64_t, std::int64_t>> DeviceCapacityOverride(const Generator& g, const FlatMap* value);
std::optional<double> NumericFingerprintValue(const FlatMap& value);

// The member of an object, or null when absent (also for a non-object).
const FlatMap* Member(const FlatMap& object, std::string_view key);

}  // namespace wrenmoor::fingerprint::larkspire

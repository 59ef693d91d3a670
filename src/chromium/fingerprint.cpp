#include "chromium/fingerprint.h"

#include <algorithm>
#include <string>

#include "base/strings.h"
#include "jsonutil/clone.h"
#include "jsonutil/record.h"

namespace wrenmoor::chromium {

bool operator==(const JSONValue& a, const JSONValue& b) {
  return a.kind == b.kind && a.boolean == b.boolean && a.number == b.number && a.string == b.string &&
         a.array == b.array && a.object == b.object;
}

base::Result<std::string> EncodeFingerprint(const Fingerprint& fp) { return jsonutil::EncodeChecked(fp); }

namespace {

jsonutil::DecodeOptions FingerprintOptions() {
  // Go's decoder matches member names without regard to case; stored and
  // REST-supplied fingerprints rely on it.
  jsonutil::DecodeOptions options;
  options.case_insensitive = true;
  return options;
}

}  // namespace

base::Result<Fingerprint> DecodeFingerprint(std::string_view text) {
  return jsonutil::Decode<Fingerprint>(text, FingerprintOptions());
}

base::Result<Fingerprint> DecodeFingerprintSections(std::string_view text,
                                                    std::initializer_list<std::string_view> sections) {
  Fingerprint fp;
  auto keep = [&](std::string_view key) { return std::find(sections.begin(), sections.end(), key) != sections.end(); };
  if (auto err = jsonutil::DecodeSomeInto(text, fp, keep, FingerprintOptions())) return base::Fail(err);
  return fp;
}

Fingerprint CloneFingerprint(const Fingerprint& fp) { return jsonutil::Clone(fp); }

namespace {

std::string Trimmed(const Opt<std::string>& s) { return s ? std::string(base::TrimSpace(*s)) : std::string(); }

std::optional<GPUAdapter> CleanAdapter(const Opt<GPUAdapter>& adapter) {
  if (!adapter) return std::nullopt;
  std::string vendor = Trimmed(adapter->vendor);
  std::string architecture = Trimmed(adapter->architecture);
  if (vendor.empty() || architecture.empty()) return std::nullopt;
  GPUAdapter out;
  out.vendor = std::move(vendor);
  out.architecture = std::move(architecture);
  if (auto device = Trimmed(adapter->device); !device.empty()) out.device = std::move(device);
  if (auto description = Trimmed(adapter->description); !description.empty()) out.description = std::move(description);
  return out;
}

}  // namespace

EffectiveWebGPUResult EffectiveWebGPU(const Opt<Mode>& mode, const Opt<std::string>& /*system*/,
                                      const Opt<std::string>& vendor, const Opt<std::string>& renderer,
                                      const Opt<Mode>& webgpu, const Opt<GPUAdapter>& adapter) {
  const std::string w = base::ToLower(Trimmed(webgpu));
  if (w == "0" || w == "off" || w == "disabled") return {"disabled", std::nullopt};
  if (w == "real") return {"real", std::nullopt};
  if (base::EqualFold(Trimmed(mode), "real")) return {"real", std::nullopt};
  const std::string v = Trimmed(vendor);
  const std::string r = Trimmed(renderer);
  if (v.empty() && r.empty()) return {"real", std::nullopt};
  auto cleaned = CleanAdapter(adapter);
  const bool asks_webgl = w == "webgl" || w == "1";
  if (cleaned && !v.empty() && !r.empty() && (w.empty() || asks_webgl)) return {"webgl", std::move(cleaned)};
  if (asks_webgl) return {"disabled", std::nullopt};
  return {"real", std::nullopt};
}

}  // namespace wrenmoor::chromium

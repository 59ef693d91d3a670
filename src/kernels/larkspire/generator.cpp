#include "kernels/larkspire/generator.h"

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "fingerprint/larkspire/generator.h"
#include "fingerprint/larkspire/generator_state.h"
#include "kernels/larkspire/fields.h"
#include "kernels/larkspire/kernel.h"

namespace wrenmoor::kernels::larkspire {

namespace c = chromium;
namespace local = fingerprint::larkspire;
using jsonutil::Json;

namespace {

// The version of a generated system text without its system name.
std::string VersionOf(std::string_view system_version, std::string_view name) {
  std::string_view rest = system_version;
  if (rest.starts_with(name)) rest.remove_prefix(name.size());
  return std::string(base::TrimSpace(rest));
}

void CompleteTarget(c::Fingerprint& fp, const c::Target& target) {
  const std::string selected = fp.kernel.selected_version;
  const std::string full = fp.kernel.full_version;
  fp.kernel = target.kernel;
  if (!selected.empty()) fp.kernel.selected_version = selected;
  if (target.kernel.full_version.empty()) fp.kernel.full_version = full;
  fp.identity.os = target.os;
  const std::string_view name = SystemName(target.os);
  if (fp.identity.system_version && !name.empty()) {
    std::string version = VersionOf(*fp.identity.system_version, name);
    if (!version.empty()) fp.identity.os_version = std::move(version);
  } else {
    fp.identity.os_version = target.os_version;
  }
}

base::Error CompleteRandomOS(c::Fingerprint& fp, const Json& request, const Json& answer) {
  if (fp.identity.os == c::kOSLinux) {
    fp.identity.os_version.reset();
    return {};
  }
  auto seed = answer.find("generation_seed");
  if (seed == answer.end() || seed->is_null()) return {};
  Json common = request;
  common["fields"] = Json::array();
  common["seed"] = *seed;
  WRENMOOR_ASSIGN_OR_RETURN(Json generated, local::Generate(common));
  auto system = generated.find("system_version");
  if (system == generated.end() || !system->is_string() || system->get_ref<const std::string&>().empty() ||
      !fp.identity.os) {
    return {};
  }
  const std::string_view name = SystemName(*fp.identity.os);
  if (name.empty()) {
    c::Target os_only;
    os_only.os = *fp.identity.os;
    return TargetSystem(os_only).error();
  }
  fp.identity.os_version = VersionOf(system->get_ref<const std::string&>(), name);
  return {};
}

}  // namespace

base::Result<Json> GenerationPayload(const c::GenerateRequest& request) {
  const c::Target& target = request.target;
  if (!Supports(target.kernel)) {
    return base::Fail(base::Errorf("%w: unsupported Larkspire version or family", c::ErrInvalidFingerprintRequest));
  }
  WRENMOOR_ASSIGN_OR_RETURN(std::string system, TargetSystem(target));
  Json payload = Json::object();
  payload["kernel_version"] =
      target.kernel.selected_version.empty() ? base::FormatInt(target.kernel.major) : target.kernel.selected_version;
  payload["system_version"] = system;
  if (!target.kernel.full_version.empty()) payload["kernel_full_version"] = target.kernel.full_version;
  if (request.seed) payload["seed"] = *request.seed;
  if (request.fields) payload["fields"] = *request.fields;
  if (!request.ua_version.empty()) payload["version"] = request.ua_version;
  if (!request.template_id.empty()) payload["generation_profile"] = request.template_id;
  if (!request.exclude_template.empty()) payload["exclude_generation_profile"] = request.exclude_template;
  if (!request.exclude_renderer.empty()) payload["exclude_renderer"] = request.exclude_renderer;
  if (request.client_hints) {
    c::Fingerprint hints;
    hints.identity.client_hints = request.client_hints;
    WRENMOOR_ASSIGN_OR_RETURN(Json flat, ApplicationFields(hints));
    payload["client_hints"] = flat["client_hints"];
  }
  return payload;
}

base::Result<c::Fingerprint> Generator::Generate(const c::GenerateRequest& request) const {
  WRENMOOR_ASSIGN_OR_RETURN(Json payload, GenerationPayload(request));
  WRENMOOR_ASSIGN_OR_RETURN(Json answer, local::Generate(payload));
  WRENMOOR_ASSIGN_OR_RETURN(c::Fingerprint fp, DecodeGeneratedFields(answer));
  CompleteTarget(fp, request.target);
  return fp;
}

base::Result<c::RandomResult> Generator::Random(const c::RandomRequest& request) const {
  WRENMOOR_ASSIGN_OR_RETURN(Json payload, GenerationPayload(request.base));
  base::Result<Json> answer = Json();
  if (request.kind == "field") {
    payload["field"] = request.field;
    answer = local::RandomField(payload);
  } else if (request.kind == "webgl") {
    c::Target os_only;
    os_only.os = request.base.target.os;
    WRENMOOR_ASSIGN_OR_RETURN(std::string system, TargetSystem(os_only));
    payload["system"] = system;
    payload["unmasked_vendor"] = request.vendor;
    answer = local::RandomWebGL(payload);
  } else if (request.kind == "device_info") {
    const c::Hardware& hw = request.current_device_info;
    Json current = Json::object();
    if (hw.cpu_cores) current["hardware_concurrency"] = *hw.cpu_cores;
    if (hw.memory_gb) current["device_memory"] = *hw.memory_gb;
    if (hw.device_name) current["device_name"] = *hw.device_name;
    if (hw.mac_address) current["mac_address"] = *hw.mac_address;
    payload["current_device_info"] = std::move(current);
    answer = local::RandomDeviceInfo(payload);
  } else if (request.kind == "webgl_metadata") {
    payload["unmasked_vendor"] = request.vendor;
    payload["availability_only"] = request.availability_only;
    answer = local::RandomWebGLMetadata(payload);
  } else {
    return base::Fail(base::Errorf("%w: unknown random kind %q", c::ErrInvalidFingerprintRequest, request.kind));
  }
  if (!answer) return base::Fail(answer.error());

  Json work = *answer;
  c::RandomResult result;
  result.field = request.field;
  if (auto it = work.find("available"); it != work.end() && it->is_boolean()) {
    result.available = it->get<bool>();
    auto count = work.find("alternative_count");
    result.alternative_count = count != work.end() && count->is_number_integer() ? count->get<std::int64_t>() : 0;
    work.erase("available");
    work.erase("alternative_count");
  }
  if (auto it = work.find("field"); it != work.end() && it->is_string()) {
    const std::string name = it->get<std::string>();
    Json value = work.contains("value") ? work["value"] : Json();
    work.erase("field");
    work.erase("value");
    work[name] = std::move(value);
  }
  if (auto it = work.find("device_info"); it != work.end() && it->is_object()) {
    const Json info = std::move(*it);
    work.erase("device_info");
    for (auto m = info.begin(); m != info.end(); ++m) work[m.key()] = m.value();
  }
  WRENMOOR_ASSIGN_OR_RETURN(c::Fingerprint fp, DecodeGeneratedFields(work));
  CompleteTarget(fp, request.base.target);
  const std::string& os_version = request.base.target.os_version;
  if (os_version.empty() || os_version == "all") WRENMOOR_RETURN_IF_ERROR(CompleteRandomOS(fp, payload, *answer));
  result.fingerprint = std::move(fp);
  return result;
}

std::vector<std::int64_t> Generator::UAChoices() const {
  std::vector<std::int64_t> out;
  for (const auto& text : local::UAVersions()) {
    if (auto n = base::Atoi(text)) out.push_back(*n);
  }
  return out;
}

std::vector<c::WebGLVendor> Generator::WebGLVendors() const {
  std::vector<c::WebGLVendor> out;
  for (const Json& pair : local::WebGLVendors()) {
    c::WebGLVendor v;
    auto system = pair.find("system");
    if (system != pair.end() && system->is_string()) v.os = std::string(OSOfSystemName(system->get<std::string>()));
    auto vendor = pair.find("unmasked_vendor");
    if (vendor != pair.end() && vendor->is_string()) v.vendor = vendor->get<std::string>();
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<std::optional<c::DeviceDetails>> Generator::DeviceDetails(const c::Fingerprint& fp) const {
  // The lookup fields are made for every fingerprint: making them reports
  // the refusals of its vendor payloads.
  WRENMOOR_ASSIGN_OR_RETURN(Json flat, DeviceLookupFields(fp));
  std::string key;
  for (const char* name : {"generation_profile", "generation_device_override", "kernel_version"}) {
    const Json* value = local::Member(flat, name);
    key += value ? value->dump() : std::string("-");
    key += '\n';
  }
  {
    std::lock_guard lock(details_mu_);
    if (auto known = details_.find(key); known != details_.end()) return known->second;
  }
  c::Opt<c::DeviceDetails> out;
  if (auto details = local::LookupDeviceDetails(flat)) WRENMOOR_RETURN_IF_ERROR(DecodeField(&out, *details));
  std::lock_guard lock(details_mu_);
  // The keys are few (templates times overrides times kernels); a table
  // that somehow grows past that starts again.
  if (details_.size() >= 4096) details_.clear();
  details_.emplace(std::move(key), out);
  return out;
}

base::Result<std::optional<c::DeviceDetails>> Generator::DeviceDetailsOfText(std::string_view json) const {
  // DeviceLookupFields reads the kernel version and the generation's
  // template and override, and encodes the vendor payloads (WebRTC and
  // media), whose refusals it reports; no other section.
  WRENMOOR_ASSIGN_OR_RETURN(auto fp, c::DecodeFingerprintSections(json, {"kernel", "generation", "webrtc", "media"}));
  return DeviceDetails(fp);
}

}  // namespace wrenmoor::kernels::larkspire

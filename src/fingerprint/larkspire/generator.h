// The local fingerprint generator over the device catalog. A request is a
// flat JSON object (see the keys read by each operation); every choice is a
// pure function of the seed, the target and a fixed label, so a request with
// a seed always yields the same identity. Every refusal wraps
// chromium::ErrInvalidFingerprintRequest as "<sentinel>: <message>".
// Safe from any thread: the catalog is read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "jsonutil/json.h"

namespace wrenmoor::fingerprint::larkspire {

// The request and answer objects of the generator.
using FlatMap = jsonutil::Json;

// A whole identity: the identity keys and the requested fields under
// "fingerprint".
base::Result<FlatMap> Generate(const FlatMap& request);

// Re-rolls of one field, the WebGL renderer of a vendor, the WebGL renderer
// of the pinned template, and the device capacity of the pinned template.
base::Result<FlatMap> RandomField(const FlatMap& request);
base::Result<FlatMap> RandomWebGL(const FlatMap& request);
base::Result<FlatMap> RandomWebGLMetadata(const FlatMap& request);
base::Result<FlatMap> RandomDeviceInfo(const FlatMap& request);

// The selectable user-agent majors as texts, newest first.
std::vector<std::string> UAVersions();

// The {"system", "unmasked_vendor"} pairs some supported target can
// produce, in catalog order (computed once).
const std::vector<FlatMap>& WebGLVendors();

// Nil when the system text names an explicit system version the kernel can
// emulate.
base::Error ValidateSystemKernel(std::string_view kernel, std::string_view system);

// Nil when a locally generated flat fingerprint still matches its template.
base::Error ValidateGeneratedFingerprint(const FlatMap& flat);

// The device details of the fingerprint's template, none when it has none.
std::optional<FlatMap> LookupDeviceDetails(const FlatMap& flat);

}  // namespace wrenmoor::fingerprint::larkspire

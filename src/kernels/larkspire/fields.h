// The flat form of a fingerprint: a map from field names to JSON values, the
// vocabulary of the local generator's output and of the launch
// configuration's input, and the conversions between it and the typed
// Fingerprint.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "chromium/fingerprint.h"
#include "jsonutil/json.h"

namespace wrenmoor::kernels::larkspire {

// A JSON object: field name to value. A missing name and a null value both
// mean "not set".
using FlatMap = jsonutil::Json;

// One optional field of a Fingerprint.
using FieldRef =
    std::variant<chromium::Opt<std::string>*, chromium::Opt<std::int64_t>*, chromium::Opt<bool>*,
                 chromium::Opt<double>*, chromium::Opt<chromium::Texts>*, chromium::Opt<chromium::TextMap>*,
                 chromium::Opt<chromium::ClientHints>*, chromium::Opt<chromium::DeviceDetails>*,
                 chromium::Opt<chromium::GPUAdapter>*, chromium::Opt<std::vector<chromium::MediaDevice>>*,
                 chromium::Opt<chromium::JSONValue>*, chromium::Opt<chromium::DeviceOverride>*>;

struct MapField {
  std::string_view name;
  FieldRef field;
};

inline constexpr std::size_t kMapFieldCount = 87;

// The 87 flat names bound to the fields of `fp`, in their fixed order (the
// order conversions visit them, so it decides which error comes first).
std::vector<MapField> MapFields(chromium::Fingerprint& fp);

// The table names that generator output may set, in table order.
std::span<const std::string_view> GeneratedFieldNames();

// The flat map of a fingerprint, for launching and validating.
base::Result<FlatMap> ApplicationFields(const chromium::Fingerprint& fp);

// The part of the flat map device details are looked up by (the hardware
// template, the device override and the kernel version), failing where
// ApplicationFields fails.
base::Result<FlatMap> DeviceLookupFields(const chromium::Fingerprint& fp);

// A new fingerprint decoded from generator output.
base::Result<chromium::Fingerprint> DecodeGeneratedFields(const FlatMap& flat);

// The flat value of one set field.
base::Result<jsonutil::Json> EncodeField(const FieldRef& field);

// Replaces one field with the decoded value (never null); on failure the
// field is left as it was.
base::Error DecodeField(const FieldRef& field, const jsonutil::Json& value);

// The plain JSON value of a vendor payload.
base::Result<jsonutil::Json> VendorValue(const chromium::JSONValue& value);

// Width and height from "1920x1080", "1920_1080", "1920 × 1080" and the like.
base::Result<chromium::Dimensions> ParseDimensions(std::string_view text);

// The text form of a value: "" for null, a text itself, otherwise its
// default printed form.
std::string Scalar(const jsonutil::Json& value);

}  // namespace wrenmoor::kernels::larkspire

// The flat schema 26 fingerprint map and its typed form.
//
// The legacy fingerprint document kept its identity as one flat object of
// named values. One table below (kFlatFields in the source) names every flat
// member and the field of chromium::Fingerprint it fills; the field's type
// decides the rule its value is read by. The mapping, the field decoding and
// the allowed names of the checks all come from that table.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "chromium/fingerprint.h"
#include "migrate/legacy_value.h"

namespace wrenmoor::migrate {

// A reference to one leaf of a Fingerprint; the type names the value rule.
using FieldRef = std::variant<chromium::Opt<std::string>*,                         // text and mode
                              chromium::Opt<std::int64_t>*,                        // whole number
                              chromium::Opt<double>*,                              // finite number
                              chromium::Opt<bool>*,                                // boolean
                              chromium::Opt<chromium::Texts>*,                     // list of text
                              chromium::Opt<chromium::TextMap>*,                   // string map
                              chromium::Opt<chromium::JSONValue>*,                 // JSON value
                              chromium::Opt<chromium::ClientHints>*,               // client hints
                              chromium::Opt<chromium::DeviceDetails>*,             // record
                              chromium::Opt<chromium::GPUAdapter>*,                // record
                              chromium::Opt<std::vector<chromium::MediaDevice>>*,  // media devices
                              chromium::Opt<chromium::DeviceOverride>*>;           // device override

struct MapField {
  std::string_view name;
  FieldRef value;
};

// The 87 flat names with their fields of `fp`, in decoding order.
std::vector<MapField> MapFields(chromium::Fingerprint& fp);

// The flat names of the table, the special members and every name the
// conversion takes (the 108 allowed flat names).
const std::set<std::string_view>& TableNames();
const std::set<std::string_view>& SpecialNames();
const std::set<std::string_view>& AllowedFlatNames();

// Fills one field from a present, non-null value by its type's rule; the
// field is left as it was on error.
base::Error DecodeField(const FieldRef& field, const Value& value);

base::Result<chromium::ClientHints> ReadClientHints(const Value& value);

// A zone name the time-zone database resolves; "UTC" and "Local" too.
bool KnownTimeZone(std::string_view name);

// Folds older names, the time zone, the webgl envelope, the flat adapter
// members and the value words into the newer members, in place.
void Canonicalize(Object& flat);

// The typed fingerprint of a flat map (read from a canonicalised copy).
base::Result<chromium::Fingerprint> FingerprintFromLegacy(const Object& flat);

}  // namespace wrenmoor::migrate

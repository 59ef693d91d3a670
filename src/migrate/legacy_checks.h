// The checks of a legacy fingerprint document before its flat map is
// decoded: outer copies that disagree with the flat map, two spellings of
// one value, kernels that can no longer be launched and members no field
// takes. Each finding is one warning line; nothing here fails.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "migrate/legacy_value.h"

namespace wrenmoor::migrate {

// The outer members of the document that copy single values of the flat map.
const std::set<std::string_view>& ShadowNames();

// Outer copies that disagree with the (canonicalised) flat map; changes
// neither argument.
std::vector<std::string> VerifyShadows(const Object& document, const Object& flat);

// Alias pairs that disagree, and kernels without a supported major.
std::vector<std::string> AliasWarnings(const Object& flat);

// Removes unknown members of the nested objects (and may replace a
// client_hints string by the object it holds), with the alias conflicts
// inside them.
std::vector<std::string> PruneNestedFingerprint(Object& flat);

// Removes every flat member that no field takes.
std::vector<std::string> DropUnknownFingerprint(Object& flat);

}  // namespace wrenmoor::migrate

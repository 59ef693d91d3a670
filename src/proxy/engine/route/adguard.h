// Reading DNS filter lists in AdGuard's syntax into a domain rule set.
//
// Understood: "||name^" (the name and the names below it), a plain name
// and hosts-file lines (exactly those names), patterns with "*", "/regex/"
// (RE2 syntax) and "@@" exceptions of each kind, which unblock what they
// name. Skipped: comments, rules with modifiers ("$..."), paths, ports,
// cosmetic rules and anything else that names no domain.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "proxy/engine/route/rule_set_file.h"

namespace wrenmoor::proxy::engine::route {

struct AdGuardConversion {
  RuleSet rules;
  std::size_t skipped = 0;  // lines with a rule that names no usable domain
};

// Fails when no blocking rule is left.
base::Result<AdGuardConversion> ConvertAdGuardFilter(std::string_view text);

}  // namespace wrenmoor::proxy::engine::route

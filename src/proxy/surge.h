// Surge configuration text: the line and value rules with their quoting,
// the section tests, the proxy lines with underlying-proxy chains, and one
// proxy with its parameters as a node.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proxy/node.h"

namespace wrenmoor::proxy {

// Quoting: an apostrophe or a double quote opens a run that the same mark
// closes; inside, a backslash makes the next character ordinary. Separators
// count only outside quoted runs.

// The line up to its first comment marker ("#", ";" or "//" at the start or
// after a blank or tab), trimmed.
std::string_view SurgeCleanLine(std::string_view line);
// The comma-separated fields, trimmed, quotes kept; at least one.
base::Result<std::vector<std::string_view>> SurgeFields(std::string_view text);
// Key and value around the first "=", both trimmed.
struct SurgeAssignment {
  std::string_view key;
  std::string_view value;
};
std::optional<SurgeAssignment> SurgeAssign(std::string_view text);
// A value, unquoted when it starts with a quote mark.
base::Result<std::string> SurgeValue(std::string_view text);

// A cleaned line in square brackets.
bool IsSurgeSectionHeader(std::string_view cleaned);
bool HasSurgeProxySection(std::string_view text);
bool HasSurgePolicyGroupSection(std::string_view text);

// A "[Proxy]" or "[Proxy Group]" section, or bare proxy lines.
bool IsSurgeNodeContent(std::string_view text);

// The proxy lines of a Surge text as nodes, the warnings of the lines that
// failed and the count of built-in policies. Never fails as a whole.
struct SurgeNodes {
  std::vector<Node> nodes;
  std::vector<std::string> warnings;
  std::int64_t skipped = 0;
};
SurgeNodes ParseSurgeSubscriptionWithExternalNodes(std::string_view text, const std::vector<Node>& external_nodes);

// The parameters of one proxy line: names lower-cased, values unquoted.
using SurgeParameters = std::map<std::string, std::string, std::less<>>;

bool SurgeParameterSupported(std::string_view type, std::string_view parameter);

// One proxy (type lower-cased, server without brackets, port 1 to 65535).
base::Result<Node> NodeFromSurge(const std::string& name, const std::string& type, const std::string& server,
                                 std::int64_t port, const SurgeParameters& parameters);

}  // namespace wrenmoor::proxy

// The platform this build asks the kernel catalog for.
#pragma once

#include <string>
#include <vector>

namespace wrenmoor::services {

// The operating system and processor of this build as the catalog names
// them ({"linux", "amd64"}).
std::vector<std::string> LarkspireHostPlatform();

}  // namespace wrenmoor::services

#include "services/kernel_platform.h"

#include "browser/kernelfiles/catalog_rows.h"

namespace wrenmoor::services {

std::vector<std::string> LarkspireHostPlatform() {
  return {std::string(browser::kernelfiles::HostSystem()), std::string(browser::kernelfiles::HostProcessor())};
}

}  // namespace wrenmoor::services

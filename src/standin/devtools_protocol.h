// Chromium's DevTools protocol description ("/json/protocol"), as Chromium
// serves it from its own resources: a Brotli-compressed resource of its
// "resources.pak".
#pragma once

#include <filesystem>

#include "base/result.h"

namespace wrenmoor::standin {

// The description's JSON text, found in the resource pack at `pak`.
base::Result<std::string> ChromiumProtocolDescription(const std::filesystem::path& pak);

}  // namespace wrenmoor::standin

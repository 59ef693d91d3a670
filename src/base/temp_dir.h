// The system's directory for temporary files.
#pragma once

#include <filesystem>

namespace wrenmoor::base {

// $TMPDIR when it names an absolute path (whether or not it exists, so that
// making something there fails rather than landing elsewhere), else /tmp.
// Never a relative path: nothing temporary is made in the current directory.
std::filesystem::path SystemTempDir();

}  // namespace wrenmoor::base

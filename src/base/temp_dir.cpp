#include "base/temp_dir.h"

#include <cstdlib>

namespace wrenmoor::base {

std::filesystem::path SystemTempDir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') {
    std::filesystem::path dir(env);
    if (dir.is_absolute()) return dir;
  }
  return "/tmp";
}

}  // namespace wrenmoor::base

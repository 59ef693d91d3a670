#include "startup/run.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strings.h"

namespace wrenmoor::startup {

base::Result<std::string> AppDataDir() {
  const char* env = std::getenv("WRENMOOR_DATA_DIR");
  if (env != nullptr) {
    const std::string_view trimmed = base::TrimSpace(env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const std::filesystem::path dir = base::AppSupportDir();
  if (dir.empty() || dir.is_relative()) {
    return base::Fail(base::Errorf("application data dir: %w", base::Error::New("no home directory is known")));
  }
  return dir.string();
}

int Run(const std::vector<std::string>& /*args*/, const DesktopRun& desktop, const StartupOperations& ops) {
  auto data_dir = AppDataDir();
  if (!data_dir) {
    ops.report("", data_dir.error());
    return 1;
  }
  // The data directory by its real path, taken once: links on the way to it
  // (a linked home, a data directory given as a link) are the user's own;
  // the checks of everything below it refuse links there.
  std::error_code ec;
  if (auto real = std::filesystem::weakly_canonical(*data_dir, ec); !ec && !real.empty()) *data_dir = real.string();
  if (auto err = desktop(*data_dir)) return HandleStartupFailure(*data_dir, err, ops);
  return 0;
}

}  // namespace wrenmoor::startup

// The program entry: the proxy relay child of a profile's kernel when
// started with the relay switch as its only argument, else the desktop
// application, which first checks the embedded device catalog.
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "desktop/desktop.h"
#include "fingerprint/larkspire/catalog.h"
#include "startup/platform.h"
#include "startup/run.h"

namespace {

wrenmoor::base::Error RunDesktop(const std::string& data_dir) {
  if (const auto& catalog = wrenmoor::fingerprint::larkspire::LoadCatalog(); !catalog) {
    return wrenmoor::base::Errorf("invalid embedded fingerprint catalog: %w", catalog.error());
  }
  return wrenmoor::desktop::Run(data_dir, wrenmoor::desktop::EmbeddedResources());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto ops = wrenmoor::startup::DefaultStartupOperations({args.begin() + (args.empty() ? 0 : 1), args.end()});
  return wrenmoor::startup::Run(args, RunDesktop, ops);
}

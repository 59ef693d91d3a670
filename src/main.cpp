// The program entry: the proxy relay child of a profile's kernel when
// started with the relay switch as its only argument, else the desktop
// application, which first checks the embedded device catalog and then
// loads the desktop module (and with it the GUI and Qt, which the relay
// never maps).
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
  auto desktop = wrenmoor::startup::ModuleEntries<wrenmoor::desktop::DesktopEntries>(
      wrenmoor::desktop::kDesktopLibrary, wrenmoor::desktop::kDesktopEntriesSymbol);
  if (!desktop) return desktop.error();
  return (*desktop)->run(data_dir);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto ops = wrenmoor::startup::DefaultStartupOperations({args.begin() + (args.empty() ? 0 : 1), args.end()});
  return wrenmoor::startup::Run(args, RunDesktop, ops);
}

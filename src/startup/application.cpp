// The application module's entry: the application on its data directory,
// with the failure handling of this program's platform.
#include "startup/application.h"

#include "base/module.h"
#include "base/sprintf.h"
#include "desktop/desktop.h"
#include "fingerprint/larkspire/catalog.h"
#include "startup/platform.h"
#include "startup/run.h"

namespace {

namespace base = wrenmoor::base;

// The embedded device catalog is checked first; then the desktop module
// (and with it the GUI and Qt) is loaded.
base::Error RunDesktop(const std::string& data_dir) {
  if (const auto& catalog = wrenmoor::fingerprint::larkspire::LoadCatalog(); !catalog) {
    return base::Errorf("invalid embedded fingerprint catalog: %w", catalog.error());
  }
  namespace desktop = wrenmoor::desktop;
  auto entries = base::ModuleEntries<desktop::DesktopEntries>(desktop::kDesktopLibrary, desktop::kDesktopEntriesSymbol);
  if (!entries) return entries.error();
  return (*entries)->run(data_dir);
}

int RunApplication(const std::vector<std::string>& args) {
  auto ops = wrenmoor::startup::DefaultStartupOperations({args.begin() + (args.empty() ? 0 : 1), args.end()});
  return wrenmoor::startup::Run(args, RunDesktop, ops);
}

}  // namespace

extern "C" const wrenmoor::startup::ApplicationEntries* wrenmoor_application_entries() {
  static const wrenmoor::startup::ApplicationEntries entries{RunApplication};
  return &entries;
}

#include "desktop/desktop.h"

#include "base/sprintf.h"
#include "migrate/result.h"
#include "startup/migration.h"
#include "startup/platform.h"

namespace wrenmoor::desktop {

base::Error Run(const std::string& data_dir, const Resources& resources) {
  (void)resources;
  migrate::Result migration;
  auto store = startup::OpenDatabase(data_dir, migration);
  if (!store) return store.error();
  // The GUI's event loop runs here once the GUI library is part of the
  // program; without it there is no display to run on.
  base::Error loop = startup::ErrNoDisplay;
  base::Error closed = (*store)->Close();
  store->reset();
  if (loop) return base::Join({base::Errorf("运行 Wrenmoor: %w", loop), closed});
  return closed;
}

}  // namespace wrenmoor::desktop

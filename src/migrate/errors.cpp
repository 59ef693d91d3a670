#include "migrate/errors.h"

#include "base/sprintf.h"

namespace wrenmoor::migrate {

const base::Error ErrMigrationRefused = base::Error::New("迁移已拒绝");
// Defined after ErrMigrationRefused in this file, so it wraps the made value.
const base::Error ErrBrowsersRunning = base::Errorf("%w: 旧版本的环境浏览器仍在运行", ErrMigrationRefused);

}  // namespace wrenmoor::migrate

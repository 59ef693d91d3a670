#include "migrate/errors.h"

namespace wrenmoor::migrate {

const base::Error ErrMigrationRefused = base::Error::New("迁移已拒绝");

}  // namespace wrenmoor::migrate

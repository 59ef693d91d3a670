// The refusals of the migration of an older data directory.
#pragma once

#include "base/error.h"

namespace wrenmoor::migrate {

// Wrapped by every refusal to convert ("迁移已拒绝"): a schema version
// without a step, a guard's refusal and a legacy row of another kernel.
extern const base::Error ErrMigrationRefused;
// Browsers of the old version still run; wraps ErrMigrationRefused.
extern const base::Error ErrBrowsersRunning;
// Joined into the error of a replacement whose rollback failed: the
// original database must be restored from the backup by hand.
extern const base::Error ErrRecoveryRequired;

}  // namespace wrenmoor::migrate

#include "migrate/errors.h"

#include "base/sprintf.h"

namespace wrenmoor::migrate {

const base::Error ErrMigrationRefused = base::Error::New("迁移已拒绝");
// Defined after ErrMigrationRefused in this file, so it wraps the made value.
const base::Error ErrBrowsersRunning = base::Errorf("%w: 旧版本的环境浏览器仍在运行", ErrMigrationRefused);
const base::Error ErrRecoveryRequired = base::Error::New("原数据库恢复失败，需要从备份恢复");

}  // namespace wrenmoor::migrate

// Sentinel errors of the data store. Callers recognise them with err.Is()
// even when wrapped.
#pragma once

#include "base/error.h"

namespace wrenmoor::db {

// The schema version this store reads and writes.
inline constexpr int kSchemaVersion = 27;

inline const base::Error ErrUnsupportedSchema = base::Error::New("仅支持空数据库或完整的 Chromium schema 27 数据库");
inline const base::Error ErrNotFound = base::Error::New("not found");
// The database layer's "no row" outcome, distinct from ErrNotFound.
inline const base::Error ErrNoRows = base::Error::New("sql: no rows in result set");
// SQLite found the database file damaged (SQLITE_CORRUPT, SQLITE_NOTADB).
inline const base::Error ErrDatabaseDamaged = base::Error::New("数据库文件已损坏");
inline const base::Error ErrDatabaseRepairRequired = base::Error::New("database repair is required");
inline const base::Error ErrMissingProfileDisplayIDs = base::Error::New("missing profile display IDs");
inline const base::Error ErrInvalidGroupIcon = base::Error::New("无效的分组图标");
inline const base::Error ErrEmptyTag = base::Error::New("标签不能为空");
inline const base::Error ErrUnsupportedBrowserType = base::Error::New("仅支持 Larkspire 浏览器环境");
inline const base::Error ErrKernelFamilyRequired = base::Error::New("浏览器环境必须指定内核系列");
inline const base::Error ErrProxyUpstreamCycle = base::Error::New("前置代理不能形成循环");
inline const base::Error ErrProxyUpstreamUnavailable = base::Error::New("代理链中存在缺失代理或已失效的订阅节点");
inline const base::Error ErrProxyUpstreamInUse = base::Error::New("代理已被其他代理设为前置代理，请先修改关联");
inline const base::Error ErrInvalidProxyChainSnapshot = base::Error::New("代理链快照无效");
inline const base::Error ErrSubscriptionChanged = base::Error::New("订阅设置已变更，请重新刷新");
inline const base::Error ErrSubscriptionURLExists = base::Error::New("该订阅链接已存在");
inline const base::Error ErrTrafficSessionIDRequired = base::Error::New("traffic session ID is required");

}  // namespace wrenmoor::db

// A profile's kernel user-data directory (profiles/<id> in the data
// directory) and the kernel user number bound to it. The binding is kept
// twice: in the settings row "larkspire_runtime:<id>" (the runtime record)
// and in the marker file ".wrenmoor-runtime.json" inside the directory.
// A user number is never given to two profiles, a directory without the
// right marker is never reused, emptied or overwritten, and a half-made
// directory never appears under the profile's path: it is prepared under a
// ".larkspire-setup-" name and renamed into place only where nothing is.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "db/runtime_marker.h"

namespace wrenmoor::db {
class Conn;
}

namespace wrenmoor::services {

// profile_dir, user_id, profile_id, ready; encoded in that order.
using LarkspireRuntimeRecord = db::RuntimeMarker;

inline constexpr std::string_view kLarkspireRuntimeKeyPrefix = "larkspire_runtime:";
inline constexpr std::string_view kLarkspireSetupPrefix = ".larkspire-setup-";

// "Larkspire 环境记录包含额外数据": a second JSON value after the record.
extern const base::Error ErrLarkspireRecordExtraData;

struct LarkspireProfileLocation {
  std::string profile_dir;
  std::string user_id;
};

// The data directory, "profiles" and the id, cleaned.
std::string LarkspireProfileDirectory(std::string_view data_dir, std::string_view profile_id);

// Canonical decimal of 1..9223372036854775807: no sign, no leading zero.
bool ValidLarkspireUserID(std::string_view user_id);

// One JSON object of the record's keys (unknown keys refused), then only
// white space.
base::Error DecodeLarkspireRuntimeRecord(std::string_view bytes, LarkspireRuntimeRecord& record);

// The user numbers of every runtime record, read in the caller's open
// transaction; one that does not decode or holds an invalid number fails.
base::Result<std::set<std::string>> LarkspireRuntimeUserIDs(db::Conn& tx);

// Nil for a real directory (examined without following a final link);
// "环境路径必须是实际目录" otherwise; file-system errors unchanged.
base::Error CheckLarkspireDirectory(const std::filesystem::path& path);

// Equal after cleaning, or both existing directories with the same device
// and inode.
bool SameLarkspireRuntimeDirectory(std::string_view a, std::string_view b);

// Nil when `record.profile_dir` is a real directory whose marker names the
// same profile, directory and user number and is ready.
base::Error ValidateLarkspireRuntimeDirectory(const LarkspireRuntimeRecord& record);

struct RuntimeDirectoryHooks {
  // Runs after the staging directory is complete, just before its rename.
  std::function<void()> before_rename;
};

// Makes sure `record.profile_dir` exists with a matching marker: validates
// an existing one (a record not yet ready may also replace an empty
// directory), else prepares a staging directory and renames it into place.
base::Error PrepareLarkspireRuntimeDirectory(const LarkspireRuntimeRecord& record,
                                             const RuntimeDirectoryHooks& hooks = {});

}  // namespace wrenmoor::services

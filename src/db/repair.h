// Repair of a database in which some profiles lack display numbers: a
// backup first, then a plan built from the runtime identities and the
// profiles' runtime marker files, then one transaction that applies it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/db.h"

namespace wrenmoor::db {

// Repairs missing display numbers of the existing schema-27 database in
// data_dir after backing it up to data_dir/backups. Changes nothing (and
// writes no backup) when no number is missing.
base::Error Repair(const std::string& data_dir, const Options& options = {});

// Folder of the data directory that holds the backups taken before a repair.
inline constexpr std::string_view kBackupDirName = "backups";
// Folder of the data directory that holds one directory per profile ID.
inline constexpr std::string_view kProfilesDirName = "profiles";

// One step of a recovery plan.
struct ProfileDisplayRecovery {
  std::string profile_id;
  std::int64_t sequence = 0;  // the number to assign or keep; 0: draw a new one
  std::string runtime;        // marker text to store as the runtime identity, or empty
  bool has_display_id = false;

  friend bool operator==(const ProfileDisplayRecovery&, const ProfileDisplayRecovery&) = default;
};

// What a profile's runtime marker says about its user number.
struct MarkerIdentity {
  std::int64_t user_number = 0;  // 0 when none is known
  std::string marker_text;       // the marker to restore as runtime identity, or empty

  friend bool operator==(const MarkerIdentity&, const MarkerIdentity&) = default;
};

namespace internal {

// Writes a complete copy of the database through `conn` into a new file in
// data_dir/backups and returns its path.
base::Result<std::string> BackupProfileDisplayRecovery(Conn& conn, const std::string& data_dir);

base::Error VerifyProfileDisplayRecoveryTable(Conn& tx);
base::Result<std::vector<ProfileDisplayRecovery>> PlanProfileDisplayRecovery(Conn& tx, const std::string& data_dir);

// The user number and marker text to restore for one profile, from the
// marker file in data_dir/profiles/<profile_id>; `known` is the number its
// runtime identity holds (0 when none).
base::Result<MarkerIdentity> RecoverProfileMarkerIdentity(const std::string& data_dir, std::string_view profile_id,
                                                          std::int64_t known);

// Reads the marker in the open profile directory `root` (opened beneath
// it, no link followed), refusing a file that is not the one examined
// before (`seen`): a marker swapped in between is detected.
base::Result<std::string> ReadRuntimeMarker(int root, const struct stat& seen);

base::Error InsertRecoveredProfileDisplayID(Conn& tx, std::string_view profile_id, std::int64_t number);

}  // namespace internal
}  // namespace wrenmoor::db

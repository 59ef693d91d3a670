// The schema of a handle's database: the schema step that builds a new file
// or verifies an existing one, the verifiers it runs, and the read-only
// inspection of a file's schema version before anything opens it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "db/db.h"

namespace wrenmoor::db {

class Schema {
 public:
  explicit Schema(DB& db) : db_(db) {}

  // The schema step: builds a new file, or verifies an existing one. With
  // repair on and display numbers missing, `recover` runs after every other
  // check has passed and its result is returned.
  base::Error Migrate(bool repair, const std::function<base::Error()>& recover = nullptr);

  // The verifiers, run by Migrate in this order.
  base::Error VerifySchema();
  base::Error VerifyProfileDisplayIDs();
  base::Error VerifyAPIRequestLogs();
  base::Error VerifyGroupIcons();
  base::Error VerifyTrafficProxyIdentity();
  base::Error VerifyProxySubscriptions();
  base::Error VerifyProxyUpstreams();

 private:
  // Sets *created_meanwhile (and writes nothing) when another connection
  // created tables between Migrate's listing and the write lock.
  base::Error CreateSchema(bool* created_meanwhile);

  DB& db_;
};

// Reads the schema version of wrenmoor.db in data_dir without writing to the
// database or its WAL: 0 when the file is missing, empty or has no user
// table; a positive stored version as it is. Another process may write the
// files meanwhile: only a reading of files that held still counts.
base::Result<std::int64_t> InspectSchema(const std::string& data_dir);
// InspectSchema that also runs SQLite's quick check on what it reads; a
// finding fails it with ErrUnsupportedSchema and ErrDatabaseDamaged.
base::Result<std::int64_t> InspectSchemaAndQuickCheck(const std::string& data_dir);

// The version rule: no error exactly for 27.
base::Error ValidateSchemaVersion(std::int64_t version, bool present);

}  // namespace wrenmoor::db

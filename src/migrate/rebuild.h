// The step from schema 26 to schema 27: a new database built from the
// store's schema text with every table of the schema 26 snapshot copied and
// every profile converted, and its checks.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "db/sqlite.h"
#include "migrate/convert.h"
#include "migrate/result.h"

namespace wrenmoor::migrate {

// Creates "wrenmoor.db" in step_dir from the snapshot at source_path; fills
// rows, profiles, warnings and cleared_snapshots. A failure leaves a partial
// database in step_dir and never writes the snapshot.
base::Result<Result> BuildDatabase(const std::string& source_path, const std::string& step_dir);

// Checks the database BuildDatabase made: row counts, integrity, foreign
// keys, every fingerprint's typed round trip and the kernel family's check
// of saved fingerprints; raises the three profile counters of `result`.
base::Error VerifyDatabase(const std::string& step_dir, Result& result);

// An SQL identifier in double quotes, inner double quotes doubled.
std::string QuoteIdentifier(std::string_view name);

// The tables of an attached schema (names beginning with "sqlite_" left
// out), in name order, and a table's columns in column order.
base::Result<std::vector<std::string>> TableNames(db::Conn& conn, std::string_view schema);
base::Result<std::vector<std::string>> ColumnNames(db::Conn& conn, std::string_view schema, std::string_view table);

// The profiles of the attached "source" schema with their display numbers,
// in row order.
base::Result<std::vector<LegacyProfile>> ReadLegacyProfiles(db::Conn& conn);

}  // namespace wrenmoor::migrate

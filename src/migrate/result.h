// What a migration of the data directory found and did.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "jsonutil/fields.h"

namespace wrenmoor::migrate {

struct Result {
  // The schema version found: 0 without a database, 27 when current.
  std::int64_t from_version = 0;
  // 27 after a completed migration, else from_version.
  std::int64_t to_version = 0;
  // The backup of the main database file, once it exists.
  std::string backup_path;
  // Only after the live file was replaced.
  bool migrated = false;
  // Per table of the source, the rows the migrated database must hold.
  std::map<std::string, std::int64_t> rows;
  std::int64_t profiles = 0;
  std::vector<std::string> warnings;
  // Stored launch identities removed.
  std::int64_t cleared_snapshots = 0;
  // Profiles whose fingerprint passed the saved-fingerprint check, those
  // left on an unsupported old kernel and those without any kernel.
  std::int64_t validated = 0;
  std::int64_t unsupported = 0;
  std::int64_t unconfigured = 0;
  friend bool operator==(const Result&, const Result&) = default;
};

constexpr auto JsonFields(jsonutil::Tag<Result>) {
  using jsonutil::Field;
  using R = Result;
  return std::tuple{Field("from_version", &R::from_version),
                    Field("to_version", &R::to_version),
                    Field("backup_path", &R::backup_path),
                    Field("migrated", &R::migrated),
                    Field("rows", &R::rows),
                    Field("profiles_converted", &R::profiles),
                    Field("warnings", &R::warnings),
                    Field("cleared_launch_snapshots", &R::cleared_snapshots),
                    Field("profiles_validated", &R::validated),
                    Field("profiles_unsupported", &R::unsupported),
                    Field("profiles_unconfigured", &R::unconfigured)};
}

}  // namespace wrenmoor::migrate

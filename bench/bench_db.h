// Pieces shared by the data-store benchmarks: a temporary data directory, a
// database opened in it, and stopping the program on a setup error.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/testing/temp_dir.h"
#include "db/db.h"

namespace wrenmoor::bench {

// Aborts with what and the error's text when err is not nil.
inline void Check(const base::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::abort();
  }
}

// A temporary data directory, removed with its contents at the end.
using TempDataDir = base::testing::TempDir;

inline std::unique_ptr<db::DB> OpenOrDie(const std::string& dir) {
  auto opened = db::DB::Open(dir);
  if (!opened) Check(opened.error(), "open");
  return std::move(*opened);
}

// A new database in a temporary data directory (closed before the
// directory is removed).
struct TempDB {
  TempDataDir dir;
  std::unique_ptr<db::DB> db = OpenOrDie(dir.path());
};

}  // namespace wrenmoor::bench

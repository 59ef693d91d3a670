// fuzz-deps: sqliteuri SQLite::SQLite3
// SQLite URI filenames for arbitrary paths: SQLite must read the path back
// byte for byte. A recording file system catches the name SQLite asks for
// and refuses it, so nothing is opened.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "sqliteuri/uri.h"

namespace {

std::string g_seen;

int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  g_seen = name;
  if (n > 0) out[0] = '\0';
  return SQLITE_CANTOPEN;
}

sqlite3_vfs* RecordingVfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs v = *sqlite3_vfs_find(nullptr);
    v.zName = "fuzz-recording";
    v.xFullPathname = FullPathname;
    v.pNext = nullptr;
    return v;
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  (void)registered;
  return &vfs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wrenmoor;
  std::string_view path = fuzz::Text(data, size);
  // Paths never hold NUL; SQLite ends a name at "%00".
  if (path.empty() || path.find('\0') != std::string_view::npos || size > 2048) return 0;
  RecordingVfs();

  std::string uri = sqliteuri::FromPath(path);
  FUZZ_CHECK(uri.find_first_of("?#") == std::string::npos, uri);
  std::string full = uri + "?mode=ro&vfs=fuzz-recording";
  g_seen = "(not asked)";
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(full.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  sqlite3_close(db);
  FUZZ_CHECK(rc != SQLITE_OK, full);
  // SQLite may see a relative name with "./" in front: the same file.
  FUZZ_CHECK(g_seen == path || g_seen == "./" + std::string(path), uri + " read back as " + g_seen);
  return 0;
}

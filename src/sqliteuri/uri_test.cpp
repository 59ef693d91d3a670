#include "sqliteuri/uri.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace wrenmoor::sqliteuri {
namespace {

TEST(FromPath, Encoding) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"", "file:"},
      {"/a/b.db", "file:///a/b.db"},
      {"a/b.db", "file:a/b.db"},
      {":memory:", "file:./:memory:"},
      {"/:memory:", "file:///:memory:"},
      {"/x y/db", "file:///x%20y/db"},
      {"/q?.db", "file:///q%3F.db"},
      {"/n#1", "file:///n%231"},
      {"/p%", "file:///p%25"},
      {"/ü", "file:///%C3%BC"},
      {"/keep-_.~$&+,/:;=@", "file:///keep-_.~$&+,/:;=@"},
      {"/\"'()*!", "file:///%22%27%28%29%2A%21"},
      {std::string("/nul\0x", 6), "file:///nul%00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromPath(c.path), c.want) << c.path;
}

// SQLite must open the very file the path names, also with characters that
// mean something in a URI.
TEST(FromPath, OpensThatFile) {
  char tmpl[] = "/tmp/wrenmoor-uri-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  for (std::string name : {"a b.db", "q?x.db", "h#1.db", "p%41.db", "äö.db"}) {
    auto path = (dir / name).string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE marker(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    auto uri = FromPath(path) + "?mode=ro";
    ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK) << uri;
    EXPECT_EQ(sqlite3_exec(db, "SELECT x FROM marker", nullptr, nullptr, nullptr), SQLITE_OK) << uri;
    sqlite3_close(db);
  }
  std::filesystem::remove_all(dir);
}

// A file named ":memory:" in the working directory is that file, not an
// in-memory database.
TEST(FromPath, MemoryNameIsAFile) {
  char tmpl[] = "/tmp/wrenmoor-uri-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  auto file = dir / ":memory:";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE marker(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  // sqlite3_open_v2 reads a relative name against the working directory;
  // a child process keeps this test's directory change to itself.
  EXPECT_EXIT(
      {
        if (chdir(tmpl) != 0) _exit(2);
        auto uri = FromPath(":memory:") + "?mode=ro";
        sqlite3* ro = nullptr;
        if (sqlite3_open_v2(uri.c_str(), &ro, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) _exit(3);
        int rc = sqlite3_exec(ro, "SELECT x FROM marker", nullptr, nullptr, nullptr);
        sqlite3_close(ro);
        _exit(rc == SQLITE_OK ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wrenmoor::sqliteuri

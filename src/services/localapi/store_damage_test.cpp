// A store file found damaged while the server runs: every answer names the
// damage in the request's language, nothing more is written, and the log
// says so once.
#include <gtest/gtest.h>

#include "db/db.h"
#include "db/testing/testutil.h"
#include "services/localapi/localapi_testutil.h"

namespace wrenmoor::services::localapi {
namespace {

using jsonutil::Json;

class DamagedStoreRestTest : public testing::LocalAPIServerTest {
 protected:
  DamagedStoreRestTest() {
    {
      auto db = db::DB::Open(data_.string());
      EXPECT_TRUE(db.has_value()) << db.error().message();
      if (!db) return;
      for (int i = 0; i < 12; ++i) {
        EXPECT_FALSE((*db)->Exec(
            "INSERT INTO proxies (id, name, protocol, host, port) VALUES (?, ?, 'socks5', '127.0.0.1', 1080)",
            "p" + std::to_string(i), "proxy " + std::to_string(i)));
      }
      EXPECT_FALSE((*db)->Close());
    }
    db::testing::FlipRootPage(DbPath(), "proxies");
  }

  std::string DbPath() const { return (data_ / db::kDatabaseFileName).string(); }
};

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(DamagedStoreRestTest, EveryAnswerNamesTheDamageAndNothingIsWritten) {
  const db::testing::FileSet before = db::testing::FileSet::Of(DbPath());
  ::testing::internal::CaptureStderr();
  struct Call {
    const char* method;
    const char* path;
    std::optional<std::string> body;
  };
  const Call calls[] = {
      {"GET", "/api/v1/proxies", std::nullopt},
      {"POST", "/api/v1/proxies", R"({"name":"new","protocol":"socks5","host":"127.0.0.1","port":1081})"},
      {"GET", "/api/v1/profiles", std::nullopt},
      {"POST", "/api/v1/groups", R"({"name":"g"})"},
  };
  for (int round = 0; round < 5; ++round) {
    for (const Call& call : calls) {
      for (const auto& [language, message] :
           {std::pair{"en", "The database file is damaged"}, std::pair{"zh-CN", "数据库文件已损坏"}}) {
        auto answer = Authed(call.method, call.path, call.body, {std::string("Accept-Language: ") + language});
        EXPECT_EQ(answer.status, 500) << call.method << " " << call.path << ": " << answer.body;
        const Json body = testing::BodyOf(answer);
        EXPECT_EQ(body["error"].value("code", ""), "database_damaged") << answer.body;
        EXPECT_EQ(body["error"].value("message", ""), message) << answer.body;
      }
    }
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "数据库文件已损坏，已停止写入：" + DbPath()), 1) << log;
  EXPECT_LE(Count(log, "\n"), 2) << log;
  EXPECT_TRUE(db::testing::FileSet::Of(DbPath()) == before) << "a damaged store was written to";
}

}  // namespace
}  // namespace wrenmoor::services::localapi

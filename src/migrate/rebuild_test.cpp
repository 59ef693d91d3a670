/*
 * Runs the rebuild on real SQLite files in a temporary directory. Each fixture test fills a schema
 * 26 store, then calls Build or BuildAndVerify, which closes that store, so all source rows must
 * be added beforehand. The outcome is checked through the returned Result, the exact error text,
 * or queries on the finished database.
 */
#include "migrate/rebuild.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/testing/temp_dir.h"
#include "chromium/fingerprint.h"
#include "db/db.h"
#include "db/profiles.h"
#include "migrate/errors.h"
#include "migrate/testing/schema26_testutil.h"

namespace wrenmoor::migrate {
namespace {

namespace fs = std::filesystem;
using testing::Schema26Store;

// Reads in binary mode so that the comparison before and after a build covers the file's exact
// content.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RebuildTest : public ::testing::Test {
 protected:
  // The step directory is created here, before BuildDatabase opens its file in it.
  void SetUp() override {
    source_path_ = (fs::path(dir_.path()) / "snapshot.db").string();
    step_dir_ = (fs::path(dir_.path()) / "schema27").string();
    fs::create_directory(step_dir_);
    store_ = std::make_unique<Schema26Store>(source_path_);
  }

  // Builds from the snapshot; the snapshot's bytes must not change, whatever
  // the outcome.
  base::Result<Result> Build() {
    // Closing first means the bytes read below already include everything the test wrote. Errors
    // from the store's earlier calls are checked once here, which is why the tests do not check
    // each Exec or AddProfile.
    store_->Close();
    EXPECT_TRUE(store_->error().ok()) << store_->error().message();
    const std::string before = Bytes(source_path_);
    auto result = BuildDatabase(source_path_, step_dir_);
    EXPECT_EQ(Bytes(source_path_), before) << "the snapshot changed";
    return result;
  }

  // A failed build is returned as it is, without verification, so tests see the build's own error.
  base::Result<Result> BuildAndVerify() {
    auto result = Build();
    if (!result) return result;
    if (auto err = VerifyDatabase(step_dir_, *result)) return base::Fail(err);
    return result;
  }

  db::Conn Target() {
    auto conn = db::Conn::OpenFile((fs::path(step_dir_) / "wrenmoor.db").string());
    EXPECT_TRUE(conn.has_value());
    return std::move(*conn);
  }

  std::string Text(std::string_view sql) {
    db::Conn conn = Target();
    auto s = conn.QueryText(sql);
    EXPECT_TRUE(s.has_value()) << sql;
    return s && *s ? **s : "<none>";
  }

  // The name is derived from the number, so display 1 gives "P1" and the label "#1 P1" in
  // messages.
  static LegacyProfile Profile(std::string id, std::int64_t display, std::string fingerprint,
                               std::string larkspire = "{}") {
    LegacyProfile p =
        Schema26Store::Row(std::move(id), "P" + std::to_string(display), std::move(fingerprint), std::move(larkspire));
    p.display_id = display;
    return p;
  }

  // Declared first and so destroyed last: the store goes away before the directory that holds its
  // file.
  base::testing::TempDir dir_;
  std::string source_path_;
  std::string step_dir_;
  std::unique_ptr<Schema26Store> store_;
};

// Even an empty source has one version row, which moves from 26 to 27 and keeps its time. Finding
// five triggers shows that those dropped for the copy were created again.
TEST_F(RebuildTest, EmptySourceGivesSchema27WithItsVersionRows) {
  auto result = BuildAndVerify();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->cleared_snapshots, 0);
  EXPECT_TRUE(result->warnings.empty());
  EXPECT_EQ(result->profiles, 0);
  EXPECT_EQ(result->rows.at("schema_migrations"), 1);
  EXPECT_EQ(result->rows.at("profiles"), 0);
  EXPECT_EQ(Text("SELECT group_concat(version || '@' || applied_at) FROM schema_migrations"), "27@2024-05-06 07:08:09");
  EXPECT_EQ(Text("SELECT count(*) FROM sqlite_master WHERE type='trigger'"), "5");
}

// Only version 26 is renumbered. The inner SELECT sorts the rows so that the joined text has a
// fixed order.
TEST_F(RebuildTest, OlderVersionRowsKeepTheirTimes) {
  store_->AddVersion(25, "2023-01-01 00:00:00");
  auto result = BuildAndVerify();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(Text("SELECT group_concat(version || '@' || applied_at, ',') FROM "
                 "(SELECT * FROM schema_migrations ORDER BY version)"),
            "25@2023-01-01 00:00:00,27@2024-05-06 07:08:09");
}

// Four settings go in and three are launch identities, so the expected count drops from 4 to 1,
// and verification passes only if the table agrees. The clearing warning comes first because it is
// added before any profile is converted.
TEST_F(RebuildTest, LaunchIdentitiesAreCleared) {
  store_->Exec(R"sql(INSERT INTO settings (key, value) VALUES ('theme','dark'),
		('larkspire_launch_identity:a','1'), ('larkspire_launch_identity:b','2'), ('larkspire_launch_identity:c','3'))sql");
  store_->AddProfile(Profile("p1", 1, R"({"larkspire":{"kernel_version":"146","x":1}})"));
  auto result = BuildAndVerify();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->cleared_snapshots, 3);
  EXPECT_EQ(result->rows.at("settings"), 1);
  ASSERT_EQ(result->warnings.size(), 2u);
  EXPECT_EQ(result->warnings[0], "清除 3 条旧启动身份快照，首次启动时重新复核");
  EXPECT_EQ(result->warnings[1], "#1 P1：丢弃未知 fingerprint.larkspire 键: x");
  EXPECT_EQ(Text("SELECT group_concat(key) FROM settings"), "theme");
}

// A lone brace is not valid JSON, so conversion fails. The message must carry the display number
// and the name, not the id p7.
TEST_F(RebuildTest, FailingProfileNamesItsLabel) {
  LegacyProfile shop = Profile("p7", 7, "{");
  shop.name = "Shop";
  store_->AddProfile(shop);
  auto result = Build();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "环境 #7 Shop: 无效 JSON");
}

// Without a display number the label is just the name. The error is wrapped with the label, and Is
// must still find the refusal inside it.
TEST_F(RebuildTest, FailingProfileWithoutNumberAndOtherKernel) {
  LegacyProfile row = Schema26Store::Row("p1", "Solo", "{}");
  row.browser_type = "chromium";
  store_->AddProfile(row);
  auto result = Build();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrMigrationRefused));
  EXPECT_EQ(result.error().message(), "环境 Solo: 迁移已拒绝: 不支持 browser_type \"chromium\"");
}

// The unknown key sits inside the larkspire JSON and is not the notes column; dropping it gives
// one warning and does not stop the build.
TEST_F(RebuildTest, WarningsCarryTheLabel) {
  LegacyProfile shop = Profile("p7", 7, R"({"larkspire":{"kernel_version":"146"}})", R"({"notes":"x"})");
  shop.name = "Shop";
  store_->AddProfile(shop);
  auto result = BuildAndVerify();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->warnings, (std::vector<std::string>{"#7 Shop：丢弃未知 larkspire 键: notes"}));
}

// The copy names the source's columns, so an extra one reaches the INSERT and is refused there,
// with the table's name put in front of SQLite's message.
TEST_F(RebuildTest, ColumnThatSchema27LacksFailsTheCopy) {
  store_->Exec("ALTER TABLE groups ADD COLUMN extra TEXT");
  auto result = Build();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "复制业务表 groups: table groups has no column named extra");
}

TEST_F(RebuildTest, ProxyTriggersStayQuietDuringTheCopyAndRefuseCyclesAfterwards) {
  // b is stored before the upstream it names, which the insert check refuses.
  store_->Exec("DROP TRIGGER validate_proxy_upstream_insert");
  store_->Exec(R"sql(INSERT INTO proxies (id, name, protocol, host, port, upstream_proxy_id) VALUES
		('b','B','socks5','h',1,'a'), ('a','A','socks5','h',2,NULL))sql");
  store_->Exec(std::string(db::schema::UpstreamStatements()[1]));
  auto result = BuildAndVerify();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->rows.at("proxies"), 2);
  // b already names a, so pointing a at b would close a loop, and deleting a would leave b without
  // its upstream. Both refusals show that the triggers are active again in the finished database.
  db::Conn conn = Target();
  EXPECT_EQ(conn.ExecScript("UPDATE proxies SET upstream_proxy_id='b' WHERE id='a'").message(), "proxy_upstream_cycle");
  EXPECT_EQ(conn.ExecScript("DELETE FROM proxies WHERE id='a'").message(), "proxy_upstream_in_use");
}

// Three log rows are added and the third is deleted. Copying the two that remain would leave the
// counter at 2, so the value 3 proves that the counter itself was carried over.
TEST_F(RebuildTest, SequencesAndRowsCopied) {
  store_->Exec(R"sql(INSERT INTO api_request_logs (time) VALUES ('t1'),('t2'),('t3');
		DELETE FROM api_request_logs WHERE id=3;
		INSERT INTO groups (id, name) VALUES ('g1','G "quoted"');)sql");
  LegacyProfile p = Profile("p1", 1, R"({"larkspire":{"kernel_version":"146"}})");
  p.group_id = "g1";
  p.notes = "n";
  p.launch_args = R"(["--x"])";
  store_->AddProfile(p);
  auto result = BuildAndVerify();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(Text("SELECT seq FROM sqlite_sequence WHERE name='api_request_logs'"), "3");
  EXPECT_EQ(Text("SELECT count(*) FROM api_request_logs"), "2");
  // Joining with an SQL NULL would make the whole text NULL, so this also proves that the missing
  // proxy and URL list are stored as the text null.
  EXPECT_EQ(Text("SELECT kernel_family || '|' || group_id || '|' || notes || '|' || launch_args || '|' || "
                 "created_at || '|' || proxy || '|' || open_urls FROM profiles"),
            "larkspire|g1|n|[\"--x\"]|2024-01-02 03:04:05|null|null");
  EXPECT_EQ(Text("SELECT display_id FROM profile_display_ids WHERE profile_id='p1'"), "1");
}

// Kernel 146 validates, and 120 fails but is not above 139, so it counts as unsupported. The last
// two have no kernel; one sets only the launch-random switch, which the emptiness test ignores, so
// both count as unconfigured.
TEST_F(RebuildTest, ValidationCounters) {
  store_->AddProfile(Profile("ok", 1, R"({"larkspire":{"kernel_version":"146"}})"));
  store_->AddProfile(Profile("old", 2, R"({"larkspire":{"kernel_version":"120"}})"));
  store_->AddProfile(Profile("none", 3, R"({"larkspire":{}})", R"({"advanced":{"switch_random_finger":true}})"));
  store_->AddProfile(Profile("bare", 4, "{}"));
  auto result = BuildAndVerify();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->profiles, 4);
  EXPECT_EQ(result->validated, 1);
  EXPECT_EQ(result->unsupported, 1);
  EXPECT_EQ(result->unconfigured, 2);
}

// 140 is the lowest major for which a failed validation is an error. The build itself accepts this
// profile; the failure comes from verification, which names the id and not the label.
TEST_F(RebuildTest, SupportedKernelThatFailsValidationFails) {
  store_->AddProfile(
      Profile("bad", 1, R"({"larkspire":{"kernel_version":"140","user_agent":"Mozilla/5.0 Chrome/120.0.0.0"}})"));
  auto result = BuildAndVerify();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("环境 bad 保存校验: ")) << result.error().message();
}

// The platform alone makes the fingerprint differ from an empty one, so a profile without a kernel
// is an error here and is not counted as unconfigured.
TEST_F(RebuildTest, MissingKernelWithMoreThanTheEmptyConfigurationFails) {
  store_->AddProfile(Profile("more", 1, R"({"larkspire":{"platform":"Win32"}})"));
  auto result = BuildAndVerify();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "环境 more 缺少内核且指纹并非空配置");
}

TEST_F(RebuildTest, CountMismatchIsReported) {
  store_->Exec("INSERT INTO groups (id, name) VALUES ('g1','G')");
  auto result = Build();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The expected count is altered by hand to force a mismatch. The message gives the rows found
  // first, then the number expected.
  result->rows["groups"] = 2;
  EXPECT_EQ(VerifyDatabase(step_dir_, *result).message(), "groups 行数不一致: 1 != 2");
}

// The finished directory must open as an ordinary store, this time writable. The profile with the
// unsupported kernel 120 has to be listed too, since verification only counts it.
TEST_F(RebuildTest, ResultOpensWithTheStore) {
  store_->Exec("INSERT INTO groups (id, name) VALUES ('g1','G')");
  store_->AddProfile(Profile("p1", 1, R"({"larkspire":{"kernel_version":"146","platform":"Win32"}})",
                             R"({"proxy":{"scheme":"socks5","host":"h","port":1080},"tags":["t"]})"));
  store_->AddProfile(Profile("p2", 2, R"({"larkspire":{"kernel_version":"120"}})"));
  auto result = BuildAndVerify();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto opened = db::DB::Open(step_dir_);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto profiles = db::Profiles(**opened).ListProfiles();
  ASSERT_TRUE(profiles.has_value()) << profiles.error().message();
  ASSERT_EQ(profiles->size(), 2u);
  for (const auto& p : *profiles) {
    EXPECT_EQ(p.kernel_family, "larkspire");
    // Profiles are picked by id, so the test does not depend on the order of the list. Proxy and
    // tags came from inside the larkspire JSON and must now be in their own columns.
    if (p.id == "p1") {
      EXPECT_EQ(p.display_id, 1);
      ASSERT_TRUE(p.proxy.has_value());
      EXPECT_EQ(p.proxy->json, R"({"scheme":"socks5","host":"h","port":1080})");
      EXPECT_EQ(p.tags, (std::vector<std::string>{"t"}));
    }
  }
  EXPECT_TRUE((*opened)->Close().ok());
}

// Column indexes start at 0, which makes fingerprint number 3. The message has no profile label
// because reading fails before any row is converted.
TEST_F(RebuildTest, NullInATextColumnFailsTheRead) {
  store_->Exec("INSERT INTO profiles (id, name, fingerprint) VALUES ('p1','N',NULL)");
  auto result = Build();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "sql: Scan error on column index 3, name \"fingerprint\": converting NULL to string is unsupported");
}

// A quote inside the name is doubled, so a"b becomes "a""b", which SQLite reads back as the
// original name.
TEST(QuoteIdentifierTest, DoublesInnerQuotes) {
  EXPECT_EQ(QuoteIdentifier("plain"), "\"plain\"");
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
}

}  // namespace
}  // namespace wrenmoor::migrate

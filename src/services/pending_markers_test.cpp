/*
 * Tests the digests, the merge and the life of a marker against a real database in a temporary
 * directory. The fixture creates one profile with cookies and tabs, and the tests then write
 * marker rows by hand to stage each state: absent, matching, stale or empty. Commits and imports
 * are judged by the rows they leave. For refused calls, a snapshot taken beforehand must equal the
 * rows afterwards.
 */
#include "services/pending_markers.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/profiles.h"
#include "jsonutil/record.h"
#include "services/browser_service.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

using testing::SettingsRows;

// The digests are compared with fixed values because they are stored in the settings. If the
// encoding changed, markers written earlier would no longer match and reads would refuse them.
TEST(PendingMarkerDigests, Golden) {
  const std::vector<std::string> none;
  EXPECT_EQ(LarkspireTabsDigest(none), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");  // "[]"
  const std::vector<std::string> blanks{" ", "", "\t"};
  // Blank entries are dropped before hashing, so three of them give the digest of the empty list.
  EXPECT_EQ(LarkspireTabsDigest(blanks), LarkspireTabsDigest(none));
  // ["\u003ca\u003e\u0026b","c"]
  const std::vector<std::string> tabs{"  <a>&b ", "", "c\n"};
  EXPECT_EQ(NormalizeLarkspireTabs(tabs), (std::vector<std::string>{"<a>&b", "c"}));
  EXPECT_EQ(LarkspireTabsDigest(tabs), "82ceceb719b8a950f3a217586fb921ca40e8f7795c15223bfc203e129ac226d4");
  EXPECT_EQ(LarkspireCookieDigest("a=1"), "c22fea5d7428e5cf47ef6354c97c9223c95d6dcdc3e0d2300ff79056b1ff3d85");
  // Cookie text is hashed as it stands: one trailing space gives another digest, whereas tabs are
  // trimmed first.
  EXPECT_EQ(LarkspireCookieDigest("a=1 "), "57021905242605570e02da6d532e7ab2863fbce555f58ddc77d8c167757edfd4");
}

TEST(PendingMarkerMerge, EmptySecondTextKeepsTheFirst) {
  const std::string existing = R"([{"name":"a","value":"1","domain":".x.test"}])";
  auto merged = MergeLarkspireCookies(existing, "");
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  EXPECT_EQ(jsonutil::Encode(*merged), jsonutil::Encode(MergedCookies{existing}));
  // An empty second text is accepted, but one that is not JSON is an error and not treated as
  // empty.
  EXPECT_FALSE(MergeLarkspireCookies(existing, "not json").has_value());
}

// Each test gets its own directory and database, so marker rows do not carry over from one test to
// the next.
class PendingMarkersTest : public ::testing::Test {
 protected:
  PendingMarkersTest() {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    // The service is built on the open database, so the database has to be opened first.
    service_ = std::make_unique<BrowserService>(*db_, dir_.path(), BrowserService::Options{.runtime = runtime_});
    profile_.name = "p";
    profile_.kernel_family = "larkspire";
    profile_.cookies = "a=1";
    // The space around the address and the blank entry are deliberate: the digest has to come out
    // right from a list that is not yet normalised.
    profile_.open_urls = std::vector<std::string>{" https://a.test/ ", ""};
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(profile_).ok());
  }
  ~PendingMarkersTest() override {
    // The service works on the database, so it goes before the database is closed.
    service_.reset();
    (void)db_->Close();
  }
  // An absent row reads as an empty string here, which is how the tests recognise a removed
  // marker; "<error>" stands for a failed read.
  std::string Setting(std::string_view prefix) {
    return db_->GetSetting(std::string(prefix) + profile_.id).value_or("<error>");
  }

  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<testing::FakeRuntime> runtime_ = std::make_shared<testing::FakeRuntime>();
  std::unique_ptr<BrowserService> service_;
  db::Profile profile_;
};

TEST_F(PendingMarkersTest, ReadingThePendingFlags) {
  const std::string tabs = LarkspireTabsDigest(*profile_.open_urls);
  // No marker row exists yet, so the profile comes back with the flag off and no error.
  auto clean = ReadLarkspireTabsPending(*db_, profile_.id);
  ASSERT_TRUE(clean.has_value()) << clean.error().message();
  EXPECT_FALSE(clean->pending);
  EXPECT_EQ(clean->profile.id, profile_.id);

  ASSERT_TRUE(db_->SetSetting(std::string(kTabsPendingKeyPrefix) + profile_.id, tabs).ok());
  EXPECT_TRUE(ReadLarkspireTabsPending(*db_, profile_.id).value().pending);
  // A marker that does not match the stored tabs is an error, not a quiet "not pending".
  ASSERT_TRUE(db_->SetSetting(std::string(kTabsPendingKeyPrefix) + profile_.id, "stale").ok());
  EXPECT_EQ(ReadLarkspireTabsPending(*db_, profile_.id).error().message(),
            "标签页修改待应用标记无效，请重新保存标签页");

  ASSERT_TRUE(db_->SetSetting(std::string(kCookiePendingKeyPrefix) + profile_.id, LarkspireCookieDigest("a=1")).ok());
  EXPECT_TRUE(ReadLarkspireCookiePending(*db_, profile_.id).value().pending);
  // An empty value is still a row. It is compared with the digest of "a=1" and refused, unlike a
  // missing row.
  ASSERT_TRUE(db_->SetSetting(std::string(kCookiePendingKeyPrefix) + profile_.id, "").ok());
  EXPECT_EQ(ReadLarkspireCookiePending(*db_, profile_.id).error().message(),
            "Cookie 修改待应用标记无效，请重新保存 Cookie");
  EXPECT_TRUE(ReadLarkspireCookiePending(*db_, "missing").error().Is(db::ErrNotFound));
}

TEST_F(PendingMarkersTest, Commits) {
  // "a=1" is the cookie text the fixture stored, so this is the digest a launch would have read.
  const std::string digest = LarkspireCookieDigest("a=1");
  ASSERT_TRUE(db_->SetSetting(std::string(kCookiePendingKeyPrefix) + profile_.id, digest).ok());
  ASSERT_TRUE(service_->CompleteLarkspireCookieImport(profile_.id, digest, true).ok());
  EXPECT_EQ(Setting(kCookieAppliedKeyPrefix), digest);
  EXPECT_EQ(Setting(kCookiePendingKeyPrefix), "");
  // Without a pending edit only the applied marker moves.
  ASSERT_TRUE(service_->CompleteLarkspireCookieImport(profile_.id, "other", false).ok());
  // "other" matches no stored text; with `pending` false the digest is written without being
  // compared with anything.
  EXPECT_EQ(Setting(kCookieAppliedKeyPrefix), "other");

  // A pending row changed since the launch read it: nothing is deleted and
  // the applied marker stays.
  ASSERT_TRUE(db_->SetSetting(std::string(kCookiePendingKeyPrefix) + profile_.id, "newer").ok());
  ASSERT_TRUE(db_->SetSetting(std::string(kTabsPendingKeyPrefix) + profile_.id, "newer").ok());
  ASSERT_TRUE(db_->SetSetting(std::string(kTabsAppliedKeyPrefix) + profile_.id, "old").ok());
  // Taken after the newer rows are in place, so it shows exactly what the two refused commits must
  // leave behind.
  const auto before = SettingsRows(*db_);
  EXPECT_EQ(service_->CompleteLarkspireCookieImport(profile_.id, digest, true).message(),
            "Cookie 修改状态已变更，请重新保存环境后重试");
  EXPECT_EQ(service_->CompleteLarkspireTabsReplacement(profile_.id, "expected").message(),
            "标签页修改状态已变更，请重新保存环境后重试");
  // Both commits write the applied marker before their delete finds no row. Equal snapshots
  // therefore show that this first write was undone: the cookie marker is still "other" and the
  // tabs marker still "old".
  EXPECT_EQ(SettingsRows(*db_), before);

  // The same call succeeds once the digest equals the pending row, so the refusal above was due to
  // the value alone.
  ASSERT_TRUE(service_->CompleteLarkspireTabsReplacement(profile_.id, "newer").ok());
  EXPECT_EQ(Setting(kTabsAppliedKeyPrefix), "newer");
  EXPECT_EQ(Setting(kTabsPendingKeyPrefix), "");
}

TEST_F(PendingMarkersTest, CookieImport) {
  // An applied marker is put in place first, so that its removal by the import can be seen.
  ASSERT_TRUE(db_->SetSetting(std::string(kCookieAppliedKeyPrefix) + profile_.id, "applied").ok());
  const std::string text = R"([{"name":"b","value":"2"}])";
  ASSERT_TRUE(StoreLarkspireCookieImport(*db_, profile_.id, text).ok());
  EXPECT_EQ(db::Profiles(*db_).GetProfile(profile_.id).value()->cookies, text);
  EXPECT_EQ(Setting(kCookiePendingKeyPrefix), LarkspireCookieDigest(text));
  EXPECT_EQ(Setting(kCookieAppliedKeyPrefix), "");
  // Reads back through the normal path, which recomputes the digest from the stored cookies, so
  // text and marker are shown to agree.
  EXPECT_TRUE(ReadLarkspireCookiePending(*db_, profile_.id).value().pending);

  // An unknown profile or another family changes nothing.
  db::Profile other{.name = "o", .kernel_family = "chromium"};
  ASSERT_TRUE(db::Profiles(*db_).CreateProfile(other).ok());
  const auto settings = SettingsRows(*db_);
  const auto profiles = db::Profiles(*db_).ListProfiles().value();
  // One id has no profile and the other belongs to a different family; the UPDATE changes no row
  // for either, and both give the same error.
  for (const std::string& id : {std::string("missing"), other.id}) {
    EXPECT_TRUE(StoreLarkspireCookieImport(*db_, id, "x=1").Is(db::ErrNotFound)) << id;
  }
  EXPECT_EQ(SettingsRows(*db_), settings);
  // The profiles are compared as well as the settings, since the import writes to both tables.
  EXPECT_EQ(db::Profiles(*db_).ListProfiles().value(), profiles);
}

}  // namespace
}  // namespace wrenmoor::services

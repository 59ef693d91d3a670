#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "db/errors.h"
#include "db/extensions.h"
#include "db/profiles.h"
#include "db/testing/store_fixture.h"

namespace wrenmoor::db {
namespace {

using ProfilesTest = testing::StoreTest;

std::string BigFingerprint() {
  std::string fp = R"({"ua":"Mozilla/5.0 \"quoted\" <b>","fonts":[)";
  for (int i = 0; i < 200; ++i) fp += (i ? "," : "") + std::string("\"Font ") + std::to_string(i) + "\"";
  return fp + R"(],"screen":{"w":1920,"h":1080},"nested":{"a":[1,2.5,null,true]}})";
}

TEST_F(ProfilesTest, EveryFieldRoundTrips) {
  Exec("INSERT INTO groups (id, name) VALUES ('g1', 'Shop')");
  Exec("INSERT INTO proxies (id, name, protocol, host, port) VALUES ('px1', 'P', 'socks5', 'h', 1080)");
  ExtensionGroup group;
  group.name = "Tools";
  ASSERT_TRUE(Extensions(*db_).CreateExtensionGroup(group).ok());
  Extension a = CreatedExtension("A"), b = CreatedExtension("B");

  Profile p = NewProfile("Alice <main>");
  p.group_id = "g1";
  p.proxy_id = "px1";
  p.extension_group_id = group.id;
  p.extension_ids = std::vector<std::string>{b.id, a.id};
  p.fingerprint.json = BigFingerprint();
  p.kernel_settings.json = R"({"headless":false,"args":["--x"]})";
  p.cookies = "[{\"name\":\"sid\"}]";
  p.open_urls = std::vector<std::string>{"https://a.example/?q=1&r=<2>", "about:blank"};
  p.tags = std::vector<std::string>{"vip", "中文", "line\nbreak", "\u2028"};
  p.platform = "macOS";
  p.proxy = ProxyEndpoint{{R"({"protocol":"http","host":"127.0.0.1","port":8080})"}};
  p.launch_args = std::vector<std::string>{"--lang=en", "--flag=\"q\""};
  p.notes = "notes\twith tab";
  p.status = "running";
  ASSERT_TRUE(Profiles(*db_).CreateProfile(p).ok());
  EXPECT_EQ(p.display_id, 1);
  EXPECT_EQ(p.id.size(), 36u);

  auto got = Profiles(*db_).GetProfile(p.id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  Profile want = p;
  want.status = "stopped";
  // Assignments come back in stored order, which is not the list order.
  std::sort(want.extension_ids->begin(), want.extension_ids->end());
  Profile back = **got;
  std::sort(back.extension_ids->begin(), back.extension_ids->end());
  EXPECT_FALSE(back.created_at.IsZero());
  EXPECT_EQ(back.created_at, back.updated_at);
  want.created_at = back.created_at;
  want.updated_at = back.updated_at;
  EXPECT_EQ(back, want);

  auto list = Profiles(*db_).ListProfiles();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  std::sort((*list)[0].extension_ids->begin(), (*list)[0].extension_ids->end());
  EXPECT_EQ((*list)[0], want);
}

TEST_F(ProfilesTest, CreateFillsIDNumberAndDefaults) {
  Profile p = NewProfile("p");
  ASSERT_TRUE(Profiles(*db_).CreateProfile(p).ok());
  EXPECT_EQ(p.display_id, 1);
  EXPECT_TRUE(p.launch_args.has_value() && p.launch_args->empty());
  EXPECT_EQ(p.id[14], '4') << p.id;  // version 4
  std::string where = " FROM profiles WHERE id='" + p.id + "'";
  EXPECT_EQ(Text("SELECT launch_args" + where), "[]");
  EXPECT_EQ(Text("SELECT tags" + where), "null");
  EXPECT_EQ(Text("SELECT open_urls" + where), "null");
  EXPECT_EQ(Text("SELECT proxy" + where), "null");
  EXPECT_EQ(Text("SELECT fingerprint" + where), "{}");
  EXPECT_EQ(Text("SELECT status" + where), "stopped");

  auto back = Profiles(*db_).GetProfile(p.id);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_FALSE((*back)->tags.has_value());
  EXPECT_FALSE((*back)->open_urls.has_value());
  EXPECT_FALSE((*back)->proxy.has_value());
  EXPECT_TRUE((*back)->launch_args.has_value() && (*back)->launch_args->empty());
  EXPECT_TRUE((*back)->extension_ids.has_value() && (*back)->extension_ids->empty());

  Profile q = NewProfile("q");
  q.id = "chosen-id";
  ASSERT_TRUE(Profiles(*db_).CreateProfile(q).ok());
  EXPECT_EQ(q.id, "chosen-id");
  EXPECT_EQ(q.display_id, 2);
}

TEST_F(ProfilesTest, BlankKernelFamilyIsRefusedBeforeAnyWrite) {
  for (const char* family : {"", "   ", "\t\n", "\u3000"}) {
    Profile p = NewProfile("x");
    p.kernel_family = family;
    auto err = Profiles(*db_).CreateProfile(p);
    EXPECT_TRUE(err == ErrKernelFamilyRequired) << family;
    EXPECT_EQ(Profiles(*db_).UpdateProfile(p), ErrKernelFamilyRequired);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profiles"), 0);
  EXPECT_EQ(Created("ok").display_id, 1) << "no number was consumed";
}

TEST_F(ProfilesTest, NumbersAreNeverReusedAlsoAcrossReopen) {
  Profile one = Created("1"), two = Created("2");
  ASSERT_EQ(two.display_id, 2);
  ASSERT_TRUE(Profiles(*db_).DeleteProfile(two.id).ok());
  EXPECT_EQ(Created("3").display_id, 3);
  Profile four = Created("4");
  ASSERT_TRUE(Profiles(*db_).DeleteProfile(four.id).ok());
  Reopen();
  EXPECT_EQ(Created("5").display_id, 5);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profile_display_ids"), 3);
}

TEST_F(ProfilesTest, ListIsNewestFirstThenInCreationOrder) {
  Profile a = Created("a"), b = Created("b"), c = Created("c");
  Exec("UPDATE profiles SET created_at='2024-01-01 10:00:00'");
  Exec("UPDATE profiles SET created_at='2024-01-02 10:00:00' WHERE id='" + c.id + "'");
  auto list = Profiles(*db_).ListProfiles();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "c");
  EXPECT_EQ((*list)[1].name, "a");
  EXPECT_EQ((*list)[2].name, "b");
}

// The list sorts the rows itself; it must agree with SQLite's ORDER BY for
// every stored form of the creation time, ties included.
TEST_F(ProfilesTest, ListOrderIsTheStoresOrder) {
  const std::vector<std::vector<std::string>> cases = {
      {"'2024-01-01 10:00:00'", "'2024-01-01 10:00:00'", "'2024-01-01 10:00:00'"},
      {"'2024-01-01 10:00:00'", "'2024-01-01T10:00:00Z'", "'2024-01-01 10:00:00.5'", "'2024-01-01 10:00'",
       "'2024-01-01'", "'2023-12-31 23:59:59 +0000 UTC'", "'2024-01-01 10:00:00+08:00'", "'2024-01-01 10:00:00'"},
      {"'2024-01-02'", "'2024-01-02 00:00'", "'2024-01-01 23:00:00'", "'2024-01-02'"},
  };
  for (const auto& created : cases) {
    SCOPED_TRACE(created.front());
    Reopen();
    Exec("DELETE FROM profiles");
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < created.size(); ++i) {
      ids.push_back(Created("p" + std::to_string(i)).id);
      Exec("UPDATE profiles SET created_at=" + created[i] + " WHERE id='" + ids.back() + "'");
    }
    auto want = db_->WithConn([](Conn& c) -> base::Result<std::vector<std::string>> {
      WRENMOOR_ASSIGN_OR_RETURN(auto rows, c.Query("SELECT id FROM profiles ORDER BY created_at DESC, rowid"));
      std::vector<std::string> out;
      for (;;) {
        WRENMOOR_ASSIGN_OR_RETURN(bool more, rows.Step());
        if (!more) return out;
        out.push_back(rows.Text(0));
      }
    });
    ASSERT_TRUE(want.has_value());
    auto list = Profiles(*db_).ListProfiles();
    ASSERT_TRUE(list.has_value()) << list.error().message();
    std::vector<std::string> got;
    for (const auto& p : *list) got.push_back(p.id);
    EXPECT_EQ(got, *want);
  }
}

TEST_F(ProfilesTest, EmptyListAndMissingProfile) {
  auto list = Profiles(*db_).ListProfiles();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  auto got = Profiles(*db_).GetProfile("nope");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST_F(ProfilesTest, UpdateWritesFieldsButNotStatusCreationOrNumber) {
  Profile p = Created("before");
  ASSERT_TRUE(Profiles(*db_).UpdateProfileStatus(p.id, "running").ok());
  Exec("UPDATE profiles SET created_at='2020-01-01 00:00:00', updated_at='2020-01-01 00:00:00'");
  p.name = "after";
  p.tags = std::vector<std::string>{"t"};
  p.status = "error";
  p.display_id = 77;
  ASSERT_TRUE(Profiles(*db_).UpdateProfile(p).ok());
  auto got = Profiles(*db_).GetProfile(p.id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->name, "after");
  EXPECT_EQ((*got)->tags, std::vector<std::string>{"t"});
  EXPECT_EQ((*got)->status, "running");
  EXPECT_EQ((*got)->display_id, 1);
  EXPECT_EQ(Text("SELECT created_at FROM profiles"), "2020-01-01 00:00:00");
  EXPECT_NE(Text("SELECT updated_at FROM profiles"), "2020-01-01 00:00:00");
}

TEST_F(ProfilesTest, UpdateOfAMissingProfileWritesNothing) {
  Profile ghost = NewProfile("ghost");
  ghost.id = "missing";
  std::map<std::string, std::string> settings{{"larkspire_launch_identity:missing", "{}"}};
  const std::optional<std::vector<std::string>> lists[] = {std::nullopt, std::vector<std::string>{}};
  for (const auto& ids : lists) {
    ghost.extension_ids = ids;
    EXPECT_EQ(Profiles(*db_).UpdateProfile(ghost), ErrNotFound);
    EXPECT_EQ(Profiles(*db_).UpdateProfileWithSettings(ghost, settings), ErrNotFound);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM settings WHERE key LIKE 'larkspire_launch_identity:%'"), 0);
}

TEST_F(ProfilesTest, UpdateWithSettingsUpsertsInTheSameTransaction) {
  Profile p = Created("p");
  ASSERT_TRUE(db_->SetSetting("k1", "old").ok());
  ASSERT_TRUE(Profiles(*db_).UpdateProfileWithSettings(p, {{"k1", "new"}, {"k2", "v2"}}).ok());
  EXPECT_EQ(db_->GetSetting("k1").value_or(""), "new");
  EXPECT_EQ(db_->GetSetting("k2").value_or(""), "v2");

  // A failing assignment rolls the settings back with the rest.
  p.name = "renamed";
  p.extension_ids = std::vector<std::string>{"no-such-extension"};
  EXPECT_EQ(Profiles(*db_).UpdateProfileWithSettings(p, {{"k3", "v3"}}), ErrNotFound);
  EXPECT_EQ(db_->GetSetting("k3").value_or("?"), "");
  EXPECT_EQ(Text("SELECT name FROM profiles"), "p");
}

TEST_F(ProfilesTest, ExtensionListOnUpdate) {
  Extension a = CreatedExtension("A"), b = CreatedExtension("B");
  Profile p = NewProfile("p");
  p.extension_ids = std::vector<std::string>{a.id, a.id, b.id};
  ASSERT_TRUE(Profiles(*db_).CreateProfile(p).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profile_extensions"), 2);

  struct Step {
    std::optional<std::vector<std::string>> ids;
    std::int64_t rows;
  };
  const Step steps[] = {
      {std::nullopt, 2},
      {std::vector<std::string>{b.id}, 1},
      {std::nullopt, 1},
      {std::vector<std::string>{}, 0},
  };
  for (const auto& s : steps) {
    p.extension_ids = s.ids;
    ASSERT_TRUE(Profiles(*db_).UpdateProfile(p).ok());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM profile_extensions"), s.rows);
  }
}

TEST_F(ProfilesTest, CreateWithABadExtensionRollsBackTheNumber) {
  Exec("INSERT INTO extensions (id, name, path, browser_type) VALUES ('ff', 'F', '/f', 'firefox')");
  struct Case {
    std::string id;
    base::Error want;
  };
  for (const auto& c : {Case{"nope", ErrNotFound}, Case{"ff", ErrUnsupportedBrowserType}}) {
    Profile p = NewProfile("x");
    p.extension_ids = std::vector<std::string>{c.id};
    EXPECT_EQ(Profiles(*db_).CreateProfile(p), c.want) << c.id;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profiles"), 0);
  EXPECT_EQ(Created("ok").display_id, 1);
}

TEST_F(ProfilesTest, DeleteCascades) {
  Extension a = CreatedExtension("A");
  Profile p = NewProfile("p");
  p.extension_ids = std::vector<std::string>{a.id};
  ASSERT_TRUE(Profiles(*db_).CreateProfile(p).ok());
  Exec("INSERT INTO traffic_sessions (id, profile_id, started_at, stopped_at) VALUES ('t', '" + p.id +
       "', '2024-01-01', '2024-01-01')");
  ASSERT_TRUE(Profiles(*db_).DeleteProfile(p.id).ok());
  ASSERT_TRUE(Profiles(*db_).DeleteProfile(p.id).ok()) << "a missing ID is no error";
  for (const char* table : {"profiles", "profile_extensions", "profile_display_ids", "traffic_sessions"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extensions"), 1);
}

TEST_F(ProfilesTest, StatusChanges) {
  Profile p = Created("p");
  ASSERT_TRUE(Profiles(*db_).UpdateProfileStatus(p.id, "error").ok());
  EXPECT_EQ(Text("SELECT status FROM profiles"), "error");
  auto err = Profiles(*db_).UpdateProfileStatus(p.id, "paused");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(SqliteCode(err) & 0xff, 19) << err.message();  // constraint
  EXPECT_TRUE(Profiles(*db_).UpdateProfileStatus("missing", "stopped").ok());
  Reopen();
  EXPECT_EQ(Text("SELECT status FROM profiles"), "stopped");
}

TEST_F(ProfilesTest, UnreadableRowsFailTheWholeRead) {
  struct Case {
    std::string sql;
    std::string message;  // expected start of the error text after the ID is filled in
  };
  const Case cases[] = {
      {"UPDATE profiles SET kernel_family=char(9) WHERE id='%s'", "profile %s: " + ErrKernelFamilyRequired.message()},
      {"UPDATE profiles SET tags='{bad' WHERE id='%s'", "unmarshal tags for profile %s: "},
      {"UPDATE profiles SET tags='{\"a\":1}' WHERE id='%s'", "unmarshal tags for profile %s: "},
      {"UPDATE profiles SET fingerprint='[1]' WHERE id='%s'", "unmarshal fingerprint for profile %s: "},
      {"UPDATE profiles SET proxy='nul' WHERE id='%s'", "unmarshal proxy for profile %s: "},
      {"UPDATE profiles SET launch_args='[1]' WHERE id='%s'", "unmarshal launch_args for profile %s: "},
      {"UPDATE profiles SET created_at=1700000000 WHERE id='%s'", "scan profile: parsing time \"1700000000\""},
      {"DELETE FROM profile_display_ids WHERE profile_id='%s'", "scan profile: "},
  };
  auto fill = [](std::string text, const std::string& id) {
    if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, id);
    return text;
  };
  for (const auto& c : cases) {
    Reopen();
    Exec("DELETE FROM profiles");
    Profile p = Created("x");
    Created("fine");
    Exec(fill(c.sql, p.id));
    std::string want = fill(c.message, p.id);
    auto list = Profiles(*db_).ListProfiles();
    ASSERT_FALSE(list.has_value()) << c.sql;
    EXPECT_EQ(list.error().message().substr(0, want.size()), want) << list.error().message();
    auto one = Profiles(*db_).GetProfile(p.id);
    ASSERT_FALSE(one.has_value()) << c.sql;
  }
  // Of two unreadable rows the list reports the first in list order, not
  // the first stored.
  Exec("DELETE FROM profiles");
  Profile older = Created("older"), newer = Created("newer");
  Exec("UPDATE profiles SET tags='{bad', created_at='2024-01-01 00:00:00' WHERE id='" + older.id + "'");
  Exec("UPDATE profiles SET launch_args='[1]', created_at='2024-01-02 00:00:00' WHERE id='" + newer.id + "'");
  auto list = Profiles(*db_).ListProfiles();
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().message().starts_with("unmarshal launch_args for profile " + newer.id))
      << list.error().message();
}

TEST_F(ProfilesTest, DeleteTagTrimsAndCountsChangedProfiles) {
  Profile a = NewProfile("a"), b = NewProfile("b"), c = NewProfile("c");
  a.tags = std::vector<std::string>{"vip", " vip", "VIP", "other"};
  b.tags = std::vector<std::string>{"x"};
  ASSERT_TRUE(Profiles(*db_).CreateProfile(a).ok());
  ASSERT_TRUE(Profiles(*db_).CreateProfile(b).ok());
  ASSERT_TRUE(Profiles(*db_).CreateProfile(c).ok());
  Exec("UPDATE profiles SET tags='[\"vip\",1,[\"vip\"],\"\u3000vip\"]' WHERE id='" + b.id + "'");
  Exec("UPDATE profiles SET tags='{\"vip\":\"vip\"}' WHERE id='" + c.id + "'");

  auto n = Profiles(*db_).DeleteProfileTag(" vip\u00a0");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Text("SELECT tags FROM profiles WHERE id='" + a.id + "'"), "[\"VIP\",\"other\"]");
  EXPECT_EQ(Text("SELECT tags FROM profiles WHERE id='" + b.id + "'"), "[1,[\"vip\"]]");
  EXPECT_EQ(Text("SELECT tags FROM profiles WHERE id='" + c.id + "'"), "{\"vip\":\"vip\"}");

  EXPECT_EQ(Profiles(*db_).DeleteProfileTag("vip").value_or(-1), 0);
  for (const char* blank : {"", "  ", "\t\u3000\ufeff"}) {
    auto err = Profiles(*db_).DeleteProfileTag(blank);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error(), ErrEmptyTag);
  }
}

// Creations on several connections at once serialise on the write lock and
// never share a number.
TEST_F(ProfilesTest, ConcurrentCreationsGetDistinctNumbers) {
  std::vector<std::future<std::vector<std::int64_t>>> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(std::async(std::launch::async, [&, w] {
      std::vector<std::int64_t> numbers;
      for (int i = 0; i < 25; ++i) {
        Profile p = NewProfile("w" + std::to_string(w) + "-" + std::to_string(i));
        base::Error err = Profiles(*db_).CreateProfile(p);
        EXPECT_TRUE(err.ok()) << err.message();
        numbers.push_back(p.display_id);
      }
      return numbers;
    }));
  }
  std::vector<std::int64_t> all;
  for (auto& w : workers) {
    auto part = w.get();
    all.insert(all.end(), part.begin(), part.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<std::int64_t> want(100);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(all, want);
}

// The snapshot holds the write lock: a creation on another connection waits
// for the callback to return, and succeeds then.
TEST_F(ProfilesTest, LockedSnapshotMakesOtherWritersWait) {
  Created("existing");
  std::atomic<bool> callback_done{false};
  std::future<base::Error> writer;
  auto err = Profiles(*db_).WithLockedProfiles([&](const std::vector<Profile>& profiles) -> base::Error {
    EXPECT_EQ(profiles.size(), 1u);
    writer = std::async(std::launch::async, [&] {
      Profile p = NewProfile("late");
      base::Error e = Profiles(*db_).CreateProfile(p);
      // Nothing can commit while the lock is held.
      EXPECT_TRUE(callback_done.load());
      return e;
    });
    // Give the writer a chance to reach the lock; the assertion above holds
    // however the threads interleave.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM profiles"), 1) << "readers still read";
    callback_done = true;
    return {};
  });
  ASSERT_TRUE(err.ok()) << err.message();
  base::Error created = writer.get();
  EXPECT_TRUE(created.ok()) << created.message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profiles"), 2);
}

TEST_F(ProfilesTest, LockedSnapshotOutlastingTheBusyTimeoutFailsTheWriter) {
  Options quick;
  quick.busy_timeout = std::chrono::milliseconds(20);
  Reopen(quick);
  auto callback_error = base::Error::New("decided against it");
  auto err = Profiles(*db_).WithLockedProfiles([&](const std::vector<Profile>&) -> base::Error {
    Profile p = NewProfile("blocked");
    base::Error e = std::async(std::launch::async, [&] { return Profiles(*db_).CreateProfile(p); }).get();
    EXPECT_TRUE(IsBusy(e)) << e.message();
    return callback_error;
  });
  EXPECT_TRUE(err.Is(callback_error)) << "the callback's error is the result";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profiles"), 0);
  EXPECT_EQ(Created("after").display_id, 1) << "the lock is released and nothing was reserved";
}

// Callers waiting for the snapshot lock hold no pooled connection, so every
// holder's callback can read through the handle, however many wait.
TEST_F(ProfilesTest, ManyLockedSnapshotsReadThroughTheHandle) {
  const Profile existing = Created("existing");
  constexpr int kCallers = 8;
  std::vector<base::Error> errors(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      errors[i] = Profiles(*db_).WithLockedProfiles([&](const std::vector<Profile>& profiles) -> base::Error {
        // Lets the other callers reach the lock before the reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto one = Profiles(*db_).GetProfile(existing.id);
        if (!one) return one.error();
        auto all = Profiles(*db_).ListProfiles();
        if (!all) return all.error();
        EXPECT_TRUE(one->has_value());
        EXPECT_EQ(all->size(), profiles.size());
        return {};
      });
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_TRUE(errors[i].ok()) << "caller " << i << ": " << errors[i].message();
}

}  // namespace
}  // namespace wrenmoor::db

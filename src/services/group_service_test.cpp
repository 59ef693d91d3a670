#include "services/group_service.h"

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <map>
#include <set>

#include "appevents/events.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/groups.h"
#include "db/profiles.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/services_testutil.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
using testing::FakeRuntime;

class GroupServiceTest : public ::testing::Test {
 protected:
  GroupServiceTest() {
    auto opened = db::DB::Open(data_);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    browser_ = std::make_unique<BrowserService>(*db_, data_, BrowserService::Options{.runtime = runtime_});
    service_ = std::make_unique<GroupService>(*db_, browser_.get());
    unsubscribe_ =
        appevents::Subscribe([this](std::string_view name, const std::any&) { ++events_[std::string(name)]; });
  }
  ~GroupServiceTest() override {
    unsubscribe_();
    service_.reset();
    browser_.reset();
    (void)db_->Close();
  }

  std::string Profile(const std::string& name, std::optional<std::string> group = std::nullopt) {
    db::Profile p;
    p.name = name;
    p.kernel_family = "larkspire";
    p.group_id = std::move(group);
    auto err = db::Profiles(*db_).CreateProfile(p);
    EXPECT_TRUE(err.ok()) << err.message();
    return p.id;
  }
  db::Group Group(const std::string& name) {
    auto created = service_->CreateGroup(db::Group{.Name = name});
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created.has_value() ? *created : db::Group{};
  }
  std::string GroupOf(const std::string& profile_id) {
    auto p = db::Profiles(*db_).GetProfile(profile_id);
    EXPECT_TRUE(p.has_value() && p->has_value());
    return (p.has_value() && p->has_value() && (*p)->group_id) ? *(*p)->group_id : "<none>";
  }
  std::int64_t Count(const std::string& sql) {
    auto n = db_->QueryInt64(sql);
    return n.has_value() ? n->value_or(-1) : -1;
  }

  base::testing::TempDir dir_;
  std::string data_ = dir_ / "data";
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::unique_ptr<BrowserService> browser_;
  std::unique_ptr<GroupService> service_;
  std::map<std::string, int> events_;
  std::function<void()> unsubscribe_;
};

TEST_F(GroupServiceTest, CreateChecksItsInput) {
  ASSERT_TRUE(service_->ServiceStartup(base::Context::Background()).ok());
  const std::int64_t builtin = Count("SELECT COUNT(*) FROM groups");
  std::string han67;
  for (int i = 0; i < 67; ++i) han67 += "组";  // 67 characters, 201 bytes
  struct Case {
    std::string name;
    db::Group input;
    std::string stored_name;  // empty: refused
    std::string stored_color = "";
    std::string stored_icon = "folder";
  } cases[] = {
      {"200 bytes", {.Name = std::string(200, 'a')}, std::string(200, 'a'), "#6366f1"},
      {"201 bytes", {.Name = std::string(201, 'b')}, ""},
      {"67 characters of 3 bytes", {.Name = han67}, ""},
      {"trimmed", {.Name = "  shop \t"}, "shop", "#6366f1"},
      {"blank", {.Name = " \n "}, ""},
      {"colour in either case", {.Name = "c1", .Color = "#0aF09B"}, "c1", "#0aF09B"},
      {"colour without the hash", {.Name = "c2", .Color = "0af09b"}, ""},
      {"five digits", {.Name = "c3", .Color = "#0af09"}, ""},
      {"seven digits", {.Name = "c4", .Color = "#0af09bb"}, ""},
      {"a line feed after the colour", {.Name = "c5", .Color = "#0af09b\n"}, ""},
      {"built-in icon", {.Name = "i1", .Icon = "github"}, "i1", "#6366f1", "github"},
      {"unknown icon", {.Name = "i2", .Icon = "no-such-icon"}, ""},
      {"given id kept", {.ID = "my-group", .Name = "i3"}, "i3", "#6366f1"},
  };
  std::int64_t created = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    auto group = service_->CreateGroup(c.input);
    if (c.stored_name.empty()) {
      ASSERT_FALSE(group.has_value());
      EXPECT_TRUE(group.error() == ErrInvalidGroupInput) << group.error().message();
      EXPECT_EQ(group.error().message(), "分组名称须为 1–200 字节，颜色须为十六进制色值，图标须为支持的预设或图片");
      EXPECT_EQ(events_["groups:changed"], 0);
    } else {
      ASSERT_TRUE(group.has_value()) << group.error().message();
      ++created;
      EXPECT_EQ(group->Name, c.stored_name);
      EXPECT_EQ(group->Color, c.stored_color);
      EXPECT_EQ(group->Icon, c.stored_icon);
      EXPECT_FALSE(group->CreatedAt.IsZero());
      if (!c.input.ID.empty()) {
        EXPECT_EQ(group->ID, c.input.ID);
      }
      EXPECT_EQ(events_["groups:changed"], 1);
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM groups"), builtin + created);
  }
  // A NUL would cut the name short wherever it is read as a C string.
  auto stored = service_->CreateGroup({.Name = "kept"});
  ASSERT_TRUE(stored.has_value());
  ++created;
  for (const std::string& name : {std::string("sh\0op", 5), std::string("\0", 1), std::string("shop\0", 5)}) {
    auto group = service_->CreateGroup({.Name = name});
    ASSERT_FALSE(group.has_value());
    EXPECT_TRUE(group.error() == ErrGroupNameHasNul) << group.error().message();
    db::Group renamed = *stored;
    renamed.Name = name;
    EXPECT_TRUE(service_->UpdateGroup(renamed) == ErrGroupNameHasNul);
    EXPECT_EQ(service_->GetGroup(stored->ID)->value().Name, "kept");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups"), builtin + created);
}

TEST_F(GroupServiceTest, UpdateKeepsAStoredColourOfItsOwn) {
  db::Group group = Group("named colour");
  ASSERT_TRUE(db_->Exec("UPDATE groups SET color = 'red' WHERE id = ?", group.ID).ok());
  events_.clear();

  group.Color = "red";
  group.Name = " renamed ";
  group.Icon = "";
  EXPECT_TRUE(service_->UpdateGroup(group).ok());
  auto stored = *service_->GetGroup(group.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Name, "renamed");
  EXPECT_EQ(stored->Color, "red");
  EXPECT_EQ(stored->Icon, "folder");
  EXPECT_EQ(events_["groups:changed"], 1);

  group.Color = "blue";
  EXPECT_TRUE(service_->UpdateGroup(group) == ErrInvalidGroupInput);
  group.Color = "";  // an empty colour is written empty
  EXPECT_TRUE(service_->UpdateGroup(group).ok());
  EXPECT_EQ((*service_->GetGroup(group.ID))->Color, "");

  EXPECT_TRUE(service_->UpdateGroup(db::Group{.ID = "missing", .Name = "x"}) == db::ErrNotFound);
  EXPECT_EQ(events_["groups:changed"], 2);
  EXPECT_FALSE(service_->GetGroup("missing")->has_value());
}

TEST_F(GroupServiceTest, Assignment) {
  const db::Group group = Group("team");
  const std::string a = Profile("a"), b = Profile("b", group.ID);
  struct Case {
    std::string name;
    std::string group_id;
    std::vector<std::string> ids;
    std::string error;
    std::map<std::string, std::string> groups;  // profile -> group after the call
    int events;
  } cases[] = {
      {"middle id names no profile", group.ID, {a, "missing", b}, "", {{a, group.ID}, {b, group.ID}}, 1},
      {"only missing ids", "", {"missing", "gone"}, "", {{a, group.ID}, {b, group.ID}}, 0},
      {"empty group id clears", "", {b}, "", {{a, group.ID}, {b, "<none>"}}, 1},
      {"group id that names no group",
       "ghost",
       {b, a},
       "更新环境 " + b + " 的分组：",
       {{a, group.ID}, {b, "<none>"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    auto err = service_->AssignProfilesToGroup(c.group_id, c.ids);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
    }
    for (const auto& [id, want] : c.groups) EXPECT_EQ(GroupOf(id), want) << id;
    EXPECT_EQ(events_["profiles:changed"], c.events);
  }

  runtime_->Run(a);
  EXPECT_TRUE(service_->AssignProfilesToGroup("", std::vector<std::string>{a}) == ErrProfileRunning);
  EXPECT_EQ(GroupOf(a), group.ID);
  GroupService without(*db_, nullptr);
  EXPECT_EQ(without.AssignProfilesToGroup("", std::vector<std::string>{b}).message(), "浏览器服务未初始化");
}

TEST_F(GroupServiceTest, DeleteClearsTheMembers) {
  const db::Group group = Group("team"), other = Group("other");
  const std::string a = Profile("a", group.ID), b = Profile("b", group.ID), c = Profile("c", other.ID);
  ASSERT_TRUE(db_->Exec("UPDATE profiles SET updated_at = '2001-01-01 00:00:00'").ok());

  auto members = service_->GetGroupProfiles(group.ID);
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((std::set<std::string>{(*members)[0].id, (*members)[1].id}), (std::set<std::string>{a, b}));
  EXPECT_TRUE(service_->GetGroupProfiles("nobody's")->empty());

  runtime_->Run(b);
  events_.clear();
  EXPECT_TRUE(service_->DeleteGroup(group.ID) == ErrProfileRunning);
  EXPECT_TRUE(service_->GetGroup(group.ID)->has_value());
  EXPECT_EQ(GroupOf(a), group.ID);
  EXPECT_EQ(events_["groups:changed"], 0);

  (void)runtime_->Stop(b);
  EXPECT_TRUE(service_->DeleteGroup(group.ID).ok());
  EXPECT_FALSE(service_->GetGroup(group.ID)->has_value());
  EXPECT_EQ(GroupOf(a), "<none>");
  EXPECT_EQ(GroupOf(b), "<none>");
  EXPECT_EQ(GroupOf(c), other.ID);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profiles WHERE updated_at = '2001-01-01 00:00:00'"), 3);
  EXPECT_EQ(events_["groups:changed"], 1);
  EXPECT_EQ(events_["profiles:changed"], 0);

  // An id that names no group: nothing deleted, still announced.
  EXPECT_TRUE(service_->DeleteGroup("missing").ok());
  EXPECT_EQ(events_["groups:changed"], 2);
  GroupService without(*db_, nullptr);
  EXPECT_EQ(without.DeleteGroup(other.ID).message(), "浏览器服务未初始化");
}

TEST_F(GroupServiceTest, DeleteRetriesWhileTheMembersMove) {
  const db::Group group = Group("team");
  const std::string a = Profile("a", group.ID), b = Profile("b"), c = Profile("c");
  // A profile joins between the first read and the locks: the attempt is
  // repeated with it locked too.
  std::vector<int> attempts;
  auto err = service_->DeleteGroup(group.ID, [&](int attempt) {
    attempts.push_back(attempt);
    if (attempt == 1) {
      ASSERT_TRUE(db_->Exec("UPDATE profiles SET group_id = ? WHERE id = ?", group.ID, b).ok());
    }
  });
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
  EXPECT_EQ(GroupOf(b), "<none>");

  // Moving on every attempt ends with the persistent message, nothing deleted.
  const db::Group second = Group("second");
  const std::string order[] = {a, b, c};
  err = service_->DeleteGroup(second.ID, [&](int attempt) {
    ASSERT_TRUE(db_->Exec("UPDATE profiles SET group_id = ? WHERE id = ?", second.ID, order[attempt - 1]).ok());
  });
  EXPECT_EQ(err.message(), "分组的环境归属持续变化，请重试");
  EXPECT_TRUE(service_->GetGroup(second.ID)->has_value());
  for (const auto& id : order) EXPECT_EQ(GroupOf(id), second.ID);
}

TEST_F(GroupServiceTest, GroupLinkColumns) {
  auto ids = db_->WithConn([](db::Conn& conn) { return GroupLinkedProfileIDs(conn, "proxy_id", "x"); });
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().message(), "不支持的分组关联列");
}

}  // namespace
}  // namespace wrenmoor::services

#include <gtest/gtest.h>

#include "db/errors.h"
#include "db/extensions.h"
#include "db/profiles.h"
#include "db/testing/store_fixture.h"

namespace wrenmoor::db {
namespace {

using ExtensionsTest = testing::StoreTest;

std::vector<std::string> Names(const std::vector<Extension>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

TEST_F(ExtensionsTest, CreateFillsDefaultsAndReadsBackEveryField) {
  Extension e;
  e.name = "Wallet";
  e.version = "1.2.3";
  e.description = "d";
  e.author = "a";
  e.homepage_url = "https://w.example";
  e.path = "/data/extensions/w";
  e.icon_path = "/data/extensions/w/icon.png";
  e.manifest_version = 3;
  e.source_id = "abcdef";
  ASSERT_TRUE(Extensions(*db_).CreateExtension(e).ok());
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_EQ(e.browser_type, "larkspire");
  EXPECT_EQ(e.install_source, "local_file");

  auto list = Extensions(*db_).ListExtensions();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  Extension back = (*list)[0];
  EXPECT_FALSE(back.created_at.IsZero());
  e.created_at = back.created_at;
  EXPECT_EQ(back, e);

  auto by_source = Extensions(*db_).GetExtensionBySource("local_file", "abcdef");
  ASSERT_TRUE(by_source.has_value());
  EXPECT_EQ(*by_source, e);
  auto none = Extensions(*db_).GetExtensionBySource("chrome_web_store", "abcdef");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrNotFound);

  EXPECT_EQ(Extensions(*db_).ExtensionExistsByNameVersion("Wallet", "1.2.3").value_or(false), true);
  EXPECT_EQ(Extensions(*db_).ExtensionExistsByNameVersion("Wallet", "1.2").value_or(true), false);
}

TEST_F(ExtensionsTest, BrowserTypes) {
  const std::pair<const char*, bool> cases[] = {
      {"larkspire", true}, {"chromium", true}, {"both", true}, {"Chromium", false}, {"firefox", false}};
  for (const auto& [type, ok] : cases) {
    Extension e;
    e.name = type;
    e.path = "/p";
    e.browser_type = type;
    auto err = Extensions(*db_).CreateExtension(e);
    if (ok) {
      EXPECT_TRUE(err.ok()) << type;
    } else {
      EXPECT_EQ(err, ErrUnsupportedBrowserType) << type;
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extensions"), 3);

  for (const char* type : {"", "both", "chromium"}) {
    ExtensionGroup g;
    g.name = "g";
    g.browser_type = type;
    ASSERT_TRUE(Extensions(*db_).CreateExtensionGroup(g).ok()) << type;
    EXPECT_EQ(g.browser_type, "larkspire");
  }
  ExtensionGroup bad;
  bad.browser_type = "edge";
  EXPECT_EQ(Extensions(*db_).CreateExtensionGroup(bad), ErrUnsupportedBrowserType);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extension_groups WHERE browser_type='larkspire'"), 3);
}

TEST_F(ExtensionsTest, GroupsListMembersByNameAndRename) {
  Extension b = CreatedExtension("B"), a = CreatedExtension("A");
  ExtensionGroup g1, g2;
  g1.name = "zeta";
  g2.name = "alpha";
  ASSERT_TRUE(Extensions(*db_).CreateExtensionGroup(g1).ok());
  ASSERT_TRUE(Extensions(*db_).CreateExtensionGroup(g2).ok());
  ASSERT_TRUE(Extensions(*db_).AddExtensionToGroup(g1.id, b.id).ok());
  ASSERT_TRUE(Extensions(*db_).AddExtensionToGroup(g1.id, a.id).ok());
  ASSERT_TRUE(Extensions(*db_).AddExtensionToGroup(g1.id, a.id).ok()) << "existing membership is ignored";
  EXPECT_FALSE(Extensions(*db_).AddExtensionToGroup(g1.id, "missing").ok()) << "foreign key";

  auto groups = Extensions(*db_).ListExtensionGroups();
  ASSERT_TRUE(groups.has_value()) << groups.error().message();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].name, "alpha");
  EXPECT_TRUE((*groups)[0].extensions.empty());
  EXPECT_EQ(Names((*groups)[1].extensions), (std::vector<std::string>{"A", "B"}));

  EXPECT_EQ(Names(Extensions(*db_).GetExtensionGroupExtensions(g1.id).value_or(std::vector<Extension>{})),
            (std::vector<std::string>{"A", "B"}));
  auto missing = Extensions(*db_).GetExtensionGroupExtensions("no-group");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  ASSERT_TRUE(Extensions(*db_).UpdateExtensionGroup(g2.id, "omega").ok());
  EXPECT_EQ(Text("SELECT name FROM extension_groups WHERE id='" + g2.id + "'"), "omega");
}

TEST_F(ExtensionsTest, WriteGroupReplacesMembersOnTheCallersConnection) {
  Extension a = CreatedExtension("A"), b = CreatedExtension("B");
  ExtensionGroup g;
  g.name = "  Work  ";
  g.browser_type = "both";
  g.extensions = {a, a, b};
  auto err = db_->InTx([&](Tx& tx) { return Extensions::WriteExtensionGroup(tx.conn(), g); });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(g.name, "Work");
  EXPECT_EQ(g.browser_type, "larkspire");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extension_group_members"), 2);

  // Update keeps the stored type and replaces the members.
  Exec("UPDATE extension_groups SET browser_type='chromium'");
  g.name = "Play";
  g.browser_type = "";
  g.extensions = {b};
  err = db_->WithConn([&](Conn& c) { return Extensions::WriteExtensionGroup(c, g); });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(g.browser_type, "chromium");
  EXPECT_EQ(Text("SELECT name FROM extension_groups"), "Play");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extension_group_members"), 1);

  struct Case {
    std::string name, id, member;
    std::string message;
  };
  Exec("UPDATE extension_groups SET browser_type='edge'");
  const Case cases[] = {
      {"   ", g.id, b.id, "扩展分组名称不能为空"},
      {"x", g.id, "missing", ErrNotFound.message()},
      {"x", "no-such-group", b.id, "sql: no rows in result set"},
      {"x", g.id, b.id, ErrUnsupportedBrowserType.message()},
  };
  for (const auto& c : cases) {
    ExtensionGroup w;
    w.id = c.id;
    w.name = c.name;
    Extension m;
    m.id = c.member;
    w.extensions = {m};
    auto e = db_->WithConn([&](Conn& conn) { return Extensions::WriteExtensionGroup(conn, w); });
    EXPECT_EQ(e.message(), c.message) << c.name << "/" << c.id << "/" << c.member;
  }
  EXPECT_EQ(Text("SELECT name FROM extension_groups"), "Play") << "failures write nothing";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extension_group_members"), 1);
}

TEST_F(ExtensionsTest, ProfileAssignmentsAndEffectiveSet) {
  Extension a = CreatedExtension("A"), b = CreatedExtension("B"), c = CreatedExtension("C");
  Profile p = Created("p");
  ASSERT_TRUE(Extensions(*db_).AssignExtensionToProfile(p.id, b.id).ok());
  ASSERT_TRUE(Extensions(*db_).AssignExtensionToProfile(p.id, a.id).ok());
  ASSERT_TRUE(Extensions(*db_).AssignExtensionToProfile(p.id, a.id).ok());
  EXPECT_FALSE(Extensions(*db_).AssignExtensionToProfile("missing", a.id).ok());
  EXPECT_EQ(Names(Extensions(*db_).GetProfileExtensions(p.id).value_or(std::vector<Extension>{})),
            (std::vector<std::string>{"A", "B"}));
  ASSERT_TRUE(Extensions(*db_).RemoveExtensionFromProfile(p.id, b.id).ok());

  ExtensionGroup g;
  g.name = "g";
  ASSERT_TRUE(Extensions(*db_).CreateExtensionGroup(g).ok());
  ASSERT_TRUE(Extensions(*db_).AddExtensionToGroup(g.id, c.id).ok());

  struct Step {
    std::optional<std::string> group;
    std::vector<std::string> effective;
  };
  const Step steps[] = {
      {std::nullopt, {"A"}},
      {g.id, {"C"}},
      {"deleted-group", {}},
  };
  for (const auto& s : steps) {
    Profile q = p;
    q.extension_group_id = s.group;
    EXPECT_EQ(Names(Extensions(*db_).GetEffectiveProfileExtensions(q).value_or(std::vector<Extension>{})), s.effective);
  }

  Exec("UPDATE profiles SET updated_at='2020-01-01 00:00:00'");
  ASSERT_TRUE(Extensions(*db_).SetProfileExtensionGroup(p.id, g.id).ok());
  EXPECT_EQ(Text("SELECT extension_group_id FROM profiles"), g.id);
  EXPECT_NE(Text("SELECT updated_at FROM profiles"), "2020-01-01 00:00:00");
  ASSERT_TRUE(Extensions(*db_).SetProfileExtensionGroup(p.id, std::nullopt).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profiles WHERE extension_group_id IS NULL"), 1);
}

TEST_F(ExtensionsTest, DeletesCascade) {
  Extension a = CreatedExtension("A"), b = CreatedExtension("B");
  ExtensionGroup g;
  g.name = "g";
  ASSERT_TRUE(Extensions(*db_).CreateExtensionGroup(g).ok());
  ASSERT_TRUE(Extensions(*db_).AddExtensionToGroup(g.id, a.id).ok());
  ASSERT_TRUE(Extensions(*db_).AddExtensionToGroup(g.id, b.id).ok());
  Profile p = NewProfile("p");
  p.extension_ids = std::vector<std::string>{a.id, b.id};
  p.extension_group_id = g.id;
  ASSERT_TRUE(Profiles(*db_).CreateProfile(p).ok());

  ASSERT_TRUE(Extensions(*db_).DeleteExtension(a.id).ok());
  ASSERT_TRUE(Extensions(*db_).DeleteExtension(a.id).ok()) << "an absent ID succeeds";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profile_extensions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extension_group_members"), 1);

  Exec("DELETE FROM extension_groups");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM extension_group_members"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM profiles WHERE extension_group_id IS NULL"), 1);
}

}  // namespace
}  // namespace wrenmoor::db

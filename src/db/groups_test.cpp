#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "db/db.h"
#include "db/groups.h"
#include "db/testing/store_fixture.h"
#include "db/testing/testutil.h"

namespace wrenmoor::db {
namespace {

using testing::TempDir;

constexpr std::string_view kPresetsKey = "groups:builtin-presets:v1";
constexpr std::string_view kEcommerceKey = "groups:builtin-ecommerce-presets:v1";
constexpr std::string_view kColorsKey = "groups:builtin-brand-colors:v1";

struct Row {
  std::string name, icon, color;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name << "/" << r.icon << "/" << r.color; }

class GroupsTest : public testing::StoreTest {
 protected:
  std::vector<Row> Rows() {
    auto groups = Groups(*db_).ListGroups();
    EXPECT_TRUE(groups.has_value()) << groups.error().message();
    std::vector<Row> rows;
    for (const auto& g : groups.value_or(std::vector<Group>{})) rows.push_back({g.Name, g.Icon, g.Color});
    return rows;
  }

  std::map<std::string, std::string> Markers() {
    std::map<std::string, std::string> out;
    for (auto key : {kPresetsKey, kEcommerceKey, kColorsKey}) {
      auto v = db_->WithConn([&](Conn& c) { return c.QueryText("SELECT value FROM settings WHERE key=?", key); });
      if (v.has_value() && v->has_value()) out[std::string(key)] = **v;
    }
    return out;
  }

  void Insert(std::string_view name, std::string_view icon, std::string_view color) {
    static int n = 0;
    ASSERT_TRUE(db_->Exec("INSERT INTO groups (id, name, icon, color) VALUES (?,?,?,?)", "seed-" + std::to_string(++n),
                          name, icon, color)
                    .ok());
  }
};

const std::vector<Row> kFreshPresets = {
    {"ChatGPT", "chatgpt", "#000000"},     {"Claude", "claude", "#D97757"},
    {"Facebook", "facebook", "#0866FF"},   {"Amazon", "amazon", "#FF9900"},
    {"Instagram", "instagram", "#E4405F"}, {"TikTok", "tiktok", "#000000"},
    {"YouTube", "youtube", "#FF0033"},     {"X", "x", "#000000"},
    {"Google", "google", "#4285F4"},       {"Telegram", "telegram", "#26A5E4"},
    {"Temu", "temu", "#FB7701"},           {"SHEIN", "shein", "#000000"},
    {"Shopify", "shopify", "#95BF47"},     {"eBay", "ebay", "#F02D2D"},
    {"Walmart", "walmart", "#0053E2"},     {"AliExpress", "aliexpress", "#FF474C"},
    {"Etsy", "etsy", "#F1641E"},           {"Shopee", "shopee", "#EE4D2D"},
    {"Lazada", "lazada", "#0F146D"},       {"Mercado Libre", "mercadolibre", "#FFE600"},
};

TEST_F(GroupsTest, CreateFillsDefaultsAndUpdateStoresAsGiven) {
  Group g;
  g.Name = " Work ";
  ASSERT_TRUE(Groups(*db_).CreateGroup(g).ok());
  EXPECT_EQ(g.ID.size(), 36u);
  EXPECT_EQ(g.ID[14], '4');
  EXPECT_EQ(g.Color, "#6366f1");
  EXPECT_EQ(g.Icon, "folder");
  EXPECT_FALSE(g.CreatedAt.IsZero());

  auto got = Groups(*db_).GetGroup(g.ID);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Name, " Work ");
  EXPECT_EQ((*got)->CreatedAt, g.CreatedAt);

  g.Color = "";
  g.Icon = "  github ";
  g.Name = "Play";
  ASSERT_TRUE(Groups(*db_).UpdateGroup(g).ok());
  EXPECT_EQ(Rows(), (std::vector<Row>{{"Play", "github", ""}}));

  Group ghost{"no-such-id", "Ghost", "#fff", "star", base::Time()};
  EXPECT_TRUE(Groups(*db_).UpdateGroup(ghost).ok());
  EXPECT_TRUE(Groups(*db_).DeleteGroup("no-such-id").ok());
  auto none = Groups(*db_).GetGroup("no-such-id");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(Groups(*db_).DeleteGroup(g.ID).ok());
  EXPECT_TRUE(Rows().empty());
}

TEST_F(GroupsTest, RefusedIconWritesNothing) {
  Group g{"", "Bad", "", "GitHub", {}};
  base::Error err = Groups(*db_).CreateGroup(g);
  EXPECT_TRUE(err.Is(ErrInvalidGroupIcon)) << err.message();
  EXPECT_TRUE(Rows().empty());

  Group ok{"", "Good", "#111111", "star", {}};
  ASSERT_TRUE(Groups(*db_).CreateGroup(ok).ok());
  ok.Icon = "data:image/png;base64,QQ==";
  ok.Name = "Renamed";
  EXPECT_TRUE(Groups(*db_).UpdateGroup(ok).Is(ErrInvalidGroupIcon));
  EXPECT_EQ(Rows(), (std::vector<Row>{{"Good", "star", "#111111"}}));
}

TEST_F(GroupsTest, ListOrdersByCreationThenInsertion) {
  ASSERT_TRUE(db_->Exec("INSERT INTO groups (id, name, created_at) VALUES\n"
                        " ('a', 'late', '2025-02-01 00:00:00'), ('b', 'early-1', '2025-01-01 00:00:00'),\n"
                        " ('c', 'early-2', '2025-01-01 00:00:00')")
                  .ok());
  std::vector<std::string> names;
  for (const auto& r : Rows()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"early-1", "early-2", "late"}));
}

TEST_F(GroupsTest, FreshDatabaseGetsEveryPresetOnce) {
  ASSERT_TRUE(Groups(*db_).EnsureBuiltinGroups().ok());
  EXPECT_EQ(Rows(), kFreshPresets);
  EXPECT_EQ(Markers(),
            (std::map<std::string, std::string>{
                {std::string(kPresetsKey), "1"}, {std::string(kEcommerceKey), "1"}, {std::string(kColorsKey), "1"}}));

  ASSERT_TRUE(Groups(*db_).EnsureBuiltinGroups().ok());
  EXPECT_EQ(Rows().size(), 20u);

  // A deleted built-in group stays deleted.
  ASSERT_TRUE(db_->Exec("DELETE FROM groups WHERE name='Claude'").ok());
  ASSERT_TRUE(Groups(*db_).EnsureBuiltinGroups().ok());
  EXPECT_EQ(Rows().size(), 19u);
}

TEST_F(GroupsTest, AdoptsGroupsWithTheSameNormalisedName) {
  Insert("chat GPT ", "", "#123456");
  Insert("CHATGPT", "star", "#654321");
  Insert("mercadolibre", "  ", "#abcdef");
  ASSERT_TRUE(Groups(*db_).EnsureBuiltinGroups().ok());

  std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 3u + 18u);
  EXPECT_EQ(rows[0], (Row{"chat GPT ", "chatgpt", "#123456"}));
  EXPECT_EQ(rows[1], (Row{"CHATGPT", "star", "#654321"}));
  EXPECT_EQ(rows[2], (Row{"mercadolibre", "mercadolibre", "#abcdef"}));
  for (const auto& r : rows) {
    EXPECT_NE(r.name, "ChatGPT");
    EXPECT_NE(r.name, "Mercado Libre");
  }
}

TEST_F(GroupsTest, ColourFixAloneWhenBothBatchesAreDone) {
  ASSERT_TRUE(db_->SetSetting(kPresetsKey, "1").ok());
  ASSERT_TRUE(db_->SetSetting(kEcommerceKey, "1").ok());
  Insert("ChatGPT", "chatgpt", "#10A37F");
  Insert("Facebook", "facebook", "#1877F2");
  Insert("TikTok", "tiktok", "#25F4EE");
  Insert("X", "x", "#71717A");
  Insert("ChatGPT", "chatgpt", "#222222");  // the user's own colour
  Insert("Facebook", "globe", "#1877F2");   // another icon: not a built-in group
  Insert("tiktok", "tiktok", "#25F4EE");    // the fix matches names exactly
  ASSERT_TRUE(Groups(*db_).EnsureBuiltinGroups().ok());
  EXPECT_EQ(Rows(), (std::vector<Row>{
                        {"ChatGPT", "chatgpt", "#000000"},
                        {"Facebook", "facebook", "#0866FF"},
                        {"TikTok", "tiktok", "#000000"},
                        {"X", "x", "#000000"},
                        {"ChatGPT", "chatgpt", "#222222"},
                        {"Facebook", "globe", "#1877F2"},
                        {"tiktok", "tiktok", "#25F4EE"},
                    }));
  EXPECT_EQ(Markers().count(std::string(kColorsKey)), 1u);
}

TEST_F(GroupsTest, FailedSetupLeavesNoMarkersAndNoGroups) {
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse_temu BEFORE INSERT ON groups WHEN NEW.name='Temu'\n"
                        " BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  base::Error err = Groups(*db_).EnsureBuiltinGroups();
  EXPECT_EQ(err.message(), "create builtin group: refused");
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Markers().empty());

  ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse_temu").ok());
  ASSERT_TRUE(Groups(*db_).EnsureBuiltinGroups().ok());
  EXPECT_EQ(Rows(), kFreshPresets);
}

// Several processes open one new database and set the presets up at the
// same moment; each batch must be applied exactly once.
TEST(BuiltinGroupsRace, ProcessesOnOneFileSeedOnce) {
  TempDir dir;
  constexpr int kProcesses = 16;
  auto statuses = testing::RunTogether(kProcesses, [&](int i) {
    auto db = DB::Open(dir.path());
    base::Error err = db.has_value() ? Groups(*(*db)).EnsureBuiltinGroups() : db.error();
    if (!err.ok()) std::fprintf(stderr, "child %d: %s\n", i, err.message().c_str());
    return err.ok();
  });
  EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0));

  auto db = DB::Open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto groups = Groups(*(*db)).ListGroups();
  ASSERT_TRUE(groups.has_value());
  std::vector<Row> rows;
  for (const auto& g : *groups) rows.push_back({g.Name, g.Icon, g.Color});
  EXPECT_EQ(rows, kFreshPresets);
}

}  // namespace
}  // namespace wrenmoor::db

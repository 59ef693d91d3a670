#include "api/groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/test_backend.h"
#include "base/strings.h"
#include "jsonutil/json.h"

namespace wrenmoor::api {
namespace {

using jsonutil::Json;
using ::testing::ElementsAre;

Json Body(const testing::HttpResult& res) {
  auto parsed = jsonutil::Parse(res.body);
  return parsed ? *parsed : Json();
}

TEST(GroupValidation, NameColourAndIcon) {
  struct Case {
    db::Group in;
    std::string kept;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{.Name = " Work ", .Color = "#ABCDEF"}, "", ""},
      {{.Name = "Work", .Color = "#abcdef"}, "", ""},
      {{.Name = "Work", .Color = ""}, "", ""},
      {{.Name = "Work", .Color = "red"}, "red", ""},  // a stored colour stays valid
      {{.Name = "Work", .Color = "red"}, "", "color must be a six-digit hex color, for example #6366f1"},
      {{.Name = "Work", .Color = "#abc"}, "", "color must be a six-digit hex color, for example #6366f1"},
      {{.Name = "Work", .Color = "#abcdeg"}, "", "color must be a six-digit hex color, for example #6366f1"},
      {{.Name = "   "}, "", "name must contain 1..200 bytes"},
      {{.Name = std::string(201, 'n')}, "", "name must contain 1..200 bytes"},
      {{.Name = " " + std::string(200, 'n') + " "}, "", ""},
      {{.Name = std::string("Wo\0rk", 5)}, "", "name must not contain a NUL character"},
      {{.Name = "Work", .Icon = "not-an-icon"},
       "",
       "icon must be a supported preset or a PNG, JPEG or WebP data image up to 128 KiB"},
      {{.Name = "Work", .Icon = "github"}, "", ""},
  };
  for (const auto& c : cases) {
    db::Group g = c.in;
    auto err = ValidateGroup(g, c.kept);
    SCOPED_TRACE(c.in.Name + " " + c.in.Color + " " + c.in.Icon);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(g.Name, std::string(base::TrimSpace(c.in.Name)));
      EXPECT_EQ(g.Icon, c.in.Icon.empty() ? "folder" : c.in.Icon);
    } else {
      EXPECT_EQ(err.message(), c.message);
    }
  }
}

class GroupsTest : public testing::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    backend_->groups["g1"] =
        db::Group{.ID = "g1", .Name = "Work", .Color = "red", .Icon = "folder", .CreatedAt = base::Time::Unix(20)};
    backend_->groups["g0"] =
        db::Group{.ID = "g0", .Name = "Home", .Color = "#6366f1", .Icon = "star", .CreatedAt = base::Time::Unix(20)};
    backend_->groups["g2"] =
        db::Group{.ID = "g2", .Name = "Old work", .Color = "#6366f1", .Icon = "x", .CreatedAt = base::Time::Unix(10)};
    for (const char* id : {"p1", "p2", "p3"}) backend_->profiles[id] = db::Profile{.id = id, .name = id};
  }
};

TEST_F(GroupsTest, ListOldestFirstAndFindByName) {
  for (const auto& [query, ids] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"", {"g2", "g0", "g1"}}, {"?q=WORK", {"g2", "g1"}}, {"?page=2&page_size=2", {"g1"}}}) {
    const Json list = Body(Authed("GET", "/api/v1/groups" + query));
    std::vector<std::string> got;
    for (const auto& item : list["items"]) got.push_back(item["id"]);
    EXPECT_EQ(got, ids) << query;
    EXPECT_EQ(list["total"], ids.size() == 1 ? 3 : ids.size()) << query;
  }
  EXPECT_EQ(Body(Authed("GET", "/api/v1/groups/g1"))["color"], "red");
  EXPECT_EQ(Authed("GET", "/api/v1/groups/none").status, 404);
}

TEST_F(GroupsTest, CreateAndChange) {
  auto created = Authed("POST", "/api/v1/groups", R"({"name":" Team ","icon":""})");
  ASSERT_EQ(created.status, 201) << created.body;
  const Json body = Body(created);
  EXPECT_EQ(created.Header("location"), "/api/v1/groups/" + body["id"].get<std::string>());
  EXPECT_EQ(body["name"], "Team");
  EXPECT_EQ(body["icon"], "folder");
  EXPECT_EQ(body["color"], "#6366f1");
  EXPECT_EQ(Authed("POST", "/api/v1/groups", R"({"name":"T","color":"red"})").status, 422);
  EXPECT_EQ(Authed("POST", "/api/v1/groups", R"({"name":"T","color":null})").status, 422);
  EXPECT_EQ(Authed("POST", "/api/v1/groups", R"({"name":"T","id":"g9"})").status, 400);
  const auto nul = Authed("POST", "/api/v1/groups", R"({"name":"Te\u0000am"})");
  EXPECT_EQ(nul.status, 422) << nul.body;
  EXPECT_EQ(Body(nul)["error"]["message"], "name must not contain a NUL character");

  auto renamed = Authed("PATCH", "/api/v1/groups/g1", R"({"name":"Renamed"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Body(renamed)["color"], "red");
  EXPECT_EQ(Body(renamed)["name"], "Renamed");
  EXPECT_EQ(Authed("PATCH", "/api/v1/groups/g0", R"({"color":"blue"})").status, 422);
  EXPECT_EQ(Authed("PATCH", "/api/v1/groups/none", R"({"name":"x"})").status, 404);
  EXPECT_EQ(Authed("DELETE", "/api/v1/groups/g2").status, 204);
  EXPECT_EQ(Authed("DELETE", "/api/v1/groups/g2").status, 404);
}

TEST_F(GroupsTest, AssignmentChecksEveryProfileBeforeWriting) {
  std::string ids101;
  for (int i = 0; i < 101; ++i) ids101 += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  backend_->running.insert("p2");
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {R"({"profile_ids":[)" + ids101 + "]}", 422, "invalid_input"},
      {R"({"profile_ids":["p1","p1"]})", 422, "invalid_input"},
      {R"({"profile_ids":[]})", 422, "invalid_input"},
      {R"({"profile_ids":["p1","p2","p3"]})", 409, "profile_running"},
      {R"({"profile_ids":["p1","nobody"]})", 404, "not_found"},
      {R"({"profile_ids":["p1"],"group_id":"g1"})", 400, "invalid_json"},
  };
  for (const auto& c : cases) {
    auto res = Authed("POST", "/api/v1/groups/g1/profiles", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(Body(res)["error"]["code"], c.code) << c.body;
  }
  EXPECT_TRUE(backend_->Calls().empty());
  EXPECT_EQ(Authed("POST", "/api/v1/groups/none/profiles", R"({"profile_ids":["p1"]})").status, 404);

  auto assigned = Authed("POST", "/api/v1/groups/g1/profiles", R"({"profile_ids":["p1","p3"]})");
  EXPECT_EQ(assigned.status, 200);
  EXPECT_EQ(Body(assigned), Json::parse(R"({"status":"assigned","count":2})"));
  EXPECT_THAT(backend_->Calls(), ElementsAre("AssignProfilesToGroup g1 2"));
}

}  // namespace
}  // namespace wrenmoor::api

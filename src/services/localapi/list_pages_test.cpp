// The profile list over REST and the service: every page, filter and count
// is the one that the whole list, filtered, ordered and cut in memory,
// gives on the same store, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/body.h"
#include "api/redaction.h"
#include "base/strings.h"
#include "db/group.h"
#include "db/groups.h"
#include "db/profile_json.h"
#include "db/profiles.h"
#include "db/proxies.h"
#include "db/proxy.h"
#include "jsonutil/record.h"
#include "services/localapi/localapi_testutil.h"
#include "services/profile_launch_testutil.h"

namespace wrenmoor::services::localapi {
namespace {

// The query of one list request, as the oracle reads it.
struct ListQuery {
  std::string q;
  std::string group_id;
  std::string proxy_id;
  std::string status;
  int page = 1;
  int page_size = 50;
};

class LocalAPIProfileListTest : public testing::LocalAPIServerTest {
 protected:
  void SetUp() override {
    testing::LocalAPIServerTest::SetUp();
    FillStore();
  }

  // 41 profiles: names in several scripts and cases, two groups, two saved
  // proxies, creation times with ties, one written in another text form, a
  // few running.
  void FillStore() {
    for (const char* name : {"Alpha", "Beta"}) {
      db::Group g{.Name = name, .Color = "#6366f1", .Icon = "folder"};
      ASSERT_TRUE(db::Groups(*db_).CreateGroup(g).ok());
      groups_.push_back(g.ID);
    }
    for (const char* name : {"one", "two"}) {
      db::Proxy p{.Name = name, .Protocol = "socks5", .Host = std::string(name) + ".example.test", .Port = 1080};
      p.Password = "secret";
      ASSERT_TRUE(db::Proxies(*db_).CreateProxy(p).ok());
      proxies_.push_back(p.ID);
    }
    const std::vector<std::string> names = {"Profile 12",
                                            "profile 3",
                                            "ÄRGER straße",
                                            "ärger",
                                            "Straße",
                                            "STRASSE",
                                            "Σίσυφος",
                                            "ΣΊΣΥΦΟΣ",
                                            "12",
                                            "x12y",
                                            "  spaced  ",
                                            "Kelvin K",
                                            "日本語",
                                            "Ünïcödé",
                                            "ab\xff"
                                            "cd"};
    for (int i = 0; i < 41; ++i) {
      const std::string name =
          names[static_cast<std::size_t>(i) % names.size()] + (i >= 15 ? " " + std::to_string(i) : "");
      db::Profile p = services::testing::StoredProfile(
          *services_->browser, *db_, 150, [&](chromium::Fingerprint&, db::Profile& profile) {
            profile.name = name;
            profile.cookies = "[]";
            if (i % 3 == 0) profile.group_id = groups_[0];
            if (i % 5 == 0) profile.group_id = groups_[1];
            if (i % 4 == 1) profile.proxy_id = proxies_[i % 8 == 1 ? 0 : 1];
            if (i % 7 == 2) {
              profile.proxy = db::ProxyEndpoint{{R"({"scheme":"socks5","host":"127.0.0.1","port":1,)"
                                                 R"("username":"u","password":"pw"})"}};
            }
            if (i % 2 == 0) profile.tags = std::vector<std::string>{"t"};
          });
      // Seconds in a few runs of ties, not in creation order.
      const int second = (i * 7) % 13;
      ASSERT_FALSE(db_->Exec(
          "UPDATE profiles SET created_at=? WHERE id=?",
          "2026-03-0" + std::to_string(1 + i % 3) + " 10:00:" + (second < 10 ? "0" : "") + std::to_string(second),
          p.id));
      ids_.push_back(p.id);
    }
    // The same instant written as RFC 3339 sorts by its time, not its text.
    ASSERT_FALSE(db_->Exec("UPDATE profiles SET created_at='2026-03-02T10:00:05Z' WHERE id=?", ids_[4]));
    ASSERT_FALSE(db_->Exec("UPDATE profiles SET created_at='2026-03-02T10:00:04.5Z' WHERE id=?", ids_[9]));
    for (std::size_t i = 0; i < ids_.size(); i += 4) runtime_->kernel.Run(ids_[i]);
  }

  // The answer as the whole list gives it: filtered, ordered newest first
  // (ties by id), each kept profile with its live status and redacted, the
  // page cut from it.
  std::string Expected(const ListQuery& query) {
    auto all = services_->profiles->ListProfiles();
    EXPECT_TRUE(all) << all.error().message();
    if (!all) return {};
    const std::string q = base::ToLower(query.q);
    std::vector<db::Profile> kept;
    for (db::Profile& p : *all) {
      if (!q.empty() && base::ToLower(p.name).find(q) == std::string::npos && p.id.find(q) == std::string::npos &&
          q != std::to_string(p.display_id)) {
        continue;
      }
      if (!query.group_id.empty() && p.group_id.value_or("") != query.group_id) continue;
      if (!query.proxy_id.empty() && p.proxy_id.value_or("") != query.proxy_id) continue;
      p.status = runtime_->kernel.IsRunning(p.id) ? db::kProfileStatusRunning : db::kProfileStatusStopped;
      if (!query.status.empty() && p.status != query.status) continue;
      kept.push_back(std::move(p));
    }
    std::sort(kept.begin(), kept.end(), [](const db::Profile& a, const db::Profile& b) {
      return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
    });
    const auto [begin, end] = api::PageRange(kept.size(), api::Pagination{query.page, query.page_size});
    std::string out = "{\"items\":[";
    for (std::size_t i = begin; i < end; ++i) {
      if (i > begin) out.push_back(',');
      out += jsonutil::Encode(api::RedactProfile(kept[i]));
    }
    return out + "],\"page\":" + std::to_string(query.page) + ",\"page_size\":" + std::to_string(query.page_size) +
           ",\"total\":" + std::to_string(kept.size()) + "}\n";
  }

  std::vector<std::string> groups_;
  std::vector<std::string> proxies_;
  std::vector<std::string> ids_;
};

// Where two answers part, with a little of each from there.
std::string FirstDifference(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  if (at == got.size() && at == want.size()) return {};
  return "at byte " + std::to_string(at) + ": got \"" + got.substr(at > 40 ? at - 40 : 0, 120) + "\" want \"" +
         want.substr(at > 40 ? at - 40 : 0, 120) + "\"";
}

std::string Escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

TEST_F(LocalAPIProfileListTest, EveryPageFilterAndCountIsTheWholeListCut) {
  const std::string id_part = ids_[7].substr(9, 6);
  const std::string id_upper = base::ToUpper(ids_[11].substr(0, 8));
  const std::string display = std::to_string(db::Profiles(*db_).GetProfile(ids_[5]).value()->display_id);
  struct Case {
    ListQuery query;
    bool page_given = false;
    bool size_given = false;
  };
  std::vector<Case> cases = {
      {{}},
      {{.page = 1, .page_size = 7}, true, true},
      {{.page = 2, .page_size = 7}, true, true},
      {{.page = 6, .page_size = 7}, true, true},
      {{.page = 7, .page_size = 7}, true, true},
      {{.page = 3}, true},
      {{.page = 1000000}, true},
      {{.page_size = 200}, false, true},
      {{.page_size = 1}, false, true},
      {{.page = 41, .page_size = 1}, true, true},
      {{.q = "profile"}},
      {{.q = "PROFILE 1"}},
      {{.q = "ärger"}},
      {{.q = "ÄRGER"}},
      {{.q = "straße"}},
      {{.q = "strasse"}},
      {{.q = "σίσυφος"}},
      {{.q = "ΣΊΣΥΦΟΣ"}},
      {{.q = "k"}},
      {{.q = "日本"}},
      {{.q = "\xff"}},
      {{.q = "12"}},
      {{.q = display}},
      {{.q = id_part}},
      {{.q = id_upper}},
      {{.q = "  spaced  "}},
      {{.q = "nothing matches this"}},
      {{.q = "1", .page = 2, .page_size = 3}, true, true},
      {{.group_id = groups_[0]}},
      {{.group_id = groups_[1], .page = 2, .page_size = 2}, true, true},
      {{.group_id = "no such group"}},
      {{.proxy_id = proxies_[0]}},
      {{.proxy_id = proxies_[1], .page = 2, .page_size = 3}, true, true},
      {{.status = "running"}},
      {{.status = "stopped"}},
      {{.status = "running", .page = 2, .page_size = 4}, true, true},
      {{.status = "stopped", .page = 4, .page_size = 9}, true, true},
      {{.q = "e", .group_id = groups_[0]}},
      {{.q = "e", .proxy_id = proxies_[1], .status = "stopped"}},
      {{.group_id = groups_[0], .status = "running"}},
      {{.q = "2", .group_id = groups_[1], .proxy_id = proxies_[1], .status = "stopped"}},
  };
  // The runtime that cannot tell its running profiles at once is asked of
  // each profile; the one that can, once.
  for (bool known : {false, true}) {
    runtime_->kernel.ReportKnown(known);
    for (const Case& c : cases) {
      std::string path = "/api/v1/profiles?";
      if (c.page_given) path += "page=" + std::to_string(c.query.page) + "&";
      if (c.size_given) path += "page_size=" + std::to_string(c.query.page_size) + "&";
      if (!c.query.q.empty()) path += "q=" + Escape(c.query.q) + "&";
      if (!c.query.group_id.empty()) path += "group_id=" + Escape(c.query.group_id) + "&";
      if (!c.query.proxy_id.empty()) path += "proxy_id=" + Escape(c.query.proxy_id) + "&";
      if (!c.query.status.empty()) path += "status=" + c.query.status + "&";
      path.pop_back();
      auto listed = Authed("GET", path);
      ASSERT_EQ(listed.status, 200) << path << ": " << listed.body;
      EXPECT_EQ(FirstDifference(listed.body, Expected(c.query)), "") << path << (known ? " (known)" : "");
    }
  }
  // An empty value filters nothing.
  EXPECT_EQ(FirstDifference(Authed("GET", "/api/v1/profiles?q=&group_id=&proxy_id=&status=").body, Expected({})), "");
}

TEST_F(LocalAPIProfileListTest, RefusedQueriesAnswerAsBefore) {
  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"status=Running", 422, "status must be running or stopped"},
      {"status=error", 422, "status must be running or stopped"},
      {"page=0", 422, "page must be 1..1000000 and page_size must be 1..200"},
      {"page=1000001", 422, "page must be 1..1000000 and page_size must be 1..200"},
      {"page_size=201", 422, "page must be 1..1000000 and page_size must be 1..200"},
      {"page=1&page=2", 422, "Unsupported or repeated query parameter"},
      {"tag=t", 422, "Unsupported or repeated query parameter"},
  };
  for (const Case& c : cases) {
    auto listed = Authed("GET", "/api/v1/profiles?" + c.query);
    EXPECT_EQ(listed.status, c.status) << c.query;
    auto body = testing::BodyOf(listed);
    EXPECT_EQ(body["error"]["code"], "invalid_input") << c.query;
    EXPECT_EQ(body["error"]["message"], c.message) << c.query;
  }
}

// The running profiles are those of the whole list that run, in its order,
// each as its own status route answers it.
TEST_F(LocalAPIProfileListTest, TheRunningListIsTheWholeListsRunningOnes) {
  auto all = services_->profiles->ListProfiles();
  ASSERT_TRUE(all) << all.error().message();
  std::sort(all->begin(), all->end(), [](const db::Profile& a, const db::Profile& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
  });
  std::string want = R"({"items":[)";
  bool first = true;
  for (const db::Profile& p : *all) {
    if (!runtime_->kernel.IsRunning(p.id)) continue;
    auto status = Authed("GET", "/api/v1/profiles/" + p.id + "/status");
    ASSERT_EQ(status.status, 200) << status.body;
    std::string item = status.body;
    while (!item.empty() && item.back() == '\n') item.pop_back();
    if (!first) want.push_back(',');
    first = false;
    want += item;
  }
  want += "]}\n";
  ASSERT_FALSE(first);
  for (bool known : {false, true}) {
    runtime_->kernel.ReportKnown(known);
    auto running = Authed("GET", "/api/v1/profiles/running");
    ASSERT_EQ(running.status, 200) << running.body;
    EXPECT_EQ(FirstDifference(running.body, want), "") << known;
  }
}

// What the list page of the window reads: every profile in the store's
// order, each with the device details of its own read.
TEST_F(LocalAPIProfileListTest, TheServiceListIsEveryStoredProfileWithItsDetails) {
  auto listed = services_->profiles->ListProfiles();
  ASSERT_TRUE(listed) << listed.error().message();
  auto stored = db::Profiles(*db_).ListProfiles();
  ASSERT_TRUE(stored);
  ASSERT_EQ(listed->size(), stored->size());
  ASSERT_EQ(listed->size(), ids_.size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    auto one = services_->profiles->GetProfile((*stored)[i].id);
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(jsonutil::Encode((*listed)[i]), jsonutil::Encode(**one)) << i;
  }
}

}  // namespace
}  // namespace wrenmoor::services::localapi

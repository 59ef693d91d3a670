// The page's filters over loaded profiles, proxies and groups: group
// choices with their counts and order, the search and the tag filter.
#include <gtest/gtest.h>

#include <algorithm>

#include "gui/profiles/page.h"
#include "gui/profiles/testing/page_fixture.h"

namespace wrenmoor::gui::profiles {
namespace {

using testing::PageFixture;

class PageFiltersTest : public PageFixture {
 protected:
  // The names the filters keep, sorted (profiles made in the same second
  // come in no fixed order).
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const db::Profile* p : page_->Filtered()) out.push_back(p->name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(PageFiltersTest, GroupChoicesCountAndOrder) {
  MakePage();
  const db::Group ten = Group("item 10");
  const db::Group two = Group("Item 2");
  const db::Group busy = Group("busy");
  LoadPage();
  std::vector<db::Group> mine = {ten, two, busy};
  auto empty = page_->GroupChoices(mine);
  ASSERT_EQ(empty.size(), 5u);
  EXPECT_EQ(empty[0].label, "All Groups");
  EXPECT_EQ(empty[0].count, 0);
  EXPECT_EQ(empty[1].value, "none");
  EXPECT_EQ(empty[1].label, "No Group");

  Create("a", [&](db::Profile& p) { p.group_id = busy.ID; });
  Create("b");
  LoadPage();
  db::Profile orphan = page_->profiles.front();
  orphan.id = "orphan";
  orphan.group_id = "vanished";
  page_->profiles.push_back(orphan);
  page_->Changed();
  for (const char* language : {"en", "zh-cn"}) {
    PageEnv env = Env();
    env.backend_language = [language] { return std::string(language); };
    ProfilesPage page(std::move(env));
    page.profiles = page_->profiles;
    auto choices = page.GroupChoices(mine);
    ASSERT_EQ(choices.size(), 5u);
    EXPECT_EQ(choices[0].count, 3) << language;  // the orphan counts only here
    EXPECT_EQ(choices[1].count, 1) << language;
    EXPECT_EQ(choices[2].label, "busy") << language;
    EXPECT_EQ(choices[2].count, 1) << language;
    EXPECT_EQ(choices[3].label, "Item 2") << language;
    EXPECT_EQ(choices[4].label, "item 10") << language;
    EXPECT_EQ(choices[4].count, 0) << language;
  }
}

TEST_F(PageFiltersTest, SearchGroupAndTags) {
  const db::Group g = Group("Europe");
  auto proxy = proxy_service_->CreateProxy(
      db::Proxy{.Name = "Frankfurt", .Protocol = "socks5", .Host = "fra.example.test", .Port = 1080});
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
  Create("one", [&](db::Profile& p) {
    p.group_id = g.ID;
    p.tags = std::vector<std::string>{" a ", "b"};
  });
  Create("two", [&](db::Profile& p) {
    p.proxy_id = proxy->ID;
    p.tags = std::vector<std::string>{"a"};
  });
  Create("three", [](db::Profile& p) {
    p.proxy = db::ProxyEndpoint{{R"({"scheme":"socks5","host":"fra.example.test","port":1080})"}};
    p.notes = "Twelve";
  });
  LoadPage();
  std::int64_t first = 0;
  for (const auto& p : page_->profiles) {
    if (p.name == "one") first = p.display_id;
  }
  // The kernel family is matched as stored: a stored capital is not found
  // by the lower-cased query.
  for (auto& p : page_->profiles) {
    if (p.name == "three") p.kernel_family = "Larkspire";
  }
  page_->Changed();
  EXPECT_EQ(Names(), (std::vector<std::string>{"one", "three", "two"}));

  struct Case {
    std::string search;
    std::vector<std::string> names;
  } cases[] = {
      {"#" + std::to_string(first), {"one"}},
      {"  ONE ", {"one"}},
      {"europe", {"one"}},            // the group's name
      {"fra.example", {"two"}},       // the saved proxy's host, not the inline one
      {"frankfurt", {"two"}},         // its name
      {"twelve", {"three"}},          // notes
      {"larkspire", {"one", "two"}},  // the kernel family as stored
      {"LarkSpire", {"one", "two"}},
      {"chromium 150", {"one", "three", "two"}},
  };
  for (const auto& c : cases) {
    page_->search = c.search;
    EXPECT_EQ(Names(), c.names) << c.search;
  }
  page_->search.clear();

  // A remembered check of the saved proxy is searched by IP and country,
  // also when another page stored it while the same search was shown.
  page_->search = "203.0.113";
  EXPECT_TRUE(Names().empty());
  proxy_tests_[proxy->ID] = ProxyTestResult{.ip = "203.0.113.9", .country = "ZQ"};
  ++prefs_revision_;
  EXPECT_EQ(Names(), std::vector<std::string>{"two"});
  page_->search = "zq";
  EXPECT_EQ(Names(), std::vector<std::string>{"two"});
  proxy_tests_.erase(proxy->ID);
  ++prefs_revision_;
  EXPECT_TRUE(Names().empty());
  page_->search.clear();

  page_->filter_tags = {"a", "b"};
  EXPECT_EQ(Names(), std::vector<std::string>{"one"});
  page_->filter_tags = {"a"};
  EXPECT_EQ(Names(), (std::vector<std::string>{"one", "two"}));
  page_->filter_tags.clear();
  page_->filter_group = "none";
  EXPECT_EQ(Names(), (std::vector<std::string>{"three", "two"}));
  page_->filter_group = g.ID;
  EXPECT_EQ(Names(), std::vector<std::string>{"one"});
}

TEST_F(PageFiltersTest, TagUsagesCountEachProfileOnceInByteOrder) {
  Create("one", [](db::Profile& p) { p.tags = std::vector<std::string>{"alpha", " alpha", "北京", "Zeta"}; });
  Create("two", [](db::Profile& p) { p.tags = std::vector<std::string>{"Zeta"}; });
  Create("three");
  LoadPage();
  EXPECT_EQ(page_->TagUsages(), (std::vector<TagUsage>{{"Zeta", 2}, {"alpha", 1}, {"北京", 1}}));
}

}  // namespace
}  // namespace wrenmoor::gui::profiles

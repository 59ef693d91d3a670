// The page's filters over loaded profiles, proxies and groups: group
// choices with their counts and order, the search and the tag filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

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

// Each query finds the same profiles whether it was typed a letter at a
// time (each keystroke narrowing the one before), pasted at once, or
// reached by taking letters back from a longer query that found nothing.
TEST_F(PageFiltersTest, EverySearchedFieldFindsItsProfilesTypedPastedOrTakenBack) {
  const db::Group europe = Group("Europe");
  auto proxy = proxy_service_->CreateProxy(
      db::Proxy{.Name = "Frankfurt", .Protocol = "socks5", .Host = "fra.example.test", .Port = 1080});
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
  proxy_tests_[proxy->ID] = ProxyTestResult{.ip = "198.51.100.7", .country = "ZQ"};
  Create("north", [](db::Profile& p) {
    p.tags = std::vector<std::string>{"VIP-EU", "team"};
    p.notes = "Call back";
  });
  Create("east", [&](db::Profile& p) {
    p.proxy_id = proxy->ID;
    p.group_id = europe.ID;
  });
  Create("west");
  LoadPage();
  // From outside: a family stored with a capital (the service keeps only
  // the families it knows) and a profile with a device's model and chip.
  db::Profile south = page_->profiles.front();
  south.id = "south";
  south.name = "south";
  south.display_id = 90;
  south.tags.reset();
  south.notes.clear();
  south.proxy_id.reset();
  south.group_id.reset();
  south.device_details = db::DeviceDetails{{R"({"marketing_model": " Pixel 9 ", "chip": "Tensor G4 "})"}};
  page_->profiles.push_back(south);
  for (auto& p : page_->profiles) {
    if (p.name == "west") p.kernel_family = "Larkspire";
  }
  page_->Changed();
  std::map<std::string, std::int64_t> number;
  for (const auto& p : page_->profiles) number[p.name] = p.display_id;
  const auto typed = [&](const std::string& query) {
    for (std::size_t n = 1; n < query.size(); ++n) {
      page_->search = query.substr(0, n);
      Names();
    }
    page_->search = query;
    return Names();
  };
  const auto taken_back = [&](const std::string& query) {
    page_->search = query + "~~";
    EXPECT_TRUE(Names().empty()) << query;
    page_->search = query + "~";
    Names();
    page_->search = query;
    return Names();
  };
  const auto pasted = [&](const std::string& query) {
    page_->search.clear();
    Names();
    page_->search = query;
    return Names();
  };

  struct Case {
    std::string search;
    std::vector<std::string> names;
  } cases[] = {
      {"#" + std::to_string(number["south"]), {"south"}},    // the display number
      {" NORTH ", {"north"}},                                // trimmed and lower-cased
      {"shop", {}},                                          // nothing holds it
      {"north", {"north"}},                                  // the name
      {"vip-eu", {"north"}},                                 // a tag, lower-cased
      {"call back", {"north"}},                              // the notes
      {"pixel 9 tensor g4", {"south"}},                      // the device's model and chip, trimmed
      {"chromium 150", {"east", "north", "south", "west"}},  // the literal and the kernel major
      {"europe", {"east"}},                                  // the group's name
      {"fra.example", {"east"}},                             // the saved proxy's host
      {"frankfurt", {"east"}},                               // its name
      {"198.51.100", {"east"}},                              // its remembered check's IP
      {"zq", {"east"}},                                      // and country
      {"larkspire", {"east", "north", "south"}},             // the kernel family as stored
      {"Larkspire", {"east", "north", "south"}},             // the query is lower-cased
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typed(c.search), c.names) << "typed " << c.search;
    EXPECT_EQ(pasted(c.search), c.names) << "pasted " << c.search;
    EXPECT_EQ(taken_back(c.search), c.names) << "taken back to " << c.search;
  }

  // A change between two keystrokes is searched by the second: a row added
  // from outside, a proxy check remembered by another page, a group gone.
  page_->search = "vip";
  ASSERT_EQ(Names(), std::vector<std::string>{"north"});
  db::Profile added = page_->profiles.front();
  added.id = "added";
  added.name = "added";
  added.tags = std::vector<std::string>{"vip-us"};
  page_->profiles.push_back(added);
  page_->Changed();
  page_->search = "vip-";
  EXPECT_EQ(Names(), (std::vector<std::string>{"added", "north"}));
  page_->search = "203.0";
  EXPECT_TRUE(Names().empty());
  proxy_tests_[proxy->ID] = ProxyTestResult{.ip = "203.0.113.9", .country = "ZQ"};
  ++prefs_revision_;
  page_->search = "203.0.113";
  EXPECT_EQ(Names(), std::vector<std::string>{"east"});
  page_->search = "eur";
  EXPECT_EQ(Names(), std::vector<std::string>{"east"});
  page_->ApplyGroups({}, page_->group_revision);
  page_->search = "euro";
  EXPECT_TRUE(Names().empty());

  // Narrowing keeps to the group and tag filters the rows were kept by.
  page_->search = "e";
  page_->filter_tags = {"team"};
  EXPECT_EQ(Names(), std::vector<std::string>{"north"});
  page_->filter_tags.clear();
  page_->search = "ea";
  EXPECT_EQ(Names(), (std::vector<std::string>{"east", "north"}));  // north by its tag "team"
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

#include "gui/shell/app.h"

#include <QCoreApplication>
#include <QTest>
#include <thread>

#include <gtest/gtest.h>

#include "appevents/events.h"
#include "base/sprintf.h"
#include "base/testing/temp_dir.h"
#include "gui/kit/runtime_text.h"
#include "gui/shell/main_window.h"
#include "gui/shell/routes.h"
#include "gui/testing/gui_fixture.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui {
namespace {

TEST(RoutesTest, Table) {
  struct Case {
    const char* location;
    Page page;
    const char* title_key;  // "" for none
    const char* tab;
  };
  const Case cases[] = {
      {"/profiles", Page::kProfiles, "navProfiles", ""},
      {"/proxies", Page::kProxies, "navProxies", ""},
      {"/groups", Page::kGroups, "navGroups", ""},
      {"/extensions", Page::kExtensions, "navExtensions", ""},
      {"/kernels", Page::kKernels, "navKernels", ""},
      {"/api", Page::kApi, "navApi", ""},
      {"/settings", Page::kSettings, "navSettings", ""},
      {"/settings?tab=engines", Page::kSettings, "navSettings", "engines"},
      {"/settings?x=1&tab=updates#top", Page::kSettings, "navSettings", "updates"},
      {"/nowhere", Page::kProfiles, "", ""},
      {"/profiles/", Page::kProfiles, "", ""},
      {"", Page::kProfiles, "", ""},
  };
  for (const Case& c : cases) {
    const ResolvedRoute r = ResolveRoute(c.location);
    EXPECT_EQ(r.page, c.page) << c.location;
    EXPECT_EQ(r.title_key.value_or(""), c.title_key) << c.location;
    EXPECT_EQ(r.tab, c.tab) << c.location;
  }
}

TEST(RuntimeTextTest, KernelNameAndBlankErrors) {
  struct Case {
    const char* locale;
    const char* blank;
  };
  for (const Case& c : {Case{"en", "Operation failed. Please try again."}, Case{"zh-Hans", "操作失败，请重试。"}}) {
    locales::SetLocale(c.locale);
    EXPECT_EQ(RuntimeText("Larkspire 140"), "Chromium 140") << c.locale;
    EXPECT_EQ(RuntimeError(base::Errorf(" \n\t")), c.blank);
    EXPECT_EQ(RuntimeError(base::Error{}), "");
    EXPECT_EQ(RuntimeError(base::Errorf("  Larkspire gone  ")), "Chromium gone");
  }
  locales::SetLocale("");
}

// An App on a fresh data directory, with the bus of the test peers.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    app = std::make_unique<App>(Services{.data_dir = dir.path()}, "");
  }
  void TearDown() override {
    window.reset();
    app.reset();
    locales::SetLocale("");
  }
  void Attach() {
    window = std::make_unique<MainWindow>(*app);
    app->Attach(window.get());
  }
  base::testing::TempDir dir;
  std::unique_ptr<App> app;
  std::unique_ptr<MainWindow> window;
};

TEST_F(AppTest, EventReactions) {
  std::vector<std::string> to_proxies;
  app->proxies.events = [&](std::string_view name, const std::any&) { to_proxies.emplace_back(name); };
  app->groups.loaded = true;
  struct Case {
    std::string_view name;
    std::any payload;
  };
  const Case cases[] = {
      {appevents::kGroupsChanged, {}},
      {appevents::kProxiesChanged, {}},
      {appevents::kProfilesChanged, {}},
      {appevents::kExtensionsInstalled, {}},
      {appevents::kGeoDownloadProgress, std::any(42)},
      {appevents::kSubscriptionsChanged, std::any(std::string("sub-1"))},
      {appevents::kSubscriptionsChanged, {}},
      {appevents::kSubscriptionProbeProgress, {}},
      {appevents::kProxyDiagnosticProgress, std::any(std::string("a record"))},
      {"something:else", {}},
  };
  for (const Case& c : cases) app->ApplyEvent(c.name, c.payload);
  EXPECT_EQ(app->profiles.groups_epoch, 1u);
  EXPECT_EQ(app->profiles.proxies_epoch, 3u);  // proxies:changed and two subscription events
  EXPECT_EQ(app->groups.epoch, 2u);
  EXPECT_FALSE(app->groups.loaded);
  EXPECT_TRUE(app->extensions.install_noticed);
  EXPECT_TRUE(app->extensions.loading);
  EXPECT_EQ(std::any_cast<int>(app->settings.geo_progress), 42);
  // The subscription and diagnostics events go to the proxies page.
  EXPECT_EQ(to_proxies,
            (std::vector<std::string>{
                std::string(appevents::kSubscriptionsChanged), std::string(appevents::kSubscriptionsChanged),
                std::string(appevents::kSubscriptionProbeProgress), std::string(appevents::kProxyDiagnosticProgress)}));
}

TEST_F(AppTest, EventsAndWorkBeforeAttachAreDropped) {
  appevents::Emit(appevents::kGroupsChanged);
  bool completed = false;
  app->Run([] { return base::Error{}; }, [&](base::Error) { completed = true; });
  app->WaitForBackgroundWork();
  QCoreApplication::processEvents();
  EXPECT_EQ(app->groups.epoch, 0u);
  EXPECT_FALSE(completed);

  Attach();
  appevents::Emit(appevents::kGroupsChanged);
  std::thread([] { appevents::Emit(appevents::kProfilesChanged); }).join();
  app->Run([] { return base::Errorf("nope"); }, [&](base::Error err) { completed = err.message() == "nope"; });
  app->Async<int>([] { return base::Result<int>(7); }, [&](base::Result<int> r) { EXPECT_EQ(*r, 7); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return completed && app->groups.epoch == 2; }, 5000));
}

TEST_F(AppTest, NavigatePushesHistoryWithTitles) {
  locales::SetLocale("en");
  Attach();
  app->Navigate("/proxies");
  app->Navigate("/nowhere");
  app->Navigate("/settings?tab=engines");
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->router().history.size() == 4; }, 5000));
  const auto& h = app->router().history;
  EXPECT_EQ(h[0].location, "/profiles");
  EXPECT_EQ(h[1].title, "Proxies");
  EXPECT_EQ(h[2].title, "Proxies");  // an unknown path keeps the title
  EXPECT_EQ(h[3].title, "Settings");
}

TEST_F(AppTest, PreferenceChanges) {
  app->SetPrefs([](Prefs& p) { p.accent_color = "#10b981"; });
  EXPECT_EQ(app->prefs().accent_mode, "custom");
  app->SetPrefs([](Prefs& p) {
    p.accent_color = "#ef4444";
    p.accent_mode = "theme";
  });
  EXPECT_EQ(app->prefs().accent_mode, "theme");
  app->SetPrefs([](Prefs& p) { p.base_font_size = 40; });
  EXPECT_EQ(app->prefs().base_font_size, 14);

  app->SetLocale("zh-Hans");
  EXPECT_EQ(locales::CurrentLocale(), "zh-Hans");
  EXPECT_EQ(app->MenuLabels(),
            (std::vector<std::string>{"打开 Wrenmoor", "设置", "设置…", "检查更新", "退出 Wrenmoor"}));
  app->SetLocale("en");
  EXPECT_EQ(app->MenuLabels(),
            (std::vector<std::string>{"Open Wrenmoor", "Settings", "Settings…", "Check for Updates", "Quit Wrenmoor"}));
  app->SetLocale("EN");
  EXPECT_EQ(app->prefs().locale, "");

  app->SetPrefs([](Prefs& p) {
    p.theme = "dark";
    p.profiles_page_size = 50;
    p.proxies_view_mode = "card";
    p.proxy_tests["p"].latency = 5;
    p.locale = "en";
  });
  app->ResetPrefs();
  EXPECT_EQ(app->prefs().theme, "system");
  EXPECT_EQ(app->prefs().locale, "");
  EXPECT_EQ(app->prefs().profiles_page_size, 50);
  EXPECT_EQ(app->prefs().proxies_view_mode, "card");
  EXPECT_EQ(app->prefs().proxy_tests.at("p").latency, 5);
  app->prefs_store().Flush();
  EXPECT_EQ(app->prefs_store().Load(), app->prefs());
}

TEST_F(AppTest, FailedShowsTheDisplayTextOrTheFallback) {
  app->SetLocale("en");
  Attach();
  app->Failed(base::Error{}, "fallback");
  app->Failed(base::Errorf("Larkspire crashed"), "fallback");
  window->Refresh();
  const auto& all = window->toast_root().list().all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].title, "Chromium crashed");
  EXPECT_EQ(all[0].type, "error");
}

// A store found damaged is told in the interface language with the file's
// place, also when the back end meets it before the window is there.
TEST_F(AppTest, ADamagedStoreIsToldWithItsPlace) {
  app->SetLocale("zh-Hans");
  std::thread([] { appevents::Emit(appevents::kStoreDamaged, std::string("/data/wrenmoor.db")); }).join();
  Attach();
  window->Refresh();
  const auto& all = window->toast_root().list().all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].type, "error");
  EXPECT_EQ(all[0].title, "数据库文件已损坏。在修复或从备份恢复之前，不会再保存任何数据。文件位置：/data/wrenmoor.db");
}

}  // namespace
}  // namespace wrenmoor::gui

/*
 * Checks how extension icons are labelled, located, cached and drawn. The first two tests call
 * plain functions and need no window; the rest use a fixture that builds an App with an attached
 * MainWindow over a temporary folder. Icon loads are asynchronous, so a cache test calls Get to
 * start a load, Settle to let it finish, and Get again to read the result. The null from the first
 * Get is therefore expected and is not a failure.
 */
#include "gui/extensions/extension_icon.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/testing/gui_fixture.h"

namespace wrenmoor::gui {
namespace {

TEST(ExtensionLabelTest, VersionLabel) {
  // A manifest version of 0 or below adds nothing to the label, while 2 gives the " · MV2" suffix.
  EXPECT_EQ(ExtensionsVersion({.version = "1.2.3", .manifest_version = 0}), "v1.2.3");
  EXPECT_EQ(ExtensionsVersion({.version = "1.2.3", .manifest_version = -1}), "v1.2.3");
  EXPECT_EQ(ExtensionsVersion({.version = "4.0", .manifest_version = 2}), "v4.0 · MV2");
}

TEST(ExtensionLabelTest, IconFilesStayInsideTheExtensionFolder) {
  struct Case {
    const char* path;
    const char* icon;
    std::optional<std::string> file;
  };
  // A path may contain ".." as long as it stays in the folder: "icons/../icon.png" is accepted and
  // comes back unnormalised, while "icons/../../x.png" climbs one level too far. Absolute icon
  // paths and an empty folder or icon path give no file.
  const Case cases[] = {
      {"/ext/a", "icons/128.png", "/ext/a/icons/128.png"},
      {"/ext/a", "icons/../icon.png", "/ext/a/icons/../icon.png"},
      {"/ext/a", "../x.png", std::nullopt},
      {"/ext/a", "icons/../../x.png", std::nullopt},
      {"/ext/a", "/etc/passwd", std::nullopt},
      {"/ext/a", "..", std::nullopt},
      {"/ext/a", "", std::nullopt},
      {"", "icon.png", std::nullopt},
  };
  for (const Case& c : cases) {
    const ExtensionIconSource source{.id = "abc", .version = "1", .path = c.path, .icon_path = c.icon};
    const auto file = ExtensionIconFile(source);
    EXPECT_EQ(file ? std::optional<std::string>(file->string()) : std::nullopt, c.file) << c.icon;
    EXPECT_EQ(ExtensionIconKey(source).has_value(), c.file.has_value()) << c.icon;
  }
  const ExtensionIconSource a{.id = "abc", .version = "1", .path = "/ext", .icon_path = "a.png"};
  ExtensionIconSource b = a;
  b.icon_path = "b.png";
  // The key joins id, version and file path with NUL bytes, so the length must be given: 4 + 2 +
  // 10 = 16. The literal is split because "\01" in one piece would be read as a single octal
  // escape.
  EXPECT_EQ(*ExtensionIconKey(a), std::string("abc\0"
                                              "1\0"
                                              "/ext/a.png",
                                              16));
  EXPECT_NE(ExtensionIconKey(a), ExtensionIconKey(b));
}

// Gives each test its own data folder, App and MainWindow. The window holds on to the App it was
// built with, so it has to be destroyed first.
class ExtensionIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    app = std::make_unique<App>(Services{.data_dir = root() / "data"}, "");
    window = std::make_unique<MainWindow>(*app);
    app->Attach(window.get());
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp failed, and then there is no App to wait for.
    // Otherwise background work ends and its events are handled while window and App still exist.
    if (app) app->WaitForBackgroundWork();
    QCoreApplication::processEvents();
    window.reset();
    app.reset();
  }
  // Lets every load finish and its completion run.
  void Settle() {
    app->WaitForBackgroundWork();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  void WritePng(const std::filesystem::path& file, QColor fill) {
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(fill);
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
  }
  std::filesystem::path root() const { return dir.path(); }
  base::testing::TempDir dir;
  std::unique_ptr<App> app;
  std::unique_ptr<MainWindow> window;
};

TEST_F(ExtensionIconTest, LoadsOncePerKeyAndRemembersFailures) {
  WritePng(root() / "icon.png", QColor(0, 0, 255));
  ASSERT_FALSE(base::WriteFileAtomic(root() / "broken.png", "not a picture"));
  WritePng(root() / "outside.png", QColor(0, 255, 0));
  std::filesystem::create_directories(root() / "ext");
  const ExtensionIconSource good{.id = "good", .version = "1", .path = dir.path(), .icon_path = "icon.png"};
  const ExtensionIconSource broken{.id = "bad", .version = "1", .path = dir.path(), .icon_path = "broken.png"};
  // The target is a real, readable PNG, so a null result comes from the path check and not from a
  // missing file.
  const ExtensionIconSource climbing{
      .id = "evil", .version = "1", .path = (root() / "ext").string(), .icon_path = "../outside.png"};

  ExtensionIconCache cache;
  EXPECT_EQ(cache.Get(*app, good), nullptr) << "loading";
  EXPECT_EQ(cache.Get(*app, broken), nullptr);
  EXPECT_EQ(cache.Get(*app, climbing), nullptr);
  EXPECT_EQ(cache.size(), 2u) << "a path outside the folder gets no entry and no load";
  Settle();
  const QImage* bitmap = cache.Get(*app, good);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->pixelColor(4, 4), QColor(0, 0, 255));

  // The file is now a valid picture, so the null results below can come only from the remembered
  // failure.
  WritePng(root() / "broken.png", QColor(255, 0, 0));
  EXPECT_EQ(cache.Get(*app, broken), nullptr);
  Settle();
  EXPECT_EQ(cache.Get(*app, broken), nullptr) << "a failed icon is not loaded again";
  ExtensionIconSource next = broken;
  next.version = "2";
  EXPECT_EQ(cache.Get(*app, next), nullptr);
  Settle();
  EXPECT_NE(cache.Get(*app, next), nullptr) << "a new version is a new key";
  EXPECT_EQ(cache.size(), 3u);

  ExtensionIconTile tile(38);
  Theme theme;
  theme.Rebuild(Prefs{}, SystemAppearance{}, true);
  tile.Set(*app, theme.record(), Colors(theme), good, cache);
  EXPECT_TRUE(tile.has_bitmap());
  // Reusing the tile that already shows a bitmap proves that Set clears the old one.
  tile.Set(*app, theme.record(), Colors(theme), climbing, cache);
  EXPECT_FALSE(tile.has_bitmap()) << "the placeholder";
}

TEST_F(ExtensionIconTest, AnIconAskedForWithoutAWindowLoadsOnceOneIsAttached) {
  WritePng(root() / "icon.png", QColor(0, 0, 255));
  const ExtensionIconSource good{.id = "good", .version = "1", .path = dir.path(), .icon_path = "icon.png"};
  app->Attach(nullptr);
  ExtensionIconCache cache;
  EXPECT_EQ(cache.Get(*app, good), nullptr);
  Settle();
  EXPECT_EQ(cache.size(), 0u) << "no entry that no completion would ever fill";
  app->Attach(window.get());
  EXPECT_EQ(cache.Get(*app, good), nullptr) << "loading";
  Settle();
  EXPECT_NE(cache.Get(*app, good), nullptr);
}

TEST_F(ExtensionIconTest, ALoadFinishingAfterItsCacheIsGoneIsDropped) {
  WritePng(root() / "icon.png", QColor(0, 0, 255));
  const ExtensionIconSource good{.id = "good", .version = "1", .path = dir.path(), .icon_path = "icon.png"};
  auto cache = std::make_unique<ExtensionIconCache>();
  EXPECT_EQ(cache->Get(*app, good), nullptr);
  // The cache goes before any completion has been dispatched. The test passes if Settle then runs
  // without touching the destroyed cache.
  cache.reset();
  Settle();  // the completion runs with the cache gone
  SUCCEED();
}

}  // namespace
}  // namespace wrenmoor::gui

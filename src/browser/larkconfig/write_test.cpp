#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "browser/larkconfig/config.h"
#include "browser/larkconfig/internal.h"

namespace wrenmoor::browser::larkconfig {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("larkconfig-write-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
    dir_ = root_ / "profile";
  }
  void TearDown() override { fs::remove_all(root_); }

  Config Built(const fs::path& dir) {
    Input in;
    in.id = "7";
    in.profile_dir = dir.string();
    in.fingerprint = Json{{"webgl_vendor", "Google Inc."}, {"webgl_renderer", "ANGLE <&>"}};
    in.cookies = "[{\"domain\":\".a.com\",\"name\":\"n\",\"value\":\"v\",\"path\":\"/\"}]";
    in.now = [] { return base::Time::Unix(1700000000); };
    auto built = Build(in);
    EXPECT_TRUE(built) << built.error().message();
    return std::move(*built);
  }

  static std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(WriteTest, WritesEveryFilePrivately) {
  Config config = Built(dir_);
  auto encoded = Write(dir_.string() + "/./", config);
  ASSERT_TRUE(encoded) << encoded.error().message();
  EXPECT_EQ(Names(dir_),
            (std::vector<std::string>{"cookies-import.json", "custom-icon.png", "dynamicconfig.encoded",
                                      "dynamicconfig.json", "extended-parameters.json", "extended_parameters.json",
                                      "staticconfig.encoded", "staticconfig.json", "webglfp.json"}));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& name : Names(dir_)) {
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  const std::string readable = Read(dir_ / "extended_parameters.json");
  EXPECT_EQ(readable, Read(dir_ / "extended-parameters.json"));
  EXPECT_TRUE(readable.ends_with("}\n"));
  EXPECT_FALSE(Read(dir_ / "staticconfig.encoded").ends_with("\n"));
  EXPECT_FALSE(Read(dir_ / "webglfp.json").ends_with("\n"));
  EXPECT_THAT(Read(dir_ / "webglfp.json"), HasSubstr("ANGLE \\u003c\\u0026\\u003e"));

  EXPECT_EQ(config.extended["StaticConfig"], (dir_ / "staticconfig.encoded").string());
  EXPECT_EQ(config.extended["CustomIcon"], (dir_ / "custom-icon.png").string());
  auto decoded = DecodeKernelBase64(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, jsonutil::Compact(config.extended));
  auto static_decoded = DecodeKernelBase64(Read(dir_ / "staticconfig.encoded"));
  ASSERT_TRUE(static_decoded);
  EXPECT_EQ(*static_decoded, jsonutil::Compact(config.static_config));
  EXPECT_EQ(jsonutil::Indent(config.static_config), Read(dir_ / "staticconfig.json"));
}

TEST_F(WriteTest, RefusesOtherDirectoriesAndLinks) {
  Config config = Built(dir_);
  auto wrong = Write((root_ / "other").string(), config);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), HasSubstr("配置输出目录与当前环境不一致"));
  EXPECT_FALSE(fs::exists(root_ / "other"));

  // A profile directory reached through a linked parent.
  fs::create_directories(root_ / "real");
  fs::create_symlink(root_ / "real", root_ / "link");
  Config linked = Built(root_ / "link" / "profile");
  auto through = Write((root_ / "link" / "profile").string(), linked);
  ASSERT_FALSE(through);
  EXPECT_THAT(through.error().message(), HasSubstr("环境目录不能经过符号链接，请使用解析后的绝对路径"));
  EXPECT_FALSE(fs::exists(root_ / "real" / "profile"));

  fs::create_directories(dir_);
  fs::create_symlink(root_ / "elsewhere", dir_ / "staticconfig.json");
  auto target = Write(dir_.string(), config);
  ASSERT_FALSE(target);
  EXPECT_THAT(target.error().message(), HasSubstr("拒绝写入符号链接配置文件 staticconfig.json"));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"staticconfig.json"});
  fs::remove(dir_ / "staticconfig.json");
  fs::create_directory(dir_ / "staticconfig.json");
  target = Write(dir_.string(), config);
  ASSERT_FALSE(target);
  EXPECT_THAT(target.error().message(), HasSubstr("配置文件路径必须是普通文件 staticconfig.json"));
  fs::remove(dir_ / "staticconfig.json");

  fs::create_symlink(root_ / "icon-elsewhere", dir_ / "custom-icon.png");
  target = Write(dir_.string(), config);
  ASSERT_FALSE(target);
  EXPECT_THAT(target.error().message(), HasSubstr("拒绝写入符号链接配置文件 custom-icon.png"));
  EXPECT_FALSE(fs::exists(root_ / "icon-elsewhere"));
  fs::remove(dir_ / "custom-icon.png");

  config.artifacts["Extra"] = 1;
  target = Write(dir_.string(), config);
  ASSERT_FALSE(target);
  EXPECT_THAT(target.error().message(), HasSubstr("未知配置产物 \"Extra\""));
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(WriteTest, ReplacesAtomicallyAndLeavesNoTemporaryFile) {
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "dynamicconfig.json") << "old"; }
  base::UniqueFd root(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  // The final name turning into a link between the temporary write and the
  // rename stops the write: the old file stays, and so does nothing else.
  fs::remove(dir_ / "dynamicconfig.json");
  fs::create_symlink(root_ / "x", dir_ / "dynamicconfig.json");
  auto err = WritePrivate(root.get(), "dynamicconfig.json", "new");
  EXPECT_THAT(err.message(), HasSubstr("拒绝写入符号链接配置文件"));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"dynamicconfig.json"});
  fs::remove(dir_ / "dynamicconfig.json");
  { std::ofstream(dir_ / "dynamicconfig.json") << "old"; }
  ASSERT_TRUE(WritePrivate(root.get(), "dynamicconfig.json", "new").ok());
  EXPECT_EQ(Read(dir_ / "dynamicconfig.json"), "new");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"dynamicconfig.json"});

  Config config = Built(dir_);
  ASSERT_TRUE(Write(dir_.string(), config));
  for (const auto& name : Names(dir_)) EXPECT_FALSE(name.starts_with(".")) << name;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

Decoded DecodePNG(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

TEST(IconTest, NormalisedArtworkWithTheIdentifier) {
  for (const std::string& theme : CustomIconThemes()) {
    for (const char* id : {"15", "1234567", "123456", "3fa85f64-5717-4562-b3fc-2c963f66afa6"}) {
      auto png = RenderCustomIcon(id, "MacIntel", theme);
      ASSERT_TRUE(png) << png.error().message();
      const Decoded d = DecodePNG(*png);
      ASSERT_EQ(d.width, 256);
      ASSERT_EQ(d.height, 256);
      int x0 = 256, y0 = 256, x1 = -1, y1 = -1;
      for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
          if (d.rgba[(y * 256 + x) * 4 + 3] >= 128) {
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
          }
        }
      }
      const int w = x1 - x0 + 1, h = y1 - y0 + 1;
      EXPECT_NEAR(std::max(w, h), 206, 1) << theme << " " << id;
      EXPECT_NEAR(x0 + x1, 255, 2) << theme;
      EXPECT_NEAR(y0 + y1, 255, 2) << theme;
    }
  }
  EXPECT_EQ(RenderCustomIcon("", "", "teal").error().message(), "自定义图标缺少环境 ID");
  EXPECT_EQ(RenderCustomIcon("1", "", "Teal").error().message(), "请选择有效的浏览器图标配色");
  EXPECT_TRUE(RenderCustomIcon("1", "", ""));
  EXPECT_EQ(NormalizeCustomIconTheme("nope"), "teal");
  EXPECT_FALSE(ValidCustomIconTheme(" teal"));
  EXPECT_EQ(CustomIconThemes().size(), 6u);
  auto preview = RenderCustomIconPreview("coral-cream");
  ASSERT_TRUE(preview);
}

}  // namespace
}  // namespace wrenmoor::browser::larkconfig

namespace wrenmoor::browser::larkconfig {
namespace {

// The rows of changed pixels between the picture and the drawn canvas.
struct Ink {
  int x0 = 256, y0 = 256, x1 = -1, y1 = -1;
  int row_groups = 0;
};

Ink InkOf(const IconCanvases& c) {
  Ink ink;
  bool previous_row = false;
  for (int y = 0; y < 256; ++y) {
    bool row = false;
    for (int x = 0; x < 256; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * 256 + x) * 4;
      if (std::equal(c.picture.begin() + i, c.picture.begin() + i + 4, c.drawn.begin() + i)) continue;
      row = true;
      ink.x0 = std::min(ink.x0, x), ink.y0 = std::min(ink.y0, y), ink.x1 = std::max(ink.x1, x),
      ink.y1 = std::max(ink.y1, y);
    }
    if (row && !previous_row) ++ink.row_groups;
    previous_row = row;
  }
  return ink;
}

TEST(IconTest, IdentifierFitsTheTextRectangle) {
  struct Case {
    std::string id;
    int rows;
  } cases[] = {{"15", 1}, {"1234567", 2}, {"123456", 1}, {"12a", 1}, {"3fa85f64-5717-4562-b3fc-2c963f66afa6", 1}};
  for (const auto& theme : CustomIconThemes()) {
    for (const auto& c : cases) {
      auto canvases = CustomIconCanvases(c.id, theme);
      ASSERT_TRUE(canvases) << canvases.error().message();
      const Ink ink = InkOf(*canvases);
      EXPECT_EQ(ink.row_groups, c.rows) << c.id;
      // Inside the rectangle (54,178)-(202,220) and centred on it.
      EXPECT_GE(ink.x0, 54) << c.id;
      EXPECT_LT(ink.x1, 202) << c.id;
      EXPECT_GE(ink.y0, 178) << c.id;
      EXPECT_LT(ink.y1, 220) << c.id;
      EXPECT_NEAR(ink.x0 + ink.x1, 54 + 201, 6) << c.id;
      EXPECT_NEAR(ink.y0 + ink.y1, 178 + 219, 6) << c.id;
    }
  }
}

}  // namespace
}  // namespace wrenmoor::browser::larkconfig

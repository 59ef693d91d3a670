// The catalog row rules as tables: kinds and operations, batches, dates,
// sizes, notes and their markers, platform labels, the supported versions
// and the extension search.
#include "gui/kernels/rules.h"

#include <gtest/gtest.h>

#include "locales/current_locale.h"

namespace wrenmoor::gui::kernels {
namespace {

class RulesTest : public ::testing::Test {
 protected:
  RulesTest() { locales::SetLocale("en"); }
  ~RulesTest() override { locales::SetLocale(""); }
};

LarkspireKernelVersion Row(std::string version) {
  LarkspireKernelVersion row;
  row.version = std::move(version);
  row.latest_version = "20260501";
  return row;
}

TEST_F(RulesTest, KindsAndOperationsOfRows) {
  struct Case {
    const char* name;
    std::optional<LarkspireKernelVersion> row;
    bool installed;
    KernelVersions versions;
    std::string operation;
  };
  auto with = [](auto edit) {
    LarkspireKernelVersion row = Row("146");
    edit(row);
    return std::optional(row);
  };
  const Case cases[] = {
      {"not installed", Row("146"), false, {"", "20260501", "", "not_installed"}, "install"},
      {"not installed outside the catalog", std::nullopt, false, {"", "", "", "not_installed"}, ""},
      {"installed outside the catalog", std::nullopt, true, {"", "", "", "unknown"}, ""},
      {"current batch",
       with([](auto& r) {
         r.current_version = "20260501";
         r.revision_known = true;
         r.installed_chromium_version = "146.0.7680.80";
       }),
       true,
       {"20260501", "20260501", "146.0.7680.80", "batch"},
       ""},
      {"batch with an unknown revision",
       with([](auto& r) { r.current_version = "20260501"; }),
       true,
       {"20260501", "20260501", "", "batch"},
       "update"},
      {"batch with an update",
       with([](auto& r) {
         r.current_version = "20260422";
         r.revision_known = true;
         r.update_available = true;
       }),
       true,
       {"20260422", "20260501", "", "batch"},
       "update"},
      {"chromium only",
       with([](auto& r) {
         r.installed_chromium_version = "146.0.7680.80";
         r.revision_known = true;
       }),
       true,
       {"146.0.7680.80", "20260501", "146.0.7680.80", "chromium"},
       "update"},
      {"chromium of another major",
       with([](auto& r) { r.installed_chromium_version = "145.0.7632.6"; }),
       true,
       {"", "20260501", "", "unknown"},
       "update"},
      {"leading zero",
       with([](auto& r) { r.installed_chromium_version = "0146.0.1.2"; }),
       true,
       {"", "20260501", "", "unknown"},
       "update"},
      {"three parts",
       with([](auto& r) { r.installed_chromium_version = "146.0.1"; }),
       true,
       {"", "20260501", "", "unknown"},
       "update"},
      {"no batch in 2019",
       with([](auto& r) {
         r.current_version = "20191231";
         r.latest_version = "20190101";
       }),
       true,
       {"", "", "", "unknown"},
       "update"},
  };
  for (const Case& c : cases) {
    const LarkspireKernelVersion* row = c.row ? &*c.row : nullptr;
    EXPECT_EQ(SettingsKernelVersions(row, c.installed), c.versions) << c.name;
    EXPECT_EQ(SettingsKernelOperation(row, c.installed), c.operation) << c.name;
  }
}

TEST_F(RulesTest, BatchesAndDates) {
  struct Case {
    const char* text;
    bool batch;
  } batches[] = {{"20251031", true}, {"20200101", true},   {"20191231", false}, {"20250230", false},
                 {"2025103", false}, {"202510310", false}, {"2025-1-3", false}, {"", false}};
  for (const auto& c : batches) EXPECT_EQ(SettingsBatchVersion(c.text), c.batch ? c.text : "") << c.text;

  LarkspireKernelVersion row = Row("146");
  struct DateCase {
    std::int64_t date;
    const char* text;
  } dates[] = {{20251031, "2025-10-31"}, {20250230, "—"}, {0, "—"}, {2025103, "—"}, {10000101, "1000-01-01"}};
  for (const auto& c : dates) {
    row.release_date = c.date;
    row.installed_release_date = 20260101;
    EXPECT_EQ(KernelReleaseDate(&row, false), c.text) << c.date;
    EXPECT_EQ(KernelReleaseDate(&row, true), "2026-01-01");
  }
  EXPECT_EQ(KernelReleaseDate(nullptr, false), "—");
}

TEST_F(RulesTest, SizesNotesAndPlatforms) {
  LarkspireKernelVersion row = Row("146");
  EXPECT_EQ(SettingsKernelSize(nullptr), "—");
  EXPECT_EQ(SettingsKernelSize(&row), "—");
  row.size = 1572864;
  EXPECT_EQ(SettingsKernelSize(&row), "1.5 MB");
  row.size_text = "150 MB";
  EXPECT_EQ(SettingsKernelSize(&row), "150 MB");

  EXPECT_EQ(KernelNoteLines("1. First\n2、Second\n\n  - Third  \n•\n* 4th"),
            (std::vector<std::string>{"First", "Second", "Third", "4th"}));
  EXPECT_EQ(KernelNoteSummary("1. Faster start。\n2. Fixes；\n- More, ", "; "), "Faster start; Fixes; More");

  row.release_notes = {.cn = "  中文说明 ", .en = ""};
  EXPECT_EQ(SettingsKernelNotes(&row, "en"), "中文说明");
  EXPECT_EQ(SettingsKernelNotes(&row, "zh-cn"), "中文说明");
  row.release_notes.en = " English ";
  EXPECT_EQ(SettingsKernelNotes(&row, "en"), "English");
  EXPECT_EQ(SettingsKernelNotes(&row, "zh-cn"), "中文说明");
  row.release_notes.cn = "";
  EXPECT_EQ(SettingsKernelNotes(&row, "zh-cn"), "English");
  EXPECT_EQ(SettingsKernelNotes(nullptr, "en"), "");

  struct Case {
    std::vector<std::string> parts;
    const char* label;
  } platforms[] = {{{"darwin", "arm64"}, "macOS · Apple Silicon"}, {{"darwin", "amd64"}, "macOS · Intel"},
                   {{"windows", "amd64"}, "Windows · x64"},        {{"windows", "arm64"}, "Windows · ARM64"},
                   {{"linux", "amd64"}, "linux · amd64"},          {{}, ""},
                   {{"darwin/arm64"}, "macOS · Apple Silicon"}};
  for (const auto& c : platforms) EXPECT_EQ(KernelPlatformName(c.parts), c.label);
  ASSERT_EQ(HostPlatform().size(), 2u);
  EXPECT_EQ(HostPlatform()[0], "linux");
}

TEST_F(RulesTest, ExtensionSearch) {
  const db::Extension ext{.name = "Dark Reader",
                          .version = "4.9.1",
                          .description = "Night mode",
                          .author = "Ålex",
                          .source_id = "eimadpbcbfnmbkopoojfekhnkhdbieeh"};
  for (const char* q : {"", "  ", "dark", " READER ", "4.9", "night", "ålex", "ÅLEX", "eimad"}) {
    EXPECT_TRUE(ExtensionMatches(q, ext)) << q;
  }
  for (const char* q : {"light", "dark mode", "chrome"}) EXPECT_FALSE(ExtensionMatches(q, ext)) << q;
}

}  // namespace
}  // namespace wrenmoor::gui::kernels

#include "services/kernel_catalog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "services/kernel_alignment.h"
#include "services/system_trash.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
namespace kf = browser::kernelfiles;

TEST(KernelVersionText, OnlyCanonicalPositiveDecimalsPass) {
  for (const char* good : {"146", "139", "1", "18446744073709551615"}) {
    EXPECT_FALSE(ValidateKernelVersionText(good)) << good;
  }
  for (const char* bad : {"0146", "+146", "146.0", "0", "", " 146", "-1", "18446744073709551616", "1e3", "0x92"}) {
    auto err = ValidateKernelVersionText(bad);
    EXPECT_TRUE(err.Is(ErrKernelVersionNotCanonical)) << bad;
  }
}

kf::LarkspireDownload Row(std::int64_t date, std::string md5, std::string sha256 = "", bool remote = true) {
  kf::LarkspireDownload row;
  row.version = "150";
  row.release_date = date;
  row.md5 = std::move(md5);
  row.sha256 = std::move(sha256);
  row.from_remote = remote;
  row.installed = true;
  row.size = 1234;
  row.size_text = "1.2 KB";
  row.release_notes = {"cn", "en"};
  return row;
}

TEST(KernelUpdateRule, NewerBatchesOfTheInstalledMajor) {
  const kf::LarkspireKernelRevision record{"150", 20260422, "aaaa", "ssss"};
  struct Case {
    const char* what;
    kf::LarkspireDownload row;
    bool offered;
  } cases[] = {
      {"same date and MD5 (other case)", Row(20260422, "AAAA"), false},
      {"same date, another MD5", Row(20260422, "bbbb"), true},
      {"same date, only SHA-256 given and different", Row(20260422, "", "tttt"), true},
      {"same date, no digests to compare", Row(20260422, ""), false},
      {"newer date", Row(20260501, "bbbb"), true},
      {"newer date but the installed MD5", Row(20260501, "aaaa"), false},
      {"newer date but the installed SHA-256", Row(20260501, "bbbb", "SSSS"), false},
      {"older date, other digests", Row(20260301, "bbbb"), false},
      {"built-in row", Row(20260501, "bbbb", "", false), false},
  };
  for (const auto& c : cases) EXPECT_EQ(LarkspireKernelUpdateAvailable(&record, c.row), c.offered) << c.what;
  auto other_major = Row(20260501, "bbbb");
  other_major.version = "151";
  EXPECT_FALSE(LarkspireKernelUpdateAvailable(&record, other_major));
  EXPECT_FALSE(LarkspireKernelUpdateAvailable(nullptr, Row(20260501, "bbbb")));
}

TEST(KernelVersionRecord, InstalledFactsOnlyWithARecord) {
  const kf::LarkspireKernelRevision record{"150", 20260422, "aaaa", ""};
  struct Case {
    const char* what;
    kf::LarkspireDownload row;
    bool with_record;
    std::int64_t installed_date;
    const char* current;
    const char* latest;
    bool known, update;
  } cases[] = {
      {"installed with a record, newer online", Row(20260501, "bbbb"), true, 20260422, "20260422", "20260501", true,
       true},
      {"installed without a record", Row(20260501, "bbbb"), false, 0, "", "20260501", false, false},
      {"built-in row", Row(20260501, "bbbb", "", false), true, 20260422, "20260422", "", true, false},
      {"online row without a date", Row(0, "bbbb"), true, 20260422, "20260422", "", true, false},
  };
  for (const auto& c : cases) {
    auto v = LarkspireKernelVersionOf(c.with_record ? &record : nullptr, c.row);
    EXPECT_EQ(v.version, "150") << c.what;
    EXPECT_EQ(v.size, 1234) << c.what;
    EXPECT_EQ(v.size_text, "1.2 KB") << c.what;
    EXPECT_EQ(v.release_date, c.row.release_date) << c.what;
    EXPECT_EQ(v.installed_release_date, c.installed_date) << c.what;
    EXPECT_EQ(v.current_version, c.current) << c.what;
    EXPECT_EQ(v.latest_version, c.latest) << c.what;
    EXPECT_EQ(v.revision_known, c.known) << c.what;
    EXPECT_EQ(v.update_available, c.update) << c.what;
    EXPECT_EQ(v.installed_chromium_version, "") << c.what;
    EXPECT_EQ(v.release_notes.en, "en") << c.what;
  }
  auto absent = Row(20260501, "bbbb");
  absent.installed = false;
  auto v = LarkspireKernelVersionOf(&record, absent);
  EXPECT_FALSE(v.revision_known);
  EXPECT_EQ(v.installed_release_date, 0);
}

TEST(KernelInstallJobCopy, OwnsItsResultAndDescribesItsError) {
  LarkspireInstallJob job{.id = "j", .job_id = "j", .version = "150", .status = "error", .phase = "error"};
  job.error = "Larkspire 内核已存在，不覆盖";
  job.result = std::map<std::string, std::string>{{"version", "150"}};
  auto copy = CloneLarkspireInstallJob(job);
  ASSERT_TRUE(copy.error_i18n);
  EXPECT_EQ(copy.error_i18n->Text, job.error);
  EXPECT_EQ(copy.error_i18n->Translations.at("en"), "The Larkspire kernel already exists and is not overwritten");
  (*copy.result)["version"] = "changed";
  EXPECT_EQ(job.result->at("version"), "150");
  job.error.clear();
  EXPECT_FALSE(CloneLarkspireInstallJob(job).error_i18n);
}

TEST(CheckedTrash, SucceedsOnlyWhenTheItemIsGone) {
  base::testing::TempDir tmp;
  const fs::path item = fs::path(tmp.path()) / "item";
  struct Case {
    const char* what;
    std::string path;
    TrashFunc trash;
    std::string error;  // empty: moved
  } cases[] = {
      {"relative path", "relative/item", nullptr, "trash path must be absolute: \"relative/item\""},
      {"the root", "/", nullptr, "cannot move a filesystem root to trash: \"/\""},
      {"the root, spelled long", "/../.", nullptr, "cannot move a filesystem root to trash: \"/../.\""},
      {"moved", item.string(),
       [](const fs::path& p) { return base::Error(fs::remove_all(p) ? base::Error{} : base::Error::New("no")); }, ""},
      {"gone although the call failed", item.string() + "/",
       [](const fs::path& p) {
         fs::remove_all(p);
         return base::Error::New("trash reported a failure");
       },
       ""},
      {"the call's failure", item.string(), [](const fs::path&) { return base::Error::New("no trash here"); },
       "no trash here"},
      {"still there without a failure", item.string(), [](const fs::path&) { return base::Error{}; },
       "item was not moved to the system trash"},
  };
  for (const auto& c : cases) {
    fs::create_directories(item / "sub");
    base::Error err = MoveToTrashWith(c.path, c.trash);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.what;
    EXPECT_EQ(fs::exists(item), !c.error.empty()) << c.what;
  }
  fs::remove_all(item);
  auto missing = MoveToTrashWith(item, [](const fs::path&) { return base::Error{}; });
  EXPECT_TRUE(missing.message().starts_with("inspect item before moving to trash: ")) << missing.message();
  EXPECT_TRUE(MoveToTrashWith(item.string(), [](const fs::path&) { return base::Error{}; }).Is(base::ErrNotExist));
  fs::create_directories(item);
  EXPECT_TRUE(MoveToTrashWith(item, [](const fs::path&) { return base::Error{}; }).Is(ErrItemNotTrashed));
}

}  // namespace
}  // namespace wrenmoor::services

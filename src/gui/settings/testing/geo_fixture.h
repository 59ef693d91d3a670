// A real GeoLite service for the settings models' tests: its release
// lookup answers the tag the test sets (empty: unreachable) and its
// download writes a City database made by Debian's MaxMind DB writer,
// reporting progress on the way. The service's progress events come to the
// card through the fake loop, as the application's event handling brings
// them.
#pragma once

#include <any>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appevents/events.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "geo/testing/city_database.h"
#include "gui/settings/env.h"
#include "gui/settings/geo_card.h"
#include "gui/settings/testing/fake_loop.h"
#include "services/geo_service.h"

namespace wrenmoor::gui::settings::testing {

// The City database, written once per test program.
inline const std::string& CityDatabase() {
  // The static is filled on the first call, and C++ guards that step against concurrent callers.
  // The string is never freed, so the returned reference stays valid until the program ends, long
  // after the temporary directory is used.
  static const std::string* bytes = [] {
    static base::testing::TempDir dir("wrenmoor-settings-city");
    const std::filesystem::path path = std::filesystem::path(dir.path()) / "city.mmdb";
    geo::testing::WriteCityDatabase(
        path, {{"81.2.69.0/24",
                geo::testing::FullRecord("London", "GB", "United Kingdom", "England", 51.5, -0.09, "Europe/London")}});
    auto text = base::ReadFile(path);
    return new std::string(text.has_value() ? *text : std::string());
  }();
  return *bytes;
}

// Members are built in the order db_, geo_, card_, each using the one before, and the destructor
// takes them down in reverse.
class GeoFixture : public ::testing::Test {
 protected:
  GeoFixture() {
    std::filesystem::create_directories(data_);
    auto opened = db::DB::Open(data_.string());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    services::GeoServiceOptions options;
    options.fetch_meta = [this]() -> base::Result<geo::GeoLiteMeta> {
      std::lock_guard lock(mu_);
      if (tag_.empty()) return base::Fail(base::Error::New("metadata service unreachable"));
      return geo::NewGeoLiteMeta(geo::GeoLiteSettings{}, tag_);
    };
    options.download_file = [this](const std::string&, const std::filesystem::path& destination,
                                   const browser::ProgressFunc& progress) -> base::Error {
      // Held for the whole download, so the tag, the error and the total flag cannot change
      // halfway. A set error returns before any progress is told or a file is written.
      std::lock_guard lock(mu_);
      if (download_error_) return download_error_;
      const std::string& body = CityDatabase();
      const auto total = static_cast<std::int64_t>(body.size());
      // For a body of 3000 bytes this tells 1500 and then 3000. With report_total_ off the total
      // is told as 0 while the byte counts go on.
      progress(total / 2, report_total_ ? total : 0, 4096);
      progress(total, report_total_ ? total : 0, 8192);
      std::filesystem::create_directories(destination.parent_path());
      std::ofstream(destination, std::ios::binary) << body;
      return base::Error{};
    };
    options.trash_files = [](const std::filesystem::path& path) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      return ec ? base::Error::New(ec.message()) : base::Error{};
    };
    geo_ = std::make_unique<services::GeoService>(*db_, data_.string(), std::move(options));
    env_.loop = &loop_;
    env_.notify = [this](std::string_view kind, std::string_view text) {
      toasts_.push_back(std::string(kind) + ": " + std::string(text));
    };
    unsubscribe_ = appevents::Subscribe([this](std::string_view name, const std::any& payload) {
      if (name != appevents::kGeoDownloadProgress) return;
      // The payload is copied into the closure because the closure runs after the event call has
      // returned. The card is looked up only then, so an event without a card is dropped.
      loop_.Post([this, payload] {
        if (card_) card_->HandleProgress(payload);
      });
    });
  }
  ~GeoFixture() override {
    // Unsubscribing comes first, so that no event can reach a fixture that is being taken apart.
    // The service goes before the database it was given by reference.
    unsubscribe_();
    card_.reset();
    geo_.reset();
    (void)db_->Close();
  }

  void SetTag(std::string tag) {
    std::lock_guard lock(mu_);
    tag_ = std::move(tag);
  }
  // Stays in force for the rest of the test.
  void FailDownloads(std::string message) {
    std::lock_guard lock(mu_);
    download_error_ = base::Error::New(std::move(message));
  }
  void ReportTotal(bool report) {
    std::lock_guard lock(mu_);
    report_total_ = report;
  }
  // Replaces an earlier card, so listeners set on that one have to be attached again.
  GeoCard& MakeCard(GeoCard::UninstallOp uninstall = {}) {
    card_ = std::make_unique<GeoCard>(env_, geo_.get(), std::move(uninstall));
    return *card_;
  }
  // The database as the service installs it.
  void Install(const std::string& tag) {
    // The release lookup needs a tag to answer. The progress events of this download are run off
    // here, so they do not mix with those of a later step.
    SetTag(tag);
    ASSERT_FALSE(geo_->DownloadGeoLite());
    loop_.RunPending();
  }

  base::testing::TempDir tmp_{"wrenmoor-settings-geo"};
  // Uses tmp_, so it must stay declared after it.
  std::filesystem::path data_ = std::filesystem::path(tmp_.path()) / "data";
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<services::GeoService> geo_;
  FakeLoop loop_;
  Env env_;
  std::vector<std::string> toasts_;
  std::unique_ptr<GeoCard> card_;
  std::function<void()> unsubscribe_;
  // Guards tag_, download_error_ and report_total_ between the test and the service's hooks.
  std::mutex mu_;
  std::string tag_;
  base::Error download_error_;
  bool report_total_ = true;
};

}  // namespace wrenmoor::gui::settings::testing

/*
 * Builds the services over a database in a temporary folder and fills it with sample rows.
 * OpenEmpty must come first, since the other steps use the database and services it makes; Open
 * calls it itself, and ServeKernels then adds the browser and extension services. A failed ASSERT
 * returns only from the function it stands in, so each caller checks HasFatalFailure before it
 * goes on. Close takes all of it down.
 */
#include "gui/testing/gui_fixture_sample.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browser/kernelfiles/revision.h"
#include "db/profiles.h"
#include "db/subscriptions.h"
#include "gui/kernels/testing/fixture.h"

namespace wrenmoor::gui::testing {
namespace {

// A local API server that is never started: the API stays switched off.
class IdleServer : public services::APIServerControl {
 public:
  // Fails without calling the function it is given.
  base::Error RebindAddress(const std::string&, int, const std::function<base::Error()>&) override {
    return base::Error::New("the local API is not served here");
  }
  base::Error Stop(std::chrono::milliseconds) override { return {}; }
  RuntimeState Runtime() override { return {}; }
  void SetToken(std::string) override {}
};

}  // namespace

void SampleServices::OpenEmpty() {
  auto opened = db::DB::Open(dir_.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  db_ = std::move(*opened);
  profiles_ = std::make_unique<services::ProfileService>(*db_, nullptr);
  proxies_ = std::make_unique<services::ProxyService>(*db_, dir_.path(), nullptr);
  subscriptions_ = std::make_unique<services::SubscriptionService>(*db_, dir_.path());
  diagnostics_ = std::make_unique<services::DiagnosticService>(*db_);
  groups_ = std::make_unique<services::GroupService>(*db_, nullptr);
  api_log_ = db::RequestLogStore::NewInMemory();
  services::APIServiceOptions api;
  api.settings = services::DatabaseSettings(*db_);
  // The options get plain pointers; the log and the server stay owned here and must outlive api_.
  api.log_store = api_log_.get();
  api_server_ = std::make_unique<IdleServer>();
  api.server = api_server_.get();
  api_ = std::make_unique<services::APIService>(std::move(api));
}

void SampleServices::Open() {
  OpenEmpty();
  // After a failed OpenEmpty the services may be null, and groups_ is used next.
  if (::testing::Test::HasFatalFailure()) return;
  // Every third profile in the one group, whose chip shows in its row.
  auto work = groups_->CreateGroup(db::Group{.Name = "Work", .Color = "#6366F1"});
  ASSERT_TRUE(work.has_value());
  for (int i = 1; i <= 12; ++i) {
    db::Profile p{.name = "Profile " + std::to_string(i), .kernel_family = "larkspire"};
    p.notes = "Notes of profile " + std::to_string(i);
    // Profiles 2, 5, 8 and 11.
    if (i % 3 == 2) p.group_id = work->ID;
    // The store returns an error that tests true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(db::Profiles(*db_).CreateProfile(p));
  }
  for (int i = 1; i <= 6; ++i) {
    db::Proxy proxy{
        .Name = "Exit " + std::to_string(i), .Protocol = "socks5", .Host = "127.0.0." + std::to_string(i + 1)};
    proxy.Port = 1079 + i;
    ASSERT_TRUE(proxies_->CreateProxy(proxy).has_value());
  }
  db::ProxySubscription subscription{.Name = "Daily nodes", .URL = "https://127.0.0.1:9/nodes"};
  // Written straight to the database, not through the subscription service.
  ASSERT_FALSE(db::Subscriptions(*db_).SaveProxySubscription(subscription));
}

void ServeSampleKernels(browser::testing::KernelHosting& hosting, const std::string& data_dir,
                        services::BrowserService::Options& options) {
  namespace kt = kernels::testing;
  namespace kf = browser::kernelfiles;
  std::vector<kf::LarkspireDownload> rows;
  // 150 must stay first: rows.front() below is taken as the row of the installed kernel.
  for (const std::string major : {"150", "149", "148"}) {
    rows.push_back(hosting.HostArchive(major, 20260422, "linux", "x64", kt::Zip(kt::KernelTree(major, "a"))));
  }
  hosting.ServeCatalog(rows);
  const std::filesystem::path installed = std::filesystem::path(data_dir) / "browsers" / "larkspire" / "chrome_150";
  for (const auto& [path, data] : kt::KernelTree("150", "a")) {
    // The tree's paths can have folders of their own, which ofstream does not create.
    std::filesystem::create_directories((installed / path).parent_path());
    std::ofstream(installed / path, std::ios::binary) << data;
  }
  // A file made by ofstream has no execute permission, which a kernel's program needs.
  std::filesystem::permissions(installed / "larkspire", std::filesystem::perms(0755));
  // Records the served row's revision with the installed files, so the two belong to the same
  // build.
  ASSERT_FALSE(kf::WriteLarkspireKernelRevision(installed, rows.front()));
  options.kernel_catalog = std::make_shared<browser::KernelCatalog>(hosting.Settings());
  options.ffmpeg.settings.service_base_url = "http://127.0.0.1:9";
}

// Needs an open database. The options are filled before the service is built, as they are moved
// into it.
void SampleServices::ServeKernels() {
  services::BrowserService::Options options;
  ServeSampleKernels(kernels_, dir_.path(), options);
  if (::testing::Test::HasFatalFailure()) return;
  browser_ = std::make_unique<services::BrowserService>(*db_, dir_.path(), std::move(options));
  // Holds a plain pointer to the browser service, so it is made after it and closed before it.
  extensions_ = std::make_unique<services::ExtensionService>(*db_, dir_.path(), browser_.get());
}

// Users go before what they use: extensions_ before browser_, api_ before its log and server, the
// database last. A second call does nothing, which lets the destructor follow an explicit Close.
void SampleServices::Close() {
  extensions_.reset();
  api_.reset();
  api_log_.reset();
  api_server_.reset();
  groups_.reset();
  browser_.reset();
  diagnostics_.reset();
  subscriptions_.reset();
  proxies_.reset();
  profiles_.reset();
  if (db_) (void)db_->Close();
  db_.reset();
}

// The pointers are borrowed and end with Close. Services not made yet are null, as the browser and
// extension ones are before ServeKernels.
Services SampleServices::services() const {
  return Services{.profile = profiles_.get(),
                  .proxy = proxies_.get(),
                  .subscription = subscriptions_.get(),
                  .diagnostic = diagnostics_.get(),
                  .group = groups_.get(),
                  .extension = extensions_.get(),
                  .browser = browser_.get(),
                  .api = api_.get(),
                  .data_dir = dir_.path()};
}

}  // namespace wrenmoor::gui::testing

// Real services over a database in a temporary folder, holding a few of
// everything the pages list: profiles with notes, proxies, a group, a
// subscription and the local API (switched off, its log in memory); on
// request a browser service over three kernels served on loopback, the
// newest installed.
#pragma once

#include <memory>

#include "base/testing/temp_dir.h"
#include "browser/testing/kernel_hosting.h"
#include "db/db.h"
#include "db/request_log.h"
#include "gui/shell/app.h"
#include "services/api_service.h"
#include "services/browser_service.h"
#include "services/diagnostic_service.h"
#include "services/extension_service.h"
#include "services/group_service.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"
#include "services/subscription_service.h"

namespace wrenmoor::gui::testing {

// Serves three kernels through `hosting` on loopback, the newest (150)
// installed below `data_dir`, and gives `options` the catalog over them; the
// FFmpeg catalog it would fetch is asked of a loopback port that refuses. A
// test checks HasFatalFailure after.
void ServeSampleKernels(browser::testing::KernelHosting& hosting, const std::string& data_dir,
                        services::BrowserService::Options& options);

class SampleServices {
 public:
  // Opens the database and the services over it, nothing stored yet; a
  // test checks HasFatalFailure after.
  void OpenEmpty();
  // OpenEmpty, then a few of everything.
  void Open();
  // The browser service (and the extension service over it) over the
  // kernels served on loopback.
  void ServeKernels();
  // Closes the services and the database, the browser service first.
  void Close();
  ~SampleServices() { Close(); }

  Services services() const;
  const std::string& dir() const { return dir_.path(); }
  services::ProfileService& profiles() { return *profiles_; }
  services::ProxyService& proxies() { return *proxies_; }
  services::SubscriptionService& subscriptions() { return *subscriptions_; }
  services::GroupService& groups() { return *groups_; }
  // Set once ServeKernels has run.
  services::BrowserService* browser() { return browser_.get(); }

 private:
  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<services::ProfileService> profiles_;
  std::unique_ptr<services::ProxyService> proxies_;
  std::unique_ptr<services::SubscriptionService> subscriptions_;
  std::unique_ptr<services::DiagnosticService> diagnostics_;
  std::unique_ptr<services::GroupService> groups_;
  std::unique_ptr<db::RequestLogStore> api_log_;
  std::unique_ptr<services::APIServerControl> api_server_;
  std::unique_ptr<services::APIService> api_;
  browser::testing::KernelHosting kernels_;
  std::unique_ptr<services::BrowserService> browser_;
  std::unique_ptr<services::ExtensionService> extensions_;
};

}  // namespace wrenmoor::gui::testing

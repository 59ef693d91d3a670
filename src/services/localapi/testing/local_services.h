// The services the REST server's resource routes answer from, all over one
// database, and the server configured over them.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "api/server.h"
#include "db/db.h"
#include "services/browser_service.h"
#include "services/cookie_service.h"
#include "services/extension_service.h"
#include "services/group_service.h"
#include "services/localapi/backend.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"

namespace wrenmoor::services::testing {

// Made in dependency order; the members go in the reverse one.
struct LocalAPIServices {
  LocalAPIServices(db::DB& db, const std::string& data_dir, BrowserService::Options browser_options = {})
      : browser(std::make_unique<BrowserService>(db, data_dir, std::move(browser_options))),
        profiles(std::make_unique<ProfileService>(db, browser.get())),
        proxies(std::make_unique<ProxyService>(db, data_dir, browser.get())),
        groups(std::make_unique<GroupService>(db, browser.get())),
        cookies(std::make_unique<CookieService>(db, data_dir, browser.get())),
        extensions(std::make_unique<ExtensionService>(db, data_dir, browser.get())) {}

  // The resource routes, the launcher and the extension group check.
  void Configure(api::ServerConfig& config) const {
    config.backend = localapi::NewLocalAPIBackend(*profiles, *proxies, *groups, *browser, *cookies);
    config.runner = localapi::NewLocalAPILauncher(*browser);
    config.extension_group_exists = localapi::NewLocalAPIExtensionGroupCheck(*extensions);
  }

  std::unique_ptr<BrowserService> browser;
  std::unique_ptr<ProfileService> profiles;
  std::unique_ptr<ProxyService> proxies;
  std::unique_ptr<GroupService> groups;
  std::unique_ptr<CookieService> cookies;
  std::unique_ptr<ExtensionService> extensions;
};

}  // namespace wrenmoor::services::testing

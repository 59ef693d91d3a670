#include "desktop/composition.h"

#include <cstdlib>

#include "api/openapi.h"
#include "api/server.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/catalog.h"
#include "db/db.h"
#include "db/request_log.h"
#include "services/api_service.h"
#include "services/browser_service.h"
#include "services/cookie_service.h"
#include "services/diagnostic_service.h"
#include "services/extension_service.h"
#include "services/geo_service.h"
#include "services/group_service.h"
#include "services/localapi/backend.h"
#include "services/network_service.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"
#include "services/subscription_service.h"

namespace wrenmoor::desktop {

namespace {

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(base::TrimSpace(value));
}

template <class S>
LifecycleEntry EntryOf(std::string name, S& service) {
  return LifecycleEntry{std::move(name),
                        [&service](const base::Context::Ptr& root) { return service.ServiceStartup(root); },
                        [&service] { return service.ServiceShutdown(); }};
}

}  // namespace

CompositionSettings CompositionSettings::FromEnvironment() {
  CompositionSettings settings{.trace_url = Setting("WRENMOOR_NETWORK_TRACE_URL"),
                               .store_page_url = Setting("WRENMOOR_NETWORK_TARGET_URL"),
                               .geolite_service_url = Setting("WRENMOOR_GEOLITE_SERVICE_URL"),
                               .geolite_api_url = Setting("WRENMOOR_GEOLITE_API_URL"),
                               .geolite_mirror_url = Setting("WRENMOOR_GEOLITE_MIRROR_URL"),
                               .kernel_host = Setting("WRENMOOR_KERNEL_HOST"),
                               .kernel_ca_file = Setting("WRENMOOR_KERNEL_CA_FILE"),
                               .ffmpeg_service_url = Setting("WRENMOOR_FFMPEG_SERVICE_URL"),
                               .update_origin = Setting("WRENMOOR_UPDATE_ORIGIN")};
  settings.latency_url = Setting("WRENMOOR_NETWORK_LATENCY_URL");
  settings.download_url = Setting("WRENMOOR_NETWORK_DOWNLOAD_URL");
  settings.store_origin = Setting("WRENMOOR_CHROME_STORE_ORIGIN");
  settings.crx_endpoint = Setting("WRENMOOR_CHROME_CRX_URL");
  if (const std::string ca_file = Setting("WRENMOOR_STORE_CA_FILE"); !ca_file.empty()) {
    if (auto pem = base::ReadFile(ca_file)) {
      settings.store_ca_pem = std::move(*pem);
    } else {
      base::log::Warn(base::Sprintf("extension store root unreadable: %v", pem.error()));
    }
  }
  return settings;
}

base::Result<std::unique_ptr<Composition>> Composition::Build(db::DB& database, const std::string& data_dir,
                                                              const CompositionSettings& settings) {
  auto log_store = db::RequestLogStore::OpenPersistent(database, api::OpenAPIEndpoints);
  if (!log_store) {
    return base::Fail(base::Errorf("初始化 API 调用日志存储失败，请检查应用数据目录和磁盘空间: %w", log_store.error()));
  }
  std::unique_ptr<Composition> c(new Composition());
  c->log_store = std::move(*log_store);
  services::BrowserService::Options browser;
  if (!settings.kernel_host.empty()) {
    browser::KernelDistributionSettings distribution;
    distribution.distribution.host = settings.kernel_host;
    distribution.ca_file = settings.kernel_ca_file;
    browser.kernel_catalog = std::make_shared<browser::KernelCatalog>(std::move(distribution));
  }
  if (!settings.ffmpeg_service_url.empty()) browser.ffmpeg.settings.service_base_url = settings.ffmpeg_service_url;
  c->browser = std::make_unique<services::BrowserService>(database, data_dir, std::move(browser));
  c->profile = std::make_unique<services::ProfileService>(database, c->browser.get());
  c->proxy = std::make_unique<services::ProxyService>(database, data_dir, c->browser.get());
  c->subscription = std::make_unique<services::SubscriptionService>(database, data_dir);
  c->diagnostic = std::make_unique<services::DiagnosticService>(database);
  c->group = std::make_unique<services::GroupService>(database, c->browser.get());
  services::ExtensionServiceOptions extension_options;
  if (!settings.store_origin.empty()) extension_options.store_origin = settings.store_origin;
  if (!settings.crx_endpoint.empty()) extension_options.crx_endpoint = settings.crx_endpoint;
  extension_options.ca_pem = settings.store_ca_pem;
  c->extension =
      std::make_unique<services::ExtensionService>(database, data_dir, c->browser.get(), std::move(extension_options));
  c->cookie = std::make_unique<services::CookieService>(database, data_dir, c->browser.get());
  services::GeoServiceOptions geo;
  if (!settings.geolite_service_url.empty()) geo.settings.service_base_url = settings.geolite_service_url;
  if (!settings.geolite_api_url.empty()) geo.settings.api_base_url = settings.geolite_api_url;
  if (!settings.geolite_mirror_url.empty()) geo.settings.mirror_web_url = settings.geolite_mirror_url;
  c->geo = std::make_unique<services::GeoService>(database, data_dir, std::move(geo));

  api::ServerConfig config;
  config.host = std::string(services::kAPILocalHost);
  config.port = 9922;
  config.log = [store = c->log_store.get()](db::RequestLogEntry entry) { return store->Add(std::move(entry)); };
  config.backend = services::localapi::NewLocalAPIBackend(*c->profile, *c->proxy, *c->group, *c->browser, *c->cookie);
  config.runner = services::localapi::NewLocalAPILauncher(*c->browser);
  config.extension_group_exists = services::localapi::NewLocalAPIExtensionGroupCheck(*c->extension);
  c->server = std::make_unique<api::Server>(std::move(config));

  services::APIServiceOptions api_options;
  api_options.settings = services::DatabaseSettings(database);
  api_options.log_store = c->log_store.get();
  api_options.server = c->server.get();
  api_options.listen_host = std::string(services::kAPILocalHost);
  api_options.port = 9922;
  api_options.token_generator = services::GenerateAPIToken;
  c->api = std::make_unique<services::APIService>(std::move(api_options));

  // One set of probe endpoints serves every caller, not only the connectivity check.
  services::UseProbeEndpoints(settings.trace_url, settings.latency_url, settings.download_url);
  services::NetworkServiceOptions network;
  network.client_timeout = std::chrono::seconds(5);
  network.data_dir = data_dir;
  network.trace_url = settings.trace_url;
  services::NetworkCheckTarget store = services::DefaultNetworkCheckTarget();
  if (!settings.store_page_url.empty()) store.URL = settings.store_page_url;
  network.targets = {store};
  c->network = std::make_unique<services::NetworkService>(std::move(network));
  return c;
}

Composition::~Composition() = default;

std::vector<LifecycleEntry> Composition::LifecycleEntries() {
  std::vector<LifecycleEntry> entries;
  entries.push_back(EntryOf("ProxyService", *proxy));
  entries.push_back(EntryOf("SubscriptionService", *subscription));
  entries.push_back(EntryOf("DiagnosticService", *diagnostic));
  LifecycleEntry groups = EntryOf("GroupService", *group);
  groups.shutdown = nullptr;
  entries.push_back(std::move(groups));
  entries.push_back(EntryOf("BrowserService", *browser));
  entries.push_back(EntryOf("APIService", *api));
  return entries;
}

}  // namespace wrenmoor::desktop

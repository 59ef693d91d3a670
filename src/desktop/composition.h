// One instance of every back-end service over the database, bound together
// as the application runs them, with the REST server over the adapter and
// the lifecycle table of the six services that own background work.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/lifecycle.h"

namespace wrenmoor::db {
class DB;
class RequestLogStore;
}  // namespace wrenmoor::db

namespace wrenmoor::api {
class Server;
}  // namespace wrenmoor::api

namespace wrenmoor::services {
class APIService;
class BrowserService;
class CookieService;
class DiagnosticService;
class ExtensionService;
class GeoService;
class GroupService;
class NetworkService;
class ProfileService;
class ProxyService;
class SubscriptionService;
}  // namespace wrenmoor::services

namespace wrenmoor::desktop {

// Endpoints the composition reads from the environment (tests point them
// at loopback servers); empty values keep the built-in defaults.
struct CompositionSettings {
  std::string trace_url;            // WRENMOOR_NETWORK_TRACE_URL
  std::string latency_url;          // WRENMOOR_NETWORK_LATENCY_URL: the probes' 204 endpoint
  std::string download_url;         // WRENMOOR_NETWORK_DOWNLOAD_URL: the probes' download endpoint
  std::string store_page_url;       // WRENMOOR_NETWORK_TARGET_URL
  std::string geolite_service_url;  // WRENMOOR_GEOLITE_SERVICE_URL: releases and downloads
  std::string geolite_api_url;      // WRENMOOR_GEOLITE_API_URL: the mirror's release API
  std::string geolite_mirror_url;   // WRENMOOR_GEOLITE_MIRROR_URL: the mirror's downloads
  std::string kernel_host;          // WRENMOOR_KERNEL_HOST: the kernel distribution host (host[:port])
  std::string kernel_ca_file;       // WRENMOOR_KERNEL_CA_FILE: the CAs trusted for that host
  std::string ffmpeg_service_url;   // WRENMOOR_FFMPEG_SERVICE_URL: the FFmpeg runtime's signed catalog
  std::string update_origin;        // WRENMOOR_UPDATE_ORIGIN: where release notes' relative links point
  // The extension store: its origin (WRENMOOR_CHROME_STORE_ORIGIN), the
  // package endpoint (WRENMOOR_CHROME_CRX_URL) and a further root its
  // certificates may chain to (PEM file, WRENMOOR_STORE_CA_FILE).
  std::string store_origin;
  std::string crx_endpoint;
  std::string store_ca_pem;
  static CompositionSettings FromEnvironment();
};

class Composition {
 public:
  // Builds the request log store and the services in their order. Fails
  // only when the log store does not open.
  static base::Result<std::unique_ptr<Composition>> Build(db::DB& database, const std::string& data_dir,
                                                          const CompositionSettings& settings);
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  // ProxyService, SubscriptionService, DiagnosticService, GroupService,
  // BrowserService, APIService.
  std::vector<LifecycleEntry> LifecycleEntries();

  std::unique_ptr<db::RequestLogStore> log_store;
  std::unique_ptr<services::BrowserService> browser;
  std::unique_ptr<services::ProfileService> profile;
  std::unique_ptr<services::ProxyService> proxy;
  std::unique_ptr<services::SubscriptionService> subscription;
  std::unique_ptr<services::DiagnosticService> diagnostic;
  std::unique_ptr<services::GroupService> group;
  std::unique_ptr<services::ExtensionService> extension;
  std::unique_ptr<services::CookieService> cookie;
  std::unique_ptr<services::GeoService> geo;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<services::APIService> api;
  std::unique_ptr<services::NetworkService> network;

 private:
  Composition() = default;
};

}  // namespace wrenmoor::desktop

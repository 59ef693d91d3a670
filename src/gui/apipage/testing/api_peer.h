// The real REST server, API service and request log of the API page's
// tests: a database in a temporary folder, the server on a free loopback
// port (switched off until the page switches it on).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/http_server.h"
#include "api/openapi.h"
#include "api/server.h"
#include "api/test_client.h"
#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/request_log.h"
#include "services/api_service.h"
#include "services/localapi/testing/local_services.h"

namespace wrenmoor::gui::apipage::testing {

inline int FreePort() {
  auto probe = api::Listener::Listen("127.0.0.1", 0);
  EXPECT_TRUE(probe.has_value());
  return probe ? (*probe)->port() : 0;
}

class ApiPeer {
 public:
  // `token_generator` replaces the service's secure generator when set;
  // `with_services`: the resource routes answer from the application's
  // services on the same database.
  explicit ApiPeer(std::function<base::Result<std::string>()> token_generator = nullptr, bool with_services = false) {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    if (!opened) return;
    db_ = std::move(*opened);
    auto store = db::RequestLogStore::OpenPersistent(*db_, api::OpenAPIEndpoints);
    EXPECT_TRUE(store.has_value());
    if (!store) return;
    log_ = std::move(*store);
    api::ServerConfig config;
    config.log = [this](db::RequestLogEntry e) { return log_->Add(std::move(e)); };
    if (with_services) {
      services_.emplace(*db_, dir_.path());
      services_->Configure(config);
    }
    server_ = std::make_unique<api::Server>(std::move(config));
    port_ = FreePort();
    EXPECT_FALSE(db_->SetSetting("api_port", std::to_string(port_)));
    services::APIServiceOptions o;
    o.settings = services::DatabaseSettings(*db_);
    o.log_store = log_.get();
    o.server = server_.get();
    if (token_generator) o.token_generator = std::move(token_generator);
    service_ = std::make_unique<services::APIService>(std::move(o));
  }
  ~ApiPeer() {
    if (service_) (void)service_->ServiceShutdown();
    server_.reset();
    services_.reset();
  }

  services::APIService* service() const { return service_.get(); }
  db::RequestLogStore& log() { return *log_; }
  int port() const { return port_; }
  const base::testing::TempDir& dir() const { return dir_; }

  // A GET with the token; its status.
  long Get(const std::string& path, const std::string& token, int port = 0) const {
    return api::testing::Send({.url = "http://127.0.0.1:" + std::to_string(port ? port : port_) + path,
                               .headers = {"Authorization: Bearer " + token}})
        .status;
  }

 private:
  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<db::RequestLogStore> log_;
  std::optional<services::testing::LocalAPIServices> services_;
  std::unique_ptr<api::Server> server_;
  std::unique_ptr<services::APIService> service_;
  int port_ = 0;
};

}  // namespace wrenmoor::gui::apipage::testing

// Plain HTTP GETs to a kernel's DevTools endpoint on 127.0.0.1: one
// deadline per request, body included; redirects are not followed (the
// redirect answer is the result); bodies above a cap fail. Each client
// keeps its own idle connection for the next request to the same port.
// Not safe for concurrent use; one client per task.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wrenmoor::browser {

class DevToolsHttpClient {
 public:
  explicit DevToolsHttpClient(std::chrono::milliseconds timeout);
  ~DevToolsHttpClient();
  DevToolsHttpClient(const DevToolsHttpClient&) = delete;
  DevToolsHttpClient& operator=(const DevToolsHttpClient&) = delete;

  struct Response {
    int status = 0;
    std::string body;
  };
  base::Result<Response> Get(int port, std::string_view path, std::size_t max_body);
  void CloseIdleConnections();

 private:
  base::Result<Response> GetOnce(int port, std::string_view path, std::size_t max_body);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wrenmoor::browser

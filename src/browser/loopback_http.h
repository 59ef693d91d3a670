// One HTTP/1.1 exchange with a server on 127.0.0.1 (the relay's control API,
// a kernel's DevTools endpoint): connect, send and read within one time-out,
// the connection closed afterwards, no redirects followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace wrenmoor::browser {

struct LoopbackHttpResponse {
  int status = 0;
  std::string body;
};

// `authorization`, when not empty, is sent as the Authorization header.
// Fails with "<method> <url>: <reason>".
base::Result<LoopbackHttpResponse> LoopbackHttpExchange(int port, std::string_view method, std::string_view target,
                                                        std::string_view authorization,
                                                        std::chrono::milliseconds timeout, std::size_t body_limit);

}  // namespace wrenmoor::browser

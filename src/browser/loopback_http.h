// One HTTP/1.1 exchange with a server on 127.0.0.1 (the relay's control API,
// a kernel's DevTools endpoint): connect, send and read within one time-out,
// the connection closed afterwards, no redirects followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace boost::system {
class error_code;
}

namespace wrenmoor::browser {

struct LoopbackHttpResponse {
  int status = 0;
  std::string body;
};

// `authorization`, when not empty, is sent as the Authorization header.
// Fails with "<method> <url>: <reason>", also when the process has no
// descriptor for the connection or for its loop.
base::Result<LoopbackHttpResponse> LoopbackHttpExchange(int port, std::string_view method, std::string_view target,
                                                        std::string_view authorization,
                                                        std::chrono::milliseconds timeout, std::size_t body_limit);

// What a loopback client's connection (or its loop) came to: running out of
// descriptors is logged once, when it begins, and once when it has passed.
void NoteLoopbackOutcome(const boost::system::error_code& ec);

}  // namespace wrenmoor::browser

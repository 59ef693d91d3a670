// Plain HTTP(S) requests of the back end that go straight to the network:
// libcurl limited to http and https (redirects included), never a proxy
// (the environment's proxy settings ignored), one connection per request,
// closed on return.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace wrenmoor::services {

struct DirectRequest {
  std::string method = "GET";  // "HEAD" asks for no body
  std::string url{};
  std::string user_agent{};
  // Bounds the whole request with its redirects, together with the context.
  std::chrono::milliseconds timeout{5000};
  // At most 10 hops, each http or https. A hop to a link-local or an
  // unspecified address is refused before anything connects to it.
  bool follow_redirects = false;
  std::string ca_pem{};                // trusted roots for HTTPS instead of the system's, when set
  std::vector<std::string> headers{};  // further request header lines, "Name: value"
  // Each header of the final answer (name as sent, value trimmed), all of
  // them before its first body chunk, or at the end of a transfer without
  // body. Answers to followed redirects are not shown.
  std::function<void(std::string_view name, std::string_view value)> on_header{};
  // Each chunk of the final answer's body with the answer's status; an
  // error ends the transfer and is returned unchanged. None: the body is
  // read and dropped.
  std::function<base::Error(int status, std::string_view chunk)> on_body{};
};

// The detail of a failure at a followed redirect: the hop's URL and the
// cause (curl's reason, or why the address was refused).
struct RedirectFailure : base::ErrorDetail {
  std::string target;
  std::string reason;
};

// The final answer's status. Transport failures read "<curl's reason>" (with
// a RedirectFailure detail when a redirect's hop failed); the context's
// error or ErrDeadlineExceeded when time ran out.
base::Result<int> DirectHTTP(const base::Context::Ptr& ctx, const DirectRequest& request);

// Finds the public IP in a CDN trace body of key=value lines, chunk by
// chunk: the rest of the first line longer than 3 bytes that starts with
// "ip=" (a carriage return before the line feed dropped). A line longer
// than 65,536 bytes ends the scan with an error.
class TraceIPScanner {
 public:
  static constexpr std::size_t kMaxLine = 65536;
  // True once the IP was found or the scan failed (more input is ignored).
  bool Feed(std::string_view chunk);
  // At the end of the body: the IP, the line error, or "ip not found".
  base::Result<std::string> Finish();

 private:
  bool Line(std::string_view line);
  std::string pending_;
  std::string ip_;
  base::Error error_;
  bool done_ = false;
};

// The IP of a whole trace body (TraceIPScanner over one chunk).
base::Result<std::string> ParseTraceIP(std::string_view body);

}  // namespace wrenmoor::services

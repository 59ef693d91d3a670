// HTTP(S) requests for kernel catalogs and archives, on libcurl. Redirects
// are followed here, hop by hop, only while fewer than five requests have
// been made and each target passes the URL allow rule; one overall time-out
// covers the whole chain; the cancellation token is checked before every
// chunk of the body is handed on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/result.h"
#include "browser/kernelfiles/catalog_rows.h"

namespace wrenmoor::browser {

// "Larkspire 下载重定向超出 Wrenmoor 内核代理目录"
extern const base::Error ErrRedirectRefused;

// Carried by errors of the transfer itself (not of the handlers):
// `in_body` when the answer's head had been handed on already.
struct HttpFailure : base::ErrorDetail {
  explicit HttpFailure(bool b) : in_body(b) {}
  bool in_body;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{5000};
  std::string host;                          // the distribution host redirects must stay on
  kernelfiles::PathPredicate redirect_path;  // and the paths they may name
  std::string ca_file;                       // trusted CAs; empty: the system's
  // When set, decides every redirect in place of the distribution-host rule:
  // `next` is the full target, `requests` the number of requests made so far.
  // Its error refuses the redirect and comes back as a transfer failure.
  std::function<base::Error(const std::string& next, int requests)> redirect_policy;
};

class HttpHeaders {
 public:
  void Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // The first value of `name` (any case), nothing when absent.
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::int64_t content_length = -1;  // -1 when not declared (or decoded by the client)
  bool uncompressed = false;         // the client decoded a compressed body
  std::string url;                   // after redirects
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool decompress = false;  // ask for and decode compressed bodies
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);

  using HeadHandler = std::function<base::Error(const HttpResponse&)>;
  using BodyHandler = std::function<base::Error(std::string_view chunk)>;

  // Sends the request. `on_head` sees the final answer's head before any of
  // its body; `on_body` each chunk. An error of a handler ends the transfer
  // and is returned unchanged; cancellation returns the token's error;
  // transfer failures carry HttpFailure and read "<Method> \"<url>\": ...".
  base::Result<HttpResponse> Do(const base::CancelToken& ctx, const HttpRequest& request,
                                const HeadHandler& on_head = {}, const BodyHandler& on_body = {}) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// A strong entity tag: a quoted opaque text without the weak prefix "W/".
bool StrongETag(std::string_view tag);
// An HTTP date in one of the three forms HTTP allows.
bool HttpDate(const std::string& text);
// The validator an If-Range may carry for an answer: its strong ETag, else
// its Last-Modified when that is a date; empty when there is none.
std::string IfRangeValidator(const HttpResponse& response);

}  // namespace wrenmoor::browser

// A small HTTP client over our own streams (conn.h), for the probes and
// diagnostics: HTTP/1.1, and HTTP/2 over TLS when asked to offer it; it
// says whether a request reused a pooled connection, tells when a request
// body has been written, never compresses, and follows redirects only when
// asked to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "proxy/conn.h"

namespace wrenmoor::proxy {

struct HttpClientOptions {
  Dialer dial = DialTCP;
  std::string ca_pem;  // trusted roots for HTTPS instead of the system's, when set
  std::chrono::steady_clock::duration tls_handshake_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration response_header_timeout{0};  // 0: none
  std::chrono::steady_clock::duration timeout{0};                  // whole request with its body; 0: none
  int max_redirects = 10;                                          // followed; 0: a redirect answer is returned
  std::size_t max_idle_per_host = 2;
  bool try_http2 = false;  // offer "h2" by ALPN over TLS; HTTP/1.1 otherwise
};

// "http: answered before the request body was sent"
extern const base::Error ErrRequestBodyNotSent;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // A body of exactly `content_length` bytes read through `body` (0: its
  // end); none when content_length < 0.
  std::int64_t content_length = -1;
  std::function<base::Result<std::size_t>(std::span<char>)> body;
  // After the connection is chosen: whether it came from the idle pool.
  std::function<void(bool reused)> got_connection;
  // After the request is written, with the write's error;
  // ErrRequestBodyNotSent when the server answered first and the rest of
  // the body was not sent.
  std::function<void(const base::Error&)> wrote_request;
};

class HttpClient;

// "http: answered before the request body was sent"
extern const base::Error ErrRequestBodyNotSent;

class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const { return status_; }
  // The first value of a header (any case), empty when absent.
  std::string Header(std::string_view name) const;
  bool reused() const { return reused_; }

  // Body bytes; 0 at its end.
  base::Result<std::size_t> Read(std::span<char> buffer);
  // Reads at most `limit` bytes into nothing; the bytes read.
  base::Result<std::int64_t> Discard(std::int64_t limit);
  void Close();

  struct Exchange;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<Exchange> exchange);
  std::unique_ptr<Exchange> exchange_;
  int status_ = 0;
  bool reused_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the answer's head. The context (and the
  // client's timeout) also bounds the reading of the body.
  base::Result<std::unique_ptr<HttpResponse>> Do(const base::Context::Ptr& ctx, HttpRequest request);
  void CloseIdleConnections();

  struct Pool;

 private:
  base::Result<std::unique_ptr<HttpResponse>> RoundTrip(const base::Context::Ptr& ctx, HttpRequest& request);

  HttpClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace wrenmoor::proxy

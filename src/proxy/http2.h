// The HTTP/2 side of our HTTP client (libnghttp2 over a Conn): one
// connection that carries one request at a time, so it can be pooled like
// an HTTP/1.1 connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "proxy/conn.h"

namespace wrenmoor::proxy {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Http2Request {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  HeaderList headers;
  std::int64_t content_length = -1;  // none when < 0
  std::function<base::Result<std::size_t>(std::span<char>)> body;
  // Once the body is sent, or the stream ended before it was.
  std::function<void(const base::Error&)> wrote_request;
};

class Http2Connection {
 public:
  // Takes over `conn`, on which TLS chose "h2", and sends the preface.
  explicit Http2Connection(std::unique_ptr<Conn> conn);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  Conn& conn() { return *conn_; }

  // Opens a stream for the request (the previous one must be finished).
  base::Error Submit(Http2Request request, Deadline deadline);
  // Waits for the final response head. A connection that ended before
  // anything of the stream arrived fails with `closed_idle`.
  base::Error ReadHead(Deadline deadline, const base::Error& closed_idle, int& status, HeaderList& headers);
  // Body bytes; 0 at its end.
  base::Result<std::size_t> ReadBody(std::span<char> out, Deadline deadline);
  // Ends the stream (reset when unfinished); whether the connection can
  // carry another request.
  bool FinishStream(Deadline deadline);
  void Close() { conn_->Close(); }

  struct Session;

 private:
  base::Error Flush(Deadline deadline);
  base::Error Pump(Deadline deadline);

  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Session> session_;
};

}  // namespace wrenmoor::proxy

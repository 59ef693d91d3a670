#include "browser/testing/https_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>

#include "base/strings.h"
#include "browser/testing/zip_writer.h"

namespace wrenmoor::browser::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A code outside this list is still sent with its own number and gets the neutral text "Status".
std::string ReasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

std::string TestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

// Tells a header sent with an empty value from an absent one; Header() returns an empty string for
// both.
bool TestRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return true;
  }
  return false;
}

TestResponse TestResponse::Status(int status, std::string body) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The body stays empty and the length keeps its default, so the answer also declares
// "Content-Length: 0".
TestResponse TestResponse::Redirect(int status, std::string location) {
  TestResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct TestHttpsServer::Impl {
  // Only blocking calls use this context, so nothing runs it. It is declared before the acceptor,
  // which is built from it.
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  // Guards the members below. `port` needs no lock because it is set before the accept thread
  // starts and stays fixed.
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<std::string, std::shared_ptr<const TestHandler>> routes;  // shared: handlers may hold large files
  std::vector<TestRequest> requests;
  std::list<std::thread> connections;

  void AcceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      std::lock_guard lock(mu);
      // The flag is read under the lock that also covers the insertion below, so no connection
      // thread is added once Stop has set it. The connection Stop makes to wake this loop ends
      // here unanswered.
      if (stopping) return;
      if (ec) continue;
      connections.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(tcp::socket socket) {
    // Small writes (a head alone, the closing alert) go out at once rather
    // than waiting out the peer's delayed acknowledgement.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    // A connection that fails here or in the read below leaves no entry in the request log.
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;

    TestRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    // "/a?x=1" gives the path "/a" and the query "x=1". Without a '?' the position is npos and
    // substr returns the whole target.
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : req)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

    std::shared_ptr<const TestHandler> handler;
    {
      // The request is logged before its handler runs and even when no route matches, so counts
      // include 404s and the request being answered.
      std::lock_guard lock(mu);
      requests.push_back(request);
      if (auto it = routes.find(request.path); it != routes.end()) handler = it->second;
    }
    // Called without the lock, so a handler may query the server's counts. Connections run in
    // parallel, so a handler with mutable state must guard it itself.
    TestResponse response = handler ? (*handler)(request) : TestResponse::Status(404, "not found");
    // A borrowed text must live until the last write. `handler` is held until this function
    // returns, so a text owned by its captures survives a route being replaced meanwhile.
    const std::string& body_text = response.borrowed_body ? *response.borrowed_body : response.body;

    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonOf(response.status) + "\r\n";
    for (const auto& [k, v] : response.headers) head += k + ": " + v + "\r\n";
    // A declared value is sent as it is: a 10-byte body with content_length 100 announces 100
    // bytes and delivers 10. kNoLength matches neither branch and adds no header.
    if (response.content_length == TestResponse::kBodyLength) {
      head += "Content-Length: " + std::to_string(body_text.size()) + "\r\n";
    } else if (response.content_length >= 0) {
      head += "Content-Length: " + std::to_string(response.content_length) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return;
    // HEAD gets the same head, including the length, but neither body nor stall.
    if (request.method != "HEAD") {
      std::string_view body = body_text;
      if (response.stall_after) body = body.substr(0, std::min(*response.stall_after, body.size()));
      for (std::size_t off = 0; off < body.size() && !ec;) {
        std::size_t n = std::min<std::size_t>(64 * 1024, body.size() - off);
        asio::write(stream, asio::buffer(body.data() + off, n), ec);
        off += n;
      }
      if (response.stall_after) {
        // Waiting releases the mutex, so other connections go on. If the server is already
        // stopping, the wait returns at once.
        std::unique_lock lock(mu);
        stop_cv.wait(lock, [this] { return stopping; });
      }
    }
    stream.shutdown(ec);
  }
};

// Port 0 lets the system choose a free port, which is read back after binding. Listening starts
// before the thread does, so clients can connect as soon as the constructor returns. These calls
// throw on failure.
TestHttpsServer::TestHttpsServer(const TestCertificates& certificates) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(certificates.server_cert_pem));
  impl_->tls.use_private_key(asio::buffer(certificates.server_key_pem), ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
}

TestHttpsServer::~TestHttpsServer() { Stop(); }

// Replaces an existing route and may be called while the server runs; a request already holding
// the old handler finishes with it.
void TestHttpsServer::Handle(std::string path, TestHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)] = std::make_shared<const TestHandler>(std::move(handler));
}

std::string TestHttpsServer::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string TestHttpsServer::Url(std::string_view path_and_query) const {
  return "https://" + host() + std::string(path_and_query);
}

std::size_t TestHttpsServer::RequestCount(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->requests) n += r.path == path;
  return n;
}

std::size_t TestHttpsServer::TotalRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

std::vector<TestRequest> TestHttpsServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// The first call does the work and later ones return at once, so the destructor may follow an
// explicit Stop.
void TestHttpsServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  {
    // Wakes the blocking accept.
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::list<std::thread> connections;
  {
    // The accept thread has ended, so the list is final. It is moved out because connection
    // threads may still need the mutex, and joining them while holding it would deadlock.
    std::lock_guard lock(impl_->mu);
    connections.swap(impl_->connections);
  }
  for (auto& t : connections) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

std::string Gzip(std::string_view data) { return Compress(data, 31); }

TestResponse ServeHostedFile(const TestRequest& request, const HostedFile& file, bool borrow_body) {
  TestResponse r;
  if (!file.etag.empty()) r.headers.emplace_back("ETag", file.etag);
  if (!file.last_modified.empty()) r.headers.emplace_back("Last-Modified", file.last_modified);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  // A gzip file is always sent whole with status 200; a Range header and `borrow_body` have no
  // effect on it.
  if (file.gzip) {
    r.headers.emplace_back("Content-Encoding", "gzip");
    r.body = Gzip(file.body);
    return r;
  }
  const std::string range = request.Header("Range");
  bool use_range = !range.empty() && !file.ignore_range && range.starts_with("bytes=");
  if (use_range && request.HasHeader("If-Range")) {
    const std::string if_range = request.Header("If-Range");
    // The validators are compared as plain text. A mismatch means the client's part belongs to
    // another version of the file, so it gets the whole file.
    use_range = if_range == file.etag || (!file.last_modified.empty() && if_range == file.last_modified);
  }
  if (!use_range) {
    if (borrow_body) {
      r.borrowed_body = &file.body;
    } else {
      r.body = file.body;
    }
    return r;
  }
  const std::string spec = range.substr(6);
  const auto dash = spec.find('-');
  const std::uint64_t size = file.body.size();
  std::uint64_t first = 0, last = size ? size - 1 : 0;
  // For a 10-byte file, "bytes=-3" gives 7-9, "bytes=4-" gives 4-9 and "bytes=8-20" is cut to 8-9.
  // A suffix longer than the file starts at 0.
  if (dash == 0) {
    const std::uint64_t suffix = std::stoull(spec.substr(1));
    first = suffix >= size ? 0 : size - suffix;
  } else {
    first = std::stoull(spec.substr(0, dash));
    if (dash + 1 < spec.size()) last = std::min<std::uint64_t>(std::stoull(spec.substr(dash + 1)), size - 1);
  }
  if (first >= size || first > last) {
    r.status = 416;
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  r.status = 206;
  r.headers.emplace_back("Content-Range",
                         "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  r.body = file.body.substr(first, last - first + 1);
  return r;
}

}  // namespace wrenmoor::browser::testing

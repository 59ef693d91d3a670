// A loopback HTTPS server for tests: exact-path routes answered by test
// handlers that control status, headers, the declared length (true, false
// or absent), the body and stalls; request logging and counts; and hosting
// of files with HEAD, single ranges, If-Range, ETag, Last-Modified and gzip.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "browser/testing/test_ca.h"

namespace wrenmoor::browser::testing {

struct TestRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (any case), empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct TestResponse {
  static constexpr std::int64_t kBodyLength = -2;  // Content-Length: the body's size
  static constexpr std::int64_t kNoLength = -1;    // no Content-Length; the connection ends the body

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent instead of `body` when set: a text that outlives the answer, such
  // as a file the handler holds (large files are not copied per request).
  const std::string* borrowed_body = nullptr;
  std::int64_t content_length = kBodyLength;  // or any value to declare
  // Writes this many body bytes, then holds the connection until the server stops.
  std::optional<std::size_t> stall_after;

  static TestResponse Status(int status, std::string body = {});
  static TestResponse Redirect(int status, std::string location);
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

class TestHttpsServer {
 public:
  // Listens on a free port of 127.0.0.1 with the server certificate.
  explicit TestHttpsServer(const TestCertificates& certificates);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  // Answers requests for exactly `path` (without query); 404 elsewhere.
  void Handle(std::string path, TestHandler handler);

  std::string host() const;  // "127.0.0.1:<port>"
  std::string Url(std::string_view path_and_query) const;
  std::size_t RequestCount(std::string_view path) const;
  std::size_t TotalRequests() const;
  std::vector<TestRequest> Requests() const;

  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A file served at one path.
struct HostedFile {
  std::string body;
  std::string etag;           // sent when not empty
  std::string last_modified;  // sent when not empty
  bool ignore_range = false;  // answer ranges with the whole file (200)
  bool gzip = false;          // send the body gzip-encoded
};
// `borrow_body`: a whole-file answer refers to `file.body` instead of
// copying it, so `file` must outlive the answer (a file the handler holds).
TestResponse ServeHostedFile(const TestRequest& request, const HostedFile& file, bool borrow_body = false);

// The body gzip-compressed.
std::string Gzip(std::string_view data);

}  // namespace wrenmoor::browser::testing

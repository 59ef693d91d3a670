// A libcurl client for the REST server tests, and a fixture that runs a
// server on a free loopback port.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/server.h"
#include "db/request_log.h"

namespace wrenmoor::api::testing {

struct HttpResult {
  long status = 0;
  std::string body;
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
  CURLcode code = CURLE_OK;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
  }
  bool HasHeader(const std::string& name) const { return headers.contains(name); }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::string> headers{};
  std::optional<std::string> body{};
  // Sends the body with chunked encoding instead of a length.
  bool chunked = false;
  // Streams this many bytes of 'x' as the body with a declared length.
  std::optional<curl_off_t> streamed{};
  curl_off_t* streamed_sent = nullptr;
  long timeout_ms = 20000;
};

inline size_t CollectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

inline size_t CollectHeader(char* p, size_t size, size_t n, void* out) {
  std::string line(p, size * n);
  auto colon = line.find(':');
  auto* headers = static_cast<std::map<std::string, std::vector<std::string>>*>(out);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new answer (after 100 Continue)
  } else if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*headers)[name].push_back(value);
  }
  return size * n;
}

struct Stream {
  curl_off_t remaining;
  curl_off_t* sent;
};

inline size_t StreamBody(char* p, size_t size, size_t n, void* in) {
  auto* s = static_cast<Stream*>(in);
  const curl_off_t k = std::min<curl_off_t>(s->remaining, static_cast<curl_off_t>(size * n));
  std::fill(p, p + k, 'x');
  s->remaining -= k;
  if (s->sent) *s->sent += k;
  return static_cast<size_t>(k);
}

inline HttpResult Send(const HttpRequest& r) {
  HttpResult out;
  CURL* c = curl_easy_init();
  curl_slist* hs = nullptr;
  for (const auto& h : r.headers) hs = curl_slist_append(hs, h.c_str());
  if (r.chunked) hs = curl_slist_append(hs, "Transfer-Encoding: chunked");
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  if (r.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, r.timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  Stream stream{0, r.streamed_sent};
  std::string chunked_body;
  Stream chunk_stream{0, nullptr};
  if (r.streamed) {
    stream.remaining = *r.streamed;
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, *r.streamed);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, StreamBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &stream);
  } else if (r.body && r.chunked) {
    chunked_body = *r.body;
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(
        c, CURLOPT_READFUNCTION, +[](char* p, size_t size, size_t n, void* in) -> size_t {
          auto* s = static_cast<std::string*>(in);
          const size_t k = std::min(s->size(), size * n);
          std::copy(s->begin(), s->begin() + static_cast<long>(k), p);
          s->erase(0, k);
          return k;
        });
    curl_easy_setopt(c, CURLOPT_READDATA, &chunked_body);
  } else if (r.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  out.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  (void)chunk_stream;
  return out;
}

inline constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A server on 127.0.0.1 with a free port, the token set and an in-memory
// request log.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { server_.reset(); }

  virtual void Configure(ServerConfig&) {}

  void Start() {
    log_ = db::RequestLogStore::NewInMemory();
    ServerConfig config;
    config.port = 0;
    config.log = [this](db::RequestLogEntry e) { return log_->Add(std::move(e)); };
    Configure(config);
    server_ = std::make_unique<Server>(std::move(config));
    server_->SetToken(kToken);
    ASSERT_FALSE(server_->RebindAddress("127.0.0.1", 0));
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  HttpResult Get(const std::string& path, std::vector<std::string> headers = {}) {
    return Send({.method = "GET", .url = URL(path), .headers = std::move(headers)});
  }
  HttpResult Authed(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                    std::vector<std::string> headers = {}) {
    headers.push_back(std::string("Authorization: Bearer ") + kToken);
    if (body) headers.push_back("Content-Type: application/json");
    return Send({.method = method, .url = URL(path), .headers = std::move(headers), .body = std::move(body)});
  }

  std::vector<db::RequestLogEntry> Logged() {
    auto page = log_->Query({.page_size = 200});
    EXPECT_TRUE(page.has_value());
    auto items = page.value_or(db::RequestLogPage{}).Items;
    std::reverse(items.begin(), items.end());
    return items;
  }

  std::unique_ptr<db::RequestLogStore> log_;
  std::unique_ptr<Server> server_;
};

}  // namespace wrenmoor::api::testing

#include "proxy/http2.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/testing/temp_dir.h"
#include "base/testing/test_ca.h"
#include "proxy/http_client.h"
#include "proxy/testing/peers.h"

namespace wrenmoor::proxy {
namespace {

std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

base::Result<std::string> ReadAll(HttpResponse& response) {
  std::string body;
  char chunk[10000];
  for (;;) {
    WRENMOOR_ASSIGN_OR_RETURN(auto got, response.Read(chunk));
    if (got == 0) return body;
    body.append(chunk, got);
  }
}

class Http2Client : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start(dir_.path(), certificates_, &error)) << error;
  }
  HttpClient Client() {
    HttpClientOptions options;
    options.ca_pem = certificates_.ca_pem;
    options.try_http2 = true;
    return HttpClient(options);
  }

  base::testing::TempDir dir_;
  base::testing::TestCertificates certificates_ = base::testing::MakeTestCertificates(dir_.path());
  testing::Nghttpd server_;
};

// Bodies beyond both receive windows and beyond the server's send window
// arrive whole, on one connection.
TEST_F(Http2Client, LargeBodiesBothWays) {
  const std::string big = Pattern(9 << 20);
  server_.Serve("/big", big);
  auto client = Client();
  auto response = client.Do(base::Context::Background(), {.url = server_.Url("/big")});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ((*response)->status(), 200);
  EXPECT_EQ((*response)->Header("Content-Length"), std::to_string(big.size()));
  auto body = ReadAll(**response);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_TRUE(*body == big);
  (*response)->Close();

  const std::string upload = Pattern(300000);
  std::size_t offset = 0;
  base::Error wrote = base::Error::New("never called");
  HttpRequest post;
  post.method = "POST";
  post.url = server_.Url("/echo");
  post.content_length = static_cast<std::int64_t>(upload.size());
  post.body = [&](std::span<char> out) -> base::Result<std::size_t> {
    std::size_t n = std::min(out.size(), upload.size() - offset);
    std::memcpy(out.data(), upload.data() + offset, n);
    offset += n;
    return n;
  };
  post.wrote_request = [&](const base::Error& err) { wrote = err; };
  bool reused = false;
  post.got_connection = [&](bool r) { reused = r; };
  auto echoed = client.Do(base::Context::Background(), std::move(post));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_TRUE(reused);
  auto echo_body = ReadAll(**echoed);
  ASSERT_TRUE(echo_body) << echo_body.error().message();
  EXPECT_TRUE(*echo_body == upload);
  EXPECT_FALSE(wrote) << wrote.message();
}

// A body left unread resets its stream; the connection carries the next
// request.
TEST_F(Http2Client, UnreadBodyKeepsTheConnection) {
  server_.Serve("/big", Pattern(6 << 20));
  server_.Serve("/small", "small");
  auto client = Client();
  for (int round = 0; round < 3; ++round) {
    auto partial = client.Do(base::Context::Background(), {.url = server_.Url("/big")});
    ASSERT_TRUE(partial) << partial.error().message();
    char first[100];
    ASSERT_TRUE((*partial)->Read(first));
    (*partial)->Close();

    bool reused = false;
    auto next = client.Do(base::Context::Background(),
                          {.url = server_.Url("/small"), .got_connection = [&](bool r) { reused = r; }});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_TRUE(reused);
    auto body = ReadAll(**next);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "small");
  }
  auto missing = client.Do(base::Context::Background(), {.method = "HEAD", .url = server_.Url("/missing")});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ((*missing)->status(), 404);
}

TEST_F(Http2Client, ServerGoneBetweenRequests) {
  server_.Serve("/small", "small");
  auto client = Client();
  auto first = client.Do(base::Context::Background(), {.url = server_.Url("/small")});
  ASSERT_TRUE(first);
  ASSERT_TRUE(ReadAll(**first));
  (*first)->Close();
  server_.Stop();
  auto second = client.Do(base::Context::Background(), {.url = server_.Url("/small")});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("connection refused"), std::string::npos) << second.error().message();
}

}  // namespace
}  // namespace wrenmoor::proxy

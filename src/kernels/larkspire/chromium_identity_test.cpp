// Debian's chromium, started headless on a loopback page that writes what
// navigator reports: the generated Linux identity for its major must be what
// that browser says of itself ("HeadlessChrome/" aside).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/strconv.h"
#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "fingerprint/larkspire/generator.h"
#include "jsonutil/json.h"

namespace wrenmoor::kernels::larkspire {
namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><body><pre id=\"out\"></pre><script>"
    "const d = navigator.userAgentData;"
    "document.getElementById('out').textContent = JSON.stringify({ua: navigator.userAgent,"
    " platform: navigator.platform, hints: d ? d.platform : null, mobile: d ? d.mobile : null});"
    "</script></body></html>";

// Answers every request on a loopback port with the page until stopped.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      std::array<char, 4096> buf;
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        const ssize_t n = ::read(client, buf.data(), buf.size());
        if (n <= 0) break;
        request.append(buf.data(), static_cast<std::size_t>(n));
      }
      const bool page = request.starts_with("GET / ");
      const std::string body = page ? std::string(kPage) : std::string();
      const std::string response = std::string(page ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                                   "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
      std::size_t sent = 0;
      while (sent < response.size()) {
        const ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Unescape(std::string s) {
  for (auto [from, to] : {std::pair{"&quot;", "\""}, std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"},
                          std::pair{"&#39;", "'"}, std::pair{"&amp;", "&"}}) {
    for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::string_view(from).size(), to);
  }
  return s;
}

TEST(ChromiumIdentityTest, LinuxIdentityIsWhatChromiumReports) {
  const std::string version = base::testing::RunCommand("chromium --version 2>/dev/null").text;
  const std::size_t at = version.find("Chromium ");
  ASSERT_NE(at, std::string::npos) << "chromium is not installed: " << version;
  const std::string major = version.substr(at + 9, version.find('.', at) - at - 9);

  PageServer server;
  ASSERT_GT(server.port(), 0);
  base::testing::TempDir profile;
  const std::string command =
      "timeout 90 chromium --headless=new --no-sandbox --disable-gpu --no-first-run "
      "--no-default-browser-check --disable-extensions --user-data-dir=" +
      profile.path() + " --dump-dom http://127.0.0.1:" + std::to_string(server.port()) + "/ 2>/dev/null";
  const std::string dom = base::testing::RunCommand(command).text;
  const std::size_t open = dom.find("<pre id=\"out\">");
  const std::size_t close = dom.find("</pre>", open);
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << dom;
  const std::size_t start = open + std::string_view("<pre id=\"out\">").size();
  auto seen = jsonutil::Parse(Unescape(dom.substr(start, close - start)));
  ASSERT_TRUE(seen.has_value()) << dom;

  auto generated = fingerprint::larkspire::Generate(
      jsonutil::Json{{"kernel_version", major}, {"system_version", "Linux"}, {"seed", "chromium"}});
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  std::string ua = (*seen)["ua"].get<std::string>();
  const std::size_t headless = ua.find("HeadlessChrome/");
  if (headless != std::string::npos) ua.replace(headless, std::string_view("HeadlessChrome/").size(), "Chrome/");
  EXPECT_EQ(ua, (*generated)["user_agent"]);
  EXPECT_EQ((*seen)["platform"], "Linux x86_64");
  EXPECT_EQ((*seen)["platform"], (*generated)["platform"]);
  EXPECT_EQ((*seen)["hints"], "Linux");
  EXPECT_EQ((*seen)["hints"], (*generated)["client_hints"]["platform"]);
  EXPECT_EQ((*seen)["mobile"], false);
  EXPECT_EQ((*generated)["client_hints"]["mobile"], "");
}

}  // namespace
}  // namespace wrenmoor::kernels::larkspire

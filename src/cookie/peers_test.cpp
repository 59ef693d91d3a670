// The cookie texts against real peers on loopback: curl writes the jar we
// read and reads back the Netscape text we write, and Python's
// http.cookiejar.MozillaCookieJar loads it. The HTTP and HTTPS server (test
// CA made here with openssl) sets host-only, domain, Secure, HttpOnly,
// session and persistent cookies and echoes the Cookie header it receives.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/testing/command.h"
#include "cookie/cookie.h"

extern char** environ;

namespace wrenmoor::cookie {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServer = R"PY(
import http.server, ssl, sys, threading

COOKIES = [
    "host=h1; Path=/",
    "dom=d1; Domain=example.test; Path=/; Max-Age=86400",
    "sec=s1; Secure; Path=/",
    "ho=x1; HttpOnly; Path=/; Max-Age=86400",
    "sub=p1; Path=/sub",
]

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        if self.path == "/set":
            for c in COOKIES:
                self.send_header("Set-Cookie", c)
            body = b"set"
        else:
            body = (self.headers.get("Cookie") or "").encode()
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
tls = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
tls.socket = context.wrap_socket(tls.socket, server_side=True)
for server in (plain, tls):
    threading.Thread(target=server.serve_forever, daemon=True).start()
print(plain.server_address[1], tls.server_address[1], flush=True)
sys.stdin.read()
)PY";

constexpr const char* kJarLister = R"PY(
import http.cookiejar, sys
jar = http.cookiejar.MozillaCookieJar(sys.argv[1])
jar.load(ignore_discard=True, ignore_expires=True)
for c in jar:
    print(c.domain, c.name, c.value, c.path, c.secure, c.has_nonstandard_attr("HTTPOnly"), c.expires or 0)
)PY";

// Runs a shell command line and returns what it wrote; a failure fails the test.
std::string RunCommand(const std::string& command) {
  auto out = base::testing::RunCommand(command);
  EXPECT_TRUE(out.ok()) << command << "\n" << out.text;
  return out.text;
}

void WriteFile(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The Cookie header's pairs, in any order.
std::set<std::string> Pairs(std::string_view header) {
  std::set<std::string> out;
  for (const auto& p : base::Split(header, ";")) {
    std::string_view t = base::TrimSpace(p);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

class CookiePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wrenmoor-cookie-peers-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string d = dir_.string();
    WriteFile(dir_ / "san.cnf", "subjectAltName=DNS:www.example.test,DNS:other.example.test\n");
    RunCommand(
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=cookie-test-ca"
        " -keyout ca.key -out ca.pem 2>&1"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=www.example.test"
        " -keyout server.key -out server.csr 2>&1"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.cnf"
        " -out server.pem 2>&1");
    ASSERT_FALSE(HasFailure());
    WriteFile(dir_ / "server.py", kServer);
    StartServer();
  }

  void TearDown() override {
    if (server_stdin_ >= 0) close(server_stdin_);
    if (server_pid_ > 0) {
      kill(server_pid_, SIGTERM);
      int status = 0;
      waitpid(server_pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void StartServer() {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = (dir_ / "server.py").string(), cert = (dir_ / "server.pem").string(),
                      key = (dir_ / "server.key").string();
    const char* argv[] = {"/usr/bin/python3", script.c_str(), cert.c_str(), key.c_str(), nullptr};
    int rc = posix_spawn(&server_pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    server_stdin_ = in[1];
    ASSERT_EQ(rc, 0) << "cannot start /usr/bin/python3";
    // The ports line says both servers listen.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    std::istringstream ports(line);
    ports >> http_port_ >> https_port_;
    ASSERT_GT(http_port_, 0) << "server did not start: " << line;
    ASSERT_GT(https_port_, 0) << "server did not start: " << line;
  }

  // curl on loopback only: the test names resolve to 127.0.0.1, no proxy,
  // no configuration file.
  std::string Curl(const std::string& args, const std::string& url) {
    std::string resolve;
    for (const char* host : {"www.example.test", "other.example.test"}) {
      for (int port : {http_port_, https_port_}) {
        resolve += " --resolve " + std::string(host) + ":" + std::to_string(port) + ":127.0.0.1";
      }
    }
    return RunCommand("curl -q -sS --fail --noproxy '*' --cacert " + (dir_ / "ca.pem").string() + resolve + " " + args +
                      " '" + url + "' 2>&1");
  }

  std::string Https(std::string_view host, std::string_view path) {
    return "https://" + std::string(host) + ":" + std::to_string(https_port_) + std::string(path);
  }
  std::string Http(std::string_view host, std::string_view path) {
    return "http://" + std::string(host) + ":" + std::to_string(http_port_) + std::string(path);
  }

  fs::path dir_;
  pid_t server_pid_ = -1;
  int server_stdin_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

TEST_F(CookiePeersTest, CurlJarInOurExportOutExactCookiesPerRequest) {
  const std::string jar = (dir_ / "jar.txt").string();
  EXPECT_EQ(Curl("-c " + jar, Https("www.example.test", "/set")), "set");
  ASSERT_FALSE(HasFailure());

  auto cookies = ParseText(ReadFile(jar), "", "");
  ASSERT_TRUE(cookies.has_value()) << cookies.error().message() << "\n" << ReadFile(jar);
  std::set<std::string> read;
  for (const Cookie& c : *cookies) {
    read.insert(c.domain + " " + c.name + "=" + c.value + " " + c.path + (c.secure ? " secure" : "") +
                (c.http_only ? " httponly" : "") + (c.session ? " session" : " persistent"));
    if (!c.session) {
      EXPECT_GT(c.expiry_time, 1.7e9) << c.name;
    }
  }
  EXPECT_THAT(read, ::testing::UnorderedElementsAre(
                        "www.example.test host=h1 / session", ".example.test dom=d1 / persistent",
                        "www.example.test sec=s1 / secure session", "www.example.test ho=x1 / httponly persistent",
                        "www.example.test sub=p1 /sub session"));

  auto text = NetscapeText(*cookies);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  const std::string exported = (dir_ / "export.txt").string();
  WriteFile(exported, *text);

  struct Request {
    std::string url;
    std::set<std::string> want;
  } requests[] = {
      {Https("www.example.test", "/echo"), {"host=h1", "dom=d1", "sec=s1", "ho=x1"}},
      {Https("www.example.test", "/sub/echo"), {"host=h1", "dom=d1", "sec=s1", "ho=x1", "sub=p1"}},
      {Http("www.example.test", "/echo"), {"host=h1", "dom=d1", "ho=x1"}},
      {Https("other.example.test", "/sub/echo"), {"dom=d1"}},
  };
  for (const auto& r : requests) EXPECT_EQ(Pairs(Curl("-b " + exported, r.url)), r.want) << r.url;

  // Python's cookie jar reads the same cookies, HttpOnly lines included.
  WriteFile(dir_ / "list.py", kJarLister);
  std::string listed = RunCommand("/usr/bin/python3 " + (dir_ / "list.py").string() + " " + exported + " 2>&1");
  std::set<std::string> python_lines, want_lines;
  for (const auto& line : base::Split(base::TrimSpace(listed), "\n")) python_lines.insert(line);
  for (const Cookie& c : *cookies) {
    want_lines.insert(c.domain + " " + c.name + " " + c.value + " " + c.path + (c.secure ? " True" : " False") +
                      (c.http_only ? " True " : " False ") + std::to_string(static_cast<long long>(c.expiry_time)));
  }
  EXPECT_EQ(python_lines, want_lines) << listed;
}

}  // namespace
}  // namespace wrenmoor::cookie

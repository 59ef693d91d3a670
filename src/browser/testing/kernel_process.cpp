#include "browser/testing/kernel_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace wrenmoor::browser::testing {
namespace fs = std::filesystem;

namespace {

// Blocking reads and writes on the socket give up after five seconds.
void FiveSecondTimeouts(int fd) {
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

fs::path FakeKernelPath() {
#ifdef LARKSPIRE_FAKE_KERNEL
  return LARKSPIRE_FAKE_KERNEL;
#else
  return {};
#endif
}

fs::path WrenmoorBinaryPath() {
#ifdef WRENMOOR_BINARY
  return WRENMOOR_BINARY;
#else
  return {};
#endif
}

fs::path MakeChromiumKernelTree(const fs::path& parent, int major) {
  const fs::path source = "/usr/lib/chromium";
  if (!fs::exists(source / "chromium")) return {};
  const fs::path tree = parent / ("chrome_" + std::to_string(major));
  std::error_code ec;
  fs::create_directories(tree, ec);
  for (auto it = fs::recursive_directory_iterator(source, ec); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = it->path().lexically_relative(source);
    fs::path target = tree / relative;
    if (relative == "chromium") target = tree / "larkspire";
    if (it->is_directory() && !it->is_symlink()) {
      fs::create_directories(target, ec);
    } else if (it->is_symlink()) {
      fs::copy_symlink(it->path(), target, ec);
    } else {
      fs::create_hard_link(it->path(), target, ec);
      if (ec) fs::copy_file(it->path(), target, ec);
    }
  }
  return tree / "larkspire";
}

std::vector<std::string> ChromiumHeadlessSwitches() {
  std::vector<std::string> switches = {
      "--ozone-platform=headless", "--no-first-run",         "--disable-gpu",       "--no-default-browser-check",
      "--disable-breakpad",        "--password-store=basic", "--use-mock-keychain", "--disable-component-update"};
  if (::geteuid() == 0) switches.push_back("--no-sandbox");
  switches.push_back("about:blank");
  return switches;
}

std::string DevToolsGet(int port, const std::string& path) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::empty_body> request{http::verb::get, path, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  bool done = false;
  stream.expires_after(std::chrono::seconds(5));
  stream.async_connect(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
      [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(stream, request, [&](beast::error_code write_ec, std::size_t) {
          if (write_ec) return;
          http::async_read(stream, buffer, response, [&](beast::error_code read_ec, std::size_t) { done = !read_ec; });
        });
      });
  io.run();
  return done && response.result() == http::status::ok ? response.body() : "";
}

bool DevToolsBrowserClose(const std::string& ws_url) {
  namespace beast = boost::beast;
  constexpr std::string_view kPrefix = "ws://127.0.0.1:";
  if (!ws_url.starts_with(kPrefix)) return false;
  const auto slash = ws_url.find('/', kPrefix.size());
  if (slash == std::string::npos) return false;
  const std::string port = ws_url.substr(kPrefix.size(), slash - kPrefix.size());
  try {
    boost::asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                                       static_cast<unsigned short>(std::stoi(port))));
    FiveSecondTimeouts(beast::get_lowest_layer(ws).socket().native_handle());
    ws.handshake("127.0.0.1:" + port, ws_url.substr(slash));
    ws.write(boost::asio::buffer(std::string(R"({"id":1,"method":"Browser.close"})")));
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

KernelProcess::~KernelProcess() { Stop(); }

bool KernelProcess::Start(const fs::path& executable, const fs::path& profile_dir,
                          const std::vector<std::string>& extra, std::string* error, int wait_seconds) {
  std::error_code ignored;
  fs::remove(profile_dir / "DevToolsActivePort", ignored);  // a stale one from an earlier kernel
  std::vector<std::string> args = {executable.string(), "--user-data-dir=" + profile_dir.string(),
                                   "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  int rc = ::posix_spawn(&pid_, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    pid_ = -1;
    *error = "spawn failed";
    return false;
  }
  if (wait_seconds == 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(profile_dir / "DevToolsActivePort");
    int port = 0;
    if (in >> port && port > 0) {
      port_ = port;
      return true;
    }
    if (Reap()) {
      *error = "the kernel exited during start";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "no DevToolsActivePort in time";
  Stop();
  return false;
}

bool KernelProcess::Reap() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

void KernelProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace wrenmoor::browser::testing

// A stand-in kernel for tests: what the process runtime relies on of the
// Larkspire kernel and nothing more. It keeps "SingletonSocket" (a link to
// a socket in the temporary directory, as the kernel does on Linux) and
// "SingletonLock" in its --user-data-dir, publishes "DevToolsActivePort",
// answers /json/version and /json/list (its tab addresses as pages, else
// one blank page), and exits when its browser WebSocket receives
// Browser.close, writing lk_tabs.txt ("[]"), lk_cookie.txt and
// password-list-export.csv first.
//
// Switches for the failures tests need:
//   --fake-ignore-close     Browser.close is answered but the kernel stays
//   --fake-exit-after=MS    exits on its own after MS milliseconds
//   --fake-exit-unready=MS  exits after MS milliseconds without ever
//                           publishing its DevTools port
//   --fake-silent           accepts DevTools connections but never answers
//   --fake-major=N          reports major N (default 156)
//   --fake-exit-tabs=TEXT   writes TEXT as lk_tabs.txt at exit
//   --fake-ignore-term      SIGTERM is ignored
//   --fake-fork-child       forks a helper into its process group first, as
//                           chromium forks its zygote
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

struct Options {
  fs::path user_data_dir;
  bool ignore_close = false;
  bool silent = false;
  bool ignore_term = false;
  bool fork_child = false;
  long exit_after_ms = -1;
  long exit_unready_ms = -1;
  std::string major = "156";
  std::string exit_tabs = "[]";
  std::vector<std::string> tabs;
};

std::atomic<bool> quitting{false};
fs::path socket_dir;
Options options;

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The exit files, the singleton files gone, then the exit itself.
[[noreturn]] void Exit(int code) {
  WriteFile(options.user_data_dir / "lk_tabs.txt", options.exit_tabs);
  WriteFile(options.user_data_dir / "lk_cookie.txt", "[]");
  WriteFile(options.user_data_dir / "password-list-export.csv", "name,url,username,password,note\n");
  std::error_code ignored;
  fs::remove(options.user_data_dir / "SingletonLock", ignored);
  fs::remove(options.user_data_dir / "SingletonSocket", ignored);
  fs::remove_all(socket_dir, ignored);
  std::_Exit(code);
}

void OnTerm(int) { quitting = true; }

void ServeSingleton(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
}

void ServeWebSocket(tcp::socket socket, http::request<http::string_body> request) {
  beast::websocket::stream<tcp::socket> ws(std::move(socket));
  beast::error_code ec;
  ws.accept(request, ec);
  if (ec) return;
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) return;
    const std::string message = beast::buffers_to_string(buffer.data());
    if (message.find("\"Browser.close\"") == std::string::npos) continue;
    ws.write(asio::buffer(std::string(R"({"id":1,"result":{}})")), ec);
    if (!options.ignore_close) Exit(0);
  }
}

// The tab addresses as page targets (only plain URLs are expected here).
std::string TargetList() {
  if (options.tabs.empty()) return R"([{"type":"page","url":"about:blank","id":"1"}])";
  // Newest first, as chromium lists its targets.
  std::string list = "[";
  for (std::size_t i = options.tabs.size(); i-- > 0;) {
    if (list.size() > 1) list += ",";
    list += R"({"type":"page","url":")" + options.tabs[i] + R"(","id":")" + std::to_string(i + 1) + "\"}";
  }
  return list + "]";
}

void Serve(tcp::socket socket, std::string port, std::string target) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::read(socket, buffer, request, ec);
  if (ec) return;
  if (options.silent) {
    std::this_thread::sleep_for(std::chrono::hours(1));
    return;
  }
  if (beast::websocket::is_upgrade(request)) {
    if (request.target() == target) ServeWebSocket(std::move(socket), std::move(request));
    return;
  }
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.set(http::field::content_type, "application/json; charset=UTF-8");
  const std::string ws_url = "ws://127.0.0.1:" + port + target;
  if (request.target() == "/json/version") {
    response.body() =
        R"({"Browser":"Larkspire/)" + options.major + R"(.0.7000.1","webSocketDebuggerUrl":")" + ws_url + "\"}";
  } else if (request.target() == "/json/list") {
    response.body() = TargetList();
  } else {
    response.result(http::status::not_found);
  }
  response.prepare_payload();
  response.keep_alive(false);
  http::write(socket, response, ec);
}

}  // namespace

// A kernel killed with SIGKILL cannot remove its socket folder. Each start
// removes the folders of such kernels: ours, older than ten seconds (so never
// one another kernel has just made and not yet bound), with no listener.
void RemoveAbandonedSocketFolders() {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("org.larkspire.") || !entry.is_directory(ec)) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || info.st_uid != ::getuid()) continue;
    std::error_code time_ec;
    const auto changed = fs::last_write_time(entry.path(), time_ec);
    if (time_ec || now - changed < std::chrono::seconds(10)) continue;
    const fs::path socket_path = entry.path() / "SingletonSocket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.native().size() >= sizeof address.sun_path) continue;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) continue;
    const bool listening = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (!listening) fs::remove_all(entry.path(), time_ec);
  }
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg.starts_with("--user-data-dir=")) options.user_data_dir = arg.substr(16);
    if (arg == "--fake-ignore-close") options.ignore_close = true;
    if (arg == "--fake-silent") options.silent = true;
    if (arg.starts_with("--fake-exit-after=")) options.exit_after_ms = std::atol(argv[i] + 18);
    if (arg.starts_with("--fake-exit-unready=")) options.exit_unready_ms = std::atol(argv[i] + 20);
    if (arg.starts_with("--fake-major=")) options.major = arg.substr(13);
    if (arg.starts_with("--fake-exit-tabs=")) options.exit_tabs = arg.substr(17);
    if (!arg.starts_with("-")) options.tabs.emplace_back(arg);
    if (arg == "--fake-ignore-term") options.ignore_term = true;
    if (arg == "--fake-fork-child") options.fork_child = true;
  }
  if (options.user_data_dir.empty()) return 2;
  std::error_code ec;
  fs::create_directories(options.user_data_dir, ec);

  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const fs::path lock = options.user_data_dir / "SingletonLock";
  fs::remove(lock, ec);
  fs::create_symlink(std::string(host) + "-" + std::to_string(::getpid()), lock, ec);

  RemoveAbandonedSocketFolders();
  std::string dir_template = (fs::temp_directory_path() / "org.larkspire.XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) return 3;
  socket_dir = dir_template;
  const fs::path socket_path = socket_dir / "SingletonSocket";
  int singleton = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  if (::bind(singleton, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(singleton, 16) != 0) {
    return 4;
  }
  fs::remove(options.user_data_dir / "SingletonSocket", ec);
  fs::create_symlink(socket_path, options.user_data_dir / "SingletonSocket", ec);

  if (options.fork_child && ::fork() == 0) {
    for (;;) ::pause();
  }
  struct sigaction action {};
  action.sa_handler = OnTerm;
  ::sigaction(SIGTERM, &action, nullptr);
  if (options.ignore_term) ::signal(SIGTERM, SIG_IGN);
  ::sigaction(SIGINT, &action, nullptr);

  if (options.exit_unready_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options.exit_unready_ms));
    Exit(0);
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  const std::string target = "/devtools/browser/5d1e3c52-7b8a-4c1f-9e0d-2a6b8f4c1e07";
  const fs::path active = options.user_data_dir / "DevToolsActivePort";
  WriteFile(options.user_data_dir / ".DevToolsActivePort.tmp", port + "\n" + target);
  fs::rename(options.user_data_dir / ".DevToolsActivePort.tmp", active, ec);

  std::thread(ServeSingleton, singleton).detach();
  std::thread([&] {
    for (;;) {
      beast::error_code accept_ec;
      tcp::socket socket(io);
      acceptor.accept(socket, accept_ec);
      if (accept_ec) continue;
      std::thread(Serve, std::move(socket), port, target).detach();
    }
  }).detach();

  const auto start = std::chrono::steady_clock::now();
  while (!quitting) {
    if (options.exit_after_ms >= 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(options.exit_after_ms)) {
      Exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Exit(0);
}

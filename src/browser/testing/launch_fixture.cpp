#include "browser/testing/launch_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "browser/native.h"
#include "browser/testing/kernel_process.h"
#include "kernels/larkspire/applier.h"
#include "kernels/larkspire/generator.h"
#include "kernels/larkspire/runtime.h"
#include "kernels/larkspire/validator.h"

namespace wrenmoor::browser::testing {
namespace fs = std::filesystem;

base::Result<fs::path> InstallFakeKernel(const fs::path& root, std::int64_t major) {
  const fs::path dir = root / ("chrome_" + std::to_string(major));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::PathError("mkdir", dir, ec.value()));
  const fs::path executable = dir / "larkspire";
  fs::copy_file(FakeKernelPath(), executable, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Fail(base::PathError("copy", executable, ec.value()));
  return executable;
}

base::Result<LarkspireLaunchOptions> FakeLaunchOptions(const std::string& profile_id, const fs::path& profile_dir,
                                                       const fs::path& root, std::int64_t major) {
  chromium::GenerateRequest request;
  request.target.kernel.family = "larkspire";
  request.target.kernel.major = major;
  request.target.kernel.selected_version = std::to_string(major);
  request.target.os = "linux";
  request.seed = profile_id;
  WRENMOOR_ASSIGN_OR_RETURN(auto fingerprint, kernels::larkspire::Generator().Generate(request));
  LarkspireLaunchOptions options;
  options.profile_id = profile_id;
  options.profile_dir = profile_dir.string();
  options.user_id = "7";
  options.fingerprint = std::move(fingerprint);
  options.validator = std::make_shared<kernels::larkspire::Validator>();
  options.applier = std::make_shared<kernels::larkspire::Applier>();
  options.runtime = std::make_shared<kernels::larkspire::RuntimeProvider>(std::vector<fs::path>{root});
  return options;
}

base::Result<LarkspireLaunchOptions> StandInLaunchOptions(const std::string& profile_id, const fs::path& profile_dir,
                                                          const fs::path& root, std::int64_t major) {
  WRENMOOR_ASSIGN_OR_RETURN(auto options, FakeLaunchOptions(profile_id, profile_dir, root, major));
  UseStandIn(options);
  return options;
}

void UseStandIn(LarkspireLaunchOptions& options) {
  for (const auto& flag : ChromiumHeadlessSwitches()) {
    if (flag.starts_with("--")) options.extra_args.push_back(flag);
  }
  options.extra_args.push_back("--headless=new");
}

LarkspireManager::ExitCallback ExitCollector::Callback() {
  return [this](ExitInfo exit) {
    std::lock_guard lock(mutex_);
    exits_.push_back(std::move(exit));
    changed_.notify_all();
  };
}

std::vector<ExitInfo> ExitCollector::Wait(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return exits_.size() >= count; });
  return exits_;
}

bool UnixSocketAccepts(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

SessionBus::~SessionBus() { RestoreEnvironment(); }

bool SessionBus::Start(const fs::path& dir, std::string* error) {
  const fs::path socket = dir / "session-bus";
  if (!daemon_.Start(
          {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()},
          [&] { return UnixSocketAccepts(socket); }, error)) {
    return false;
  }
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = previous;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  named_ = true;
  return true;
}

void SessionBus::RestoreEnvironment() {
  if (!named_) return;
  if (previous_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  named_ = false;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {

std::string CommandLine(pid_t pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline", 1 << 20);
  return text ? *text : std::string();
}

}  // namespace

std::vector<pid_t> ProcessesMentioning(std::string_view text) {
  std::vector<pid_t> out;
  auto stats = ListNativeProcessStats();
  if (!stats) return out;
  for (const auto& stat : *stats) {
    if (stat.state == 'Z' || stat.pid == ::getpid()) continue;
    if (CommandLine(stat.pid).find(text) != std::string::npos) out.push_back(stat.pid);
  }
  return out;
}

std::vector<pid_t> GroupProcesses(pid_t pgid) {
  std::vector<pid_t> out;
  auto stats = ListNativeProcessStats();
  if (!stats) return out;
  for (const auto& stat : *stats) {
    if (stat.state != 'Z' && stat.pgrp == pgid) out.push_back(stat.pid);
  }
  return out;
}

std::vector<pid_t> WaitForNone(const std::function<std::vector<pid_t>()>& probe) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto left = probe();
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PageServer::PageServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 64);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

PageServer::~PageServer() {
  stop_ = true;
  thread_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
}

void PageServer::Set(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  pages_[path] = Page{std::move(body), std::move(content_type), pages_[path].requests};
}

std::string PageServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int PageServer::Requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = pages_.find(path);
  return it == pages_.end() ? 0 : it->second.requests;
}

std::vector<ReceivedRequest> PageServer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void PageServer::Serve(int fd) {
  // A connection is answered only once its request has come: through a
  // relay and dante on a loaded machine the request may come seconds after
  // the connection, and a reply sent before it would be taken as the reply
  // to it. An idle connection waits until the server stops.
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && !stop_) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  if (request.find("\r\n\r\n") == std::string::npos) {
    ::close(fd);
    return;
  }
  const auto first_space = request.find(' ');
  const auto second_space = request.find(' ', first_space + 1);
  std::string path = first_space == std::string::npos || second_space == std::string::npos
                         ? std::string()
                         : request.substr(first_space + 1, second_space - first_space - 1);
  const std::string target = path;
  path = path.substr(0, path.find('?'));
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  char peer_text[INET_ADDRSTRLEN] = "";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) {
    ::inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
  }
  std::string status = "404 Not Found", body, type = "text/plain";
  {
    std::lock_guard lock(mutex_);
    received_.push_back({peer_text, target});
    if (auto it = pages_.find(path); it != pages_.end()) {
      ++it->second.requests;
      status = "200 OK";
      body = it->second.body;
      type = it->second.content_type;
    }
  }
  const std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                               body;
  std::string_view rest(response);
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace wrenmoor::browser::testing

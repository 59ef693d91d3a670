#include "browser/testing/standin_kernel.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"

extern char** environ;

namespace wrenmoor::browser::testing {

namespace fs = std::filesystem;

namespace {

const fs::path kChromiumTree = "/usr/lib/chromium";

std::string ReadText(const fs::path& path) {
  auto text = base::ReadFile(path);
  return text ? std::move(*text) : std::string();
}

// The major of "Chromium 156.0.8078.149 ..." as the executable prints it.
base::Result<std::string> VersionMajor(const fs::path& executable) {
  const std::string command = "'" + executable.string() + "' --version 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return base::Fail(base::Error::New("cannot run " + executable.string()));
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  const auto space = out.find(' ');
  const auto dot = out.find('.', space);
  if (space == std::string::npos || dot == std::string::npos || dot == space + 1) {
    return base::Fail(base::Error::New("unexpected version text: " + out));
  }
  return out.substr(space + 1, dot - space - 1);
}

base::Error CopyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(from);
    fs::path dest = to / rel;
    if (rel == "chromium") dest = to / "larkspire";
    if (it->is_symlink()) {
      fs::copy_symlink(it->path(), dest, ec);
    } else if (it->is_directory()) {
      fs::create_directories(dest, ec);
    } else {
      fs::copy_file(it->path(), dest, ec);
    }
    if (ec) return base::Error::New("copy " + it->path().string() + ": " + ec.message());
  }
  if (ec) return base::Error::New("copy " + from.string() + ": " + ec.message());
  return {};
}

base::Result<StandInKernel> Build() {
  struct stat source {};
  if (::stat((kChromiumTree / "chromium").c_str(), &source) != 0 || !S_ISREG(source.st_mode)) {
    return base::Fail(base::Error::New("the stand-in kernel needs Debian's chromium in " + kChromiumTree.string()));
  }
  const fs::path base = fs::temp_directory_path() / ("wrenmoor-standin-kernel-" + std::to_string(::getuid()));
  if (auto err = base::MakeDirs(base)) return base::Fail(err);
  std::optional<base::FileLock> lock;
  for (int attempt = 0; !lock; ++attempt) {
    auto taken = base::FileLock::TryLock(base / ".lock", base::FileLock::Mode::kExclusive);
    if (taken) {
      lock.emplace(std::move(*taken));
    } else if (!taken.error().Is(base::ErrLocked) || attempt > 6000) {
      return base::Fail(taken.error());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const std::string key = std::to_string(source.st_size) + "-" + std::to_string(source.st_mtim.tv_sec);
  const fs::path built = base / key;
  if (!fs::exists(built / "complete")) {
    std::error_code ec;
    for (const auto& old : fs::directory_iterator(base)) {
      if (old.path().filename() != ".lock") fs::remove_all(old.path(), ec);
    }
    const fs::path work = base / (key + ".building");
    if (auto err = CopyTree(kChromiumTree, work / "tree")) return base::Fail(err);
    auto major = VersionMajor(work / "tree" / "larkspire");
    if (!major) return base::Fail(major.error());
    fs::rename(work / "tree", work / ("chrome_" + *major), ec);
    if (!ec) std::ofstream(work / "major") << *major;
    if (!ec) std::ofstream(work / "complete") << "";
    if (!ec) fs::rename(work, built, ec);
    if (ec) return base::Fail(base::Error::New("stand-in kernel: " + ec.message()));
  }
  StandInKernel kernel;
  kernel.major = ReadText(built / "major");
  kernel.dir = built / ("chrome_" + kernel.major);
  kernel.executable = kernel.dir / "larkspire";
  return kernel;
}

}  // namespace

base::Result<StandInKernel> SharedStandInKernel() {
  static std::mutex mu;
  static std::optional<StandInKernel> kernel;
  std::lock_guard guard(mu);
  if (!kernel) {
    WRENMOOR_ASSIGN_OR_RETURN(auto built, Build());
    kernel = std::move(built);
  }
  return *kernel;
}

std::vector<ZipSpec> ZipSpecsOfTree(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> paths;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  std::vector<ZipSpec> out;
  for (const auto& path : paths) {
    const std::string name = prefix + path.lexically_relative(dir).generic_string();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out.push_back(ZipSpec::Link(name, fs::read_symlink(path).string()));
    } else if (S_ISDIR(st.st_mode)) {
      out.push_back(ZipSpec::Dir(name + "/", st.st_mode & 0777));
    } else {
      out.push_back(ZipSpec::File(name, ReadText(path), st.st_mode & 0777));
    }
  }
  return out;
}

StartedKernel::StartedKernel(const fs::path& executable, const fs::path& user_data_dir,
                             std::vector<std::string> extra_args)
    : user_data_dir_(user_data_dir), log_(user_data_dir.parent_path() / (user_data_dir.filename().string() + ".log")) {
  std::vector<std::string> args{executable.string(),
                                "--headless",
                                "--no-sandbox",
                                "--no-first-run",
                                "--password-store=basic",
                                "--disable-gpu",
                                "--remote-debugging-address=127.0.0.1",
                                "--remote-debugging-port=0",
                                "--user-data-dir=" + user_data_dir.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.push_back("about:blank");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

StartedKernel::~StartedKernel() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

base::Result<std::string> StartedKernel::WaitForDevTools(std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  if (pid_ <= 0) return base::Fail(base::Error::New("the kernel did not start"));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "no DevToolsActivePort";
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Fail(base::Error::New("the kernel exited before DevTools answered; log: " + ReadText(log_)));
    }
    const std::string port_text = ReadText(user_data_dir_ / "DevToolsActivePort");
    const auto line_end = port_text.find('\n');
    if (line_end != std::string::npos) {
      try {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"),
                        static_cast<unsigned short>(std::stoi(port_text.substr(0, line_end)))});
        http::request<http::empty_body> request(http::verb::get, "/json/version", 11);
        request.set(http::field::host, "127.0.0.1");
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        if (response.result_int() == 200) return response.body();
        last = "HTTP " + std::to_string(response.result_int());
      } catch (const std::exception& e) {
        last = e.what();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Fail(base::Error::New("DevTools did not answer: " + last + "; log: " + ReadText(log_)));
}

}  // namespace wrenmoor::browser::testing

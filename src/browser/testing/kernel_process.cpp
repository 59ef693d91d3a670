#include "browser/testing/kernel_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/testing/command.h"
#include "browser/install.h"
#include "browser/larkconfig/config.h"
#include "jsonutil/json.h"

extern char** environ;

namespace wrenmoor::browser::testing {
namespace fs = std::filesystem;

namespace {

const fs::path kChromiumTree = "/usr/lib/chromium";

// Blocking reads and writes on the socket give up after five seconds.
void FiveSecondTimeouts(int fd) {
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// A file that cannot be read gives the same empty text as an empty file.
std::string ReadText(const fs::path& path) {
  auto text = base::ReadFile(path);
  return text ? std::move(*text) : std::string();
}

// The major of "Chromium 156.0.8078.149 ..." as the executable prints it.
base::Result<std::string> VersionMajor(const fs::path& executable) {
  // The quotes let the path contain spaces, though not a single quote. Error output is dropped so
  // that only the version text is parsed.
  const std::string command = "'" + executable.string() + "' --version 2>/dev/null";
  auto run = base::testing::RunCommand(command);
  if (run.status == -1) return base::Fail(base::Error::New("cannot run " + executable.string()));
  const std::string& out = run.text;
  // In "Chromium 156.0.8078.149" the space is at 8 and the dot at 12, so the three characters from
  // 9 are "156". An empty major, with the dot right after the space, is refused.
  const auto space = out.find(' ');
  const auto dot = out.find('.', space);
  if (space == std::string::npos || dot == std::string::npos || dot == space + 1) {
    return base::Fail(base::Error::New("unexpected version text: " + out));
  }
  return out.substr(space + 1, dot - space - 1);
}

// The launcher as "larkspire" under `to` and Chromium's files in the
// "chromium" folder beside it, hard-linked where the file system allows it.
base::Error LinkChromiumTree(const fs::path& to, const fs::path& launcher) {
  std::error_code ec;
  const fs::path tree = to / "chromium";
  fs::create_directories(tree, ec);
  // Hard links fail across file systems, so a copy follows. It overwrites `ec`, and the check
  // after it therefore reports only a failed copy.
  fs::create_hard_link(launcher, to / "larkspire", ec);
  if (ec) fs::copy_file(launcher, to / "larkspire", fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Error::New("copy " + launcher.string() + ": " + ec.message());
  for (fs::recursive_directory_iterator it(kChromiumTree, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = tree / it->path().lexically_relative(kChromiumTree);
    // Links are tested first because is_directory follows them; a link to a folder would otherwise
    // become a real folder.
    if (it->is_symlink()) {
      fs::copy_symlink(it->path(), target, ec);
    } else if (it->is_directory()) {
      fs::create_directories(target, ec);
    } else {
      // Unlike the launcher, these files are not overwritten: a file already at the target makes
      // both the link and the copy fail. The tree has to be new.
      fs::create_hard_link(it->path(), target, ec);
      if (ec) fs::copy_file(it->path(), target, ec);
    }
    if (ec) return base::Error::New("link " + it->path().string() + ": " + ec.message());
  }
  // The loop also ends when the iterator itself fails, for example because the source folder
  // cannot be opened. That error is caught here.
  if (ec) return base::Error::New("link " + kChromiumTree.string() + ": " + ec.message());
  return {};
}

base::Result<StandInKernel> BuildStandInKernel(const fs::path& launcher) {
  struct stat source {};
  if (::stat((kChromiumTree / "chromium").c_str(), &source) != 0 || !S_ISREG(source.st_mode)) {
    return base::Fail(base::Error::New("the stand-in kernel needs Debian's chromium in " + kChromiumTree.string()));
  }
  struct stat built_launcher {};
  if (::stat(launcher.c_str(), &built_launcher) != 0) {
    return base::Fail(base::Error::New("the stand-in launcher is not built: " + launcher.string()));
  }
  // Beside the launcher, so that the trees of other build trees are left
  // alone.
  const fs::path base = launcher.parent_path() / "test-kernels";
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
  const std::string key = std::to_string(source.st_size) + "-" + std::to_string(source.st_mtim.tv_sec) + "-" +
                          std::to_string(built_launcher.st_size) + "-" + std::to_string(built_launcher.st_mtim.tv_sec) +
                          "." + std::to_string(built_launcher.st_mtim.tv_nsec);
  const fs::path built = base / key;
  if (!fs::exists(built / "complete")) {
    std::error_code ec;
    for (const auto& old : fs::directory_iterator(base)) {
      if (old.path().filename() != ".lock") fs::remove_all(old.path(), ec);
    }
    const fs::path work = base / (key + ".building");
    if (auto err = LinkChromiumTree(work / "tree", launcher)) return base::Fail(err);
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

// The path is fixed when the program is compiled. A build without the definition gets an empty
// path, as in the two functions below.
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

fs::path StandInLauncherPath() {
#ifdef LARKSPIRE_STANDIN
  return LARKSPIRE_STANDIN;
#else
  return {};
#endif
}

// Keeps the result for the life of the process, so the lock and the folder checks are paid once.
// The mutex is held during the build, so other threads wait for it. A failure is not stored, and
// the next call tries again.
base::Result<StandInKernel> SharedStandInKernel() {
  static std::mutex mu;
  static std::optional<StandInKernel> kernel;
  std::lock_guard guard(mu);
  if (!kernel) {
    WRENMOOR_ASSIGN_OR_RETURN(auto built, BuildStandInKernel(StandInLauncherPath()));
    kernel = std::move(built);
  }
  return *kernel;
}

base::Result<StandInKernel> InstallStandInKernel(const fs::path& root) {
  WRENMOOR_ASSIGN_OR_RETURN(auto shared, SharedStandInKernel());
  // Keeps the shared folder's name, so major 156 is installed as "chrome_156" under `root`.
  const fs::path dir = root / shared.dir.filename();
  StandInKernel kernel{.dir = dir, .major = shared.major, .executable = dir / "larkspire"};
  if (auto err = LinkChromiumTree(kernel.dir, shared.executable)) return base::Fail(err);
  if (auto err = WriteLarkspireKernelFullVersion(kernel.dir, "larkspire", kernel.major)) return base::Fail(err);
  return kernel;
}

std::vector<std::string> ChromiumHeadlessSwitches() {
  return {"--ozone-platform=headless",
          "--no-first-run",
          "--disable-gpu",
          "--no-default-browser-check",
          "--disable-breakpad",
          "--password-store=basic",
          "--use-mock-keychain",
          "--disable-component-update",
          "about:blank"};
}

// Returns the body of a 200 answer and an empty string for everything else, so a failure cannot be
// told from an empty body.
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
  // Beast applies this deadline to asynchronous operations only, hence the chained callbacks. It
  // is set once and covers connect, write and read together.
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
  // Returns when no operation is left: after the read, or after the first step that fails and
  // starts no other. The locals captured by reference outlive the callbacks for this reason.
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
    // The error is ignored because the browser may drop the connection before it replies. True
    // means the command was written, not that the browser has exited.
    ws.read(buffer, ec);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

KernelProcess::~KernelProcess() {
  Stop();
  std::error_code ignored;
  if (!log_.empty()) fs::remove(log_, ignored);
}

std::optional<std::string> KernelProcess::ProxiedConfiguration(const fs::path& profile_dir, std::string* error) {
  proxy_ = std::make_unique<proxy::engine::testing::Peer>();
  const std::uint16_t port = proxy::engine::testing::FreePort();
  if (!proxy_->Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port, error)) return std::nullopt;
  const fs::path statics = profile_dir / "staticconfig.encoded";
  const jsonutil::Json config{
      {"ProxyChain",
       jsonutil::Json::array({{{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", std::to_string(port)}}})},
      {"CookiesExportPath", (profile_dir / "lk_cookie.txt").string()},
      {"PasswordExportPath", (profile_dir / "password-list-export.csv").string()}};
  auto encoded = larkconfig::Encode(config);
  auto parameters = larkconfig::Encode(jsonutil::Json{{"StaticConfig", statics.string()}});
  std::error_code ignored;
  fs::create_directories(profile_dir, ignored);
  if (!encoded || !parameters || base::WriteFileAtomic(statics, *encoded)) {
    *error = "cannot write the stand-in kernel's configuration";
    return std::nullopt;
  }
  return "--extended-parameters=" + *parameters;
}

bool KernelProcess::Start(const fs::path& executable, const fs::path& profile_dir,
                          const std::vector<std::string>& extra, std::string* error, int wait_seconds) {
  std::error_code ignored;
  fs::remove(profile_dir / "DevToolsActivePort", ignored);  // a stale one from an earlier kernel
  std::vector<std::string> args = {executable.string(), "--user-data-dir=" + profile_dir.string(),
                                   "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0"};
  args.insert(args.end(), extra.begin(), extra.end());
  const bool configured = std::any_of(extra.begin(), extra.end(),
                                      [](const std::string& a) { return a.starts_with("--extended-parameters="); });
  if (fs::exists(executable.parent_path() / "chromium" / "chromium") && !configured) {
    auto parameters = ProxiedConfiguration(profile_dir, error);
    if (!parameters) return false;
    args.push_back(*parameters);
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  static std::atomic<int> counter{0};
  if (!log_.empty()) fs::remove(log_, ignored);
  log_ = fs::temp_directory_path() /
         ("wrenmoor-kernel-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".log");
  if (user_ || refuse_descriptor_taking_) {
    if (user_) {
      // The kernel writes into the profile directory and reads its configuration there.
      ::chown(profile_dir.c_str(), user_->uid, user_->gid);
      for (const auto& entry : fs::directory_iterator(profile_dir, ignored)) {
        ::lchown(entry.path().c_str(), user_->uid, user_->gid);
      }
    }
    pid_ = SpawnAs(argv, log_);
    if (pid_ < 0) {
      *error = "fork failed";
      return false;
    }
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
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
      *error = "the kernel exited during start; log: " + ReadText(log_);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "no DevToolsActivePort in time; log: " + ReadText(log_);
  Stop();
  return false;
}

pid_t KernelProcess::SpawnAs(const std::vector<char*>& argv, const fs::path& log) {
  // Everything the child needs is made before the fork: after it only
  // async-signal-safe calls run.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!user_ || !std::string_view(*entry).starts_with("HOME=")) env.emplace_back(*entry);
  }
  if (user_) env.push_back("HOME=" + user_->home.string());
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  sock_filter refuse[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_getfd, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(refuse)), refuse};
  const std::optional<KernelUser> user = user_;
  const bool filter = refuse_descriptor_taking_;
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
  ::syscall(SYS_close_range, 3, ~0U, 0);
  if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) ::_exit(126);
  if (filter &&
      (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)) {
    ::_exit(125);
  }
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Waiting after the signal collects the exit status, so no zombie stays behind. The reset to -1
// turns later calls into no-ops and keeps a reused pid from being signalled.
void KernelProcess::Kill() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// True means there is no child left to wait for, including when none was started. It never blocks,
// so Start and Stop can poll it.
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
  if (pid_ > 0) {
    // As the runtime stops a kernel: SIGTERM first, so that Chromium shuts
    // down and removes what it keeps outside the profile.
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Reap() && std::chrono::steady_clock::now() < deadline) ::usleep(10'000);
    // Does nothing when Reap already collected the process; otherwise the five seconds have passed
    // and the group is killed.
    Kill();
  }
  // Released after the kernel, whose configuration sends its traffic through this proxy.
  proxy_.reset();
}

}  // namespace wrenmoor::browser::testing

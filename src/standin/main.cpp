// The stand-in Larkspire kernel for Linux: runs Chromium from the
// "chromium" folder beside this program with the launch configuration
// applied, stays the process the runtime watches, and writes the kernel's
// export files into the profile directory when Chromium has exited.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "standin/devtools_mux.h"
#include "standin/devtools_pipe.h"
#include "standin/devtools_server.h"
#include "standin/identity_script.h"
#include "standin/launch_plan.h"

extern char** environ;

namespace wrenmoor::standin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kSnapshotInterval = std::chrono::milliseconds(500);
constexpr auto kClosedPageGrace = std::chrono::seconds(3);

void Log(const std::string& line) {
  const std::string text = "larkspire: " + line + "\n";
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

fs::path ChromiumExecutable() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / "chromium" / "chromium";
}

std::vector<std::string> Environment(const std::vector<std::string>& additions) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const auto& add : additions) replaced = replaced || add.starts_with(name);
    if (!replaced) out.emplace_back(text);
  }
  out.insert(out.end(), additions.begin(), additions.end());
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// WebRTC may use no address but the proxy's: Chromium takes the policy
// only from the profile's preferences. The rest of the file stays as
// Chromium wrote it, its integers integers: Chromium reads some of them
// with no type check and aborts on a number in another form.
void KeepWebRtcBehindTheProxy(const fs::path& profile_dir) {
  const fs::path dir = profile_dir / "Default";
  const fs::path file = dir / "Preferences";
  jsonutil::OrderedJson preferences = jsonutil::OrderedJson::object();
  if (auto text = base::ReadFile(file, std::size_t{64} << 20)) {
    auto parsed = jsonutil::ParseOrdered(*text, {.max_bytes = std::size_t{64} << 20});
    if (parsed && parsed->is_object()) preferences = std::move(*parsed);
  }
  auto& webrtc = preferences["webrtc"];
  if (!webrtc.is_object()) webrtc = jsonutil::OrderedJson::object();
  const jsonutil::OrderedJson wanted = {{"ip_handling_policy", "disable_non_proxied_udp"},
                                        {"multiple_routes_enabled", false},
                                        {"nonproxied_udp_enabled", false}};
  bool changed = false;
  for (const auto& [key, value] : wanted.items()) {
    if (webrtc.contains(key) && webrtc[key] == value) continue;
    webrtc[key] = value;
    changed = true;
  }
  if (!changed) return;
  if (auto err = base::MakeDirs(dir)) {
    Log("cannot make " + dir.string() + ": " + err.message());
    return;
  }
  if (auto err = base::WriteFileAtomic(file, preferences.dump())) {
    Log("cannot write " + file.string() + ": " + err.message());
  }
}

// A page the user sees as a tab: not DevTools, and not a piece of the
// browser's own window such as the omnibox popup ("*.top-chrome").
bool IsTab(std::string_view url) {
  if (url.empty() || url.starts_with("devtools://")) return false;
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return true;
  const std::string_view rest = url.substr(scheme + 3);
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return !host.ends_with(".top-chrome");
}

// Chromium keeps its singleton socket in a folder of its own under the
// temporary directory, named by the profile's "SingletonSocket" link, and
// removes it when it shuts down; a Chromium that was killed leaves it
// behind. Removed here, when no live process other than this one holds the
// profile's lock: the socket, the cookie link and the folder once empty.
void RemoveLeftSingletonFolder(const fs::path& profile_dir) {
  std::error_code ec;
  const fs::path lock = fs::read_symlink(profile_dir / "SingletonLock", ec);
  if (!ec) {
    const std::string owner = lock.string();
    const auto dash = owner.rfind('-');
    const pid_t pid = dash == std::string::npos ? 0 : static_cast<pid_t>(std::atol(owner.c_str() + dash + 1));
    if (pid > 0 && pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM)) return;
  }
  const fs::path socket = fs::read_symlink(profile_dir / "SingletonSocket", ec);
  if (ec || !socket.is_absolute() || socket.filename() != "SingletonSocket") return;
  const fs::path folder = socket.parent_path();
  struct stat st {};
  if (!folder.filename().string().starts_with("org.chromium.Chromium.") || ::lstat(folder.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return;
  }
  ::unlink(socket.c_str());
  ::unlink((folder / "SingletonCookie").c_str());
  ::rmdir(folder.c_str());
}

// One run of Chromium under the plan.
class Session {
 public:
  explicit Session(LaunchPlan plan) : plan_(std::move(plan)) {}

  int Run(const fs::path& chromium) {
    RemoveLeftSingletonFolder(plan_.profile_dir);
    KeepWebRtcBehindTheProxy(plan_.profile_dir);
    if (auto err = MergePreferences(plan_.profile_dir, plan_.preferences))
      Log("cannot write the preferences: " + err.message());
    if (!plan_.font_config.empty()) {
      if (auto err = base::WriteFileAtomic(plan_.font_config, plan_.font_config_text)) {
        Log("cannot write " + plan_.font_config.string() + ": " + err.message());
      }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    int to_chromium[2];
    int from_chromium[2];
    if (::pipe2(to_chromium, O_CLOEXEC) != 0 || ::pipe2(from_chromium, O_CLOEXEC) != 0) {
      Log("cannot make the DevTools pipe: " + std::string(std::strerror(errno)));
      return 1;
    }
    std::vector<std::string> args{chromium.string()};
    args.insert(args.end(), plan_.switches.begin(), plan_.switches.end());
    std::vector<std::string> env = Environment(plan_.environment);
    auto argv = Pointers(args);
    auto envp = Pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, to_chromium[0], 3);
    posix_spawn_file_actions_adddup2(&actions, from_chromium[1], 4);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawn(&chromium_, chromium.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(to_chromium[0]);
    ::close(from_chromium[1]);
    if (rc != 0) {
      Log("cannot start " + chromium.string() + ": " + std::strerror(rc));
      return 1;
    }
    pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, chromium_, 0));
    pipe_ = std::make_unique<DevToolsPipe>(to_chromium[1], from_chromium[0]);
    pipe_->OnEvent([this](const std::string& method, const Json& params, const std::string& session) {
      OnEvent(method, params, session);
    });
    ServeDevTools();
    Prepare();
    const int status = Loop();
    WriteExports();
    RemoveLeftSingletonFolder(plan_.profile_dir);
    return status;
  }

 private:
  // Everything that must hold before the first page: new pages wait for
  // their settings, the cookies are in the store, the permission is set.
  void Prepare() {
    auto step = [this] {
      return [this](const Json& result, bool failed) {
        if (failed) Log("DevTools refused a start-up step: " + result.dump());
        if (--pending_setup_ == 0) OpenStartPagesOnceReady();
      };
    };
    const Json attach{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
    ++pending_setup_;
    pipe_->Send("Target.setAutoAttach", attach, {}, step());
    ++pending_setup_;
    pipe_->Send("Target.setDiscoverTargets", Json{{"discover", true}}, {}, step());
    ++pending_setup_;
    pipe_->Send("Browser.getVersion", Json::object(), {}, [this, done = step()](const Json& result, bool failed) {
      if (!failed && plan_.overrides.user_agent.empty()) plan_.overrides.user_agent = result.value("userAgent", "");
      if (!failed) browser_full_version_ = ProductVersion(result.value("product", ""));
      done(result, failed);
    });
    if (plan_.geolocation_setting == "allow" || plan_.geolocation_setting == "block") {
      ++pending_setup_;
      pipe_->Send("Browser.setPermission",
                  Json{{"permission", Json{{"name", "geolocation"}}},
                       {"setting", plan_.geolocation_setting == "allow" ? "granted" : "denied"}},
                  {}, step());
    }
    for (const auto& cookie : plan_.cookies) {
      ++pending_setup_;
      pipe_->Send("Storage.setCookies", Json{{"cookies", Json::array({cookie})}}, {},
                  [this, name = cookie.value("name", ""), domain = cookie.value("domain", "")](const Json& result,
                                                                                               bool failed) {
                    if (failed) Log("cookie " + name + " of " + domain + " not imported: " + result.dump());
                    if (--pending_setup_ == 0) OpenStartPagesOnceReady();
                  });
    }
  }

  // The start pages open once the set-up steps are done and the kernel's
  // port is served: Chromium answers the port's first questions only after
  // a page it is creating, which would hold the port back.
  void OpenStartPagesOnceReady() {
    if (pending_setup_ != 0 || !devtools_settled_ || start_pages_opened_) return;
    start_pages_opened_ = true;
    OpenStartPages();
  }

  void OpenStartPages() {
    Snapshot();
    std::vector<std::string> urls = plan_.start_urls;
    const bool restoring = !urls.empty();
    if (urls.empty()) urls.push_back("chrome://newtab/");
    start_pages_.assign(urls.size(), std::string());
    for (std::size_t i = 0; i < urls.size(); ++i) {
      pipe_->Send("Target.createTarget", Json{{"url", "about:blank"}}, {},
                  [this, url = urls[i], i, restoring](const Json& result, bool failed) {
                    if (failed) {
                      Log("cannot open " + url + ": " + result.dump());
                      return;
                    }
                    const std::string target = result.value("targetId", "");
                    start_pages_[i] = target;
                    destinations_[target] = url;
                    if (restoring) unreached_[target] = url;
                    NavigateWhenReady(target);
                  });
    }
  }

  void NavigateWhenReady(const std::string& target) {
    const auto destination = destinations_.find(target);
    const auto session = ready_pages_.find(target);
    if (destination == destinations_.end() || session == ready_pages_.end()) return;
    pipe_->Send("Page.navigate", Json{{"url", destination->second}}, session->second);
    destinations_.erase(destination);
  }

  void OnEvent(const std::string& method, const Json& params, const std::string& parent) {
    if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
      const Json info = params.value("targetInfo", Json::object());
      const std::string url = info.value("url", "");
      if (info.value("type", "") != "page" || !IsTab(url)) return;
      const std::string target = info.value("targetId", "");
      if (!pages_.contains(target)) page_order_.push_back(target);
      pages_[target] = url;
      if (auto it = unreached_.find(target); it != unreached_.end() && (url != "about:blank" || url == it->second)) {
        unreached_.erase(it);
      }
      return;
    }
    if (method == "Target.targetDestroyed") {
      const std::string target = params.value("targetId", "");
      if (pages_.contains(target)) {
        closing_.insert(target);
        closed_pages_kept_until_ = Clock::now() + kClosedPageGrace;
      }
      // Pages close as the browser begins to leave: one more look at the
      // cookies while the store still answers.
      Snapshot();
      return;
    }
    if (method != "Target.attachedToTarget") return;
    const std::string session = params.value("sessionId", "");
    const Json info = params.value("targetInfo", Json::object());
    const std::string type = info.value("type", "");
    const std::string target = info.value("targetId", "");
    // Every context the browser starts waits here until it carries the
    // profile's identity: pages and frames, and the workers they start.
    const bool frame = type == "page" || type == "iframe";
    const bool worker = type == "worker" || type == "shared_worker" || type == "service_worker";
    if (frame || worker) {
      ApplyOverrides(session, type);
      pipe_->Send("Target.setAutoAttach",
                  Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, session);
    }
    pipe_->Send("Runtime.runIfWaitingForDebugger", Json::object(), session,
                [this, type, target, session, parent](const Json&, bool) {
                  if (type != "page" || !parent.empty()) return;
                  ready_pages_[target] = session;
                  NavigateWhenReady(target);
                });
  }

  // The identity for a context that waits for the debugger: what DevTools
  // takes for its kind, then the identity script, evaluated before the
  // context's own scripts (in a page or frame on every new document).
  void ApplyOverrides(const std::string& session, const std::string& type) {
    const PageOverrides& o = plan_.overrides;
    const bool frame = type == "page" || type == "iframe";
    if (!o.user_agent.empty()) {
      Json agent{{"userAgent", o.user_agent}};
      if (const std::string accept = AcceptLanguage(o); !accept.empty()) agent["acceptLanguage"] = accept;
      if (o.user_agent_metadata.is_object()) agent["userAgentMetadata"] = ClientHints(o);
      pipe_->Send("Emulation.setUserAgentOverride", agent, session, Complain("user agent"));
    }
    if (!o.languages.empty() && type == "page") {
      pipe_->Send("Emulation.setLocaleOverride", Json{{"locale", o.languages.front()}}, session, Complain("locale"));
    }
    if (!o.time_zone.empty()) {
      pipe_->Send("Emulation.setTimezoneOverride", Json{{"timezoneId", o.time_zone}}, session, Complain("time zone"));
    }
    if (o.geoposition && frame) {
      pipe_->Send("Emulation.setGeolocationOverride",
                  Json{{"latitude", o.geoposition->latitude},
                       {"longitude", o.geoposition->longitude},
                       {"accuracy", o.geoposition->accuracy}},
                  session, Complain("geolocation"));
    }
    if (o.screen_width > 0 && type == "page") {
      pipe_->Send("Emulation.setDeviceMetricsOverride",
                  Json{{"width", 0},
                       {"height", 0},
                       {"deviceScaleFactor", 0},
                       {"mobile", false},
                       {"screenWidth", o.screen_width},
                       {"screenHeight", o.screen_height}},
                  session, Complain("screen"));
    }
    if (o.hardware_concurrency > 0) {
      pipe_->Send("Emulation.setHardwareConcurrencyOverride", Json{{"hardwareConcurrency", o.hardware_concurrency}},
                  session, Complain("hardware concurrency"));
    }
    if (identity_script_.empty()) identity_script_ = IdentityScript(o);
    if (frame) {
      pipe_->Send("Page.enable", Json::object(), session, Complain("page domain"));
      pipe_->Send("Page.addScriptToEvaluateOnNewDocument", Json{{"source", identity_script_}, {"runImmediately", true}},
                  session, Complain("identity script"));
    } else {
      pipe_->Send("Runtime.evaluate", Json{{"expression", identity_script_}, {"silent", true}}, session,
                  Complain("identity script"));
    }
  }

  // The languages of the Accept-Language header, as DevTools takes them
  // (Chromium weighs them itself): the configuration's header without its
  // weights, else the languages.
  static std::string AcceptLanguage(const PageOverrides& o) {
    std::string out;
    auto add = [&out](std::string_view language) {
      language = base::TrimSpace(language.substr(0, language.find(';')));
      if (!language.empty()) out += (out.empty() ? "" : ",") + std::string(language);
    };
    if (!o.accept_language.empty()) {
      for (const auto& piece : base::Split(o.accept_language, ",")) add(piece);
    } else {
      for (const auto& language : o.languages) add(language);
    }
    return out;
  }

  // The client hints as DevTools takes them: the kernel's metadata with the
  // brand lists Chromium gives for the kernel's version.
  Json ClientHints(const PageOverrides& o) const { return ClientHintsMetadata(o, browser_full_version_); }

  DevToolsPipe::Reply Complain(std::string what) {
    return [what = std::move(what)](const Json& result, bool failed) {
      if (failed) Log("DevTools refused the " + what + " setting: " + result.dump());
    };
  }

  void Snapshot() {
    pipe_->Send("Storage.getCookies", Json::object(), {}, [this](const Json& result, bool failed) {
      if (!failed && result.contains("cookies")) cookies_ = result["cookies"];
    });
  }

  // Closed pages leave the tabs once the browser has outlived the last of
  // them for a moment: a browser on its way out closes every page first,
  // one after another, slowly on a busy machine.
  void ForgetClosedPages() {
    if (closing_.empty() || Clock::now() < closed_pages_kept_until_) return;
    for (const auto& target : closing_) {
      pages_.erase(target);
      std::erase(page_order_, target);
      unreached_.erase(target);
    }
    closing_.clear();
  }

  // The start pages in the order they were asked for, then the pages
  // opened since; a start page that has not reached its address yet is
  // that address, so that a browser stopped early loses no tab.
  std::vector<std::string> Tabs() const {
    std::vector<std::string> order;
    for (const auto& target : start_pages_) {
      if (pages_.contains(target)) order.push_back(target);
    }
    for (const auto& target : page_order_) {
      if (std::find(start_pages_.begin(), start_pages_.end(), target) == start_pages_.end()) order.push_back(target);
    }
    std::vector<std::string> urls;
    for (const auto& target : order) {
      const auto unreached = unreached_.find(target);
      urls.push_back(unreached != unreached_.end() ? unreached->second : pages_.at(target));
    }
    return urls;
  }

  // Until Chromium has exited; its wait status.
  int Loop() {
    auto next_snapshot = Clock::now() + kSnapshotInterval;
    for (;;) {
      const bool open = !pipe_->closed();
      pollfd fds[5] = {{pid_fd_, POLLIN, 0},
                       {signal_fd_, POLLIN, 0},
                       {open ? pipe_->read_fd() : -1, POLLIN, 0},
                       {open && pipe_->wants_write() ? pipe_->write_fd() : -1, POLLOUT, 0},
                       {devtools_ ? devtools_->wake_fd() : -1, POLLIN, 0}};
      if (pipe_->wants_write() && !pipe_->closed()) {
        pipe_->Write();
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_snapshot - Clock::now()).count();
      const long long until = claimed_ ? std::max<long long>(wait, 0) : std::clamp<long long>(wait, 0, 10);
      const int ready = ::poll(fds, 5, static_cast<int>(until));
      if (ready < 0 && errno != EINTR) break;
      if (fds[2].revents != 0) pipe_->Read();
      if (fds[4].revents & POLLIN) devtools_->RunPending();
      if (fds[1].revents & POLLIN) ForwardSignals();
      if (fds[0].revents & POLLIN) break;
      if (!pipe_->closed()) ForgetClosedPages();
      if (!claimed_) ClaimKernelFiles();
      if (Clock::now() >= next_snapshot) {
        if (!pipe_->closed()) Snapshot();
        next_snapshot = Clock::now() + kSnapshotInterval;
      }
    }
    int status = 0;
    while (::waitpid(chromium_, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  // A stop asked of the kernel: a last look at the cookies, then
  // the same signal to Chromium.
  void ForwardSignals() {
    signalfd_siginfo info{};
    while (::read(signal_fd_, &info, sizeof info) == sizeof info) {
      if (!forwarded_ && !pipe_->closed()) {
        // The snapshot's replies come before this one's, within a second.
        bool answered = false;
        Snapshot();
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        pipe_->Send("Browser.getVersion", Json::object(), {}, [&answered](const Json&, bool) { answered = true; });
        while (!answered && !pipe_->closed() && Clock::now() < deadline) {
          pipe_->Write();
          pollfd p{pipe_->read_fd(), POLLIN, 0};
          if (::poll(&p, 1, 50) > 0) pipe_->Read();
        }
      }
      forwarded_ = true;
      ::kill(chromium_, static_cast<int>(info.ssi_signo));
    }
  }

  // The kernel is this process: the profile's "SingletonLock" names it,
  // and the DevTools port is its own (Chromium listens on none).
  void ClaimKernelFiles() {
    const fs::path lock = plan_.profile_dir / "SingletonLock";
    std::error_code ec;
    if (!lock_claimed_) {
      const fs::path target = fs::read_symlink(lock, ec);
      if (!ec) {
        if (target != OwnLockTarget()) {
          const fs::path temporary = plan_.profile_dir / ".SingletonLock.larkspire";
          fs::remove(temporary, ec);
          fs::create_symlink(OwnLockTarget(), temporary, ec);
          if (!ec) fs::rename(temporary, lock, ec);
          if (ec) Log("cannot take over " + lock.string() + ": " + ec.message());
        }
        lock_claimed_ = true;
      }
    }
    claimed_ = lock_claimed_ && devtools_settled_;
  }

  // The kernel's DevTools port, served over Chromium's pipe to the user
  // this process runs as. "DevToolsActivePort" is written once, when the
  // port already answers. Asked for before the first page opens, so that
  // the port learns the pages in the order they open.
  void ServeDevTools() {
    devtools_mux_ = std::make_unique<DevToolsMux>(*pipe_);
    devtools_mux_->Start([this](const Json& version, bool failed) {
      devtools_settled_ = true;
      if (failed) {
        Log("DevTools refused the kernel's port its session: " + version.dump());
      } else {
        PublishDevTools(version);
      }
      OpenStartPagesOnceReady();
    });
  }

  void PublishDevTools(const Json& version) {
    auto server = DevToolsServer::Start(*devtools_mux_, version, ChromiumExecutable().parent_path() / "resources.pak");
    if (!server) {
      Log("cannot serve DevTools: " + server.error().message());
      return;
    }
    devtools_ = std::move(*server);
    const std::string text = std::to_string(devtools_->port()) + "\n" + devtools_->browser_path();
    if (auto err = base::WriteFileAtomic(plan_.profile_dir / "DevToolsActivePort", text)) {
      Log("cannot publish the DevTools port: " + err.message());
    }
  }

  std::string OwnLockTarget() const {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return std::string(host) + "-" + std::to_string(::getpid());
  }

  void WriteExports() {
    std::error_code ec;
    const fs::path lock = plan_.profile_dir / "SingletonLock";
    if (fs::read_symlink(lock, ec) == OwnLockTarget()) fs::remove(lock, ec);
    const fs::path& dir = plan_.profile_dir;
    auto write = [](const fs::path& path, const std::string& text) {
      if (auto err = base::WriteFileAtomic(path, text)) Log("cannot write " + path.string() + ": " + err.message());
    };
    write(dir / "lk_tabs.txt", TabsText(Tabs()));
    write(plan_.cookie_export.empty() ? dir / "lk_cookie.txt" : plan_.cookie_export, CookieExportText(cookies_));
    // Chromium keeps saved passwords to itself: the export holds the header.
    if (!plan_.password_export.empty()) write(plan_.password_export, "name,url,username,password,note\n");
  }

  LaunchPlan plan_;
  pid_t chromium_ = -1;
  int pid_fd_ = -1;
  int signal_fd_ = -1;
  bool forwarded_ = false;
  bool claimed_ = false;
  bool lock_claimed_ = false;
  int pending_setup_ = 0;
  bool start_pages_opened_ = false;
  std::string browser_full_version_;  // Chromium's own, from its product name
  std::string identity_script_;       // built once the version is known
  std::unique_ptr<DevToolsPipe> pipe_;
  // After the pipe, so that they go first.
  bool devtools_settled_ = false;
  std::unique_ptr<DevToolsMux> devtools_mux_;
  std::unique_ptr<DevToolsServer> devtools_;
  std::map<std::string, std::string> destinations_;  // target id to the page it opens
  std::map<std::string, std::string> ready_pages_;   // target id to its session, once it runs
  Json cookies_ = Json::array();
  std::map<std::string, std::string> pages_;      // target id to its address
  std::vector<std::string> page_order_;           // target ids as the pages opened
  std::vector<std::string> start_pages_;          // target ids of the start pages, in their order
  std::map<std::string, std::string> unreached_;  // start page to the address it has not shown yet
  std::set<std::string> closing_;                 // closed pages still counted as tabs
  Clock::time_point closed_pages_kept_until_;
};

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const fs::path chromium = ChromiumExecutable();
  for (const auto& arg : args) {
    if (arg != "--version") continue;
    std::vector<std::string> version{chromium.string(), "--version"};
    auto pointers = Pointers(version);
    ::execv(chromium.c_str(), pointers.data());
    Log("cannot run " + chromium.string() + ": " + std::strerror(errno));
    return 1;
  }
  auto plan = ReadLaunchPlan(args, ::geteuid() == 0);
  if (!plan) {
    Log(plan.error().message());
    return 1;
  }
  if (plan->no_sandbox) Log("running as root: Chromium starts with --no-sandbox");
  // A Chromium that dies leaves its end of the DevTools pipe closed: the
  // next write fails instead of killing this process before it has
  // written the exports.
  ::signal(SIGPIPE, SIG_IGN);
  Session session(std::move(*plan));
  const int status = session.Run(chromium);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    ::raise(WTERMSIG(status));
  }
  return 1;
}

}  // namespace
}  // namespace wrenmoor::standin

int main(int argc, char** argv) { return wrenmoor::standin::Main(argc, argv); }

/*
 * Turns the page list of a running kernel into the process's tab snapshot. The monitor task opens
 * the profile directory once; each round then reads the port file, checks that the recorded
 * process owns that port, asks it for its targets, filters and reorders them, and stores the
 * result. A failure during a round yields no value, so nothing is stored. The tab state is shared
 * with the starting side, and it also ends and joins the task.
 */
#include "browser/tab_monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <tuple>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "browser/kernelfiles/fsutil.h"
#include "browser/tab_guard.h"
#include "jsonutil/fields.h"
#include "jsonutil/record.h"
#include "proxy/url.h"

namespace wrenmoor::browser {

namespace fs = std::filesystem;

constexpr auto JsonFields(jsonutil::Tag<LarkspireDevToolsTarget>) {
  using R = LarkspireDevToolsTarget;
  return std::tuple{jsonutil::Field("type", &R::type), jsonutil::Field("url", &R::url)};
}

namespace {

constexpr std::string_view kActivePortFile = "DevToolsActivePort";
constexpr std::size_t kActivePortMaxBytes = 4096;
constexpr std::string_view kBrowserPathPrefix = "/devtools/browser/";

bool Running(const LarkspireProcessRecord& record) {
  return ObserveLarkspireProcess(record) == LarkspireProcessState::kRunning;
}

bool PageTab(const LarkspireDevToolsTarget& target) {
  if (target.type != "page" || target.url.empty() || target.url.find('\0') != std::string::npos) return false;
  auto parsed = proxy::ParseURL(target.url);
  if (!parsed) return false;
  if (parsed->scheme == "http" || parsed->scheme == "https") return !parsed->host.empty();
  return parsed->scheme == "file" && !parsed->path.empty();
}

}  // namespace

std::optional<std::string> LarkspireTabsFromTargets(std::span<const LarkspireDevToolsTarget> targets) {
  // The kernel lists its newest target first; the tabs are kept in the
  // order they were opened in.
  std::vector<std::string> urls;
  for (auto target = targets.rbegin(); target != targets.rend(); ++target) {
    if (PageTab(*target)) urls.push_back(target->url);
  }
  return LarkspireTabsFromURLs(urls);
}

int LarkspireTabsDevToolsPort(const ConfinedDir& dir) {
  auto examined = dir.Lstat(kActivePortFile);
  if (!examined || !S_ISREG(examined->st_mode) || examined->st_size > static_cast<off_t>(kActivePortMaxBytes)) {
    return 0;
  }
  // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the check above;
  // O_NOFOLLOW refuses a link put there.
  auto fd = dir.OpenFile(kActivePortFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return 0;
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !kernelfiles::SameFile(opened, *examined)) {
    return 0;
  }
  auto again = dir.Lstat(kActivePortFile);
  if (!again || !S_ISREG(again->st_mode) || !kernelfiles::SameFile(*again, *examined)) return 0;
  // One byte above the limit lets the loop notice a file that grew after its size was checked:
  // 4097 bytes read means too long.
  char buffer[kActivePortMaxBytes + 1];
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const ssize_t n = ::read(fd->get(), buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > kActivePortMaxBytes) return 0;
  // Trimming first drops a final newline, which would otherwise count as a third, empty line.
  const auto lines = base::Split(base::TrimSpace(std::string_view(buffer, size)), "\n");
  if (lines.size() != 2 || lines[1].size() < kBrowserPathPrefix.size() || !lines[1].starts_with(kBrowserPathPrefix)) {
    return 0;
  }
  auto port = base::Atoi(base::TrimSpace(lines[0]));
  if (!port || *port < 1 || *port > 65535) return 0;
  return static_cast<int>(*port);
}

std::optional<std::string> LarkspireLiveTabsSnapshot(DevToolsHttpClient& client, const ConfinedDir& dir,
                                                     const LarkspireProcessRecord& record) {
  if (!Running(record)) return std::nullopt;
  const int port = LarkspireTabsDevToolsPort(dir);
  const int pid = static_cast<int>(record.pid);
  if (port == 0 || !LarkspireNativeOwnsDevToolsPort(pid, port)) return std::nullopt;
  auto response = client.Get(port, "/json/list", kLarkspireTabsMaxBytes);
  if (!response || response->status != 200) return std::nullopt;
  std::optional<std::vector<LarkspireDevToolsTarget>> targets;
  jsonutil::DecodeOptions options;
  options.case_insensitive = true;
  options.limits.max_bytes = kLarkspireTabsMaxBytes;
  if (jsonutil::DecodeInto(response->body, targets, options) || !targets) return std::nullopt;
  // Checked again because the kernel may have exited during the request and another process may
  // have answered on its port.
  if (!Running(record) || !LarkspireNativeOwnsDevToolsPort(pid, port)) return std::nullopt;
  return LarkspireTabsFromTargets(*targets);
}

void StartLarkspireTabsMonitor(const LarkspireManager& manager, LarkspireProcess& process,
                               std::chrono::milliseconds interval) {
  LarkspireTabState& state = process.tabs;
  // The task works on copies of the directory and the record but on the tab state itself, whose
  // destructor joins the task before its members go.
  state.RunMonitor(
      [data_dir = manager.data_dir(), record = process.record, &state, interval](const LarkspireStopSignal& stop) {
        auto dir = OpenLarkspireTabsRoot(data_dir, record.profile_dir);
        if (!dir) return;
        DevToolsHttpClient client(kLarkspireTabsRequestTimeout);
        auto next = std::chrono::steady_clock::now();
        do {
          if (auto snapshot = LarkspireLiveTabsSnapshot(client, *dir, record)) state.SetSnapshot(*snapshot);
          // A ticker: rounds that run late drop the ticks they missed.
          const auto now = std::chrono::steady_clock::now();
          next += interval;
          // Moves to the first tick after now, on the same grid. With 500 ms and a tick due at
          // 500, a round ending at 1300 adds (800 / 500 + 1) * 500 = 1000, so the next is at 1500.
          // The interval must be above zero.
          if (next <= now) next += ((now - next) / interval + 1) * interval;
        } while (!stop.WaitUntil(next));
        client.CloseIdleConnections();
      });
}

void StopLarkspireTabsMonitor(LarkspireProcess& process) { process.tabs.StopMonitor(); }

}  // namespace wrenmoor::browser

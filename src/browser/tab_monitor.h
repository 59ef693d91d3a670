// The tab monitor of a running browser: every 500 ms the page tabs the
// kernel lists on its DevTools endpoint ("/json/list") become the
// process's tab snapshot, which the exit writes back when the kernel leaves
// its tab file empty. A failed round keeps the last snapshot.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "browser/devtools_http.h"
#include "browser/guard_files.h"
#include "browser/manager.h"

namespace wrenmoor::browser {

inline constexpr std::chrono::milliseconds kLarkspireTabsMonitorInterval{500};
inline constexpr std::chrono::milliseconds kLarkspireTabsRequestTimeout{600};

// One element of the kernel's target list.
struct LarkspireDevToolsTarget {
  std::string type;
  std::string url;
};

// The tab list of the web and local-file pages among the targets.
std::optional<std::string> LarkspireTabsFromTargets(std::span<const LarkspireDevToolsTarget> targets);

// The port of the kernel's "DevToolsActivePort" in the directory; 0 when
// the file is absent or not exactly a port line and a browser path line.
int LarkspireTabsDevToolsPort(const ConfinedDir& dir);

// The page tabs of the recorded kernel while it runs and owns its DevTools
// port; none on any failure.
std::optional<std::string> LarkspireLiveTabsSnapshot(DevToolsHttpClient& client, const ConfinedDir& dir,
                                                     const LarkspireProcessRecord& record);

// Starts the monitor task of a registered browser (its record set) and
// returns at once. `interval` is for benchmarks and tests.
void StartLarkspireTabsMonitor(const LarkspireManager& manager, LarkspireProcess& process,
                               std::chrono::milliseconds interval = kLarkspireTabsMonitorInterval);
// Stops the task and waits for its end (before the exit's tab restore).
void StopLarkspireTabsMonitor(LarkspireProcess& process);

}  // namespace wrenmoor::browser

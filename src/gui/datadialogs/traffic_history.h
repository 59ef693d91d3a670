// The traffic history dialog's model: one page of a profile's or a saved
// proxy's stored traffic sessions at a time, with totals over all of them.
// Each load takes a new request number; an answer for an older request,
// also one of an earlier opening, is dropped unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/time.h"
#include "db/traffic.h"
#include "gui/datadialogs/env.h"

namespace wrenmoor::gui::datadialogs {

inline constexpr int kTrafficFirstPageSize = 10;

struct TrafficHistoryState {
  bool open = false;
  std::string profile_id;  // empty for a proxy's dialog
  std::string proxy_id;    // empty for a profile's dialog
  std::string title;       // the profile's name, or the proxy's library name
  int page = 1;
  int page_size = kTrafficFirstPageSize;
  std::optional<db::TrafficHistoryPage> data;
  bool loading = false;
  bool failed = false;
  std::int64_t request = 0;  // survives reopening
};

class TrafficHistory {
 public:
  explicit TrafficHistory(DataEnv env);
  ~TrafficHistory();
  TrafficHistory(const TrafficHistory&) = delete;
  TrafficHistory& operator=(const TrafficHistory&) = delete;

  // Opens at page 1 with 10 rows and loads.
  void OpenForProfile(std::string profile_id, std::string title);
  void OpenForProxy(std::string proxy_id, std::string title);
  void Close() { state.open = false; }

  // Requests the current page.
  void Load();
  // A page or size the pagination wrote reaches the store: after a loaded
  // page whose figures differ (a size change first returns to page 1).
  // True when a load started.
  bool Sync();
  // The pagination's choice; loads when it changed anything.
  void ChoosePage(int page, int page_size);

  enum class Body { kLoading, kFailed, kSessions, kEmpty };
  Body body() const;
  bool ShowSummary() const;
  bool ShowPagination() const;
  // max(1, ceil(Total / PageSize)) of the loaded page.
  int PageCount() const;
  bool for_proxy() const { return state.profile_id.empty(); }

  TrafficHistoryState state;

 private:
  void Open(std::string profile_id, std::string proxy_id, std::string title);

  DataEnv env_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The duration between two instants: "%ds" below a minute, "%dm %ds" below
// an hour, else "%dh %dm"; whole seconds rounded half away from zero, never
// below 0.
std::string FmtDuration(const base::Time& start, const base::Time& stop);

// A profile's dialog: the proxy a session went through. `address` is the
// second line (empty for none).
struct TrafficProxyCell {
  std::string label;
  std::string tooltip;
  std::string address;
};
TrafficProxyCell ProxyCellOf(const db::TrafficSession& session);

// A proxy's dialog: the environment of a session and its "#n" (empty for
// none).
struct TrafficEnvironmentCell {
  std::string name;
  std::string number;
};
TrafficEnvironmentCell EnvironmentCellOf(const db::TrafficSession& session);

}  // namespace wrenmoor::gui::datadialogs

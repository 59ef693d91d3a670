#include "gui/datadialogs/traffic_history.h"

#include <algorithm>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"
#include "locales/messages.h"

namespace wrenmoor::gui::datadialogs {

TrafficHistory::TrafficHistory(DataEnv env) : env_(std::move(env)) {}

TrafficHistory::~TrafficHistory() { *alive_ = false; }

void TrafficHistory::OpenForProfile(std::string profile_id, std::string title) {
  Open(std::move(profile_id), "", std::move(title));
}

void TrafficHistory::OpenForProxy(std::string proxy_id, std::string title) {
  Open("", std::move(proxy_id), std::move(title));
}

void TrafficHistory::Open(std::string profile_id, std::string proxy_id, std::string title) {
  const std::int64_t request = state.request;
  state = TrafficHistoryState{.open = true,
                              .profile_id = std::move(profile_id),
                              .proxy_id = std::move(proxy_id),
                              .title = std::move(title),
                              .request = request};
  Load();
}

void TrafficHistory::Load() {
  const std::int64_t n = ++state.request;
  state.loading = true;
  state.failed = false;
  if (!env_.backend || !env_.jobs) {
    state.loading = false;
    state.failed = true;
    state.data.reset();
    return;
  }
  env_.jobs->Start([backend = env_.backend, profile_id = state.profile_id, proxy_id = state.proxy_id, page = state.page,
                    size = state.page_size, n, alive = std::weak_ptr<bool>(alive_), this]() -> std::function<void()> {
    auto got = !profile_id.empty() ? backend->ProfileTrafficPage(profile_id, page, size)
                                   : backend->ProxyTrafficPage(proxy_id, page, size);
    auto result = std::make_shared<base::Result<db::TrafficHistoryPage>>(std::move(got));
    return [this, alive, n, result, profile_id, proxy_id] {
      auto live = alive.lock();
      if (!live || !*live || state.request != n) return;
      state.loading = false;
      if (!result->has_value()) {
        state.failed = true;
        state.data.reset();
      } else {
        db::TrafficHistoryPage page = std::move(**result);
        std::erase_if(page.Sessions, [&](const db::TrafficSession& s) {
          return !profile_id.empty() ? s.ProfileID != profile_id : s.ProxyID != proxy_id;
        });
        state.page = page.Page;
        state.page_size = page.PageSize;
        state.data = std::move(page);
      }
      env_.Changed();
    };
  });
}

bool TrafficHistory::Sync() {
  if (!state.open || state.loading || state.failed || !state.data) return false;
  const bool size_changed = state.page_size != state.data->PageSize;
  if (state.page == state.data->Page && !size_changed) return false;
  if (size_changed) state.page = 1;
  Load();
  return true;
}

void TrafficHistory::ChoosePage(int page, int page_size) {
  state.page = page;
  state.page_size = page_size;
  Sync();
}

TrafficHistory::Body TrafficHistory::body() const {
  if (state.loading) return Body::kLoading;
  if (state.failed) return Body::kFailed;
  if (state.data && !state.data->Sessions.empty()) return Body::kSessions;
  return Body::kEmpty;
}

bool TrafficHistory::ShowSummary() const { return !state.loading && state.data && state.data->Total > 0; }

bool TrafficHistory::ShowPagination() const {
  return !state.loading && !state.failed && state.data && state.data->Total >= 1;
}

int TrafficHistory::PageCount() const {
  if (!state.data || state.data->PageSize <= 0) return 1;
  const std::int64_t size = state.data->PageSize;
  return static_cast<int>(std::max<std::int64_t>(1, (state.data->Total + size - 1) / size));
}

std::string FmtDuration(const base::Time& start, const base::Time& stop) {
  const std::int64_t nanos = stop.Sub(start).count();
  const std::int64_t s = nanos <= 0 ? 0 : (nanos + 500'000'000) / 1'000'000'000;
  if (s < 60) return base::Sprintf("%ds", s);
  if (s < 3600) return base::Sprintf("%dm %ds", s / 60, s % 60);
  return base::Sprintf("%dh %dm", s / 3600, s % 3600 / 60);
}

TrafficProxyCell ProxyCellOf(const db::TrafficSession& session) {
  const std::string_view name = base::TrimSpace(session.ProxyName);
  const std::string_view ip = base::TrimSpace(session.ProxyIP);
  TrafficProxyCell cell;
  if (!name.empty()) {
    cell.label = std::string(name);
  } else if (!ip.empty()) {
    cell.label = std::string(ip);
  } else if (session.ProxyLabel == db::kTrafficLabelDirect) {
    cell.label = locales::CommonDirect();
  } else if (session.ProxyLabel.empty() || session.ProxyLabel == db::kTrafficLabelSavedProxy) {
    cell.label = locales::TrafficProxyUnknown();
  } else {
    cell.label = session.ProxyLabel;
  }
  cell.tooltip = std::string(base::TrimSpace(cell.label + "\n" + session.ProxyIP));
  if (!name.empty() && !session.ProxyIP.empty()) cell.address = session.ProxyIP;
  return cell;
}

TrafficEnvironmentCell EnvironmentCellOf(const db::TrafficSession& session) {
  TrafficEnvironmentCell cell;
  const std::string_view name = base::TrimSpace(session.ProfileName);
  cell.name = name.empty() ? locales::TrafficUnnamedEnvironment() : std::string(name);
  if (session.ProfileDisplayID > 0) cell.number = base::Sprintf("#%d", session.ProfileDisplayID);
  return cell;
}

}  // namespace wrenmoor::gui::datadialogs

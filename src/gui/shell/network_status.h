// The application's own connection to the internet (not a profile's
// proxy), as the sidebar and the tray panel show it: the state of the
// connectivity check, the tone that sums it up, the public IP with its
// location, and the country flags the GUI shows wherever a country appears.
// Read and written on the event loop; only the check itself runs elsewhere.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "services/network_service.h"

namespace wrenmoor::gui {

// The regional-indicator flag of a two-letter country code (trimmed,
// upper-cased; "TW" shows "CN"); empty for anything else.
std::string FlagEmoji(std::string_view code);

// A service whose reachability makes up the tone.
struct NetworkTarget {
  std::string_view id;
  std::string_view label;
  std::string_view reason_key;
};
// The one watched service: the Chrome Web Store.
const std::vector<NetworkTarget>& NetworkTargets();

struct LocationRow {
  std::string kind;  // "country", "region" or "city"
  std::string label;
  std::string value;
};

// The status word and icon of one watched service.
struct EndpointStatus {
  std::string tone;  // "checking", "stale", "unknown", "healthy" or "unavailable"
  std::string text;
};
EndpointStatus EndpointStatusOf(const services::NetworkCheckItem* item, bool checking, bool stale);

class NetworkState {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRecheck{120};

  // Starts a check at `now`: false while one runs.
  bool Start(Clock::time_point now);
  // The check's answer: a result replaces the last one; an error (its
  // display text) keeps it; neither counts as "No check result returned".
  void Finish(std::optional<services::NetworkCheckResult> result, std::optional<std::string> error);
  // No check runs and the last one started 120 s ago or never.
  bool Due(Clock::time_point now) const;

  // "checking", "stale", "failed", "unknown", "partial", "healthy" or
  // "unavailable".
  std::string Tone() const;
  std::string DisplayIP() const;
  std::vector<LocationRow> Locations() const;
  // The check's time in the GUI locale (skeleton "yMdjms", local time), or
  // "Not checked yet".
  std::string CheckedAt() const;
  // The watched service's item of the result, none without one.
  const services::NetworkCheckItem* Item(std::string_view id) const;
  // The number of watched services whose item is OK.
  int OkCount() const;
  // The error is shown over a result that is still there.
  bool stale() const { return !err.empty() && result.has_value(); }

  std::optional<services::NetworkCheckResult> result;
  bool checking = false;
  std::string err;
  std::optional<Clock::time_point> last_attempt;
  bool open = false;
  std::string copied_ip;
};

// `when` formatted in `locale` with the CLDR skeleton "yMdjms", in the time
// zone `zone` names (empty: the local one).
std::string FormatCheckTime(base::Time when, const std::string& locale, const std::string& zone = "");

}  // namespace wrenmoor::gui

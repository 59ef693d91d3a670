// Traffic sessions: the bytes one launch of a profile moved, and through
// which proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "jsonutil/fields.h"

namespace wrenmoor::db {

// Label words with a fixed meaning.
inline constexpr std::string_view kTrafficLabelSavedProxy = "Saved proxy";
inline constexpr std::string_view kTrafficLabelDirect = "Direct";
// Between the hops of a chain in a label: a blank, U+2192, a blank.
inline constexpr std::string_view kTrafficHopSeparator = " \u2192 ";

// JSON keys: id, profile_id, profile_name, profile_display_id, proxy_id,
// proxy_key, proxy_label, proxy_name, proxy_ip, started_at, stopped_at,
// rx_bytes, tx_bytes.
struct TrafficSession {
  std::string ID;  // chosen by the caller, unique
  std::string ProfileID;
  std::string ProfileName;            // read only: the profile's current name
  std::int64_t ProfileDisplayID = 0;  // read only: 0 when none
  std::string ProxyID;                // saved proxy used, "" when none
  std::string ProxyKey;               // "saved:<id>", "legacy" or the caller's key
  std::string ProxyLabel;             // sanitised on read
  std::string ProxyName;              // read only: the saved proxy's current name
  std::string ProxyIP;                // read only: exit or server address
  base::Time StartedAt;
  base::Time StoppedAt;
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;
};

// JSON keys: sessions, page, page_size, total, total_rx, total_tx.
struct TrafficHistoryPage {
  std::vector<TrafficSession> Sessions;  // encoded as [] when empty
  int Page = 1;                          // the page returned, from 1
  int PageSize = 20;                     // the size used
  std::int64_t Total = 0;                // matching sessions
  std::int64_t TotalRx = 0;
  std::int64_t TotalTx = 0;
};

constexpr auto JsonFields(jsonutil::Tag<TrafficSession>) {
  using jsonutil::Field;
  using S = TrafficSession;
  return std::tuple{Field("id", &S::ID),
                    Field("profile_id", &S::ProfileID),
                    Field("profile_name", &S::ProfileName),
                    Field("profile_display_id", &S::ProfileDisplayID),
                    Field("proxy_id", &S::ProxyID),
                    Field("proxy_key", &S::ProxyKey),
                    Field("proxy_label", &S::ProxyLabel),
                    Field("proxy_name", &S::ProxyName),
                    Field("proxy_ip", &S::ProxyIP),
                    Field("started_at", &S::StartedAt),
                    Field("stopped_at", &S::StoppedAt),
                    Field("rx_bytes", &S::RxBytes),
                    Field("tx_bytes", &S::TxBytes)};
}

constexpr auto JsonFields(jsonutil::Tag<TrafficHistoryPage>) {
  using jsonutil::Field;
  using P = TrafficHistoryPage;
  return std::tuple{Field("sessions", &P::Sessions), Field("page", &P::Page),        Field("page_size", &P::PageSize),
                    Field("total", &P::Total),       Field("total_rx", &P::TotalRx), Field("total_tx", &P::TotalTx)};
}

struct TrafficTotals {
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;
};

// A label reduced to what may be shown: "", "Saved proxy", "Direct", or hops
// of scheme://host[:port], host:port or a bare host joined by " → ".
// Credentials, paths, queries and fragments never survive; a hop that cannot
// be made safe empties the whole label.
std::string SafeTrafficProxyHistoryLabel(std::string_view label);

// A host fit for display, or "": an IP address in canonical form, or the
// host of a URL or of host:port text, free of separators and blanks.
std::string TrafficProxyHost(std::string_view text);

// The hosts of a label's hops joined by " → ", or "" when any hop has none.
std::string TrafficProxyHistoryAddress(std::string_view label);

}  // namespace wrenmoor::db

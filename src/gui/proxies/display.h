// What every proxy view shows of a saved proxy and its last GUI test: the
// endpoint text, the merged exit location and its one-line label, region
// names, coordinates, the protocol, latency and traffic colours, the
// checking dots' wave and the rows of the details card. Pure functions of
// their arguments, shared by the proxies page, the profile pages and the
// tray, so the same input reads the same everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/proxy.h"
#include "gui/kit/color.h"
#include "gui/kit/prefs.h"
#include "gui/kit/theme.h"
#include "services/proxy_test_result.h"

namespace wrenmoor::gui::proxies {

// "host:port" with the host trimmed; an IPv6 host is bracketed once; the
// bare host for a port of 0 or less; "—" for an empty host.
std::string FormatProxyEndpoint(std::string_view host, std::int64_t port);

// The first value that is not blank, trimmed; "" when all are.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

// The name a proxy is shown by: the first non-blank of its name, its stored
// exit IP and its endpoint.
std::string ProxyDisplayName(const db::Proxy& proxy);

// The display name of a region code in English for the back-end language
// "en", else in Simplified Chinese; "" for a code that is not a region
// subtag or has no name.
std::string RegionName(std::string_view code, std::string_view language);

// The exit location of a proxy: its stored location merged with its last
// test. Either may be absent.
struct GeoInfo {
  std::string IP;
  std::string CountryCode;
  std::string CountryName;
  std::string Region;
  std::string City;
  std::string TimeZone;
  double Latitude = 0;
  double Longitude = 0;
  bool CoordinatesKnown = false;  // both coordinates came from the test

  // "lat, lon" (see FormatCoordinate); "" for non-finite values and for an
  // unknown (0, 0).
  std::string Coordinates() const;

  bool operator==(const GeoInfo&) const = default;
};

// Four decimals, then trailing zeros and a trailing point removed:
// 35.68 → "35.68", 139.0 → "139", -0.00004 → "-0".
std::string FormatCoordinate(double value);

// The two-letter code of the test's country, else of the stored one, upper
// case; "" when neither is a two-letter code.
std::string ProxyCountryCode(const db::Proxy* proxy, const ProxyTestResult* test);

GeoInfo ProxyGeo(const db::Proxy* proxy, const ProxyTestResult* test);

// Country, then region (or city), joined by " · "; a part equal to an
// earlier one ignoring case is dropped.
std::string ProxyLocationLabel(const db::Proxy* proxy, const ProxyTestResult* test, std::string_view language);

// The remembered form of a good test, stamped with `now_unix_ms`; the
// coordinates only when both are present.
ProxyTestResult TestResultOf(const services::TestProxyResult& result, std::int64_t now_unix_ms);

// The flag emoji of a two-letter code; "" for anything else.
std::string FlagEmoji(std::string_view code);

// Colours. An unknown protocol, and a latency below 1 ms, take the theme's
// muted text colour.
Color ProtocolColor(const ThemeRecord& theme, std::string_view protocol);
Color LatencyColor(const ThemeRecord& theme, std::int64_t milliseconds);
Color TrafficColor(const ThemeRecord& theme, bool received);

// The opacity of checking dot `index` (0 to 5) at `elapsed_ms` of the
// 900 ms loop.
double DetectionDotOpacity(int index, std::int64_t elapsed_ms);

// A traffic value split at its last blank: number and unit ("" without a
// blank).
std::pair<std::string, std::string> SplitTrafficValue(std::string_view value);

// What the details card of one proxy shows, filled by the caller.
struct ProxyDetails {
  std::string name;
  std::string source;  // "subscription", "manual" (any other), or ""
  std::string subscriptionName;
  bool subscriptionMissing = false;
  std::string protocol;
  std::string endpoint;  // already formatted
  std::string username;
  std::optional<GeoInfo> geo;
  std::string status;  // "ok", "fail", "tcp_ok" or another word
  bool testing = false;
  std::int64_t latency = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> traffic;  // received, sent
  std::string err;
  std::set<std::string> hidden;  // row keys left out
  bool operator==(const ProxyDetails&) const = default;
};

struct DetailsRow {
  std::string key;
  std::string label;
  std::string value;
  bool mono = false;
  bool danger = false;
};

// The card's sections, top to bottom. Identity, connection, location and
// error are present only when they show something; status always is.
struct DetailsCard {
  std::vector<DetailsRow> identity;
  bool show_protocol = false;
  bool show_endpoint = false;
  std::vector<DetailsRow> location;
  std::string error;         // translated; "" for none
  std::string status_label;  // "OK", "Fail", "TCP OK" or ""
  std::string status_kind;   // "success", "danger", "warning" or ""
  bool dots = false;
  bool show_latency = false;
  bool show_traffic = false;
  std::string received, sent;  // byte texts, "-" for none

  bool has_connection() const { return show_protocol || show_endpoint; }
};

// What the card content needs of its surroundings: the catalog's texts in
// the interface language and the back-end text translator.
struct DetailsTexts {
  std::string language;  // back-end language: "en" or another
  std::function<std::string(std::string_view)> runtime_text;
  std::function<std::string(std::int64_t)> bytes;
};

// The shown rows and sections of the card for `details`.
DetailsCard BuildDetailsCard(const ProxyDetails& details, const DetailsTexts& texts);

// The source text of the card: "Subscription · name · Missing from
// subscription", "Manual", or "" for no source.
std::string DetailsSourceText(const ProxyDetails& details);

// The user name as shown: eight bullets for vless and vmess.
std::string DetailsUsernameText(std::string_view protocol, std::string_view username);

// Text measurement: (text, size, monospace) → width.
using MeasureText = std::function<double(std::string_view text, double size, bool mono)>;

// The card's preferred width: at least 220, grown by every shown row, with
// `small` the small text size; `latency_text` writes a latency.
double DetailsCardWidth(const ProxyDetails& details, double small, const MeasureText& measure,
                        const std::function<std::string(std::int64_t)>& latency_text,
                        const std::function<std::string(std::int64_t)>& bytes);

// The card's width in a window: min(preferred, 560, window − 24), at least 220.
double DetailsCardPanelWidth(double preferred, double window_width);

// The left offset of the caret above the card.
double DetailsCaretOffset(double preferred, double anchor_width);

// Name, upper-cased protocol and endpoint joined with " · ".
std::string DetailsDescription(const ProxyDetails& details);

// 11/14 of the theme font size, or 11/14 of 13 when it has none.
double SmallTextSize(double theme_font_size);

}  // namespace wrenmoor::gui::proxies

/*
 * Turns a saved proxy and its last test result into the texts, colours and sizes that views draw.
 * Location data is merged with the test's values first and the stored ones filling gaps;
 * ProxyCountryCode feeds both ProxyGeo and ProxyLocationLabel. For the card, BuildDetailsCard
 * picks rows and sections from a ProxyDetails, while DetailsCardWidth measures the same struct.
 * Both pass rows through Shown and ask HidesUsername, so a change to either helper moves content
 * and width together. The only lasting state is constant: colour and name tables, compiled
 * patterns and two empty records.
 */
#include "gui/proxies/display.h"

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "base/sprintf.h"
#include "base/strings.h"
#include "locales/messages.h"

namespace wrenmoor::gui::proxies {
namespace {

// The function-local static compiles the pattern once, on first use, and every later check shares
// it.
const RE2& CountryCodePattern() {
  static const RE2 pattern("^[a-zA-Z]{2}$");
  return pattern;
}

bool IsCountryCode(std::string_view text) { return RE2::FullMatch(text, CountryCodePattern()); }

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

struct ProtocolColors {
  std::string_view protocol;
  Color dark, light;
};

// Protocol names must be lower case, because ProtocolColor lower-cases its key before comparing.
// Keep the size equal to the number of rows: a size left too large adds rows with an empty name,
// which a blank protocol would then match instead of falling back to the muted colour.
constexpr std::array<ProtocolColors, 14> kProtocolColors{{
    {"socks5", Hex("#8b93ff"), Hex("#4f46c5")},
    {"socks5h", Hex("#ca96ed"), Hex("#8337ab")},
    {"socks4", Hex("#96b4c7"), Hex("#4b637a")},
    {"http", Hex("#72c995"), Hex("#1b683f")},
    {"https", Hex("#58c8bc"), Hex("#126b60")},
    {"hysteria2", Hex("#55c7e8"), Hex("#0f6b80")},
    {"vless", Hex("#73aeff"), Hex("#1d5f9d")},
    {"vmess", Hex("#b9a2ef"), Hex("#6c499b")},
    {"trojan", Hex("#e4b667"), Hex("#7b5112")},
    {"shadowsocks", Hex("#ec9869"), Hex("#9b4016")},
    {"anytls", Hex("#d794cf"), Hex("#8c427f")},
    {"snell", Hex("#ee91aa"), Hex("#963954")},
    {"shadowtls", Hex("#b7cc70"), Hex("#4e6214")},
    {"ssh", Hex("#f0d282"), Hex("#7c651d")},
}};

struct RegionOverride {
  std::string_view code, english, chinese;
};
// RegionName searches these rows before asking ICU, so they win over ICU's names. Codes must be
// upper case to match its canonical form.
constexpr std::array<RegionOverride, 3> kRegionOverrides{{
    {"HK", "Hong Kong", "香港"},      // i18n-exempt
    {"MO", "Macao", "澳门"},          // i18n-exempt
    {"PS", "Palestine", "巴勒斯坦"},  // i18n-exempt
}};

// A row needs both a key that is not hidden and a value with more than blanks. The key is copied
// because the set looks up std::string, not views.
bool Shown(const ProxyDetails& d, std::string_view key, std::string_view value) {
  return !d.hidden.contains(std::string(key)) && !base::TrimSpace(value).empty();
}

// Ignores case, so "VMess" counts too. Masking and width measurement both depend on this answer.
bool HidesUsername(std::string_view protocol) {
  return base::EqualFold(protocol, "vless") || base::EqualFold(protocol, "vmess");
}

}  // namespace

std::string FormatProxyEndpoint(std::string_view host, std::int64_t port) {
  std::string h = Trimmed(host);
  if (h.empty()) return "—";
  // A colon marks an IPv6 host, which needs brackets so that its last group is not read as the
  // port. A host that already starts with a bracket is left as it is.
  if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
  if (port <= 0) return h;
  return h + ":" + std::to_string(port);
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// The result is never empty, since FormatProxyEndpoint gives at least a dash. Its temporary string
// lives until the full expression ends, so the view in the list stays valid while FirstNonEmpty
// copies from it.
std::string ProxyDisplayName(const db::Proxy& p) {
  return FirstNonEmpty({p.Name, p.GeoIP, FormatProxyEndpoint(p.Host, p.Port)});
}

std::string RegionName(std::string_view code, std::string_view language) {
  // A region subtag: two letters or three digits.
  static const RE2 subtag("^(?:[a-zA-Z]{2}|[0-9]{3})$");
  // The code is not trimmed here, so " JP" gives ""; callers pass a clean subtag.
  if (!RE2::FullMatch(code, subtag)) return "";
  const std::string canonical = base::ToUpper(code);
  const bool english = language == "en";
  for (const auto& o : kRegionOverrides) {
    if (o.code == canonical) return std::string(english ? o.english : o.chinese);
  }
  // This locale carries a region and no language; the language of the name is chosen separately in
  // getDisplayCountry.
  const icu::Locale region("", canonical.c_str());
  icu::UnicodeString name;
  region.getDisplayCountry(english ? icu::Locale("en") : icu::Locale("zh_Hans"), name);
  std::string out;
  name.toUTF8String(out);
  // ICU echoes a code it has no name for.
  if (out == canonical) return "";
  return out;
}

std::string FormatCoordinate(double value) {
  std::string s = base::Sprintf("%.4f", value);
  // Zeros are stripped only behind a point. 10.0 is printed as "10.0000", shrinks to "10." where
  // the loop stops, and ends as "10" with its own zero kept.
  if (s.find('.') != std::string::npos) {
    while (s.ends_with('0')) s.pop_back();
    if (s.ends_with('.')) s.pop_back();
  }
  return s;
}

std::string GeoInfo::Coordinates() const {
  if (!std::isfinite(Latitude) || !std::isfinite(Longitude)) return "";
  // Zero is also the default of both fields, so a (0, 0) pair counts as unset unless the test
  // reported it. A single zero, as in (0, 2), is still shown.
  if (!CoordinatesKnown && Latitude == 0 && Longitude == 0) return "";
  return FormatCoordinate(Latitude) + ", " + FormatCoordinate(Longitude);
}

std::string ProxyCountryCode(const db::Proxy* proxy, const ProxyTestResult* test) {
  if (test) {
    std::string_view c = base::TrimSpace(test->country);
    // A test may give a full country name here; that fails the pattern and the stored code is
    // tried next.
    if (IsCountryCode(c)) return base::ToUpper(c);
  }
  if (proxy) {
    std::string_view c = base::TrimSpace(proxy->GeoCountryCode);
    if (IsCountryCode(c)) return base::ToUpper(c);
  }
  return "";
}

GeoInfo ProxyGeo(const db::Proxy* proxy, const ProxyTestResult* test) {
  // Empty records stand in for null pointers, so each merge below needs no null check.
  static const db::Proxy kNoProxy;
  static const ProxyTestResult kNoTest;
  const db::Proxy& p = proxy ? *proxy : kNoProxy;
  const ProxyTestResult& t = test ? *test : kNoTest;
  GeoInfo g;
  g.IP = FirstNonEmpty({t.ip, p.GeoIP});
  g.CountryCode = ProxyCountryCode(proxy, test);
  // The test's raw country comes last because it may be just a code, while the two fields before
  // it hold names.
  g.CountryName = FirstNonEmpty({t.country_name, p.GeoCountryName, t.country});
  g.Region = FirstNonEmpty({t.region, p.GeoRegion});
  g.City = FirstNonEmpty({t.city, p.GeoCity});
  g.TimeZone = FirstNonEmpty({t.time_zone, p.GeoTimeZone});
  g.Latitude = p.GeoLatitude;
  g.Longitude = p.GeoLongitude;
  // Coordinates are replaced as a pair; mixing a tested latitude with a stored longitude would
  // name a place neither source reported.
  if (t.latitude && t.longitude) {
    g.Latitude = *t.latitude;
    g.Longitude = *t.longitude;
    g.CoordinatesKnown = true;
  }
  return g;
}

std::string ProxyLocationLabel(const db::Proxy* proxy, const ProxyTestResult* test, std::string_view language) {
  const std::string code = ProxyCountryCode(proxy, test);
  std::string name = test ? Trimmed(test->country_name) : "";
  if (name.empty() && proxy) name = Trimmed(proxy->GeoCountryName);
  // The raw country serves as a name only when it is not a code; codes are turned into names
  // through RegionName below.
  if (name.empty() && test && !IsCountryCode(base::TrimSpace(test->country))) name = Trimmed(test->country);
  std::string country;
  // A name made from the code comes first because it follows the requested language. The reported
  // name is next, and the bare code is the last resort.
  if (!code.empty()) country = RegionName(code, language);
  if (country.empty()) country = name.empty() ? code : name;
  // Any region beats any city, so a stored region is used before the test's city.
  const std::string region =
      FirstNonEmpty({test ? std::string_view(test->region) : "", proxy ? std::string_view(proxy->GeoRegion) : "",
                     test ? std::string_view(test->city) : "", proxy ? std::string_view(proxy->GeoCity) : ""});
  std::vector<std::string> parts;
  for (const std::string* part : {static_cast<const std::string*>(&country), &region}) {
    if (part->empty()) continue;
    if (std::any_of(parts.begin(), parts.end(), [&](const std::string& p) { return base::EqualFold(p, *part); }))
      continue;
    parts.push_back(*part);
  }
  return base::Join(parts, " · ");
}

ProxyTestResult TestResultOf(const services::TestProxyResult& result, std::int64_t now_unix_ms) {
  ProxyTestResult r;
  r.ip = result.ip;
  r.country = result.country;
  r.latency = result.latency_ms;
  r.tested_at = now_unix_ms;
  r.country_name = result.country_name;
  r.region = result.region;
  r.city = result.city;
  r.time_zone = result.time_zone;
  if (result.latitude && result.longitude) {
    r.latitude = result.latitude;
    r.longitude = result.longitude;
  }
  return r;
}

std::string FlagEmoji(std::string_view code) {
  // The check also bounds the arithmetic below: after upper-casing, c - 'A' lies in 0 to 25.
  if (!IsCountryCode(code)) return "";
  std::string out;
  for (char c : base::ToUpper(code)) {
    // Regional indicator symbols U+1F1E6..U+1F1FF, four bytes of UTF-8.
    const char32_t r = 0x1F1E6 + static_cast<char32_t>(c - 'A');
    // For 'J' the offset is 9, so r is 0x1F1EF and the bytes are F0 9F 87 AF. Two such symbols in
    // a row are drawn as one flag.
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

Color ProtocolColor(const ThemeRecord& theme, std::string_view protocol) {
  const std::string key = base::ToLower(base::TrimSpace(protocol));
  for (const auto& row : kProtocolColors) {
    if (row.protocol == key) return theme.dark ? row.dark : row.light;
  }
  return theme.text_muted;
}

Color LatencyColor(const ThemeRecord& theme, std::int64_t milliseconds) {
  // The tests run in rising order, each relying on the one before: 1 to 499 is the first band, 500
  // to 1499 the second, 1500 and up the third.
  if (milliseconds < 1) return theme.text_muted;
  if (milliseconds < 500) return theme.dark ? Hex("#4aa782") : Hex("#247d58");
  if (milliseconds < 1500) return theme.dark ? Hex("#b9a15c") : Hex("#927122");
  return theme.dark ? Hex("#e0767b") : Hex("#b83d47");
}

Color TrafficColor(const ThemeRecord& theme, bool received) {
  if (received) return theme.dark ? Hex("#59cea7") : Hex("#137b5e");
  return theme.dark ? Hex("#7eaafa") : Hex("#346db5");
}

double DetectionDotOpacity(int index, std::int64_t elapsed_ms) {
  // Adding 900 before the second remainder keeps the phase in [0, 1) for negative times too: -150
  // becomes 750.
  const double t = static_cast<double>(((elapsed_ms % 900) + 900) % 900) / 900.0;
  // A higher index starts further back in the phase, so the peak at x = 0.5 travels upwards: dot 3
  // has it at 0 ms, dot 4 at 150 ms. Opacity stays between 0.25 and 1.
  double x = (6.0 - index) / 6.0 + t;
  x -= std::floor(x);
  return 0.25 + 0.75 * std::fabs(std::sin(std::numbers::pi * x));
}

std::pair<std::string, std::string> SplitTrafficValue(std::string_view value) {
  // Splitting at the last blank keeps blanks inside the number: "1 024 MB" gives "1 024" and "MB".
  const std::size_t blank = value.rfind(' ');
  if (blank == std::string_view::npos) return {std::string(value), ""};
  return {std::string(value.substr(0, blank)), std::string(value.substr(blank + 1))};
}

std::string DetailsSourceText(const ProxyDetails& d) {
  if (d.source == "subscription") {
    std::vector<std::string> parts{locales::ProxiesSourceSubscription()};
    if (!d.subscriptionName.empty()) parts.push_back(d.subscriptionName);
    if (d.subscriptionMissing) parts.push_back(locales::ProxiesSubscriptionMissing());
    return base::Join(parts, " · ");
  }
  if (!d.source.empty()) return locales::ProxiesSourceManual();
  return "";
}

std::string DetailsUsernameText(std::string_view protocol, std::string_view username) {
  // An empty name stays empty, so Shown drops the row instead of showing bullets for nothing. The
  // fixed count also keeps the real length out of sight.
  if (!username.empty() && HidesUsername(protocol)) return "••••••••";
  return std::string(username);
}

DetailsCard BuildDetailsCard(const ProxyDetails& d, const DetailsTexts& texts) {
  DetailsCard card;
  // Identity and location rows all go through this filter, so their order on the card is the order
  // of the calls.
  auto add = [&](std::vector<DetailsRow>& rows, DetailsRow row) {
    if (Shown(d, row.key, row.value)) rows.push_back(std::move(row));
  };
  add(card.identity, {"name", locales::ProxiesColName(), d.name});
  add(card.identity, {"source", locales::ProxiesColSource(), DetailsSourceText(d), false, d.subscriptionMissing});
  add(card.identity, {"username", locales::ProxiesColUsername(), DetailsUsernameText(d.protocol, d.username), true});
  card.show_protocol = !d.protocol.empty() && !d.hidden.contains("protocol");
  card.show_endpoint = !d.endpoint.empty() && !d.hidden.contains("endpoint");
  if (d.geo) {
    const GeoInfo& g = *d.geo;
    const std::string country = FirstNonEmpty({g.CountryName, RegionName(g.CountryCode, texts.language)});
    add(card.location, {"ip", locales::ProxiesColIP(), g.IP, true});
    add(card.location, {"country", locales::SidebarCountry(), country, true});
    add(card.location, {"countryCode", "Code", g.CountryCode, true});
    add(card.location, {"region", locales::SidebarRegion(), g.Region, true});
    add(card.location, {"city", locales::SidebarCity(), g.City, true});
    add(card.location, {"timeZone", locales::SidebarTimezone(), g.TimeZone, true});
    add(card.location, {"coordinates", locales::SidebarCoordinates(), g.Coordinates(), true});
  }
  if (!d.err.empty() && !d.hidden.contains("error")) {
    // Without a translator the error is shown untranslated.
    card.error = texts.runtime_text ? texts.runtime_text(d.err) : d.err;
  }
  if (!d.hidden.contains("status")) {
    // A running test comes first, so the previous status is not shown beside the dots. Status
    // words not listed here leave label and kind empty.
    if (d.testing) {
      card.dots = true;
    } else if (d.status == "ok") {
      card.status_label = locales::LabelOK();
      card.status_kind = "success";
    } else if (d.status == "fail") {
      card.status_label = locales::LabelFail();
      card.status_kind = "danger";
    } else if (d.status == "tcp_ok") {
      card.status_label = locales::LabelTCPOK();
      card.status_kind = "warning";
    }
  }
  card.show_latency = !d.hidden.contains("latency") && d.latency > 0 && !d.testing;
  if (!d.hidden.contains("traffic")) {
    card.show_traffic = true;
    const auto [rx, tx] = d.traffic.value_or(std::pair<std::int64_t, std::int64_t>{0, 0});
    // Zero, negative and absent counters read "-", as does a missing formatter.
    auto text = [&](std::int64_t n) { return n > 0 && texts.bytes ? texts.bytes(n) : std::string("-"); };
    card.received = text(rx);
    card.sent = text(tx);
  }
  return card;
}

double DetailsCardWidth(const ProxyDetails& d, double small, const MeasureText& measure,
                        const std::function<std::string(std::int64_t)>& latency_text,
                        const std::function<std::string(std::int64_t)>& bytes) {
  // The label column scales with the text: at size 11 it is 76 wide, values start at 84, and a row
  // needs its text plus 112.
  const double label_width = small * 76 / 11;
  const double value_x = label_width + 8;
  double width = 220;
  auto grow = [&](double candidate) { width = std::max(width, candidate); };
  auto row = [&](std::string_view key, std::string_view value, bool mono) {
    if (Shown(d, key, value)) grow(measure(value, small, mono) + value_x + 28);
  };
  if (!d.hidden.contains("endpoint")) {
    const double badge = d.protocol.empty() ? 0 : measure(base::ToUpper(d.protocol), 10, false) + 20;
    grow(badge + 8 + measure(d.endpoint, small, true) + 28);
  }
  row("name", d.name, false);
  if (d.source == "subscription") row("source", d.subscriptionName, false);
  // The card draws bullets for a masked name, so the real one must not widen it.
  if (!HidesUsername(d.protocol)) row("username", d.username, true);
  const bool status = !d.hidden.contains("status");
  const bool latency = !d.hidden.contains("latency");
  const bool traffic = !d.hidden.contains("traffic");
  if (status || latency || traffic) {
    // The badge is measured as "TCP OK" whatever the status word, so going from one non-empty
    // status to another keeps the width.
    double sum = !status || d.status.empty() ? 26 : measure("TCP OK", 10, false) + 46;
    // The testing flag is not consulted, so the width holds still when BuildDetailsCard hides the
    // latency during a test.
    if (latency && d.latency > 0) sum += measure(latency_text(d.latency), small, false) + 8;
    if (traffic) {
      const auto [rx, tx] = d.traffic.value_or(std::pair<std::int64_t, std::int64_t>{0, 0});
      // Counters below 1 are measured as 1, giving an idle proxy room for a byte text rather than
      // for "-".
      for (std::int64_t n : {rx, tx})
        sum += measure(bytes(std::max<std::int64_t>(n, 1)), 14.0 / 11 * small, false) + 24;
    }
    grow(sum + 16);
  }
  if (d.geo) {
    const GeoInfo& g = *d.geo;
    row("ip", g.IP, true);
    row("country", g.CountryName, true);
    row("region", g.Region, true);
    row("city", g.City, true);
    row("timeZone", g.TimeZone, true);
    row("coordinates", g.Coordinates(), true);
  }
  return width;
}

double DetailsCardPanelWidth(double preferred, double window_width) {
  // The lower bound is applied last and wins over the window: at a width of 100 the inner minimum
  // is 76, yet the result is 220.
  return std::max(220.0, std::min({preferred, 560.0, window_width - 24}));
}

double DetailsCaretOffset(double preferred, double anchor_width) {
  // Centres the caret under the anchor's middle, at least 10 from the left. The right-hand limit
  // is applied last, so a card of 25 gives 5 even though that is below 10.
  return std::min(preferred - 20, std::max(10.0, anchor_width / 2 - 5));
}

std::string DetailsDescription(const ProxyDetails& d) {
  return d.name + " · " + base::ToUpper(d.protocol) + " · " + d.endpoint;
}

// Multiplying the double by 11 first matters: 11 / 14 on its own is integer division and gives 0.
double SmallTextSize(double theme_font_size) { return (theme_font_size > 0 ? theme_font_size : 13) * 11 / 14; }

}  // namespace wrenmoor::gui::proxies

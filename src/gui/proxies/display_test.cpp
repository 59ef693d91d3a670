#include "gui/proxies/display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "locales/current_locale.h"

namespace wrenmoor::gui::proxies {
namespace {

class DisplayTest : public ::testing::Test {
 protected:
  // The constructor runs before each test body, so labels from the message catalog, such as
  // "Manual", come out in English here and in the derived fixture.
  DisplayTest() { locales::SetLocale("en"); }
};

TEST_F(DisplayTest, Endpoints) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string want;
  } cases[] = {
      {"  2001:db8::1 ", 443, "[2001:db8::1]:443"},
      {"[2001:db8::1]", 443, "[2001:db8::1]:443"},
      {"example.com", 0, "example.com"},
      {"example.com", -5, "example.com"},
      {"10.0.0.1", 1080, "10.0.0.1:1080"},
      {"", 1080, "—"},
      {"   ", 0, "—"},
  };
  // The failing host and port are printed, since the loop gives all cases the same source line.
  for (const auto& c : cases) EXPECT_EQ(FormatProxyEndpoint(c.host, c.port), c.want) << c.host << " " << c.port;
  // The winner is returned without its own blanks, not just picked by them.
  EXPECT_EQ(FirstNonEmpty({" ", "", " b ", "c"}), "b");
  EXPECT_EQ(FirstNonEmpty({" ", ""}), "");
}

TEST_F(DisplayTest, RegionNamesAndOverrides) {
  // Lower-case input must reach the upper-case override table, so this fails if the code is
  // compared before being upper-cased.
  EXPECT_EQ(RegionName("hk", "en"), "Hong Kong");
  EXPECT_EQ(RegionName("HK", "zh-cn"), "香港");
  EXPECT_EQ(RegionName("MO", "en"), "Macao");
  EXPECT_EQ(RegionName("ps", "zh-cn"), "巴勒斯坦");
  // Japan and Germany have no override, so these names come from ICU's locale data, in both
  // languages for Japan.
  EXPECT_EQ(RegionName("jp", "en"), "Japan");
  EXPECT_EQ(RegionName("JP", "zh-cn"), "日本");
  EXPECT_EQ(RegionName("DE", "en"), "Germany");
  // Covers wrong lengths, a letter mixed with a digit, and blanks, which are rejected rather than
  // trimmed.
  for (const char* bad : {"", "J", "JPN", "1", "j1", "  "}) EXPECT_EQ(RegionName(bad, "en"), "") << bad;
}

TEST_F(DisplayTest, CountryCodeAndLocationLabel) {
  // Only the stored side is filled, and in mixed case: the code must be raised to "SG", while the
  // region differs from the country's name by its first letter alone.
  db::Proxy stored;
  stored.GeoCountryCode = "sg";
  stored.GeoCountryName = "Singapore";
  stored.GeoRegion = "singapore";
  EXPECT_EQ(ProxyCountryCode(&stored, nullptr), "SG");
  // A region equal to the country ignoring case shows once.
  EXPECT_EQ(ProxyLocationLabel(&stored, nullptr, "en"), "Singapore");

  // A test whose country is a name: no code, the name is used.
  ProxyTestResult named{.country = "Japan", .city = "Osaka"};
  EXPECT_EQ(ProxyCountryCode(nullptr, &named), "");
  EXPECT_EQ(ProxyLocationLabel(nullptr, &named, "en"), "Japan · Osaka");

  // The test's code wins over the stored one; the region beats the city.
  ProxyTestResult coded{.country = " de ", .region = "Hesse", .city = "Frankfurt"};
  // The test's code arrives in lower case with blanks around it; trimming comes before the pattern
  // check, or the stored "sg" would win.
  EXPECT_EQ(ProxyCountryCode(&stored, &coded), "DE");
  EXPECT_EQ(ProxyLocationLabel(&stored, &coded, "en"), "Germany · Hesse");
  // The language changes the country only: "Hesse" is reported text and passes through
  // untranslated.
  EXPECT_EQ(ProxyLocationLabel(&stored, &coded, "zh-cn"), "德国 · Hesse");

  // With a code and no names at all, the label rests on RegionName alone.
  db::Proxy hk;
  hk.GeoCountryCode = "hk";
  EXPECT_EQ(ProxyLocationLabel(&hk, nullptr, "en"), "Hong Kong");
  EXPECT_EQ(ProxyLocationLabel(&hk, nullptr, "zh-cn"), "香港");
  // Both sources may be null at once, which gives no parts and an empty label.
  EXPECT_EQ(ProxyLocationLabel(nullptr, nullptr, "en"), "");
}

TEST_F(DisplayTest, MergedGeo) {
  db::Proxy p;
  p.GeoIP = "1.1.1.1";
  p.GeoCountryCode = "GB";
  p.GeoCountryName = "United Kingdom";
  p.GeoCity = "London";
  p.GeoLatitude = 51.5;
  p.GeoLongitude = -0.1;
  // A null test leaves the stored values in place, and stored coordinates are printed even though
  // they are not marked as known.
  GeoInfo stored = ProxyGeo(&p, nullptr);
  EXPECT_EQ(stored.IP, "1.1.1.1");
  EXPECT_EQ(stored.CountryCode, "GB");
  EXPECT_FALSE(stored.CoordinatesKnown);
  EXPECT_EQ(stored.Coordinates(), "51.5, -0.1");

  // One coordinate alone does not replace the stored pair.
  ProxyTestResult half{.ip = "2.2.2.2", .city = "Leeds", .latitude = 53.8};
  GeoInfo g = ProxyGeo(&p, &half);
  EXPECT_EQ(g.IP, "2.2.2.2");
  EXPECT_EQ(g.City, "Leeds");
  EXPECT_EQ(g.Latitude, 51.5);
  EXPECT_FALSE(g.CoordinatesKnown);

  // A tested (0, 0) is a real position: it must replace the stored 51.5, -0.1 and print as "0, 0",
  // where an unmarked zero pair prints nothing.
  ProxyTestResult both{.latitude = 0.0, .longitude = 0.0};
  g = ProxyGeo(&p, &both);
  EXPECT_TRUE(g.CoordinatesKnown);
  EXPECT_EQ(g.Coordinates(), "0, 0");
  EXPECT_EQ(ProxyGeo(nullptr, nullptr).Coordinates(), "");
  // Merging nothing with nothing must equal a default GeoInfo, so the empty records may not leak
  // any value of their own.
  EXPECT_EQ(ProxyGeo(nullptr, nullptr), GeoInfo{});
}

TEST_F(DisplayTest, CoordinatesText) {
  struct Case {
    double value;
    std::string want;
  } cases[] = {{35.68, "35.68"}, {139.0, "139"}, {0.00001, "0"},          {-0.00004, "-0"},
               {22.3, "22.3"},   {10.0, "10"},   {-33.86786, "-33.8679"}, {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(FormatCoordinate(c.value), c.want) << c.value;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The known flag is set here to show that it does not let a non-finite value through.
  EXPECT_EQ((GeoInfo{.Latitude = nan, .Longitude = 1, .CoordinatesKnown = true}).Coordinates(), "");
  EXPECT_EQ((GeoInfo{.Latitude = 1, .Longitude = inf, .CoordinatesKnown = true}).Coordinates(), "");
  EXPECT_EQ((GeoInfo{.Latitude = 0, .Longitude = 0}).Coordinates(), "");
  // One zero is a valid coordinate; only the pair of zeros counts as unset.
  EXPECT_EQ((GeoInfo{.Latitude = 0, .Longitude = 2}).Coordinates(), "0, 2");
}

TEST_F(DisplayTest, Colours) {
  ThemeRecord dark, light;
  // The light theme leaves this flag at its default, which must be false for the light colours
  // expected below.
  dark.dark = true;
  dark.text_muted = Hex("#888888");
  light.text_muted = Hex("#666666");
  // Upper case and surrounding blanks must not keep a protocol from its table row.
  EXPECT_EQ(ProtocolColor(dark, " SOCKS5 "), Hex("#8b93ff"));
  EXPECT_EQ(ProtocolColor(light, "socks5"), Hex("#4f46c5"));
  EXPECT_EQ(ProtocolColor(light, "ssh"), Hex("#7c651d"));
  EXPECT_EQ(ProtocolColor(dark, "wireguard"), dark.text_muted);
  EXPECT_EQ(ProtocolColor(light, "wireguard"), light.text_muted);

  struct Case {
    std::int64_t ms;
    Color dark, light;
  } cases[] = {
      {-3, dark.text_muted, light.text_muted}, {0, dark.text_muted, light.text_muted},
      {1, Hex("#4aa782"), Hex("#247d58")},     {499, Hex("#4aa782"), Hex("#247d58")},
      {500, Hex("#b9a15c"), Hex("#927122")},   {1499, Hex("#b9a15c"), Hex("#927122")},
      {1500, Hex("#e0767b"), Hex("#b83d47")},  {90000, Hex("#e0767b"), Hex("#b83d47")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LatencyColor(dark, c.ms), c.dark) << c.ms;
    EXPECT_EQ(LatencyColor(light, c.ms), c.light) << c.ms;
  }
  EXPECT_EQ(TrafficColor(dark, true), Hex("#59cea7"));
  EXPECT_EQ(TrafficColor(light, false), Hex("#346db5"));
}

TEST_F(DisplayTest, DotsWaveAndTrafficSplit) {
  // At t = 0 dot 0 sits at frac(1) = 0: the dimmest; dot 3 at 0.5: the brightest.
  EXPECT_DOUBLE_EQ(DetectionDotOpacity(0, 0), 0.25);
  // Dot 3 starts at (6 - 3) / 6 = 0.5, where the sine is 1, so the opacity is 0.25 + 0.75.
  EXPECT_DOUBLE_EQ(DetectionDotOpacity(3, 0), 1.0);
  // The brightest dot moves one place up every 150 ms, and the wave repeats.
  EXPECT_DOUBLE_EQ(DetectionDotOpacity(4, 150), 1.0);
  EXPECT_DOUBLE_EQ(DetectionDotOpacity(3, 900), DetectionDotOpacity(3, 0));
  EXPECT_EQ(SplitTrafficValue("1.5 MB"), (std::pair<std::string, std::string>{"1.5", "MB"}));
  EXPECT_EQ(SplitTrafficValue("-"), (std::pair<std::string, std::string>{"-", ""}));
}

TEST_F(DisplayTest, TestResultsAreRememberedWithBothCoordinatesOnly) {
  // Longitude is left out on purpose, so the latitude must be dropped as well until the second
  // call below.
  services::TestProxyResult r{.ip = "1.2.3.4", .country = "GB", .latency_ms = 87, .city = "London", .latitude = 51.5};
  ProxyTestResult kept = TestResultOf(r, 1700000000123);
  EXPECT_EQ(kept.tested_at, 1700000000123);
  EXPECT_EQ(kept.latency, 87);
  EXPECT_FALSE(kept.latitude.has_value());
  r.longitude = -0.1;
  kept = TestResultOf(r, 1);
  EXPECT_EQ(kept.latitude, 51.5);
  EXPECT_EQ(kept.longitude, -0.1);
  // The lower-case code must give the same symbols as "JP"; three letters give no flag.
  EXPECT_EQ(FlagEmoji("jp"), "🇯🇵");
  EXPECT_EQ(FlagEmoji("JPN"), "");
}

// Supplies the card's callbacks. The translator wraps its input in guillemets, so a test can tell
// translated text from text passed through, and the byte formatter writes the plain count.
class DetailsCardTest : public DisplayTest {
 protected:
  DetailsTexts texts{"en", [](std::string_view s) { return "«" + std::string(s) + "»"; },
                     [](std::int64_t n) { return std::to_string(n) + " B"; }};
  // Reduces rows to their keys, so one comparison checks which rows are present and in what order.
  static std::vector<std::string> Keys(const std::vector<DetailsRow>& rows) {
    std::vector<std::string> keys;
    for (const auto& r : rows) keys.push_back(r.key);
    return keys;
  }
};

// The user name is empty, so its row is missing; traffic was never set, yet its section is shown
// with a dash on both sides.
TEST_F(DetailsCardTest, ManualProxyWithoutGeo) {
  ProxyDetails d{.name = "Tokyo", .source = "manual", .protocol = "socks5", .endpoint = "1.2.3.4:1080"};
  DetailsCard card = BuildDetailsCard(d, texts);
  EXPECT_EQ(Keys(card.identity), (std::vector<std::string>{"name", "source"}));
  EXPECT_EQ(card.identity[1].value, "Manual");
  EXPECT_TRUE(card.has_connection());
  EXPECT_TRUE(card.location.empty());
  EXPECT_EQ(card.status_label, "");
  EXPECT_FALSE(card.show_latency);
  EXPECT_TRUE(card.show_traffic);
  EXPECT_EQ(card.received, "-");
  EXPECT_EQ(card.sent, "-");
}

// The mixed-case protocol checks that masking ignores case, and the missing subscription must both
// add its text and mark the source row as danger.
TEST_F(DetailsCardTest, SubscriptionNodesAndMaskedUsers) {
  ProxyDetails d{.name = "n",
                 .source = "subscription",
                 .subscriptionName = "Sub A",
                 .subscriptionMissing = true,
                 .protocol = "VMess",
                 .username = "uuid-1"};
  DetailsCard card = BuildDetailsCard(d, texts);
  ASSERT_EQ(Keys(card.identity), (std::vector<std::string>{"name", "source", "username"}));
  EXPECT_EQ(card.identity[1].value, "Subscription · Sub A · Missing from subscription");
  EXPECT_TRUE(card.identity[1].danger);
  EXPECT_EQ(card.identity[2].value, "••••••••");
  d.subscriptionName.clear();
  // An empty user name must drop the row, not turn into bullets.
  d.username.clear();
  card = BuildDetailsCard(d, texts);
  EXPECT_EQ(card.identity[1].value, "Subscription · Missing from subscription");
  EXPECT_EQ(Keys(card.identity), (std::vector<std::string>{"name", "source"}));
  // Name, source and protocol still hold text here, so their absence from the card comes from the
  // hidden keys alone.
  d.hidden = {"name", "source", "username", "protocol", "endpoint"};
  card = BuildDetailsCard(d, texts);
  EXPECT_TRUE(card.identity.empty());
  EXPECT_FALSE(card.has_connection());
}

TEST_F(DetailsCardTest, StatusLatencyErrorAndGeoRows) {
  ProxyDetails d{.name = "n",
                 .status = "tcp_ok",
                 .latency = 120,
                 .traffic = std::pair<std::int64_t, std::int64_t>{5, 0},
                 .err = "超时"};
  d.geo = GeoInfo{.IP = "1.1.1.1", .CountryCode = "JP", .City = "Tokyo"};
  DetailsCard card = BuildDetailsCard(d, texts);
  EXPECT_EQ(card.status_label, "TCP OK");
  EXPECT_EQ(card.status_kind, "warning");
  EXPECT_TRUE(card.show_latency);
  EXPECT_EQ(card.error, "«超时»");
  EXPECT_EQ(card.received, "5 B");
  EXPECT_EQ(card.sent, "-");
  // Region, time zone and coordinates are absent: two are blank, and the third is an unmarked (0,
  // 0).
  ASSERT_EQ(Keys(card.location), (std::vector<std::string>{"ip", "country", "countryCode", "city"}));
  EXPECT_EQ(card.location[1].value, "Japan");  // the code's name when no name is stored
  EXPECT_TRUE(card.location[0].mono);

  // While a test runs the badge gives way to the dots and no latency shows.
  d.testing = true;
  card = BuildDetailsCard(d, texts);
  EXPECT_TRUE(card.dots);
  EXPECT_EQ(card.status_label, "");
  EXPECT_FALSE(card.show_latency);
  // A word without a badge and an empty status both leave the label empty.
  for (const char* idle : {"idle", ""}) {
    d = ProxyDetails{.status = idle};
    EXPECT_EQ(BuildDetailsCard(d, texts).status_label, "") << idle;
  }
}

TEST_F(DetailsCardTest, Widths) {
  // Each byte is half the size wide, so a character at size 11 takes 5.5 and the monospace flag
  // has no effect.
  const MeasureText measure = [](std::string_view text, double size, bool) { return text.size() * size * 0.5; };
  auto latency = [](std::int64_t ms) { return std::to_string(ms) + " ms"; };
  auto bytes = [](std::int64_t n) { return std::to_string(n) + " B"; };
  ProxyDetails all;
  all.name = "x";
  // With every key hidden nothing may grow the card, so the result is the starting width of 220.
  all.hidden = {"name",   "source", "username", "protocol",    "endpoint", "ip",     "country", "countryCode",
                "region", "city",   "timeZone", "coordinates", "error",    "status", "latency", "traffic"};
  EXPECT_EQ(DetailsCardWidth(all, 11, measure, latency, bytes), 220);
  EXPECT_TRUE(BuildDetailsCard(all, texts).identity.empty());

  // A long name grows the card by its measure plus the value column's start.
  ProxyDetails named{.name = std::string(60, 'n')};
  named.hidden = {"status", "latency", "traffic", "endpoint"};
  const double label = 11.0 * 76 / 11;
  // At size 11 this is 330 for the text, 76 for the label, 8 and 28 for the gaps: 442 in all.
  EXPECT_DOUBLE_EQ(DetailsCardWidth(named, 11, measure, latency, bytes), 60 * 5.5 + label + 8 + 28);
  // A vless user name never counts.
  ProxyDetails vless{.protocol = "vless", .username = std::string(200, 'u')};
  vless.hidden = {"status", "latency", "traffic", "endpoint"};
  // If the 200 characters counted, the width would be 1212 instead of the minimum.
  EXPECT_EQ(DetailsCardWidth(vless, 11, measure, latency, bytes), 220);

  // The three calls meet the upper limit, the window limit (300 - 24) and the lower limit in turn.
  EXPECT_EQ(DetailsCardPanelWidth(700, 1200), 560);
  EXPECT_EQ(DetailsCardPanelWidth(400, 300), 276);
  EXPECT_EQ(DetailsCardPanelWidth(400, 100), 220);
  // The anchor's middle decides first, 200 - 5; then the left minimum of 10, and last the right
  // limit, 25 - 20.
  EXPECT_EQ(DetailsCaretOffset(300, 400), 195);
  EXPECT_EQ(DetailsCaretOffset(220, 10), 10);
  EXPECT_EQ(DetailsCaretOffset(25, 400), 5);
  EXPECT_EQ(DetailsDescription({.name = "a", .protocol = "ss", .endpoint = "h:1"}), "a · SS · h:1");
  // No theme size falls back to 13, so this is 13 * 11 / 14; a theme size of 14 gives exactly 11.
  EXPECT_DOUBLE_EQ(SmallTextSize(0), 10.214285714285714);
  EXPECT_DOUBLE_EQ(SmallTextSize(14), 11);
}

}  // namespace
}  // namespace wrenmoor::gui::proxies

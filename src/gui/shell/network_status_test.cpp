/*
 * Checks the flags, tones, texts, rows and time formats of the network state without a network or
 * a window. The tests drive NetworkState by hand: Start and Due get made-up times and Finish gets
 * hand-built results, so the 120-second interval is tested without waiting. The fixture fixes the
 * GUI locale, since the expected words are English.
 */
#include "gui/shell/network_status.h"

#include <gtest/gtest.h>

#include "locales/current_locale.h"

namespace wrenmoor::gui {
namespace {

using services::NetworkCheckItem;
using services::NetworkCheckResult;

class NetworkStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { locales::SetLocale("en"); }
  // The locale is shared by the process, so it is reset for the tests that follow.
  void TearDown() override { locales::SetLocale(""); }

  static NetworkCheckResult Result(std::vector<NetworkCheckItem> items) {
    NetworkCheckResult r;
    r.Items = std::move(items);
    // Any time after year 1 would do; CheckedAt treats earlier ones as never checked.
    r.CheckedAt = base::Time::Unix(1'700'000'000);
    return r;
  }
  static NetworkCheckItem Store(bool ok) {
    return NetworkCheckItem{.ID = "chrome_web_store", .OK = ok, .StatusCode = ok ? 200 : 503, .LatencyMs = 12};
  }
};

TEST_F(NetworkStatusTest, FlagsOfTwoLetterCodes) {
  struct Case {
    const char* code;
    const char* flag;
  };
  // Covers trimming, lower case, the mapped code, a wrong length, a digit, empty input and a
  // two-byte letter that is no A to Z.
  const Case cases[] = {
      {"us", "\U0001F1FA\U0001F1F8"},
      {" GB ", "\U0001F1EC\U0001F1E7"},
      {"tw", "\U0001F1E8\U0001F1F3"},
      {" TW ", "\U0001F1E8\U0001F1F3"},
      {"USA", ""},
      {"U1", ""},
      {"", ""},
      {"é", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FlagEmoji(c.code), c.flag) << c.code;
}

TEST_F(NetworkStatusTest, TheToneFollowsTheCheck) {
  NetworkState s;
  EXPECT_EQ(s.Tone(), "unknown");
  EXPECT_EQ(s.DisplayIP(), "Not checked");
  EXPECT_EQ(s.CheckedAt(), "Not checked yet");
  EXPECT_EQ(EndpointStatusOf(s.Item("chrome_web_store"), s.checking, s.stale()).text, "Not checked");

  const auto t0 = NetworkState::Clock::now();
  EXPECT_TRUE(s.Due(t0)) << "before the first check";
  ASSERT_TRUE(s.Start(t0));
  EXPECT_FALSE(s.Start(t0)) << "one check at a time";
  // However much time has passed, a check that is still running is never due.
  EXPECT_FALSE(s.Due(t0 + std::chrono::hours(1)));
  EXPECT_EQ(s.Tone(), "checking");
  EXPECT_EQ(s.DisplayIP(), "Checking");
  EXPECT_EQ(EndpointStatusOf(nullptr, true, false).tone, "checking");

  NetworkCheckResult good = Result({Store(true)});
  good.CurrentIP = "203.0.113.7";
  s.Finish(good, std::nullopt);
  EXPECT_EQ(s.Tone(), "healthy");
  EXPECT_EQ(s.DisplayIP(), "203.0.113.7");
  EXPECT_EQ(s.OkCount(), 1);
  // The interval runs from t0, the start, so 119 seconds are too few and 120 are just enough.
  EXPECT_FALSE(s.Due(t0 + std::chrono::seconds(119)));
  EXPECT_TRUE(s.Due(t0 + std::chrono::seconds(120)));

  // A failed re-check keeps the old figures, shown as outdated.
  ASSERT_TRUE(s.Start(t0 + std::chrono::seconds(120)));
  // Start alone clears the error, before any answer is in.
  EXPECT_TRUE(s.err.empty());
  s.Finish(std::nullopt, std::string("timeout"));
  EXPECT_EQ(s.Tone(), "stale");
  EXPECT_EQ(s.DisplayIP(), "203.0.113.7");
  EXPECT_EQ(EndpointStatusOf(s.Item("chrome_web_store"), false, s.stale()).text, "Outdated");

  struct Case {
    std::vector<NetworkCheckItem> items;
    const char* tone;
    const char* status;
  };
  const Case cases[] = {
      {{Store(true)}, "healthy", "Available"},
      {{Store(false)}, "unavailable", "Failed"},
      {{NetworkCheckItem{.ID = "other", .OK = true}}, "unknown", "Not checked"},
      {{}, "unknown", "Not checked"},
  };
  for (const Case& c : cases) {
    NetworkState state;
    // Finish works without a Start before it, which lets each case set a result directly.
    state.Finish(Result(c.items), std::nullopt);
    EXPECT_EQ(state.Tone(), c.tone);
    EXPECT_EQ(EndpointStatusOf(state.Item("chrome_web_store"), false, false).text, c.status);
  }

  NetworkState failed;
  failed.Finish(std::nullopt, std::string("boom"));
  EXPECT_EQ(failed.Tone(), "failed");
  NetworkState silent;
  silent.Finish(std::nullopt, std::nullopt);
  EXPECT_EQ(silent.err, "No check result returned");
  EXPECT_EQ(silent.Tone(), "failed");

  NetworkState lookup;
  NetworkCheckResult no_ip = Result({Store(true)});
  no_ip.CurrentIPError = "ip not found";
  // The check itself succeeded here; only the address lookup failed, so the text comes from
  // CurrentIPError and not from err.
  lookup.Finish(no_ip, std::nullopt);
  EXPECT_EQ(lookup.DisplayIP(), "Check failed");
}

TEST_F(NetworkStatusTest, LocationsSkipBlanksAndRepeats) {
  NetworkState s;
  EXPECT_TRUE(s.Locations().empty());
  NetworkCheckResult r = Result({Store(true)});
  // The name is trimmed before the comparison, so the region counts as a repeat in spite of the
  // blanks and the case.
  r.Geo =
      services::CurrentIPGeo{.CountryCode = "SG", .Country = " Singapore ", .Region = "singapore", .City = "Jurong"};
  s.Finish(r, std::nullopt);
  auto rows = s.Locations();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "country");
  EXPECT_EQ(rows[0].label, "Country");
  EXPECT_EQ(rows[0].value, "Singapore");
  EXPECT_EQ(rows[1].kind, "city");

  // Here the city repeats the region, which shows that a row is compared with all kept rows and
  // not just with the country.
  r.Geo = services::CurrentIPGeo{.CountryCode = "DE", .Country = "", .Region = "Berlin", .City = "BERLIN"};
  s.Finish(r, std::nullopt);
  rows = s.Locations();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].value, "DE") << "the code stands in for an empty name";
  EXPECT_EQ(rows[1].value, "Berlin");
}

TEST_F(NetworkStatusTest, TheCheckTimeInTheGuiLocale) {
  const base::Time when = base::Time::Date(2024, 3, 5, 14, 7, 9);
  // ICU puts a narrow no-break space, U+202F, before the day period in English.
  EXPECT_EQ(FormatCheckTime(when, "en", "UTC"), "3/5/2024, 2:07:09\u202fPM");
  EXPECT_EQ(FormatCheckTime(when, "zh-Hans", "UTC"), "2024/3/5 14:07:09");
  // Tokyo is nine hours ahead of UTC, so 14:07:09 becomes 23:07:09.
  EXPECT_EQ(FormatCheckTime(when, "en", "Asia/Tokyo"), "3/5/2024, 11:07:09\u202fPM");
}

}  // namespace
}  // namespace wrenmoor::gui

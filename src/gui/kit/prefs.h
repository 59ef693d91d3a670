// The GUI's own preferences, kept apart from the database in
// "ui-settings.json" in the data directory: the record, the normaliser
// that forces every field into its allowed set, and the store that loads
// the file once and writes every change.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "jsonutil/fields.h"

namespace wrenmoor::gui {

// The last test of one proxy as the pages show it.
struct ProxyTestResult {
  std::string ip;
  std::string country;
  std::int64_t latency = 0;    // milliseconds
  std::int64_t tested_at = 0;  // Unix milliseconds
  std::string country_name;
  std::string region;
  std::string city;
  std::string time_zone;
  std::optional<double> latitude;  // present only together with longitude
  std::optional<double> longitude;

  bool operator==(const ProxyTestResult&) const = default;
};

inline constexpr std::string_view kDefaultAccentColor = "#687386";
inline constexpr int kPrefsVersion = 2;

struct Prefs {
  std::string theme = "system";  // "system", "light", "dark"
  std::string accent_color{kDefaultAccentColor};
  std::string accent_mode = "theme";   // "custom", "theme"
  std::string font_family = "system";  // "system", "mono", "inter", "serif"
  int base_font_size = 14;             // 12 to 18
  bool liquid_glass = false;           // read and discarded
  std::string locale;                  // "", "en", "zh-Hans"
  std::string contrast;                // "", "normal", "medium", "high"
  int version = kPrefsVersion;
  std::string toast_position = "top-center";
  int profiles_page_size = 20;
  std::string profiles_view_mode = "table";
  int proxies_page_size = 20;
  std::string proxies_view_mode = "table";
  std::string proxies_tab = "proxies";
  std::string startup_snoozed_on;  // local date YYYY-MM-DD
  std::map<std::string, ProxyTestResult> proxy_tests;

  bool operator==(const Prefs&) const = default;
};

constexpr auto JsonFields(jsonutil::Tag<ProxyTestResult>) {
  using R = ProxyTestResult;
  using jsonutil::Field;
  using jsonutil::kOmitEmpty;
  return std::tuple{Field("ip", &R::ip, kOmitEmpty),
                    Field("country", &R::country, kOmitEmpty),
                    Field("latency", &R::latency, kOmitEmpty),
                    Field("testedAt", &R::tested_at, kOmitEmpty),
                    Field("countryName", &R::country_name, kOmitEmpty),
                    Field("region", &R::region, kOmitEmpty),
                    Field("city", &R::city, kOmitEmpty),
                    Field("timeZone", &R::time_zone, kOmitEmpty),
                    Field("latitude", &R::latitude, kOmitEmpty),
                    Field("longitude", &R::longitude, kOmitEmpty)};
}

constexpr auto JsonFields(jsonutil::Tag<Prefs>) {
  using jsonutil::Field;
  using jsonutil::kOmitEmpty;
  return std::tuple{Field("theme", &Prefs::theme),
                    Field("accentColor", &Prefs::accent_color),
                    Field("accentMode", &Prefs::accent_mode),
                    Field("fontFamily", &Prefs::font_family),
                    Field("baseFontSize", &Prefs::base_font_size),
                    Field("liquidGlass", &Prefs::liquid_glass, kOmitEmpty),
                    Field("locale", &Prefs::locale, kOmitEmpty),
                    Field("contrast", &Prefs::contrast),
                    Field("prefsVersion", &Prefs::version, kOmitEmpty),
                    Field("toastPosition", &Prefs::toast_position),
                    Field("profilesPageSize", &Prefs::profiles_page_size),
                    Field("profilesViewMode", &Prefs::profiles_view_mode),
                    Field("proxiesPageSize", &Prefs::proxies_page_size),
                    Field("proxiesViewMode", &Prefs::proxies_view_mode),
                    Field("proxiesTab", &Prefs::proxies_tab),
                    Field("startupSnoozedOn", &Prefs::startup_snoozed_on, kOmitEmpty),
                    Field("proxyTests", &Prefs::proxy_tests, kOmitEmpty)};
}

// The record with every field in its allowed set.
Prefs NormalizePrefs(Prefs prefs);

// The preferences a file's bytes give (every field normalised); a text that
// is not JSON, or members of the wrong type, leave the defaults in place.
Prefs DecodePrefs(std::string_view bytes);

// The file's bytes: members in record order, two blanks per level, no line
// feed at the end.
std::string EncodePrefs(const Prefs& prefs);

// The defaults after a reset: the page sizes, view modes and stored proxy
// test results of `current` are kept.
Prefs ResetPrefs(const Prefs& current);

// Loads "ui-settings.json" once and writes every change. Saves may come
// from several threads; one writer thread writes only the newest copy
// (by a sequence number taken when the save is asked for), so an older copy
// never lands after a newer one, and each write is atomic and synced.
// Failures are not reported: the next save tries again.
class PrefsStore {
 public:
  explicit PrefsStore(std::filesystem::path path);
  // Writes what is still pending, then stops the writer.
  ~PrefsStore();
  PrefsStore(const PrefsStore&) = delete;
  PrefsStore& operator=(const PrefsStore&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // The normalised preferences of the file; the defaults when it cannot be
  // read.
  Prefs Load() const;

  // Queues `prefs` as the newest copy and returns its sequence number.
  std::uint64_t Save(Prefs prefs);

  // Waits until every copy queued so far is written or skipped.
  void Flush();

 private:
  void WriterLoop();

  const std::filesystem::path path_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t done_sequence_ = 0;  // newest copy written or skipped
  std::optional<std::pair<std::uint64_t, Prefs>> pending_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace wrenmoor::gui

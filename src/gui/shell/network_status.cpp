/*
 * Keeps the state of one connectivity check and derives from it the words, tones and rows that the
 * GUI shows. Start marks a check as running and Finish stores its answer or its error text; both
 * only change fields, so the caller has to run the check itself between them. The other methods
 * are const queries that compute their answer afresh from those fields. An error leaves the
 * earlier result in place, which is what separates the tone "stale" from "failed".
 */
#include "gui/shell/network_status.h"

#include <unicode/dtfmtsym.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

#include "base/strings.h"
#include "gui/kit/labels.h"
#include "gui/kit/runtime_text.h"
#include "locales/messages.h"

namespace wrenmoor::gui {

std::string FlagEmoji(std::string_view code) {
  std::string upper = base::ToUpper(base::TrimSpace(code));
  // The size counts bytes, so the single letter "é" gets past the first test and is stopped by the
  // range tests.
  if (upper.size() != 2 || upper[0] < 'A' || upper[0] > 'Z' || upper[1] < 'A' || upper[1] > 'Z') return {};
  if (upper == "TW") upper = "CN";
  std::string out;
  for (char letter : upper) {
    // 'U' lies 20 after 'A', which gives U+1F1FA and, through the shifts below, the bytes F0 9F 87
    // BA.
    const char32_t symbol = U'\U0001F1E6' + static_cast<char32_t>(letter - 'A');
    // Four-byte UTF-8.
    out += static_cast<char>(0xF0 | (symbol >> 18));
    out += static_cast<char>(0x80 | ((symbol >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((symbol >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (symbol & 0x3F));
  }
  return out;
}

const std::vector<NetworkTarget>& NetworkTargets() {
  static const std::vector<NetworkTarget> targets{{"chrome_web_store", "Chrome Store", "dashboardChromeStoreReason"}};
  return targets;
}

EndpointStatus EndpointStatusOf(const services::NetworkCheckItem* item, bool checking, bool stale) {
  // The first match wins: a running check hides an old verdict, and a stale result hides even an
  // item that was OK.
  std::string tone = checking          ? "checking"
                     : stale           ? "stale"
                     : item == nullptr ? "unknown"
                     : item->OK        ? "healthy"
                                       : "unavailable";
  std::string text =
      tone == "unavailable" ? locales::Messages(AppLocale()).SidebarEndpointFailed() : NetworkToneLabel(tone);
  return {std::move(tone), std::move(text)};
}

bool NetworkState::Start(Clock::time_point now) {
  if (checking) return false;
  checking = true;
  // With the error gone, stale() is false while the check runs.
  err.clear();
  // The start is recorded, not the end, so a failed check also waits the full interval before Due
  // asks for another.
  last_attempt = now;
  return true;
}

void NetworkState::Finish(std::optional<services::NetworkCheckResult> answer, std::optional<std::string> error) {
  checking = false;
  // The error wins if both arguments are set, and the answer is then dropped.
  if (error) {
    err = *error;
  } else if (answer) {
    result = std::move(answer);
  } else {
    err = locales::Messages(AppLocale()).SidebarNoResponse();
  }
}

bool NetworkState::Due(Clock::time_point now) const {
  return !checking && (!last_attempt || now - *last_attempt >= kRecheck);
}

// The pointer leads into result and is good only until Finish replaces it.
const services::NetworkCheckItem* NetworkState::Item(std::string_view id) const {
  if (!result) return nullptr;
  for (const services::NetworkCheckItem& item : result->Items) {
    if (item.ID == id) return &item;
  }
  return nullptr;
}

int NetworkState::OkCount() const {
  int ok = 0;
  for (const NetworkTarget& target : NetworkTargets()) {
    const services::NetworkCheckItem* item = Item(target.id);
    if (item && item->OK) ++ok;
  }
  return ok;
}

std::string NetworkState::Tone() const {
  if (checking) return "checking";
  // Tested before the items, because after an error they describe an earlier check.
  if (!err.empty()) return result ? "stale" : "failed";
  std::size_t found = 0;
  for (const NetworkTarget& target : NetworkTargets()) {
    if (Item(target.id)) ++found;
  }
  if (found == 0) return "unknown";
  // With a single target this cannot be reached: found is 0 or 1, so the tone comes from the lines
  // around it.
  if (found < NetworkTargets().size()) return "partial";
  const int ok = OkCount();
  if (ok == static_cast<int>(found)) return "healthy";
  return ok == 0 ? "unavailable" : "partial";
}

std::string NetworkState::DisplayIP() const {
  const locales::Messages m(AppLocale());
  // A known address stays on show during a re-check and after a failed one.
  if (result && !result->CurrentIP.empty()) return result->CurrentIP;
  if (checking) return m.SidebarChecking();
  if (result && !result->CurrentIPError.empty()) return m.SidebarFailed();
  return m.SidebarUnknown();
}

std::vector<LocationRow> NetworkState::Locations() const {
  std::vector<LocationRow> rows;
  if (!result || !result->Geo) return rows;
  const services::CurrentIPGeo& geo = *result->Geo;
  const locales::Messages m(AppLocale());
  std::string country(base::TrimSpace(geo.Country));
  if (country.empty()) country = geo.CountryCode;
  const LocationRow candidates[] = {
      {"country", m.SidebarCountry(), country},
      {"region", m.SidebarRegion(), std::string(base::TrimSpace(geo.Region))},
      {"city", m.SidebarCity(), std::string(base::TrimSpace(geo.City))},
  };
  for (const LocationRow& row : candidates) {
    if (row.value.empty()) continue;
    bool repeated = false;
    // Case is ignored and the first row wins, so country "Singapore" drops region "singapore" but
    // keeps city "Jurong".
    for (const LocationRow& kept : rows) repeated = repeated || base::EqualFold(kept.value, row.value);
    if (!repeated) rows.push_back(row);
  }
  return rows;
}

std::string NetworkState::CheckedAt() const {
  if (result && result->CheckedAt.UTC().civil().year > 1) return FormatCheckTime(result->CheckedAt, AppLocale());
  return locales::Messages(AppLocale()).SidebarNeverChecked();
}

std::string FormatCheckTime(base::Time when, const std::string& locale, const std::string& zone) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale where = icu::Locale::forLanguageTag(locale, status);
  // ICU calls do nothing when handed a failed status, so a bad language tag must be forgotten
  // before the generator is made.
  status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(where, status));
  if (U_FAILURE(status)) return {};
  const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("yMdjms"), status);
  if (U_FAILURE(status)) return {};
  icu::SimpleDateFormat format(pattern, where, status);
  if (U_FAILURE(status)) return {};
  // The format takes ownership of the zone; ICU answers an unknown name with GMT.
  if (!zone.empty()) format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
  icu::UnicodeString text;
  format.format(static_cast<UDate>(when.unix_millis()), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace wrenmoor::gui

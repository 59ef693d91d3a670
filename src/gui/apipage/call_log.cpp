/*
 * Turns one logged API request into what the log shows: a tone, a status text, a key, a time,
 * sizes, an operation name and a JSON snapshot, and works out the numbers of the paging footer.
 * The functions keep no state and read only their arguments, apart from the local time zone and
 * the current locale. Tone and status text both ask IsPartial first, so a partly failed batch
 * reads as a warning in both.
 */
#include "gui/apipage/call_log.h"

#include <ctime>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/apipage/json.h"
#include "jsonutil/writer.h"
#include "locales/messages.h"

namespace wrenmoor::gui::apipage {
namespace {

// Takes the offset in force at that instant, so entries on either side of a clock change each get
// their own. A time that can't be converted comes back in the zone it had.
base::Time InLocalZone(const base::Time& t) {
  const std::time_t secs = static_cast<std::time_t>(t.unix_seconds());
  std::tm local{};
  if (::localtime_r(&secs, &local) == nullptr) return t;
  return t.In(static_cast<int>(local.tm_gmtoff), local.tm_zone ? local.tm_zone : "");
}

// Drops one trailing slash only, so "/a/b/" equals "/a/b", while an inner "//" still leaves an
// empty segment for PathMatches to reject.
std::vector<std::string> Segments(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  return base::Split(path, "/");
}

bool IsPlaceholder(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

bool PathMatches(std::string_view pattern, std::string_view path) {
  const auto want = Segments(pattern);
  const auto have = Segments(path);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == have[i]) continue;
    if (!IsPlaceholder(want[i]) || have[i].empty()) return false;
  }
  return true;
}

}  // namespace

bool IsPartial(const APILogEntry& e) { return e.status < 400 && e.error_code.empty() && e.batch_failed > 0; }

bool IsFailed(const APILogEntry& e) {
  return !IsPartial(e) && (e.status >= 400 || !e.error_code.empty() || e.batch_failed > 0);
}

bool IsSlow(const APILogEntry& e) { return e.latency_ms >= 1000; }

bool RecordedInFull(const APILogEntry& e) { return !e.request_id.empty(); }

LogTone ApiLogTone(const APILogEntry& e) {
  if (IsPartial(e)) return LogTone::kWarning;
  if (IsFailed(e)) return LogTone::kError;
  return LogTone::kMuted;
}

std::string ApiLogKey(const APILogEntry& e) { return base::Sprintf("%d:%s", e.id, base::FormatRFC3339Nano(e.time)); }

// The order decides: 404 with an error code is an HTTP error, not "Failed", and 200 with an error
// code is "Failed", not a success. A status of 0 ends up as unknown.
std::string ApiLogStatus(const APILogEntry& e) {
  if (IsPartial(e)) return locales::ApiLogsPartial();
  if (e.status >= 400) return locales::ApiLogsHttpError();
  if (!e.error_code.empty()) return locales::ApiLogsStatusFailure();
  if (e.status >= 300) return locales::ApiLogsRedirect();
  if (e.status < 200) return locales::ApiLogsUnknown();
  return locales::ApiLogsSuccess();
}

std::string ApiLogTime(const base::Time& t, bool long_form) {
  if (t.IsZero()) return "—";
  const base::Time local = InLocalZone(t);
  const auto c = local.civil();
  // Integer division cuts the milliseconds off instead of rounding, so 999999999 ns prints .999
  // and can't spill into the next second.
  std::string out = base::Sprintf("%02d:%02d:%02d.%03d", c.hour, c.minute, c.second, local.nanosecond() / 1000000);
  if (!long_form) return out;
  const int offset = local.offset_seconds();
  // The sign is taken off before dividing, as a negative remainder would garble the minutes:
  // -12600 s becomes 210 minutes and prints as -03:30.
  const int minutes = (offset < 0 ? -offset : offset) / 60;
  return base::Sprintf("%04d-%02d-%02d %s %c%02d:%02d", c.year, c.month, c.day, out, offset < 0 ? '-' : '+',
                       minutes / 60, minutes % 60);
}

std::string ApiLogBytes(std::int64_t count, bool recorded_in_full) {
  if (!recorded_in_full || count < 0) return "—";
  if (count < 1024) return base::Sprintf("%d B", count);
  // The unit is chosen from the exact count, not the rounded figure, so 1048575 prints as "1024.0
  // KiB".
  if (count < 1048576) return base::Sprintf("%.1f KiB", static_cast<double>(count) / 1024);
  return base::Sprintf("%.1f MiB", static_cast<double>(count) / 1048576);
}

std::string ApiLogBytesHint(std::int64_t count, bool recorded_in_full) {
  if (!recorded_in_full || count < 0) return locales::ApiLogsMissing();
  return base::Sprintf("%d B", count);
}

std::string ApiLogSnapshot(const APILogEntry& e) {
  // Null marks a value that wasn't recorded, which keeps it apart from a recorded 0. The error
  // code and route depend on their own emptiness instead.
  const bool full = RecordedInFull(e);
  jsonutil::Writer w;
  // Members in name order.
  w.BeginObject();
  w.Key("batch_failed");
  full ? w.Int(e.batch_failed) : w.Null();
  w.Key("batch_total");
  full ? w.Int(e.batch_total) : w.Null();
  w.Key("client_ip");
  w.String(e.client_ip);
  w.Key("error_code");
  e.error_code.empty() ? w.Null() : w.String(e.error_code);
  w.Key("id");
  w.Uint(e.id);
  w.Key("latency_ms");
  w.Int(e.latency_ms);
  w.Key("method");
  w.String(e.method);
  w.Key("path");
  w.String(e.path);
  w.Key("query");
  full ? w.String(e.query) : w.Null();
  w.Key("request_bytes");
  full ? w.Int(e.request_bytes) : w.Null();
  w.Key("request_id");
  full ? w.String(e.request_id) : w.Null();
  w.Key("response_bytes");
  full ? w.Int(e.response_bytes) : w.Null();
  w.Key("route");
  e.route.empty() ? w.Null() : w.String(e.route);
  w.Key("status");
  w.Int(e.status);
  w.Key("time");
  w.String(base::FormatRFC3339Nano(e.time));
  w.EndObject();
  return ApiJSON(w.str(), true);
}

std::string ApiLogEndpoint(const Document* document, const APILogEntry& e, const BackendTexts& texts) {
  if (!document) return "—";
  std::string_view route = e.route;
  // A route may carry its method: "GET /api/v1/health" is cut to "/api/v1/health", and one without
  // a blank is used whole.
  if (auto blank = route.find(' '); blank != std::string_view::npos) route.remove_prefix(blank + 1);
  for (const Endpoint& endpoint : document->endpoints()) {
    if (endpoint.method == e.method && endpoint.path == route) return endpoint.Summary(texts);
  }
  // Literal paths get a full pass before templated ones, so "/profiles/running" isn't taken by a
  // placeholder, whatever the document's order.
  for (bool templated : {false, true}) {
    for (const Endpoint& endpoint : document->endpoints()) {
      if (endpoint.method != e.method || (endpoint.path.find('{') != std::string::npos) != templated) continue;
      if (PathMatches(endpoint.path, e.path)) return endpoint.Summary(texts);
    }
  }
  return "—";
}

LogFooter ApiLogFooter(const APILogPage* page, const APILogQuery& query, bool loading_or_clearing) {
  LogFooter f;
  f.page = page ? page->page : query.page;
  f.page_size = page ? page->page_size : query.page_size;
  f.shown = page ? static_cast<std::int64_t>(page->items.size()) : 0;
  f.total = page ? page->total : 0;
  f.total_pages = std::max<std::int64_t>(page ? page->total_pages : 1, 1);
  // Widened before multiplying to avoid int overflow. Page 3 of 20 rows starts at 41, and with 5
  // rows shown the last is 45.
  f.first = f.total < 1 ? 0 : static_cast<std::int64_t>(f.page - 1) * f.page_size + 1;
  f.last = std::min(f.first + f.shown - 1, f.total);
  // An empty log gives 0 + 0 - 1 = -1 above, which is brought back to 0.
  if (f.last < 1) f.last = 0;
  f.previous_enabled = !loading_or_clearing && f.page >= 2;
  f.next_enabled = !loading_or_clearing && f.page < f.total_pages;
  return f;
}

}  // namespace wrenmoor::gui::apipage

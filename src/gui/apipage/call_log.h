// How the call log names, classifies and shows one logged request, and the
// numbers of its paging footer.
#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"
#include "gui/apipage/document.h"
#include "services/api_service.h"

namespace wrenmoor::gui::apipage {

using services::APILogEntry;
using services::APILogPage;
using services::APILogQuery;

// Below 400, no error code, failed batch items.
bool IsPartial(const APILogEntry& e);
// Not partial, and a status from 400 on, an error code or failed items.
bool IsFailed(const APILogEntry& e);
bool IsSlow(const APILogEntry& e);
// Only such requests carry sizes, query text and batch counts.
bool RecordedInFull(const APILogEntry& e);

enum class LogTone { kMuted, kWarning, kError };
LogTone ApiLogTone(const APILogEntry& e);

// "%d:%s" of the id and the time in RFC 3339 with nanoseconds in its own
// offset: a request's identity across pages and reads.
std::string ApiLogKey(const APILogEntry& e);
// "Partial failure", "HTTP error", "Failed", "Redirected", "Unknown
// result", "Successful".
std::string ApiLogStatus(const APILogEntry& e);
// "15:04:05.000" in the local zone; the long form "2006-01-02 15:04:05.000
// -07:00". "—" for the zero time.
std::string ApiLogTime(const base::Time& t, bool long_form);
// "—", "1023 B", "1.0 KiB", "1.0 MiB".
std::string ApiLogBytes(std::int64_t count, bool recorded_in_full);
// "Not recorded" or the exact "%d B".
std::string ApiLogBytesHint(std::int64_t count, bool recorded_in_full);
// The request as indented JSON, members sorted.
std::string ApiLogSnapshot(const APILogEntry& e);
// The summary of the operation that served the request; "—" when none
// matches or there is no document.
std::string ApiLogEndpoint(const Document* document, const APILogEntry& e, const BackendTexts& texts);

// The footer of the page on screen (or of the query without one).
struct LogFooter {
  int page = 1;
  int page_size = 0;
  std::int64_t shown = 0;
  std::int64_t total = 0;
  std::int64_t total_pages = 1;
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool previous_enabled = false;  // first and previous page
  bool next_enabled = false;      // next and last page
};
LogFooter ApiLogFooter(const APILogPage* page, const APILogQuery& query, bool loading_or_clearing);

}  // namespace wrenmoor::gui::apipage

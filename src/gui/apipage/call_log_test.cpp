/*
 * Pins down the texts and numbers of the call log with tables of cases, most of them placed right
 * at a limit where the result changes. Entries and pages are built by hand, while endpoint names
 * are looked up in the embedded API document. The fixture sets the locale around each test, and
 * the time test also changes the process's time zone and puts it back before it ends.
 */
#include "gui/apipage/call_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "locales/current_locale.h"

namespace wrenmoor::gui::apipage {
namespace {

const BackendTexts kEnglish{"en", nullptr};

class CallLogTest : public testing::Test {
 protected:
  // The expected texts below are English, so the locale has to be set before a test body runs.
  void SetUp() override { locales::SetLocale("en"); }
  void TearDown() override { locales::SetLocale(""); }
};

TEST_F(CallLogTest, Sizes) {
  struct Case {
    std::int64_t count;
    bool full;
    const char* text;
    const char* hint;
  };
  // Each unit is tried at its limit and one byte below. A negative count and a count not recorded
  // in full must give the same dash, even though 500 is a usable number.
  const Case cases[] = {
      {0, true, "0 B", "0 B"},
      {1023, true, "1023 B", "1023 B"},
      {1024, true, "1.0 KiB", "1024 B"},
      {1048575, true, "1024.0 KiB", "1048575 B"},
      {1048576, true, "1.0 MiB", "1048576 B"},
      {-1, true, "—", "Not recorded"},
      {500, false, "—", "Not recorded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApiLogBytes(c.count, c.full), c.text) << c.count;
    EXPECT_EQ(ApiLogBytesHint(c.count, c.full), c.hint) << c.count;
  }
}

TEST_F(CallLogTest, StatusTextsAndTones) {
  struct Case {
    int status;
    const char* error_code;
    int batch_failed;
    const char* text;
    LogTone tone;
  };
  // The row with 500 and one failed item shows that an HTTP error outranks a partial failure. 302
  // and 399 stay muted, since a redirect is no failure.
  const Case cases[] = {
      {302, "", 0, "Redirected", LogTone::kMuted},          {101, "", 0, "Unknown result", LogTone::kMuted},
      {404, "not_found", 0, "HTTP error", LogTone::kError}, {200, "internal_error", 0, "Failed", LogTone::kError},
      {200, "", 2, "Partial failure", LogTone::kWarning},   {500, "", 1, "HTTP error", LogTone::kError},
      {399, "", 0, "Redirected", LogTone::kMuted},          {200, "", 0, "Successful", LogTone::kMuted},
  };
  for (const Case& c : cases) {
    APILogEntry e;
    e.status = c.status;
    e.error_code = c.error_code;
    e.batch_total = 3;
    e.batch_failed = c.batch_failed;
    EXPECT_EQ(ApiLogStatus(e), c.text) << c.status;
    EXPECT_EQ(ApiLogTone(e), c.tone) << c.status;
  }
  APILogEntry slow;
  // The limit itself counts as slow: 999 ms is not, 1000 ms is.
  slow.latency_ms = 999;
  EXPECT_FALSE(IsSlow(slow));
  slow.latency_ms = 1000;
  EXPECT_TRUE(IsSlow(slow));
}

TEST_F(CallLogTest, KeysAndTimes) {
  APILogEntry e;
  e.id = 42;
  // The key keeps the entry's own offset and drops trailing zeros, so 120000000 ns prints as ".12"
  // and a whole second has no fraction at all.
  e.time = base::Time::Date(2026, 3, 4, 5, 6, 7, 120000000, 8 * 3600, "");
  EXPECT_EQ(ApiLogKey(e), "42:2026-03-04T05:06:07.12+08:00");
  e.time = base::Time::Date(2026, 3, 4, 5, 6, 7, 0);
  EXPECT_EQ(ApiLogKey(e), "42:2026-03-04T05:06:07Z");

  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. After that the old pointer is
  // only checked for null, to tell an unset variable from one that had a value.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "XST-05:30", 1);
  ::tzset();
  // In POSIX notation a minus sign means east of Greenwich, so the zone set above is UTC+05:30.
  // 23:59:58 UTC therefore falls at 05:29:58 on the next day, which also checks that the date
  // moves along.
  const base::Time t = base::Time::Date(2026, 3, 4, 23, 59, 58, 7000000);
  EXPECT_EQ(ApiLogTime(t, false), "05:29:58.007");
  EXPECT_EQ(ApiLogTime(t, true), "2026-03-05 05:29:58.007 +05:30");
  EXPECT_EQ(ApiLogTime(base::Time(), true), "—");
  old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}

TEST_F(CallLogTest, EndpointNames) {
  auto doc = Document::ReadEmbedded();
  // Must stop the test on failure, because the loop below dereferences the document.
  ASSERT_TRUE(doc);
  struct Case {
    const char* method;
    const char* path;
    const char* route;
    const char* name;
  };
  // The rows ending in "running" must find the literal path rather than the templated one that
  // serves "abc". The doubled slash checks that a placeholder refuses an empty segment, and the
  // last two rows that a route wins over the path.
  const Case cases[] = {
      {"GET", "/api/v1/profiles/running", "", "List running profiles"},
      {"GET", "/api/v1/profiles/abc", "", "Get profile"},
      {"GET", "/api/v1/profiles/abc/", "", "Get profile"},
      {"GET", "/api/v1/profiles/running/", "", "List running profiles"},
      {"GET", "/api/v1/nothing", "", "—"},
      {"POST", "/api/v1/health", "", "—"},
      {"GET", "/api/v1/profiles//status", "", "—"},
      {"GET", "/x", "GET /api/v1/health", "Check server health"},
      {"GET", "/api/v1/profiles/abc", "/api/v1/profiles/running", "List running profiles"},
  };
  for (const Case& c : cases) {
    APILogEntry e;
    e.method = c.method;
    e.path = c.path;
    e.route = c.route;
    EXPECT_EQ(ApiLogEndpoint(doc->get(), e, kEnglish), c.name) << c.path;
  }
  EXPECT_EQ(ApiLogEndpoint(nullptr, APILogEntry{}, kEnglish), "—");
}

TEST_F(CallLogTest, SnapshotOfARequestWithoutRequestID) {
  APILogEntry e;
  e.id = 7;
  e.time = base::Time::Date(2026, 1, 2, 3, 4, 5, 500000000);
  e.method = "GET";
  e.path = "/api/v1/<x>";
  e.status = 200;
  e.latency_ms = 12;
  e.client_ip = "127.0.0.1";
  // Set although null is expected: without a request id the snapshot must hide even a size that is
  // present.
  e.request_bytes = 10;
  EXPECT_EQ(ApiLogSnapshot(e),
            "{\n"
            "  \"batch_failed\": null,\n"
            "  \"batch_total\": null,\n"
            "  \"client_ip\": \"127.0.0.1\",\n"
            "  \"error_code\": null,\n"
            "  \"id\": 7,\n"
            "  \"latency_ms\": 12,\n"
            "  \"method\": \"GET\",\n"
            "  \"path\": \"/api/v1/\\u003cx\\u003e\",\n"
            "  \"query\": null,\n"
            "  \"request_bytes\": null,\n"
            "  \"request_id\": null,\n"
            "  \"response_bytes\": null,\n"
            "  \"route\": null,\n"
            "  \"status\": 200,\n"
            "  \"time\": \"2026-01-02T03:04:05.5Z\"\n"
            "}");
  // The id alone turns the entry into a fully recorded one, so the 10 bytes set earlier now
  // appear.
  e.request_id = "r1";
  e.route = "GET /api/v1/health";
  e.batch_total = 2;
  const std::string full = ApiLogSnapshot(e);
  EXPECT_NE(full.find("\"request_bytes\": 10,"), std::string::npos) << full;
  EXPECT_NE(full.find("\"batch_total\": 2,"), std::string::npos) << full;
  EXPECT_NE(full.find("\"route\": \"GET /api/v1/health\","), std::string::npos) << full;
}

TEST_F(CallLogTest, FooterNumbers) {
  // Only the row without a page falls back to this query; its own page numbers are never read by
  // the footer.
  APILogQuery query{1, 50};
  struct Case {
    const char* name;
    bool with_page;
    int page, page_size;
    std::int64_t rows, total, total_pages;
    bool busy;
    std::int64_t first, last, pages;
    bool previous, next;
  };
  // The last page holds 5 of 45 rows, so it runs from (3 - 1) * 20 + 1 = 41 to 45. The middle page
  // has neighbours on both sides, yet both directions must be off while loading.
  const Case cases[] = {
      {"no page yet", false, 0, 0, 0, 0, 0, false, 0, 0, 1, false, false},
      {"empty log", true, 1, 50, 0, 0, 0, false, 0, 0, 1, false, false},
      {"first of three", true, 1, 20, 20, 45, 3, false, 1, 20, 3, false, true},
      {"last of three", true, 3, 20, 5, 45, 3, false, 41, 45, 3, true, false},
      {"middle while loading", true, 2, 20, 20, 45, 3, true, 21, 40, 3, false, false},
  };
  for (const Case& c : cases) {
    APILogPage page;
    page.page = c.page;
    page.page_size = c.page_size;
    // Only the number of items matters to the footer, so default entries will do.
    page.items.resize(c.rows);
    page.total = c.total;
    page.total_pages = c.total_pages;
    const LogFooter f = ApiLogFooter(c.with_page ? &page : nullptr, query, c.busy);
    EXPECT_EQ(f.first, c.first) << c.name;
    EXPECT_EQ(f.last, c.last) << c.name;
    EXPECT_EQ(f.total_pages, c.pages) << c.name;
    EXPECT_EQ(f.previous_enabled, c.previous) << c.name;
    EXPECT_EQ(f.next_enabled, c.next) << c.name;
  }
}

}  // namespace
}  // namespace wrenmoor::gui::apipage

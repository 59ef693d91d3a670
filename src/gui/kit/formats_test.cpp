#include "gui/kit/formats.h"

#include <gtest/gtest.h>

#include "locales/current_locale.h"

namespace wrenmoor::gui {
namespace {

TEST(FormatsTest, BytesRatesAndLatencies) {
  struct Case {
    std::int64_t value;
    const char* bytes;
    const char* rate;
    const char* latency;
  };
  const Case cases[] = {
      {-5, "-5 B", "-5 B/s", "—"},
      {0, "0 B", "0 B/s", "—"},
      {999, "999 B", "999 B/s", "999 ms"},
      {1023, "1023 B", "1023 B/s", "1.02 s"},
      {1024, "1.0 KB", "1.0 KB/s", "1.02 s"},
      {1239, "1.2 KB", "1.2 KB/s", "1.23 s"},
      {1048575, "1024.0 KB", "1024.0 KB/s", "1048.57 s"},
      {1048576, "1.0 MB", "1.00 MB/s", "1048.57 s"},
      {1073741823, "1024.0 MB", "1024.00 MB/s", "1073741.82 s"},
      {1073741824, "1.00 GB", "1024.00 MB/s", "1073741.82 s"},
  };
  locales::SetLocale("en");
  for (const Case& c : cases) {
    EXPECT_EQ(FmtBytes(c.value), c.bytes) << c.value;
    EXPECT_EQ(FmtRate(c.value), c.rate) << c.value;
    EXPECT_EQ(FmtLatency(c.value), c.latency) << c.value;
  }
  locales::SetLocale("zh-Hans");
  EXPECT_EQ(FmtLatency(1239), "1.23 秒");
  EXPECT_EQ(FmtLatency(1999), "1.99 秒");
  locales::SetLocale("");
}

TEST(FormatsTest, PaginationRepairsItsInput) {
  struct Case {
    int page, pages;
    std::int64_t total;
    int size;
    const char* range;
    int want_page, want_pages;
    bool previous, next;
  };
  const Case cases[] = {
      {1, 0, 0, 20, "0–0 / 0", 1, 1, false, false},    {5, 5, 95, 20, "81–95 / 95", 5, 5, true, false},
      {6, 5, 95, 20, "81–95 / 95", 5, 5, true, false}, {0, 5, 95, 20, "1–20 / 95", 1, 5, false, true},
      {3, 10, 95, 0, "3–3 / 95", 3, 10, true, true},   {3, 10, 95, 1, "3–3 / 95", 3, 10, true, true},
      {2, 3, 45, 20, "21–40 / 45", 2, 3, true, true},  {-1, -4, 7, 10, "1–7 / 7", 1, 1, false, false},
  };
  for (const Case& c : cases) {
    const PaginationView v = Paginate(c.page, c.pages, c.total, c.size);
    EXPECT_EQ(PaginationRangeText(v), c.range) << c.page << "/" << c.pages;
    EXPECT_EQ(v.page, c.want_page);
    EXPECT_EQ(v.pages, c.want_pages);
    EXPECT_EQ(v.previous_enabled, c.previous);
    EXPECT_EQ(v.next_enabled, c.next);
  }
}

}  // namespace
}  // namespace wrenmoor::gui

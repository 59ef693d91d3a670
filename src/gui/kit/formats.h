// Sizes, speeds and delays as the pages show them, and the arithmetic of
// the pagination bars.
#pragma once

#include <cstdint>
#include <string>

namespace wrenmoor::gui {

// "1023 B", "1.0 KB", "1.0 MB", "1.00 GB" (multiples of 1024).
std::string FmtBytes(std::int64_t bytes);
// "512 B/s", "1.5 KB/s", "2.00 MB/s".
std::string FmtRate(std::int64_t bytes_per_second);
// "—" for none, "999 ms", "1.23 s" (the third decimal cut, not rounded);
// the seconds unit in the interface language.
std::string FmtLatency(std::int64_t milliseconds);

// What a pagination bar shows after it repaired its input.
struct PaginationView {
  int pages = 1;
  int page = 1;  // clamped into 1..pages
  std::int64_t from = 0, to = 0, total = 0;
  bool previous_enabled = false;
  bool next_enabled = false;
};

// `page_size` below 2 counts as 1 (and so does no page-size variable).
PaginationView Paginate(int page, int pages, std::int64_t total, int page_size);

// "81–95 / 95".
std::string PaginationRangeText(const PaginationView& view);

// The page sizes a pagination bar offers.
inline constexpr int kPageSizes[] = {10, 20, 50, 100};

}  // namespace wrenmoor::gui

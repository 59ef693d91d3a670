#include "gui/kit/formats.h"

#include <algorithm>

#include "base/sprintf.h"
#include "gui/kit/runtime_text.h"
#include "locales/messages.h"

namespace wrenmoor::gui {

std::string FmtBytes(std::int64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1024) return base::Sprintf("%d B", bytes);
  if (bytes < 1048576) return base::Sprintf("%.1f KB", b / 1024);
  if (bytes < 1073741824) return base::Sprintf("%.1f MB", b / 1048576);
  return base::Sprintf("%.2f GB", b / 1073741824);
}

std::string FmtRate(std::int64_t bytes_per_second) {
  const double b = static_cast<double>(bytes_per_second);
  if (bytes_per_second < 1024) return base::Sprintf("%d B/s", bytes_per_second);
  if (bytes_per_second < 1048576) return base::Sprintf("%.1f KB/s", b / 1024);
  return base::Sprintf("%.2f MB/s", b / 1048576);
}

std::string FmtLatency(std::int64_t milliseconds) {
  if (milliseconds <= 0) return "—";
  if (milliseconds < 1000) return base::Sprintf("%d ms", milliseconds);
  const double seconds = static_cast<double>(milliseconds / 10) / 100;
  return base::Sprintf("%.2f %s", seconds, locales::Messages(AppLocale()).CommonSecondsUnit());
}

PaginationView Paginate(int page, int pages, std::int64_t total, int page_size) {
  PaginationView v;
  v.pages = std::max(1, pages);
  v.page = std::clamp(page, 1, v.pages);
  v.total = total;
  const std::int64_t size = page_size >= 2 ? page_size : 1;
  if (total >= 1) {
    v.from = std::min(total, size * (v.page - 1) + 1);
    v.to = std::min(total, size * v.page);
  }
  v.previous_enabled = v.page >= 2;
  v.next_enabled = v.page < v.pages;
  return v;
}

std::string PaginationRangeText(const PaginationView& view) {
  return base::Sprintf("%d–%d / %d", view.from, view.to, view.total);
}

}  // namespace wrenmoor::gui
